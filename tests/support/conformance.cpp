/*
 * Checks one format's reader against the rules every reader must keep, and makes the sample file
 * that those checks read. ReadBytes runs the reader directly on an in-memory stream and turns a
 * thrown exception into the abort flag, so every check sees a refusal the same way.
 * CheckReaderConformance first requires the whole sample to load. It then feeds the reader every
 * prefix shorter than HeaderBytes, compares a header-only read with the full read's record, and
 * finally loads the sample from a temporary file through TImageIO to watch its progress reports.
 */
#include "tests/support/conformance.h"

#include <gtest/gtest.h>

#include <vector>

#include "imageio/imageio.h"
#include "imageio/stream.h"

namespace {

struct TRead {
  TPvBitmap Image;
  TIOParams Params;
  bool Aborted = false;
};

void ReadBytes(const TReaderCase& c, const TBytes& bytes, bool headerOnly, TRead& r) {
  TMemoryStream s(bytes.data(), bytes.size());
  TProgressRec progress;
  // The progress record's abort flag points at r.Aborted, so a reader that aborts leaves its
  // verdict where the checks read it.
  progress.AbortedRef = &r.Aborted;
  try {
    c.Read(s, r.Image, r.Params, headerOnly, progress);
  } catch (const std::exception&) {
    r.Aborted = true;  // a reader that raises has refused the file as well
  }
}

}  // namespace

void CheckReaderConformance(const TReaderCase& c) {
  SCOPED_TRACE("reader for " + c.Extension);
  ASSERT_FALSE(c.File.empty()) << "the writer made no sample";
  ASSERT_LE(c.HeaderBytes, c.File.size());

  TRead full;
  ReadBytes(c, c.File, false, full);
  // The header-only comparison below takes full.Params as its reference, so a failed full read
  // stops the whole check here.
  ASSERT_FALSE(full.Aborted) << "the valid file must load";
  ASSERT_GT(full.Image.Width(), 0);

  // Truncated inside the header.
  for (size_t cut = 0; cut < c.HeaderBytes; ++cut) {
    // Cut 0 is the empty file and the last cut is HeaderBytes - 1; with HeaderBytes 12 this gives
    // twelve reads of 0 to 11 bytes.
    TRead r;
    ReadBytes(c, TBytes(c.File.begin(), c.File.begin() + static_cast<std::ptrdiff_t>(cut)), false,
              r);
    EXPECT_TRUE(r.Aborted) << "file cut to " << cut << " bytes";
  }

  // The header alone fills the record like the full read, and allocates nothing.
  TRead head;
  ReadBytes(c, c.File, true, head);
  EXPECT_FALSE(head.Aborted);
  EXPECT_EQ(head.Params.Width, full.Params.Width);
  EXPECT_EQ(head.Params.Height, full.Params.Height);
  EXPECT_EQ(head.Params.BitsPerSample, full.Params.BitsPerSample);
  EXPECT_EQ(head.Params.SamplesPerPixel, full.Params.SamplesPerPixel);
  EXPECT_EQ(head.Params.DpiX, full.Params.DpiX);
  EXPECT_EQ(head.Params.DpiY, full.Params.DpiY);
  EXPECT_EQ(head.Image.Width(), 0) << "a header-only read must not touch the image";

  // Progress through the component.
  TTempDir dir;
  const std::string path = dir / ("conformance" + c.Extension);
  WriteFileBytes(path, c.File);
  TImageIO io;
  std::vector<int> reports;
  // Percentages are kept in call order, so the loop can check that each lies in 0..100 and that
  // none is lower than the one before.
  io.OnProgress = [&](void*, int percent) { reports.push_back(percent); };
  io.LoadFromFile(path);
  EXPECT_FALSE(io.Aborted);
  ASSERT_FALSE(reports.empty());
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_GE(reports[i], 0);
    EXPECT_LE(reports[i], 100);
    if (i > 0) {
      EXPECT_GE(reports[i], reports[i - 1]) << "progress fell at report " << i;
    }
  }
  EXPECT_EQ(reports.back(), 100);
}

TBytes ConformanceSample(const std::string& ext) {
  TPvBitmap img;
  // Each byte is x*7 + y*29 truncated to 8 bits; because 7 is odd, the bytes within one row all
  // differ, and each row starts 29 above the one before.
  img.Allocate(13, 7, pv24RGB);
  for (int32_t y = 0; y < img.Height(); ++y)
    for (int32_t x = 0; x < img.RowLen(); ++x)
      img.Scanline(y)[x] = static_cast<uint8_t>(x * 7 + y * 29);
  TTempDir dir;
  const std::string path = dir / ("sample" + ext);
  TImageIO io(&img);
  // Bits and samples in the record choose the depth that is written: 8 x 3 here.
  io.Params.BitsPerSample = 8;
  io.Params.SamplesPerPixel = 3;
  io.SaveToFile(path);
  // An empty result tells the caller that the writer refused this extension.
  if (io.Aborted) return {};
  return ReadFileBytes(path);
}
