/*
 * Tests of the PNM and PAM reader and writer, run over in-memory streams. Read wraps ReadPNM and
 * captures the abort flag and reason in a Decoded. Write wraps WritePNM and returns the bytes it
 * wrote. Reader cases are byte strings checked against pixel format, record fields and the colours
 * PixelsRGB returns. Writer cases check the magic digit at offset 1 and read the output back.
 * Interop tests exchange files with ImageMagick, Pillow and netpbm, and skip themselves when
 * Pillow or ImageMagick is missing.
 */
#include "formats/pnm/pnm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "colour/pixel.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/files.h"
#include "tests/support/interop.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

using namespace std::string_literals;

namespace {

// The result of one read. params starts from a null owner, and aborted and reason stay false and
// empty unless ReadPNM reports a failure.
struct Decoded {
  TPvBitmap image;
  TIOParams params{nullptr};
  bool aborted = false;
  std::string reason;
};

// AbortedRef points the progress record at d.aborted, so an abort raised inside ReadPNM lands in
// d. The stream reads straight from bytes, which outlives it here.
void Read(const std::string& bytes, Decoded& d, bool headerOnly = false) {
  TMemoryStream s(bytes.data(), bytes.size());
  TProgressRec progress;
  progress.AbortedRef = &d.aborted;
  ReadPNM(s, d.image, d.params, headerOnly, progress, &d.reason);
}


// kind is left at its default of 0, so the variant follows the record and the picture. An abort is
// reported as a test failure, but the bytes are still returned so the caller can inspect them.
std::string Write(TPvBitmap& image, TIOParams& params, TPvRGB background = MakeRGB(255, 255, 255)) {
  TMemoryStream s;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  WritePNM(s, image, params, background, progress);
  EXPECT_FALSE(aborted);
  return std::string(s.Data().begin(), s.Data().end());
}

}  // namespace

// Scaled samples are truncated. For maximum value 4, sample 2 gives 2*255/4 = 127.5, so 0x7F. For
// 1023, 0x0200 = 512 gives 127.6, so 0x7F again. For 15, sample 5 gives 85 = 0x55. A 16-bit 0x1234
// keeps 0x12, and 0xC8 = 200 above a maximum of 100 clamps to 0xFF.
TEST(PnmRead, EveryVariantAndSampleRange) {
  struct Case {
    const char* name;
    std::string bytes;
    TPvPixelFormat pf;
    int bps, spp;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"P1: 0 is white, 1 black, other bytes skipped", "P1\n2 1\n0x 1", pv1g, 1, 1, {0xFFFFFF, 0x000000}},
      {"P4: set bits are black", "P4 1 1\n\x80"s, pv1g, 1, 1, {0x000000}},
      {"P2: maximum value 3", "P2 1 1 3 3", pv24RGB, 8, 1, {0xFFFFFF}},
      {"P2: trunc(2 / 4 x 255)", "P2 1 1 4 2", pv24RGB, 8, 1, {0x7F7F7F}},
      {"P3: red, green, blue", "P3 2 1 255 255 0 0  1 2 3", pv24RGB, 8, 3, {0xFF0000, 0x010203}},
      {"P5: maximum value 15", "P5 2 1 15\n\x0F\x00"s, pv24RGB, 8, 1, {0xFFFFFF, 0}},
      {"P6: maximum value 15 is scaled too", "P6 1 1 15\n\x0F\x05\x00"s, pv24RGB, 8, 3, {0xFF5500}},
      {"P5: 16-bit samples keep the high byte", "P5 2 1 65535\n\x12\x34\xFF\xFF"s, pv24RGB, 8, 1,
       {0x121212, 0xFFFFFF}},
      {"P6: 10-bit samples in two bytes are scaled", "P6 1 1 1023\n\x03\xFF\x02\x00\x00\x00"s,
       pv24RGB, 8, 3, {0xFF7F00}},
      {"samples above the maximum count as it", "P5 1 1 100\n\xC8"s, pv24RGB, 8, 1, {0xFFFFFF}},
      {"a comment right after a token", "P6#a\n1#b\n1 255#c\n\x01\x02\x03"s, pv24RGB, 8, 3,
       {0x010203}},
  };
  // SCOPED_TRACE names the failing case. ASSERT_FALSE ends the whole test at the first abort,
  // because comparing the image of an aborted read would only add noise.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    Read(c.bytes, d);
    ASSERT_FALSE(d.aborted) << d.reason;
    EXPECT_EQ(d.image.PixelFormat(), c.pf);
    EXPECT_EQ(d.params.BitsPerSample, c.bps);
    EXPECT_EQ(d.params.SamplesPerPixel, c.spp);
    EXPECT_EQ(PixelsRGB(d.image), c.want);
  }
}

