// Streams that misbehave on purpose, for the error paths of readers and writers.
#pragma once
#include <cstddef>

#include "imageio/stream.h"

// A memory stream that takes at most Limit bytes in all (counted from the start, so a
// writer that seeks back to patch a header is measured by its furthest byte): the write that
// crosses the limit is cut short, as on a full disk.
class TShortWriteStream : public TMemoryStream {
 public:
  explicit TShortWriteStream(size_t limit) : limit_(limit) {}
  size_t Write(const void* buf, size_t n) override;

 private:
  size_t limit_;
};
