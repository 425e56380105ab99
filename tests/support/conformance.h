// What every reader must do, checked the same way for each format:
// - a file cut anywhere inside its header is refused (the abort flag set), never crashes;
// - a header-only read fills the record as a full read does and leaves the image alone;
// - a load through the I/O component reports progress that never falls, stays within
//   0..100 and ends at 100.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "tests/support/files.h"

class TStream;
class TPvBitmap;
class TIOParams;
struct TProgressRec;

struct TReaderCase {
  std::string Extension;  // ".bmp": the component picks the reader by it
  TBytes File;            // a small, valid file
  size_t HeaderBytes;     // every cut shorter than this must be refused
  // The format's own reader on a stream; headerOnly reads the header into the record only.
  std::function<void(TStream&, TPvBitmap&, TIOParams&, bool headerOnly, TProgressRec&)> Read;
};

// Runs every check (as gtest expectations).
void CheckReaderConformance(const TReaderCase& c);

// A small picture (13 x 7, every byte different) written by our writer for ext (".bmp")
// through the component's save path: the file the check reads. Empty when the writer refused.
TBytes ConformanceSample(const std::string& ext);