TEST(PnmRead, HeaderCommentsAndHeaderOnly) {
  Decoded d;
  // A nonzero colour map count is set before the read, so the expected 0 shows the reader resets
  // it rather than leaving it alone.
  d.params.SetColorMapCount(4);
  Read("P6\n#  made by x  \n# second\n3 2\n255\n", d, true);
  EXPECT_FALSE(d.aborted);
  // Comment text is trimmed at both ends, and the "#" is dropped.
  EXPECT_EQ(d.params.PnmComments, (std::vector<std::string>{"made by x", "second"}));
  EXPECT_EQ(d.params.Width, 3);
  EXPECT_EQ(d.params.Height, 2);
  EXPECT_EQ(d.params.ColorMapCount, 0);
  EXPECT_EQ(d.image.PixelFormat(), pvnull);  // header only: the image is not touched
}

// std::string::find with an empty needle returns 0. An empty reason in the table therefore accepts
// any message, including none.
TEST(PnmRead, BadHeadersAbortAndShortRastersLoad) {
  struct Case {
    const char* name;
    std::string bytes;
    bool aborted;
    const char* reason;  // part of the reason, when it matters
  };
  // The 60000 x 60000 case expects a reason containing "larger" for a header whose size dwarfs the
  // three raster bytes after it. Short rasters are expected to load without aborting.
  const Case cases[] = {
      {"header cut short", "P6 2 2", true, "the file ends before its header"},
      {"cut inside the maximum value", "P6 2 2 25", true, "the file ends before its header"},
      {"unknown magic", "P9 1 1 255\n", true, "P9"},
      {"empty", "", true, ""},
      {"zero width", "P5 0 1 255\n", true, "width"},
      {"not a number", "P5 a 1 255\n", true, "width"},
      {"maximum value 0", "P2 1 1 0 0", true, "maximum"},
      {"60000 x 60000 in a few bytes", "P6 60000 60000 255\nabc", true, "larger"},
      {"raster ends early", "P6 2 2 255\n\x01\x02\x03", false, ""},
      {"ASCII raster ends early", "P3 2 2 255 1 2", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    Read(c.bytes, d);
    EXPECT_EQ(d.aborted, c.aborted);
    EXPECT_NE(d.reason.find(c.reason), std::string::npos) << d.reason;
  }
  // Four raster bytes make one whole pixel, 0x010203. The lone fourth byte completes no pixel, so
  // the last three pixels stay black.
  Decoded partial;
  Read("P6 2 2 255\n\x01\x02\x03\x04", partial);
  EXPECT_EQ(PixelsRGB(partial.image), (std::vector<uint32_t>{0x010203, 0, 0, 0}));
}

TEST(PamRead, TupleTypesAlphaAndBadHeaders) {
  // The cases build on this header. One of them uses substr(3) to drop "P7\n", so a comment line
  // can sit right after the magic.
  const std::string head = "P7\nWIDTH 2\nHEIGHT 1\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // empty: it loads
    int spp;
    std::vector<uint32_t> rgb;
    std::vector<uint8_t> alpha;  // empty: no alpha channel
  };
  // With MAXVAL 65535 each sample keeps its high byte: 0x1100 gives 0x11, and alpha 0x8000 gives
  // 0x80. In the short RGB_ALPHA raster, the single byte of the second pixel completes nothing, so
  // that pixel reads black and opaque: rgb 0, alpha 255.
  const Case cases[] = {
      {"GRAYSCALE", head + "DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x10\xF0"s, "", 1, {0x101010, 0xF0F0F0}, {}},
      {"BLACKANDWHITE, comments", "P7\n# made here\n" + head.substr(3) + "DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01\x00"s,
       "", 1, {0xFFFFFF, 0}, {}},
      {"RGB", head + "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x02\x03\x04\x05\x06"s, "", 3, {0x010203, 0x040506}, {}},
      {"GRAYSCALE_ALPHA", head + "DEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x20\x00\x40\xFF"s, "", 1,
       {0x202020, 0x404040}, {0, 255}},
      {"RGB_ALPHA, 16 bits", head + "DEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
       "\x11\x00\x22\x00\x33\x00\x80\x00\xFF\xFF\x00\x00\x00\x00\xFF\xFF"s, "", 3, {0x112233, 0xFF0000}, {0x80, 255}},
      {"no tuple type: by depth", head + "DEPTH 4\nMAXVAL 255\nENDHDR\n\x01\x02\x03\x04\x05\x06\x07\x08"s, "", 3,
       {0x010203, 0x050607}, {4, 8}},
      {"raster ends early", head + "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x01\x02\x03\x04\x05"s, "", 3,
       {0x010203, 0}, {4, 255}},
      {"header ends early", head + "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDH"s, "the file ends before its header", 0, {}, {}},
      {"tuple type other than its depth", head + "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"s, "needs a depth of 4", 0, {}, {}},
      {"tuple type not read", head + "DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"s, "CMYK are not supported", 0, {}, {}},
      {"no maximum value", head + "DEPTH 3\nTUPLTYPE RGB\nENDHDR\n"s, "maximum sample value", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    Read(c.bytes, d);
    // A non-empty expected reason means the read must abort, and then only the message is checked.
    EXPECT_EQ(d.aborted, *c.reason != 0);
    if (*c.reason) {
      EXPECT_NE(d.reason.find(c.reason), std::string::npos) << d.reason;
      continue;
    }
    EXPECT_EQ(d.params.SamplesPerPixel, c.spp);
    EXPECT_EQ(PixelsRGB(d.image), c.rgb);
    // ASSERT rather than EXPECT, so AlphaAt is never called on an image without an alpha channel.
    ASSERT_EQ(d.image.HasAlphaChannel(), !c.alpha.empty());
    for (size_t x = 0; x < c.alpha.size(); ++x) EXPECT_EQ(d.image.AlphaAt(static_cast<int32_t>(x), 0), c.alpha[x]) << x;
  }
}

// The first token shows the tokenizer skipping blanks and emitting "#" plus the trimmed rest of
// the line, giving "#note". The final token shows that reading at the stream's end returns an
// empty string.
TEST(PnmRead, TokenizerAndProbe) {
  const std::string text = " \t#  note \r\nP5 ab12";
  TMemoryStream s(text.data(), text.size());
  EXPECT_EQ(ReadPNMToken(s), "#note");
  EXPECT_EQ(ReadPNMToken(s), "P5");
  EXPECT_EQ(ReadPNMToken(s), "ab12");
  EXPECT_EQ(ReadPNMToken(s), "");
  // The probes reject a zero width, an incomplete PAM header ("P7 1 1") and an unsupported tuple
  // type, and they accept a comment inside a P6 header. Each probe must leave the position at 0.
  struct Probe { std::string bytes; bool want; };
  const Probe probes[] = {{"P4 1 1\n", true}, {"P6 #c\n 2 3 255\n", true}, {"P6 0 3 255\n", false},
                          {"P7 1 1\n", false}, {"BM", false},
                          {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", true},
                          {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", false}};
  for (const Probe& p : probes) {
    TMemoryStream m(p.bytes.data(), p.bytes.size());
    EXPECT_EQ(IsPNM(m), p.want) << p.bytes;
    EXPECT_EQ(m.Position(), 0);
  }
}

// The record says one thing and the picture may say another. A pv1g image gives P4 even with an
// 8-bit, 3-sample record. A 1-bit or gray record gives P4 or P5 only when the picture really is
// black and white or gray. Otherwise P6 keeps the colours, as the round trip below checks.
TEST(PnmWrite, VariantFromTheRecordAndThePicture) {
  // Black pictures with one pixel of another colour; every variant keeps the picture.
  const TPvRGB kGrey = MakeRGB(9, 9, 9), kColour = MakeRGB(9, 8, 7), kWhite = MakeRGB(255, 255, 255);
  struct Case {
    const char* name;
    TPvPixelFormat pf;
    TPvRGB pixel;
    int bps, spp;
    char magic;
  };
  const Case cases[] = {
      {"bilevel image", pv1g, kWhite, 8, 3, '4'},
      {"record of 1 bit, black and white picture", pv24RGB, kWhite, 1, 1, '4'},
      {"record of 1 bit, other colours (a 1-bit palette)", pv24RGB, kColour, 1, 1, '6'},
      {"gray record, gray picture", pv24RGB, kGrey, 8, 1, '5'},
      {"gray record, colour picture (an 8-bit palette)", pv24RGB, kColour, 8, 1, '6'},
      {"colour", pv24RGB, kGrey, 8, 3, '6'},
      {"a 4-bit palette record", pv24RGB, kColour, 4, 1, '6'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPvBitmap img;
    img.Allocate(3, 2, c.pf);
    img.Fill(0);
    // Only pv24RGB images get the odd pixel at (2, 1). The pv1g case stays all zero, so its pixel
    // value is unused.
    if (c.pf == pv24RGB) reinterpret_cast<TPvRGB*>(img.Scanline(1))[2] = c.pixel;
    TIOParams params(nullptr);
    params.BitsPerSample = c.bps;
    params.SamplesPerPixel = c.spp;
    const std::string out = Write(img, params);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1], c.magic);
    Decoded back;
    Read(out, back);
    EXPECT_FALSE(back.aborted);
    EXPECT_EQ(PixelsRGB(back.image), PixelsRGB(img));
  }
}

// The record says 8-bit colour in every case, so only the extension changes the variant. ".ppm"
// and ".pnm" map to kind 0 and fall back to P6 by the record.
TEST(PnmWrite, TargetExtensionDecidesTheVariant) {
  // A colour record and picture: dark red, light blue, black, white.
  TPvBitmap img;
  img.Allocate(4, 1, pv24RGB);
  auto* px = reinterpret_cast<TPvRGB*>(img.Scanline(0));
  px[0] = MakeRGB(128, 0, 0);
  px[1] = MakeRGB(160, 200, 255);
  px[2] = MakeRGB(0, 0, 0);
  px[3] = MakeRGB(255, 255, 255);
  // The .pgm row lists the expected luminance of each pixel. The .pbm row expects dark red and
  // black to become black, and light blue and white to become white.
  const struct {
    const char* ext;
    char magic;
    std::vector<uint32_t> want;  // as PixelsRGB gives them
  } cases[] = {
      {".pgm", '5', {0x1A1A1A, 0xC4C4C4, 0x000000, 0xFFFFFF}},
      {".pbm", '4', {0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF}},
      {".ppm", '6', PixelsRGB(img)},
      {".pnm", '6', PixelsRGB(img)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    TIOParams params(nullptr);
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    TMemoryStream s;
    TProgressRec progress;
    WritePNM(s, img, params, MakeRGB(255, 255, 255), progress, PnmKindForExtension(c.ext));
    const std::string out(s.Data().begin(), s.Data().end());
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1], c.magic);
    Decoded back;
    Read(out, back);
    EXPECT_FALSE(back.aborted);
    EXPECT_EQ(PixelsRGB(back.image), c.want);
  }
}

// Expected header with a default record: "P6 " is followed by a line per comment, each written as
// "# text". A newline inside a comment is written as a space. The dimensions and maximum value
// share the last header line.
TEST(PnmWrite, HeaderWithCommentsAndRowsRoundTrip) {
  TPvBitmap img;
  img.Allocate(2, 1, pv24RGB);
  auto* px = reinterpret_cast<TPvRGB*>(img.Scanline(0));
  px[0] = MakeRGB(1, 2, 3);
  px[1] = MakeRGB(4, 5, 6);
  TIOParams params(nullptr);
  params.PnmComments = {"made by x", "two\nlines"};
  EXPECT_EQ(Write(img, params), "P6 \n# made by x\n\n# two lines\n2 1 255\n\x01\x02\x03\x04\x05\x06"s);

  // Bilevel and colour rows of every padding through a write and a read.
  for (TPvPixelFormat pf : {pv1g, pv24RGB}) {
    // Widths 1 to 9 cover every count of padding bits in a bilevel row's last byte. 113 x 157 adds
    // a larger, non-square case.
    for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 113}) {
      const int h = w == 113 ? 157 : w;
      TPvBitmap src;
      src.Allocate(w, h, pf);
      for (int y = 0; y < h; ++y) {
        uint8_t* row = src.Scanline(y);
        // A byte pattern that varies along each row and from row to row, so swapped or shifted
        // rows would not compare equal.
        for (int i = 0; i < src.RowLen(); ++i) row[i] = static_cast<uint8_t>(i * 37 + y * 11);
      }
      TIOParams p(nullptr);
      Decoded back;
      Read(Write(src, p), back);
      ASSERT_FALSE(back.aborted);
      EXPECT_EQ(PixelsRGB(back.image), PixelsRGB(src)) << w << " " << pf;
    }
  }
}

