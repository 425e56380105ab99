// The image data of a non-interlaced PNG: row filtering and Deflate on several threads.
//
// The filtered rows are cut into segments of whole rows, about kPngSegmentBytes each. Every
// segment is compressed on its own, primed with the last 32 KiB of the segment before it as
// its dictionary, and ends with a sync flush (the last one with the stream's end), so the
// raw Deflate outputs join into one stream. Where the cuts fall depends only on the row
// length, never on the number of threads: the file's bytes are the same for any count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

class TStream;
struct TProgressRec;

constexpr size_t kPngSegmentBytes = size_t{256} << 10;

// Row filter choice: 0 to 4 put that filter on every row; kPngAdaptive picks each row's
// filter (the one whose bytes, read as signed, have the smallest sum of magnitudes).
constexpr int kPngAdaptive = -1;

class TPngIdatWriter {
 public:
  // rowBytes: bytes of one row (samples already in file order, packed to the bit depth);
  // pixelBytes: bytes per pixel for the filters (1 below 8 bits). threads: at most this
  // many compress at once (1: all on the caller's thread).
  TPngIdatWriter(TStream& stream, TProgressRec& progress, size_t rowBytes, int pixelBytes,
                 int filter, int level, unsigned threads);
  ~TPngIdatWriter();
  TPngIdatWriter(const TPngIdatWriter&) = delete;
  TPngIdatWriter& operator=(const TPngIdatWriter&) = delete;

  // Takes the next row. Returns false once a write has failed (the abort flag is set).
  bool AddRow(const uint8_t* row);
  // Writes what is left, the end of the Deflate stream and the IEND chunk.
  bool Finish();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
