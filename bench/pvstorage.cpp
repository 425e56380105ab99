// Drives file-backed image storage for the storage benchmark: a large pv24RGB image kept in
// a temporary file, filled, copied, converted, and walked row by row.
//
//   pvstorage copy W H DIR [memory]  times fill, whole-image copy and pixel-format
//                                conversions (with "memory": the same on heap storage)
//   pvstorage rows MODE W H DIR  one pass over every row (MODE: write, read or readwrite),
//                                for counting the system calls a row costs
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "formats/formats.h"
#include "imageio/bitmap.h"
#include "imageio/filebuffer.h"

namespace {
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Fill(TPvBitmap& img) {
  img.Access = iaWrite;
  int32_t h = img.Height(), n = img.RowLen();
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = img.Scanline(y);
    for (int32_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(i + y);
  }
  img.Access = iaReadWrite;
}

int Copy(int32_t w, int32_t h, bool inMemory) {
  TPvBitmap src;
  src.Allocate(w, h, pv24RGB);
  if (src.IsFileBacked() == inMemory) {
    std::fprintf(stderr, "pvstorage: the image did not go to a file\n");
    return 1;
  }
  double t0 = Now();
  Fill(src);
  double t1 = Now();
  TPvBitmap dst;
  dst.Assign(src);
  double t2 = Now();
  dst.SetPixelFormat(pv8g);
  double t3 = Now();
  dst.SetPixelFormat(pv24RGB);
  double t4 = Now();
  // Sanity: the copy and the conversions kept the pixels (a gray of the first pixel).
  TPvRGB p = dst.GetPixel(0, h - 1);
  std::printf("fill %.3f\nassign %.3f\nto8g %.3f\nto24 %.3f\ncheck %d,%d,%d\n", t1 - t0, t2 - t1,
              t3 - t2, t4 - t3, p.r, p.g, p.b);
  return 0;
}

int Rows(const std::string& mode, int32_t w, int32_t h) {
  TPvBitmap img;
  img.Allocate(w, h, pv24RGB);
  if (!img.IsFileBacked()) return 1;
  const int access = mode == "write" ? iaWrite : mode == "read" ? iaRead : iaReadWrite;
  img.Access = access;
  uint64_t sum = 0;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = img.Scanline(y);
    sum += row[0];
    if (access & iaWrite) row[1] = static_cast<uint8_t>(y);
  }
  img.Scanline(0);  // releases the last row
  const TPvFileBuffer* f = img.FileBuffer();
  std::printf("rows %d reads %lld writes %lld sum %llu\n", h, static_cast<long long>(f->RowReads()),
              static_cast<long long>(f->RowWrites()), static_cast<unsigned long long>(sum));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  PvInstallFormats();
  try {
    PvDefaultMemoryThreshold = 0;  // every image in a file
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "copy") == 0) {
      PvTempFolder = argv[4];
      bool inMemory = argc == 6 && std::strcmp(argv[5], "memory") == 0;
      if (inMemory) PvDefaultMemoryThreshold = INT64_MAX;
      return Copy(std::atoi(argv[2]), std::atoi(argv[3]), inMemory);
    }
    if (argc == 6 && std::strcmp(argv[1], "rows") == 0) {
      PvTempFolder = argv[5];
      return Rows(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pvstorage: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: pvstorage copy W H DIR | pvstorage rows write|read|readwrite W H DIR\n");
  return 2;
}