// Alpha composition per channel is c*a/255 + bg*(255-a)/255. With alpha 128 and red 200, that
// gives 200*128/255 = 100.4, so 0x64, and green 255*127/255 = 127, so 0x7F. Alpha 0 gives pure
// background 0x00FF00, and alpha 255 keeps 0xC80000. The last 9 bytes are these three pixels.
TEST(PnmWrite, TransparencyIsComposedOntoTheBackground) {
  TTempDir dir;
  TImageIO io;
  TPvBitmap& img = *io.Image();
  img.Allocate(3, 1, pv24RGB);
  auto* px = reinterpret_cast<TPvRGB*>(img.Scanline(0));
  for (int x = 0; x < 3; ++x) px[x] = MakeRGB(200, 0, 0);
  uint8_t* a = img.AlphaChannel()->Scanline(0);
  a[0] = 0;
  a[1] = 255;
  a[2] = 128;
  io.SetBackground(0x00FF00);  // green
  io.SaveToFile(dir / "x.ppm");
  ASSERT_FALSE(io.Aborted);
  const TBytes out = ReadFileBytes(dir / "x.ppm");
  const std::string raster(out.end() - 9, out.end());
  EXPECT_EQ(raster, "\x00\xFF\x00\xC8\x00\x00\x64\x7F\x00"s);
}

