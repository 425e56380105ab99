#include "imageio/lzwhooks.h"

// All empty at start; the application installs the coders when its main window is created.
TGifLzwDecompressProc GifLzwDecompressHook = nullptr;
TGifLzwCompressProc GifLzwCompressHook = nullptr;
TTiffLzwDecompressProc TiffLzwDecompressHook = nullptr;
TTiffLzwCompressProc TiffLzwCompressHook = nullptr;
