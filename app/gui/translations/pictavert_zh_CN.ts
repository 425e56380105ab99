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