TEST(PnmInterop, ReadsWhatTheToolsWrite) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed";
  TTempDir dir;
  const std::string src = dir / "src.png";
  ASSERT_TRUE(WritePngWithPillow(TestPicture(37, 23, false), src, false));
  // Builds a shell command that converts a file in dir to its plain ASCII form with pnmtoplainpnm.
  auto plain = [&](const std::string& in, const std::string& out) {
    return std::vector<std::string>{"/bin/sh", "-c", "pnmtoplainpnm " + (dir / in) + " > " + (dir / out)};
  };
  const std::string np = "/usr/bin/pnmtoplainpnm";
  ExpectWeReadWhatToolsWrite(dir.Path(), src, {
      {"ImageMagick P6", {kMagick, src, dir / "im.ppm"}, "", "im.ppm"},
      {"ImageMagick P3", {kMagick, src, "-compress", "none", dir / "im3.ppm"}, "", "im3.ppm"},
      {"ImageMagick P5", {kMagick, src, "-colorspace", "gray", dir / "im.pgm"}, "", "im.pgm"},
      // Pillow clips 16-bit gray instead of scaling it, so ImageMagick decodes it; it rounds
      // where we keep the high byte.
      {"ImageMagick P2 16-bit", {kMagick, src, "-colorspace", "gray", "-depth", "16", "-compress", "none", dir / "im2.pgm"},
       "", "im2.pgm", "", "magick", 1},
      {"ImageMagick P4", {kMagick, src, "-monochrome", dir / "im.pbm"}, "", "im.pbm"},
      {"ImageMagick P1", {kMagick, src, "-monochrome", "-compress", "none", dir / "im1.pbm"}, "", "im1.pbm"},
      {"Pillow P6", {}, "im.convert('RGB').save(o)", "pil.ppm"},
      {"Pillow P5", {}, "im.convert('L').save(o)", "pil.pgm"},
      {"Pillow P4", {}, "im.convert('1').save(o)", "pil.pbm"},
      {"netpbm plain P3", plain("pil.ppm", "np.ppm"), "", "np.ppm", np},
      {"netpbm plain P2", plain("pil.pgm", "np.pgm"), "", "np.pgm", np},
      {"netpbm plain P1", plain("pil.pbm", "np.pbm"), "", "np.pbm", np},
  });
}

