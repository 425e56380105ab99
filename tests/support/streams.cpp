/*
 * Cuts each write to the room left between the current position and the limit.
 */
#include "tests/support/streams.h"

#include <algorithm>

size_t TShortWriteStream::Write(const void* buf, size_t n) {
  const auto pos = static_cast<size_t>(Position());
  const size_t room = pos >= limit_ ? 0 : limit_ - pos;
  return TMemoryStream::Write(buf, std::min(n, room));
}
