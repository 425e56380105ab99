// Every text the converter shows to its user, in one place: the main window, the options
// dialog, the batch run's messages. The window and the CLI take them from here as they are.
#pragma once

namespace PvText {

// ---- Application and main window ----
inline constexpr const char* AppTitle = "Pictavert 2.12";
inline constexpr const char* TargetLabel = "将图片转换到以下格式：";
inline constexpr const char* AddFolderButton = " 增加图片文件夹";
// Next to the folder button: the folder's subfolders are added too.
inline constexpr const char* SubfoldersCheck = "包括子文件夹";
inline constexpr const char* SelectFolderTitle = "Select folder";
inline constexpr const char* OpenFileTitle = "选择文件";
inline constexpr const char* OpenFileInitialFolder = "c:\\";

// Actions: caption, and the hint shown in the tips panel and as a tooltip.
inline constexpr const char* AddSingleCaption = " 添加单张图片";
inline constexpr const char* AddSingleHint = "增加单张图像";
inline constexpr const char* AddCaption = " 增加文件夹";
inline constexpr const char* AddHint = " 增加文件夹中的所有图像";
inline constexpr const char* DelCaption = " 减少图片";
inline constexpr const char* DelHint = "减少图像";
inline constexpr const char* StartCaption = " 转换开始";
inline constexpr const char* StartHint = "开始转换";
inline constexpr const char* HelpCaption = " 帮助";
inline constexpr const char* HelpHint = "取得帮助";
inline constexpr const char* StopCaption = " Stop";
inline constexpr const char* StopHint = "Stop the run after the file in progress";
inline constexpr const char* StoppingNote = "Stopping after the file in progress...";
inline constexpr const char* OpenOutputFolder = "Open the output folder";

// The target list's first item: no target chosen. The targets after it come from the
// formats' records (PvTargets, imageio/formatrecord.h): every extension a writer writes.
inline constexpr const char* NoTargetItem = "选择格式";
// The same item under its older name, for code that still asks for item 0.
inline constexpr const char* TargetItems[1] = {NoTargetItem};

// Filter of the open-file dialog: description and pattern pairs separated by "|".
inline constexpr const char* OpenFileFilter =
    "所有文件|*.*|TIFF Bitmap(*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax|GIF(*.gif)|*.gif|"
    "JPEG Bitmap(*.jpg;*.jpeg;*.jpe)|*.jpg;*.jpeg;*.jpe|PaintBrush(*.pcx)|*.pcx|"
    "Windows Bitmap(*.bmp;*.dib;*.rle)|*.bmp;*.dib;*.rle|Windows Icon(*.ico)|*.ico|"
    "Windows Cursor(*.cur)|*.cur|Portable Network Graphics(*.png)|*.png|"
    "Windows Metafile(*.wmf)|*.wmf|Enhanced Windows Metafile(*.emf)|*.emf|"
    "Targa Bitmap(*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)|*.tga;*.targa;*.vda;*.icb;*.vst;*.pix|"
    "Portable Pixmap, GreyMap, BitMap(*.pxm;*.ppm;*.pxm;*.pgm;*.pbm)|*.pxm;*.ppm;*.pxm;*.pgm;*.pbm|"
    "JPEG2000(*.jp2;*.j2k)|*.jp2;*.j2k|";

// ---- Message boxes ----
inline constexpr const char* WarningCaption = "Warning";
inline constexpr const char* OkButton = "OK";
inline constexpr const char* NoButton = "&No";  // the ampersand marks the accelerator key

inline constexpr const char* FolderHasNoImages = "Sorry,The folder you selected has no images.";
inline constexpr const char* ChooseTargetFirst = "请先选择您要转换到什么格式.";
inline constexpr const char* ChooseImagesFirst = "请先选择要转换的图像.";
inline constexpr const char* OverwriteQuestion = "文件已经存在，覆盖吗?";
inline constexpr const char* ChooseSavePathFirst = "请先选择文件保存路径.";

// The prefix put in front of an output name that is taken.
inline constexpr const char* RenamePrefix = "Rename_";

// ---- Options dialog ----
inline constexpr const char* OptionsCaption = "设置";
inline constexpr const char* SavePathLabel = "文件保存目录:";
inline constexpr const char* SavePathInitialText = "文件保存目录：";
inline constexpr const char* SaveTypeCaption = "如果文件已经存在";
inline constexpr const char* SaveTypeItems[3] = {"询问", "改名", "覆盖"};
inline constexpr const char* OptionsOkButton = "确定";
inline constexpr const char* OptionsCancelButton = "取消";

}  // namespace PvText