// Alpha must survive in both directions. Writing with kind 7 must give an RGB_ALPHA header with
// depth 4, and an ImageMagick PAM must read back to the original picture, alpha included.
TEST(PamInterop, AlphaBothWaysWithImageMagickAndNetpbm) {
  if (!HavePillow() || !HaveMagick()) GTEST_SKIP() << "Pillow or ImageMagick is not installed";
  TTempDir dir;
  const TRgbaImage pic = TestPicture(29, 17, true);
  ASSERT_TRUE(WritePngWithPillow(pic, dir / "src.png", true));
  // Ours -> the tools: the picture with its transparency, and in gray.
  TImageIO io;
  io.LoadFromFile(dir / "src.png");
  ASSERT_FALSE(io.Aborted);
  for (const std::string& decoder : {"magick"s, "/usr/bin/pamtopnm"s}) {
    TMemoryStream s;
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    WritePNM(s, *io.Image(), io.Params, MakeRGB(255, 255, 255), progress, 7);
    ASSERT_FALSE(aborted);
    const std::string bytes(s.Data().begin(), s.Data().end());
    // rfind starting at position 0 returning 0 is a prefix test on the written header.
    EXPECT_EQ(bytes.rfind("P7\nWIDTH 29\nHEIGHT 17\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 0), 0u);
    WriteFileBytes(dir / "ours.pam", TBytes(bytes.begin(), bytes.end()));
    TRgbaImage back;
    std::string err;
    if (!ExternalDecode(decoder, dir / "ours.pam", back, &err)) {
      // Decoders given as an absolute path are skipped when that program is absent; any other
      // decode failure fails the test.
      if (decoder[0] == '/' && !HaveProgram(decoder)) continue;
      FAIL() << decoder << ": " << err;
    }
    // pamtopnm drops the alpha plane; ImageMagick keeps it.
    EXPECT_EQ(MaxChannelDiff(back, pic, decoder == "magick"), 0) << decoder;
  }
  // The tools -> ours: ImageMagick writes RGB_ALPHA, pamtopnm's output read as a P6.
  ASSERT_EQ(std::system((std::string(kMagick) + " " + ShellQuote(dir / "src.png") + " " + ShellQuote(dir / "im.pam")).c_str()), 0);
  // ImageMagick's own PAM, read by our reader, must match the reference picture exactly, alpha
  // included.
  Decoded d;
  const TBytes im = ReadFileBytes(dir / "im.pam");
  Read(std::string(im.begin(), im.end()), d);
  ASSERT_FALSE(d.aborted) << d.reason;
  TRgbaImage ours;
  ASSERT_TRUE(PictureOf(d.image, ours));
  EXPECT_EQ(MaxChannelDiff(ours, pic, true), 0);
}

// Each entry names the file we write, the Pillow conversion that gives the reference, the expected
// bits and samples, and the decoders that must read it.
TEST(PnmInterop, ToolsReadWhatWeWrite) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed";
  TTempDir dir;
  ASSERT_TRUE(WritePngWithPillow(TestPicture(41, 19, false), dir / "src.png", false));
  const std::vector<std::string> all = {"pillow", "magick", "/usr/bin/pamtopnm"};
  ExpectToolsReadWhatWeWrite(dir.Path(), dir / "src.png", {
      {"x.ppm", "im.convert('RGB')", 8, 3, all},
      {"x.pgm", "im.convert('L')", 8, 1, all},
      {"x.pbm", "im.convert('1')", 1, 1, all},
  });
}
