<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>Pictavert</name>
    <message>
        <source>Warning</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>否(&amp;N)</translation>
    </message>
    <message>
        <source>Yes to all</source>
        <translation>全部是</translation>
    </message>
    <message>
        <source>No to all</source>
        <translation>全部否</translation>
    </message>
    <message>
        <source>Sorry,The folder you selected has no images.</source>
        <translation>抱歉，您选择的文件夹中没有图像。</translation>
    </message>
    <message>
        <source>Select folder</source>
        <translation>选择文件夹</translation>
    </message>
    <message>
        <source>converted</source>
        <translation>已转换</translation>
    </message>
    <message>
        <source>converted, source truncated</source>
        <translation>已转换，源文件不完整</translation>
    </message>
    <message>
        <source>failed: cannot be read: </source>
        <translation>失败：无法读取：</translation>
    </message>
    <message>
        <source>failed: cannot be written: </source>
        <translation>失败：无法写入：</translation>
    </message>
    <message>
        <source>failed: </source>
        <translation>失败：</translation>
    </message>
    <message>
        <source>skipped: the output exists</source>
        <translation>已跳过：输出文件已存在</translation>
    </message>
    <message>
        <source>stopped: nothing written</source>
        <translation>已停止：未写入任何文件</translation>
    </message>
    <message>
        <source>not converted</source>
        <translation>未转换</translation>
    </message>
    <message>
        <source>the file ends before its header</source>
        <translation>文件在文件头之前就结束了</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>不是普通文件</translation>
    </message>
    <message>
        <source>the picture is empty</source>
        <translation>图像为空</translation>
    </message>
    <message>
        <source>the metafile is too large</source>
        <translation>图元文件太大</translation>
    </message>
    <message>
        <source>no LZW coder is installed</source>
        <translation>没有安装 LZW 编码器</translation>
    </message>
    <message>
        <source>damaged, or not a %1 file</source>
        <translation>文件已损坏，或不是 %1 文件</translation>
    </message>
    <message>
        <source>no image format has the extension %1</source>
        <translation>没有图像格式使用扩展名 %1</translation>
    </message>
    <message>
        <source>the file holds a %1 image, not the %2 its extension names</source>
        <translation>文件包含的是 %1 图像，而不是扩展名所指的 %2</translation>
    </message>
    <message>
        <source>this program cannot read %1 files yet</source>
        <translation>本程序尚不能读取 %1 文件</translation>
    </message>
    <message>
        <source>this program cannot write %1 files yet</source>
        <translation>本程序尚不能写入 %1 文件</translation>
    </message>
    <message>
        <source>%1 files can be read, not written</source>
        <translation>%1 文件只能读取，不能写入</translation>
    </message>
    <message>
        <source>the %1 writer could not write this image</source>
        <translation>%1 写入器无法写入此图像</translation>
    </message>
    <message>
        <source>holds a %1 image, read as %2</source>
        <translation>包含 %1 图像，按 %2 读取</translation>
    </message>
    <message>
        <source>image %1 of %2</source>
        <translation>第 %1 幅，共 %2 幅</translation>
    </message>
    <message>
        <source>a %1 file cannot hold %2</source>
        <translation>%1 文件无法保存 %2</translation>
    </message>
    <message>
        <source>no writer of several images has the extension %1</source>
        <translation>没有能把多幅图像写入一个文件的格式使用扩展名 %1</translation>
    </message>
    <message>
        <source>%1, not an image file: skipped without opening it</source>
        <translation>%1，不是图像文件：未打开，已跳过</translation>
    </message>
    <message>
        <source>image %1 could not be read: %2</source>
        <translation>无法读取图像 %1：%2</translation>
    </message>
    <message>
        <source>image %1: %2</source>
        <translation>图像 %1：%2</translation>
    </message>
    <message>
        <source>image %1 is empty</source>
        <translation>图像 %1 为空</translation>
    </message>
    <message>
        <source>%1 images, one file each</source>
        <translation>%1 幅图像，每幅存为一个文件</translation>
    </message>
    <message>
        <source>%1 of %2 images written</source>
        <translation>已写入 %1 幅图像，共 %2 幅</translation>
    </message>
    <message>
        <source>%1 images</source>
        <translation>%1 幅图像</translation>
    </message>
    <message>
        <source>no image %1 in the file</source>
        <translation>文件中没有编号为 %1 的图像</translation>
    </message>
    <message>
        <source>the resized picture (%1x%2) is too large</source>
        <translation>缩放后的图像 (%1x%2) 太大</translation>
    </message>
    <message>
        <source>resize to %1</source>
        <translation>缩放到 %1</translation>
    </message>
    <message>
        <source>a %1 file cannot hold a picture of more than %2 pixels a side</source>
        <translation>%1 文件无法保存边长超过 %2 像素的图像</translation>
    </message>
    <message>
        <source>the %1 stream inside this BMP file cannot be read</source>
        <translation>无法读取此 BMP 文件中嵌入的 %1 数据流</translation>
    </message>
    <message>
        <source>BMP files with %1 bits per pixel and compression %2 are not supported</source>
        <translation>不支持每像素 %1 位、压缩方式为 %2 的 BMP 文件</translation>
    </message>
    <message>
        <source>not a PBM, PGM, PPM or PAM file (magic %1)</source>
        <translation>不是 PBM、PGM、PPM 或 PAM 文件 (文件标识为 %1)</translation>
    </message>
    <message>
        <source>PAM files of depth %1 without a tuple type are not supported</source>
        <translation>不支持深度为 %1 且没有元组类型的 PAM 文件</translation>
    </message>
    <message>
        <source>PAM files of the tuple type %1 are not supported</source>
        <translation>不支持元组类型为 %1 的 PAM 文件</translation>
    </message>
    <message>
        <source>the PAM tuple type %1 needs a depth of %2</source>
        <translation>PAM 元组类型 %1 的深度必须为 %2</translation>
    </message>
    <message>
        <source>no directory %1</source>
        <translation>文件中没有编号为 %1 的图像目录</translation>
    </message>
    <message>
        <source>compression %1 compression is not supported</source>
        <translation>不支持压缩方式 %1</translation>
    </message>
    <message>
        <source>%1 compression is not supported</source>
        <translation>不支持 %1 压缩</translation>
    </message>
    <message>
        <source>predictor 2 on %1-bit samples is not supported</source>
        <translation>不支持对 %1 位采样使用预测器 2</translation>
    </message>
    <message>
        <source>%1-bit samples are not supported</source>
        <translation>不支持 %1 位采样</translation>
    </message>
    <message>
        <source>photometric interpretation %1 is not supported</source>
        <translation>不支持光度解释 %1</translation>
    </message>
    <message>
        <source>%1 data is corrupt</source>
        <translation>%1 数据已损坏</translation>
    </message>
    <message>
        <source>compression %1</source>
        <translation>压缩方式 %1</translation>
    </message>
    <message>
        <source>Cannot open file &quot;%1&quot;. %2</source>
        <translation>无法打开文件“%1”。%2</translation>
    </message>
    <message>
        <source>Cannot create file &quot;%1&quot;. %2</source>
        <translation>无法创建文件“%1”。%2</translation>
    </message>
    <message>
        <source>Cannot write the temporary file. %1</source>
        <translation>无法写入临时文件。%1</translation>
    </message>
    <message>
        <source>Cannot read the temporary file. %1</source>
        <translation>无法读取临时文件。%1</translation>
    </message>
    <message>
        <source>%1 failed</source>
        <translation>%1失败</translation>
    </message>
    <message>
        <source>; </source>
        <translation>；</translation>
    </message>
    <message>
        <source>error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>the source's images cannot be chosen one by one</source>
        <translation>无法逐一选取源文件中的图像</translation>
    </message>
    <message>
        <source>a named pipe (FIFO)</source>
        <translation>命名管道 (FIFO)</translation>
    </message>
    <message>
        <source>a socket</source>
        <translation>套接字</translation>
    </message>
    <message>
        <source>a device</source>
        <translation>设备文件</translation>
    </message>
    <message>
        <source>a folder</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>damaged colour profile ignored</source>
        <translation>已忽略损坏的色彩配置文件</translation>
    </message>
    <message>
        <source>the frames of a WebP animation must all have the size of the first</source>
        <translation>WebP 动画的所有帧都必须与第一帧尺寸相同</translation>
    </message>
    <message>
        <source>a TIFF file cannot hold more than 4 GiB</source>
        <translation>TIFF 文件不能超过 4 GiB</translation>
    </message>
    <message>
        <source>BmpCompression=RLE packs only 4- and 8-bit pictures: written uncompressed</source>
        <translation>BmpCompression=RLE 只能压缩 4 位和 8 位图像：已按不压缩写入</translation>
    </message>
    <message>
        <source>Error on creating PNG</source>
        <translation>创建 PNG 时出错</translation>
    </message>
    <message>
        <source>damaged, or not a Windows metafile</source>
        <translation>文件已损坏，或不是 Windows 图元文件</translation>
    </message>
    <message>
        <source>the metafile gives its picture no size</source>
        <translation>图元文件没有给出图像尺寸</translation>
    </message>
    <message>
        <source>damaged PAM header</source>
        <translation>PAM 文件头已损坏</translation>
    </message>
    <message>
        <source>the header claims a larger image than the file can hold</source>
        <translation>文件头声明的图像尺寸超出了文件所能容纳的范围</translation>
    </message>
    <message>
        <source>the header has no valid width and height</source>
        <translation>文件头中没有有效的宽度和高度</translation>
    </message>
    <message>
        <source>the maximum sample value is not between 1 and 65535</source>
        <translation>最大采样值不在 1 到 65535 之间</translation>
    </message>
    <message>
        <source>not a TIFF file</source>
        <translation>不是 TIFF 文件</translation>
    </message>
    <message>
        <source>empty directory</source>
        <translation>图像目录为空</translation>
    </message>
    <message>
        <source>missing image size</source>
        <translation>缺少图像尺寸</translation>
    </message>
    <message>
        <source>image size beyond what the file can hold</source>
        <translation>图像尺寸超出了文件所能容纳的范围</translation>
    </message>
    <message>
        <source>tiles too small for the image's width</source>
        <translation>图块相对于图像宽度太小</translation>
    </message>
    <message>
        <source>the image data ends early</source>
        <translation>图像数据提前结束</translation>
    </message>
    <message>
        <source>unreadable BitsPerSample</source>
        <translation>无法读取 BitsPerSample</translation>
    </message>
    <message>
        <source>samples of different depths</source>
        <translation>各采样的位深不一致</translation>
    </message>
    <message>
        <source>no LZW decoder installed</source>
        <translation>没有安装 LZW 解码器</translation>
    </message>
    <message>
        <source>fax data with more than one bit per pixel</source>
        <translation>传真数据每像素多于 1 位</translation>
    </message>
    <message>
        <source>WebP data other than 8-bit RGB or RGBA is not supported</source>
        <translation>不支持 8 位 RGB 或 RGBA 以外的 WebP 数据</translation>
    </message>
    <message>
        <source>bad SamplesPerPixel</source>
        <translation>SamplesPerPixel 无效</translation>
    </message>
    <message>
        <source>floating-point samples are not supported</source>
        <translation>不支持浮点采样</translation>
    </message>
    <message>
        <source>signed integer samples are not supported</source>
        <translation>不支持有符号整数采样</translation>
    </message>
    <message>
        <source>bad PlanarConfiguration</source>
        <translation>PlanarConfiguration 无效</translation>
    </message>
    <message>
        <source>the floating-point predictor is not supported</source>
        <translation>不支持浮点预测器</translation>
    </message>
    <message>
        <source>inks other than CMYK are not supported</source>
        <translation>不支持 CMYK 以外的油墨</translation>
    </message>
    <message>
        <source>too few samples per pixel</source>
        <translation>每像素的采样数太少</translation>
    </message>
    <message>
        <source>palette images deeper than 8 bits</source>
        <translation>不支持深于 8 位的调色板图像</translation>
    </message>
    <message>
        <source>missing or short ColorMap</source>
        <translation>ColorMap 缺失或不完整</translation>
    </message>
    <message>
        <source>bad YCbCr subsampling</source>
        <translation>YCbCr 子采样无效</translation>
    </message>
    <message>
        <source>subsampled YCbCr of this layout is not supported</source>
        <translation>不支持这种布局的 YCbCr 子采样</translation>
    </message>
    <message>
        <source>JPEG data other than 8-bit contiguous samples is not supported</source>
        <translation>不支持 8 位连续采样以外的 JPEG 数据</translation>
    </message>
    <message>
        <source>bad tile size</source>
        <translation>图块尺寸无效</translation>
    </message>
    <message>
        <source>tile too large</source>
        <translation>图块太大</translation>
    </message>
    <message>
        <source>missing TileOffsets</source>
        <translation>缺少 TileOffsets</translation>
    </message>
    <message>
        <source>missing StripOffsets</source>
        <translation>缺少 StripOffsets</translation>
    </message>
    <message>
        <source>no image data</source>
        <translation>没有图像数据</translation>
    </message>
    <message>
        <source>JPEGInterchangeFormat points past the file</source>
        <translation>JPEGInterchangeFormat 指向文件末尾之后</translation>
    </message>
    <message>
        <source>unreadable JPEG data</source>
        <translation>无法读取 JPEG 数据</translation>
    </message>
    <message>
        <source>the old-style JPEG stream is corrupt</source>
        <translation>旧式 JPEG 数据流已损坏</translation>
    </message>
    <message>
        <source>not a JPEG 2000 file</source>
        <translation>不是 JPEG 2000 文件</translation>
    </message>
    <message>
        <source>the image is larger than its data can hold</source>
        <translation>图像大于其数据所能容纳的大小</translation>
    </message>
    <message>
        <source>unsupported colour model</source>
        <translation>不支持的颜色模型</translation>
    </message>
    <message>
        <source>the codec could not decode the data</source>
        <translation>编解码器无法解码这些数据</translation>
    </message>
    <message>
        <source>pv32f pixel format not allowed when Location=pvPlatformBitmap</source>
        <translation>Location=pvPlatformBitmap 时不能使用 pv32f 像素格式</translation>
    </message>
    <message>
        <source>No platform bitmap to encapsulate</source>
        <translation>没有可封装的平台位图</translation>
    </message>
    <message>
        <source>Invalid ftyp</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>ftyp 无效</translation>
    </message>
    <message>
        <source>No content</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>没有内容</translation>
    </message>
    <message>
        <source>BMFF parsing failed</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>BMFF 结构解析失败</translation>
    </message>
    <message>
        <source>No AV1 items found</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>没有找到 AV1 图像项</translation>
    </message>
    <message>
        <source>Decoding of color planes failed</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>颜色平面解码失败</translation>
    </message>
    <message>
        <source>Decoding of alpha plane failed</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>Alpha 平面解码失败</translation>
    </message>
    <message>
        <source>Color and alpha planes size mismatch</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>颜色平面与 Alpha 平面尺寸不一致</translation>
    </message>
    <message>
        <source>Plane sizes don't match ispe values</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>平面尺寸与 ispe 值不符</translation>
    </message>
    <message>
        <source>No codec available</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>没有可用的编解码器</translation>
    </message>
    <message>
        <source>No images remaining</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>没有剩余的图像</translation>
    </message>
    <message>
        <source>Invalid Exif payload</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>Exif 数据无效</translation>
    </message>
    <message>
        <source>Invalid image grid</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>图像网格无效</translation>
    </message>
    <message>
        <source>Truncated data</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>数据不完整</translation>
    </message>
    <message>
        <source>Unsupported depth</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>不支持的位深</translation>
    </message>
    <message>
        <source>Reformat failed</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>格式转换失败</translation>
    </message>
    <message>
        <source>Not implemented</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>尚未实现</translation>
    </message>
    <message>
        <source>Unknown Error</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>未知错误</translation>
    </message>
    <message>
        <source>IO Error</source>
        <translatorcomment>the AVIF codec&apos;s reason</translatorcomment>
        <translation>输入/输出错误</translation>
    </message>
    <message>
        <source>uncompressed</source>
        <translation>未压缩</translation>
    </message>
    <message>
        <source>old-style JPEG</source>
        <translation>旧式 JPEG</translation>
    </message>
    <message>
        <source>CCITT modified Huffman</source>
        <translation>CCITT 改进霍夫曼编码</translation>
    </message>
    <message>
        <source>CCITT RLE (word-aligned)</source>
        <translation>CCITT RLE (字对齐)</translation>
    </message>
    <message>
        <source>NeXT 2-bit RLE</source>
        <translation>NeXT 2 位 RLE</translation>
    </message>
    <message>
        <source>SGI LogLuv 24-bit</source>
        <translation>SGI LogLuv 24 位</translation>
    </message>
    <message>
        <source>Out of memory</source>
        <translation>内存不足</translation>
    </message>
    <message>
        <source>Image too large</source>
        <translation>图像太大</translation>
    </message>
    <message>
        <source>Cannot Create Directory</source>
        <translation>无法创建文件夹</translation>
    </message>
    <message>
        <source>Cannot read the temporary file. It is shorter than the image.</source>
        <translation>无法读取临时文件：文件比图像数据短。</translation>
    </message>
    <message>
        <source>Conversion to a palette needs the colour quantizer</source>
        <translation>转换为调色板需要颜色量化器</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>设备上没有空间</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>权限不够</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>没有那个文件或目录</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>只读文件系统</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>是一个目录</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>不是目录</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>超出磁盘配额</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>文件名过长</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>输入/输出错误</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>打开的文件过多</translation>
    </message>
    <message>
        <source>Cannot allocate memory</source>
        <translation>无法分配内存</translation>
    </message>
    <message>
        <source>AVIF encoder speed, 0 slowest and smallest .. 10 fastest</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>AVIF 编码速度：0 最慢、文件最小 .. 10 最快</translation>
    </message>
    <message>
        <source>Huffman tables made for each file</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>为每个文件生成 Huffman 表</translation>
    </message>
    <message>
        <source>JPEG XL encoder effort (slower is smaller)</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>JPEG XL 编码力度 (越慢文件越小)</translation>
    </message>
    <message>
        <source>RLE packs 4- and 8-bit pictures</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>RLE 压缩 4 位和 8 位图像</translation>
    </message>
    <message>
        <source>WebP encoder effort: 0 fastest, 6 smallest files</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>WebP 编码力度：0 最快，6 文件最小</translation>
    </message>
    <message>
        <source>how TIFF files are compressed (the fax codings: black and white)</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>TIFF 文件的压缩方式 (传真编码仅用于黑白图像)</translation>
    </message>
    <message>
        <source>quality of JPEG-compressed TIFF files</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>JPEG 压缩的 TIFF 文件的质量</translation>
    </message>
    <message>
        <source>quality of the AVIF files written (100: the finest quantizer, still lossy)</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入的 AVIF 文件的质量 (100：最精细的量化，仍有损)</translation>
    </message>
    <message>
        <source>quality of the HEIC files written</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入的 HEIC 文件的质量</translation>
    </message>
    <message>
        <source>quality of the JPEG files written</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入的 JPEG 文件的质量</translation>
    </message>
    <message>
        <source>quality of the lossy WebP files written</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入的有损 WebP 文件的质量</translation>
    </message>
    <message>
        <source>run-length coding of the rows</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>按行进行游程编码</translation>
    </message>
    <message>
        <source>smoothing of the picture before it is written</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入前对图像进行平滑</translation>
    </message>
    <message>
        <source>store an unchanged JPEG's own data losslessly, so it can be given back</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>无损保存未改动的 JPEG 的原始数据，以便还原</translation>
    </message>
    <message>
        <source>the DCT of reading and writing</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读写所用的 DCT 方法</translation>
    </message>
    <message>
        <source>the fraction of the uncompressed size; 1 is lossless</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>占未压缩大小的比例；1 为无损</translation>
    </message>
    <message>
        <source>the progression order</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>渐进顺序</translation>
    </message>
    <message>
        <source>the row filter</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>行过滤器</translation>
    </message>
    <message>
        <source>the visual distance of lossy JPEG XL files (1 is nearly lossless)</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>有损 JPEG XL 文件的视觉距离 (1 近乎无损)</translation>
    </message>
    <message>
        <source>which frame of a JPEG XL animation to read, from 0</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读取 JPEG XL 动画的第几帧，从 0 开始</translation>
    </message>
    <message>
        <source>which frame of an AVIF sequence to read, from 0</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读取 AVIF 序列的第几帧，从 0 开始</translation>
    </message>
    <message>
        <source>which frame of an animated WebP to read, from 0 (as shown at that frame)</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读取 WebP 动画的第几帧，从 0 开始 (按该帧显示的样子)</translation>
    </message>
    <message>
        <source>which image of a HEIC file to read: 0 the primary image, then the others in order</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读取 HEIC 文件的第几幅图像：0 为主图像，其余依次排列</translation>
    </message>
    <message>
        <source>which image of a TIFF file to read, from 0</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读取 TIFF 文件的第几幅图像，从 0 开始</translation>
    </message>
    <message>
        <source>which image of a cursor to read, from 0</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读取光标的第几幅图像，从 0 开始</translation>
    </message>
    <message>
        <source>which image of an animation to read, from 0</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读取动画的第几幅图像，从 0 开始</translation>
    </message>
    <message>
        <source>which image of an icon to read, from 0</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>读取图标的第几幅图像，从 0 开始</translation>
    </message>
    <message>
        <source>write AVIF files losslessly (every pixel and alpha value kept)</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>无损写入 AVIF 文件 (保留每个像素和透明度值)</translation>
    </message>
    <message>
        <source>write Adam7-interlaced files</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入 Adam7 隔行扫描的文件</translation>
    </message>
    <message>
        <source>write lossless JPEG XL files</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入无损 JPEG XL 文件</translation>
    </message>
    <message>
        <source>write lossless WebP files (every pixel and alpha value kept)</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入无损 WebP 文件 (保留每个像素和透明度值)</translation>
    </message>
    <message>
        <source>write progressive JPEG files</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入渐进式 JPEG 文件</translation>
    </message>
    <message>
        <source>write the rows interlaced</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>隔行写入各行</translation>
    </message>
    <message>
        <source>zlib level of the PNG files written</source>
        <translatorcomment>a format setting's help line</translatorcomment>
        <translation>写入的 PNG 文件的 zlib 压缩级别</translation>
    </message>
</context>
</TS>
