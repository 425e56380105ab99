<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>Pictavert</name>
    <message>
        <source>将图片转换到以下格式：</source>
        <translatorcomment>label above the target list</translatorcomment>
        <translation>Convert the images to this format:</translation>
    </message>
    <message>
        <source>选择格式</source>
        <translatorcomment>target list item 0: no target chosen</translatorcomment>
        <translation>Choose a format</translation>
    </message>
    <message>
        <source> 添加单张图片</source>
        <translatorcomment>button</translatorcomment>
        <translation> Add one image</translation>
    </message>
    <message>
        <source>增加单张图像</source>
        <translatorcomment>hint</translatorcomment>
        <translation>Add a single image file</translation>
    </message>
    <message>
        <source> 增加图片文件夹</source>
        <translatorcomment>button</translatorcomment>
        <translation> Add an image folder</translation>
    </message>
    <message>
        <source> 增加文件夹</source>
        <translatorcomment>action</translatorcomment>
        <translation> Add a folder</translation>
    </message>
    <message>
        <source> 增加文件夹中的所有图像</source>
        <translatorcomment>hint</translatorcomment>
        <translation> Add all the images of a folder</translation>
    </message>
    <message>
        <source>包括子文件夹</source>
        <translatorcomment>check box next to the folder button</translatorcomment>
        <translation>Include subfolders</translation>
    </message>
    <message>
        <source> 减少图片</source>
        <translatorcomment>button</translatorcomment>
        <translation> Remove images</translation>
    </message>
    <message>
        <source>减少图像</source>
        <translatorcomment>hint</translatorcomment>
        <translation>Remove the selected entries from the list</translation>
    </message>
    <message>
        <source> 转换开始</source>
        <translatorcomment>button</translatorcomment>
        <translation> Start converting</translation>
    </message>
    <message>
        <source>开始转换</source>
        <translatorcomment>hint</translatorcomment>
        <translation>Start the conversion</translation>
    </message>
    <message>
        <source> 帮助</source>
        <translatorcomment>button</translatorcomment>
        <translation> Help</translation>
    </message>
    <message>
        <source>取得帮助</source>
        <translatorcomment>hint</translatorcomment>
        <translation>Get help</translation>
    </message>
    <message>
        <source>选择文件</source>
        <translatorcomment>title of the file-open dialog</translatorcomment>
        <translation>Choose a file</translation>
    </message>
    <message>
        <source>所有文件|*.*|TIFF Bitmap(*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax|GIF(*.gif)|*.gif|JPEG Bitmap(*.jpg;*.jpeg;*.jpe)|*.jpg;*.jpeg;*.jpe|PaintBrush(*.pcx)|*.pcx|Windows Bitmap(*.bmp;*.dib;*.rle)|*.bmp;*.dib;*.rle|Windows Icon(*.ico)|*.ico|Windows Cursor(*.cur)|*.cur|Portable Network Graphics(*.png)|*.png|Windows Metafile(*.wmf)|*.wmf|Enhanced Windows Metafile(*.emf)|*.emf|Targa Bitmap(*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)|*.tga;*.targa;*.vda;*.icb;*.vst;*.pix|Portable Pixmap, GreyMap, BitMap(*.pxm;*.ppm;*.pxm;*.pgm;*.pbm)|*.pxm;*.ppm;*.pxm;*.pgm;*.pbm|JPEG2000(*.jp2;*.j2k)|*.jp2;*.j2k|</source>
        <translatorcomment>file-open dialog filter: description|pattern pairs</translatorcomment>
        <translation>All files|*.*|TIFF Bitmap(*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax|GIF(*.gif)|*.gif|JPEG Bitmap(*.jpg;*.jpeg;*.jpe)|*.jpg;*.jpeg;*.jpe|PaintBrush(*.pcx)|*.pcx|Windows Bitmap(*.bmp;*.dib;*.rle)|*.bmp;*.dib;*.rle|Windows Icon(*.ico)|*.ico|Windows Cursor(*.cur)|*.cur|Portable Network Graphics(*.png)|*.png|Windows Metafile(*.wmf)|*.wmf|Enhanced Windows Metafile(*.emf)|*.emf|Targa Bitmap(*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)|*.tga;*.targa;*.vda;*.icb;*.vst;*.pix|Portable Pixmap, GreyMap, BitMap(*.pxm;*.ppm;*.pxm;*.pgm;*.pbm)|*.pxm;*.ppm;*.pxm;*.pgm;*.pbm|JPEG2000(*.jp2;*.j2k)|*.jp2;*.j2k|</translation>
    </message>
    <message>
        <source>请先选择您要转换到什么格式.</source>
        <translatorcomment>message</translatorcomment>
        <translation>Please choose the format to convert to first.</translation>
    </message>
    <message>
        <source>请先选择要转换的图像.</source>
        <translatorcomment>message</translatorcomment>
        <translation>Please add the images to convert first.</translation>
    </message>
    <message>
        <source>文件已经存在，覆盖吗?</source>
        <translatorcomment>question</translatorcomment>
        <translation>The file already exists. Overwrite it?</translation>
    </message>
    <message>
        <source>请先选择文件保存路径.</source>
        <translatorcomment>message</translatorcomment>
        <translation>Please choose the folder to save the files in first.</translation>
    </message>
    <message>
        <source>设置</source>
        <translatorcomment>title of the options dialog</translatorcomment>
        <translation>Settings</translation>
    </message>
    <message>
        <source>文件保存目录:</source>
        <translatorcomment>label of the output folder</translatorcomment>
        <translation>Save the files in:</translation>
    </message>
    <message>
        <source>文件保存目录：</source>
        <translatorcomment>the output folder box before a folder is chosen</translatorcomment>
        <translation>Output folder</translation>
    </message>
    <message>
        <source>如果文件已经存在</source>
        <translatorcomment>existing-file rule</translatorcomment>
        <translation>If the file already exists</translation>
    </message>
    <message>
        <source>询问</source>
        <translatorcomment>existing-file rule</translatorcomment>
        <translation>Ask</translation>
    </message>
    <message>
        <source>改名</source>
        <translatorcomment>existing-file rule</translatorcomment>
        <translation>Rename</translation>
    </message>
    <message>
        <source>覆盖</source>
        <translatorcomment>existing-file rule</translatorcomment>
        <translation>Overwrite</translation>
    </message>
    <message>
        <source>确定</source>
        <translatorcomment>button</translatorcomment>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translatorcomment>button</translatorcomment>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>index.html</source>
        <translatorcomment>file name of the help page in the help folder</translatorcomment>
        <translation>index.en.html</translation>
    </message>
    <message>
        <source>图片调整</source>
        <translatorcomment>options group: picture changes</translatorcomment>
        <translation>Picture</translation>
    </message>
    <message>
        <source>尺寸:</source>
        <translatorcomment>label of the resize geometry</translatorcomment>
        <translation>Size:</translation>
    </message>
    <message>
        <source>原尺寸 (例如 1920x1080、50%、800x600&gt;)</source>
        <translatorcomment>placeholder of the empty size field</translatorcomment>
        <translation>Original size (e.g. 1920x1080, 50%, 800x600&gt;)</translation>
    </message>
    <message>
        <source>缩放算法:</source>
        <translatorcomment>label of the resize filter list</translatorcomment>
        <translation>Filter:</translation>
    </message>
    <message>
        <source>Lanczos (最清晰)</source>
        <translatorcomment>resize filter item</translatorcomment>
        <translation>Lanczos (sharpest)</translation>
    </message>
    <message>
        <source>双三次</source>
        <translatorcomment>resize filter item</translatorcomment>
        <translation>Bicubic</translation>
    </message>
    <message>
        <source>双线性 (较快)</source>
        <translatorcomment>resize filter item</translatorcomment>
        <translation>Bilinear (faster)</translation>
    </message>
    <message>
        <source>方框 (像素画)</source>
        <translatorcomment>resize filter item</translatorcomment>
        <translation>Box (pixel art)</translation>
    </message>
    <message>
        <source>旋转:</source>
        <translatorcomment>label of the turn list</translatorcomment>
        <translation>Rotate:</translation>
    </message>
    <message>
        <source>照片方向:</source>
        <translatorcomment>label of the orientation rule list</translatorcomment>
        <translation>Photo orientation:</translation>
    </message>
    <message>
        <source>按目标格式 (不能记录方向时转正)</source>
        <translatorcomment>orientation rule item: the default</translatorcomment>
        <translation>By target (upright where it cannot record the orientation)</translation>
    </message>
    <message>
        <source>总是转正</source>
        <translatorcomment>orientation rule item: always upright</translatorcomment>
        <translation>Always turn upright</translation>
    </message>
    <message>
        <source>保持原样</source>
        <translatorcomment>orientation rule item: keep the stored pixels</translatorcomment>
        <translation>Keep as stored</translation>
    </message>
    <message>
        <source>不旋转</source>
        <translatorcomment>turn item</translatorcomment>
        <translation>No rotation</translation>
    </message>
    <message>
        <source>顺时针 90°</source>
        <translatorcomment>turn item</translatorcomment>
        <translation>90° clockwise</translation>
    </message>
    <message>
        <source>180°</source>
        <translatorcomment>turn item</translatorcomment>
        <translation>180°</translation>
    </message>
    <message>
        <source>逆时针 90°</source>
        <translatorcomment>turn item</translatorcomment>
        <translation>90° counter-clockwise</translation>
    </message>
    <message>
        <source>翻转:</source>
        <translatorcomment>label of the mirror list</translatorcomment>
        <translation>Flip:</translation>
    </message>
    <message>
        <source>多页/多帧文件的每一张都另存为一个文件 (名称-0, 名称-1, ...)</source>
        <translatorcomment>check box: every image of a multi-image file into a file of its own, for targets of one image</translatorcomment>
        <translation>Save every page or frame of a multi-image file as a file of its own (name-0, name-1, ...)</translation>
    </message>
    <message>
        <source>不翻转</source>
        <translatorcomment>mirror item</translatorcomment>
        <translation>No flip</translation>
    </message>
    <message>
        <source>左右翻转</source>
        <translatorcomment>mirror item</translatorcomment>
        <translation>Mirror left-right</translation>
    </message>
    <message>
        <source>上下翻转</source>
        <translatorcomment>mirror item</translatorcomment>
        <translation>Mirror top-bottom</translation>
    </message>
    <message>
        <source>尺寸无效. 请输入 宽x高、宽x、x高 或 百分比 (例如 1920x1080、50%).</source>
        <translatorcomment>warning: the size field holds no geometry</translatorcomment>
        <translation>The size is not valid. Enter WxH, Wx, xH or a percentage (e.g. 1920x1080, 50%).</translation>
    </message>
    <message>
        <source> 停止</source>
        <translatorcomment>button</translatorcomment>
        <translation> Stop</translation>
    </message>
    <message>
        <source>转换完当前文件后停止</source>
        <translatorcomment>hint</translatorcomment>
        <translation>Stop the run after the file in progress</translation>
    </message>
    <message>
        <source>当前文件完成后停止...</source>
        <translatorcomment>status</translatorcomment>
        <translation>Stopping after the file in progress...</translation>
    </message>
    <message>
        <source>打开输出文件夹</source>
        <translatorcomment>link after the summary</translatorcomment>
        <translation>Open the output folder</translation>
    </message>
    <message>
        <source>已转换 %1 个，共 %2 个</source>
        <translatorcomment>summary: converted files, all files</translatorcomment>
        <translation>Converted %1 of %2</translation>
    </message>
    <message>
        <source>，失败 %1 个</source>
        <translatorcomment>summary, continued</translatorcomment>
        <translation>, failed %1</translation>
    </message>
    <message>
        <source>，其中 %1 个的源文件不完整</source>
        <translatorcomment>summary, continued</translatorcomment>
        <translation>, %1 from truncated sources</translation>
    </message>
    <message>
        <source>，已停止</source>
        <translatorcomment>summary, continued</translatorcomment>
        <translation>, stopped</translation>
    </message>
    <message>
        <source>%1 / %2，还需 %3</source>
        <translatorcomment>progress bar: files done, all files, time left</translatorcomment>
        <translation>%1 / %2, %3 left</translation>
    </message>
    <message>
        <source>文件:</source>
        <translatorcomment>details under the list</translatorcomment>
        <translation>File:</translation>
    </message>
    <message>
        <source>输出:</source>
        <translatorcomment>details under the list</translatorcomment>
        <translation>Output:</translation>
    </message>
    <message>
        <source>文件夹不存在，创建吗?</source>
        <translatorcomment>question</translatorcomment>
        <translation>The folder does not exist. Create it?</translation>
    </message>
    <message>
        <source>无法创建文件夹.</source>
        <translatorcomment>warning</translatorcomment>
        <translation>The folder could not be created.</translation>
    </message>
    <message>
        <source>跳过</source>
        <translatorcomment>existing-file rule 3</translatorcomment>
        <translation>Skip</translation>
    </message>
    <message>
        <source>格式设置:</source>
        <translatorcomment>above the target format's settings, followed by its name</translatorcomment>
        <translation>Format settings:</translation>
    </message>
</context>
</TS>
