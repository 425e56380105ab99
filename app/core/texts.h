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
inline constexpr const char* StopCaption = " 停止";
inline constexpr const char* StopHint = "转换完当前文件后停止";
inline constexpr const char* StoppingNote = "当前文件完成后停止...";
inline constexpr const char* OpenOutputFolder = "打开输出文件夹";

// The last run's summary under the list: the first part, then each count that is not 0.
inline constexpr const char* SummaryConverted = "已转换 %1 个，共 %2 个";
inline constexpr const char* SummaryFailed = "，失败 %1 个";
inline constexpr const char* SummaryTruncated = "，其中 %1 个的源文件不完整";
inline constexpr const char* SummaryStopped = "，已停止";
// The progress bar during a run: files done of all, and the time left once it can be told.
inline constexpr const char* ProgressCount = "%1 / %2";
inline constexpr const char* ProgressTimeLeft = "%1 / %2，还需 %3";
// The details under the list: the outcome of the file chosen in it.
inline constexpr const char* DetailsSource = "文件:";
inline constexpr const char* DetailsOutput = "输出:";

// The target list's first item: no target chosen. The targets after it come from the
// formats' records (PvTargets, imageio/formatrecord.h): every extension a writer writes.
inline constexpr const char* NoTargetItem = "选择格式";
// The target list as earlier versions showed it: a settings file stores the chosen target as
// an index into this list ("ComboBox_FileExt_ItemIndex"), so files written by either version
// name the same target. Targets it lacks are stored by their text as well.
inline constexpr int SavedTargetItemCount = 31;
inline constexpr const char* SavedTargetItems[SavedTargetItemCount] = {
    NoTargetItem, ".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".fax", ".jpe", ".pcx",
    ".bmp", ".dib", ".rle", ".ico", ".cur", ".wmf", ".emf", ".tga", ".targa", ".vda", ".icb",
    ".vst", ".pix", ".pxm", ".ppm", ".pxm", ".pgm", ".pbm", ".jp2", ".j2k"};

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
// The overwrite question's answers for the rest of the run.
inline constexpr const char* YesToAllButton = "Yes to all";
inline constexpr const char* NoToAllButton = "No to all";

inline constexpr const char* FolderHasNoImages = "Sorry,The folder you selected has no images.";
inline constexpr const char* ChooseTargetFirst = "请先选择您要转换到什么格式.";
inline constexpr const char* ChooseImagesFirst = "请先选择要转换的图像.";
inline constexpr const char* OverwriteQuestion = "文件已经存在，覆盖吗?";
inline constexpr const char* ChooseSavePathFirst = "请先选择文件保存路径.";
// A typed output folder that does not exist yet: made after this question.
inline constexpr const char* CreateFolderQuestion = "文件夹不存在，创建吗?";
inline constexpr const char* CreateFolderFailed = "无法创建文件夹.";

// The prefix put in front of an output name that is taken.
inline constexpr const char* RenamePrefix = "Rename_";

// ---- Outcome of a file (written in English: the CLI and the report show them as they are;
// the window translates them) ----
// The reasons and notes that carry a part of their own (an extension, a format's name, a
// number), as patterns: %1, %2 and %3 stand for those parts. A window translates such a
// text through the first pattern that matches it (so a more specific pattern comes before a
// more general one), and puts the parts back in, each translated in turn when it is itself
// one of these texts ("image 2: " followed by a writer's reason).
inline constexpr const char* OutcomePatterns[] = {
    // The batch run's own: what a file holds, which images of it were written.
    "damaged, or not a %1 file",
    "no image format has the extension %1",
    "the file holds a %1 image, not the %2 its extension names",
    "this program cannot read %1 files yet",
    "this program cannot write %1 files yet",
    "%1 files can be read, not written",
    "the %1 writer could not write this image",
    "no writer of several images has the extension %1",
    "holds a %1 image, read as %2",
    "%1, not an image file: skipped without opening it",
    // An image of a file of several: its own reason after the image's number (from 0).
    "image %1 could not be read: %2",
    "image %1: %2",
    "image %1 is empty",
    "image %1 of %2",
    "%1 images, one file each",
    "%1 of %2 images written",
    "%1 images",
    "no image %1 in the file",
    // The picture steps.
    "the resized picture (%1x%2) is too large",
    "resize to %1",
    // What a writer cannot hold.
    "a %1 file cannot hold a picture of more than %2 pixels a side",
    "a %1 file cannot hold %2",
    // What a reader cannot read.
    "the %1 stream inside this BMP file cannot be read",
    "BMP files with %1 bits per pixel and compression %2 are not supported",
    "not a PBM, PGM, PPM or PAM file (magic %1)",
    "PAM files of depth %1 without a tuple type are not supported",
    "PAM files of the tuple type %1 are not supported",
    "the PAM tuple type %1 needs a depth of %2",
    "no directory %1",
    "compression %1 compression is not supported",
    "%1 compression is not supported",
    "predictor 2 on %1-bit samples is not supported",
    "%1-bit samples are not supported",
    "photometric interpretation %1 is not supported",
    "%1 data is corrupt",
    "compression %1",
    // Files the system would not open or make; the system's own words follow.
    "Cannot open file \"%1\". %2",
    "Cannot create file \"%1\". %2",
    "Cannot write the temporary file. %1",
    "Cannot read the temporary file. %1",
    // Last: the most general.
    "%1 failed",
};

// ---- Options dialog ----
inline constexpr const char* OptionsCaption = "设置";
inline constexpr const char* SavePathLabel = "文件保存目录:";
inline constexpr const char* SavePathInitialText = "文件保存目录：";
inline constexpr const char* SaveTypeCaption = "如果文件已经存在";
// The existing-file rules in the order of stAsk, stRename, stOverwrite, stSkip.
inline constexpr int SaveTypeCount = 4;
inline constexpr const char* SaveTypeItems[SaveTypeCount] = {"询问", "改名", "覆盖", "跳过"};
inline constexpr const char* PictureCaption = "图片调整";
inline constexpr const char* ResizeLabel = "尺寸:";
inline constexpr const char* ResizeHint = "原尺寸 (例如 1920x1080、50%、800x600>)";
inline constexpr const char* FilterLabel = "缩放算法:";
inline constexpr const char* FilterItems[4] = {"Lanczos (最清晰)", "双三次", "双线性 (较快)", "方框 (像素画)"};
inline constexpr const char* RotateLabel = "旋转:";
inline constexpr const char* RotateItems[4] = {"不旋转", "顺时针 90°", "180°", "逆时针 90°"};
inline constexpr const char* FlipLabel = "翻转:";
inline constexpr const char* FlipItems[3] = {"不翻转", "左右翻转", "上下翻转"};
inline constexpr const char* OrientLabel = "照片方向:";
inline constexpr const char* OrientItems[3] = {"按目标格式 (不能记录方向时转正)", "总是转正", "保持原样"};
inline constexpr const char* AllImagesLabel = "多页/多帧文件的每一张都另存为一个文件 (名称-0, 名称-1, ...)";
inline constexpr const char* ColourLabel = "色彩:";
inline constexpr const char* ColourItems[2] = {"保留色彩配置文件", "转换为 sRGB"};
inline constexpr const char* BadResizeSize = "尺寸无效. 请输入 宽x高、宽x、x高 或 百分比 (例如 1920x1080、50%).";
// Above the target format's settings, followed by the format's name.
inline constexpr const char* FormatSettingsCaption = "格式设置:";
inline constexpr const char* OptionsOkButton = "确定";
inline constexpr const char* OptionsCancelButton = "取消";

}  // namespace PvText
