/*
 * Bridges our bitmaps and outside decoders for the interop tests, with TRgbaImage (8-bit RGBA) as
 * the shared form. PictureOf flattens a TPvBitmap into it, BitmapOf goes back the other way, and
 * MaxChannelDiff and PsnrRGB compare two pictures. TestPicture and PhotoLikePicture make synthetic
 * sources, and WritePngWithPillow passes raw RGBA to Pillow. The two Expect functions each run a
 * whole exchange. In one, a tool or Pillow writes a file that we and a reference decoder both
 * read. In the other, Pillow makes a PNG, our component converts it, and each listed decoder must
 * match Pillow's decode of that PNG.
 */
#include "tests/support/interop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

bool WritePngWithPillow(const TRgbaImage& img, const std::string& file, bool keepAlpha) {
  // Pillow gets the pixels through a side file of w*h*4 raw bytes, with the size passed as
  // arguments; the file is removed whatever the outcome.
  const std::string raw = file + ".rgba";
  WriteFileBytes(raw, TBytes(img.px.begin(), img.px.end()));
  const bool ok = RunPillow(
      "im = Image.frombytes('RGBA', (int(sys.argv[2]), int(sys.argv[3])), open(sys.argv[1], 'rb').read())\n"
      "(im if sys.argv[5] == '1' else im.convert('RGB')).save(sys.argv[4])\n",
      {raw, std::to_string(img.w), std::to_string(img.h), file, keepAlpha ? "1" : "0"});
  std::remove(raw.c_str());
  return ok;
}

std::vector<uint32_t> PixelsRGB(TPvBitmap& b) {
  std::vector<uint32_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      TPvRGB c = b.GetPixel(x, y);
      v.push_back((c.r << 16) | (c.g << 8) | c.b);
    }
  return v;
}

bool PictureOf(TPvBitmap& img, TRgbaImage& out) {
  out.w = img.Width();
  out.h = img.Height();
  if (out.w <= 0 || out.h <= 0 || img.PixelFormat() == pvnull) return false;
  // Alpha starts at 255, so a bitmap with no alpha channel converts as fully opaque.
  out.px.assign(static_cast<size_t>(out.w) * out.h * 4, 255);
  std::vector<TPvRGB> row(static_cast<size_t>(out.w));
  for (int y = 0; y < out.h; ++y) {
    // RowToRGB turns one scanline of the bitmap's pixel format, using its palette, into RGB
    // triples, so this loop does not depend on the format.
    RowToRGB(img.Scanline(y), img.PixelFormat(), out.w, img.Palette(), row.data());
    for (int x = 0; x < out.w; ++x) {
      uint8_t* p = out.At(x, y);
      p[0] = row[x].r;
      p[1] = row[x].g;
      p[2] = row[x].b;
    }
  }
  if (img.HasAlphaChannel()) {
    TPvBitmap* a = img.AlphaChannel();
    // Alpha is copied only where the alpha channel overlaps the image, taking the green of each of
    // its pixels.
    for (int y = 0; y < out.h && y < a->Height(); ++y)
      for (int x = 0; x < out.w && x < a->Width(); ++x) out.At(x, y)[3] = a->GetPixel(x, y).g;
  }
  return true;
}

bool LoadWithImageIO(const std::string& file, TRgbaImage& out, bool& aborted) {
  TImageIO io;
  io.LoadFromFile(file);
  aborted = io.Aborted;
  // The result tells only whether a picture could be taken; the abort flag is returned separately.
  return PictureOf(*io.Image(), out);
}

int MaxChannelDiff(const TRgbaImage& a, const TRgbaImage& b, bool withAlpha) {
  // 1000 is more than any channel can differ, so a size mismatch fails every tolerance.
  if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size()) return 1000;
  int worst = 0;
  for (size_t i = 0; i < a.px.size(); i += 4) {
    if (withAlpha) {
      worst = std::max(worst, std::abs(a.px[i + 3] - b.px[i + 3]));
      // Where both alphas are 0, the colour is not compared; without withAlpha, alpha is ignored
      // and every colour is compared.
      if (a.px[i + 3] == 0 && b.px[i + 3] == 0) continue;
    }
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a.px[i + c] - b.px[i + c]));
  }
  return worst;
}

void BitmapOf(const TRgbaImage& pic, TPvBitmap& image, TPvMask* mask) {
  image.Allocate(pic.w, pic.h, pv24RGB);
  if (mask) mask->Allocate(pic.w, pic.h, 8);
  for (int y = 0; y < pic.h; ++y)
    for (int x = 0; x < pic.w; ++x) {
      const uint8_t* p = pic.At(x, y);
      uint8_t* d = image.Scanline(y) + 3 * x;
      // Writes blue first, reversing RGBA's order into the scanline.
      d[0] = p[2], d[1] = p[1], d[2] = p[0];
      if (mask) mask->Scanline(y)[x] = p[3];
    }
}

TRgbaImage PhotoLikePicture(int w, int h, bool withAlpha) {
  TRgbaImage img;
  img.w = w;
  img.h = h;
  img.px.resize(static_cast<size_t>(w) * h * 4);
  const double cx = w * 0.6, cy = h * 0.4, r = std::min(w, h) * 0.3;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      const double d = std::hypot(x - cx, y - cy);
      // inside goes from 0 to 1 across about 3 pixels at the ball's rim, blending the edge: at d =
      // r it is 0.5.
      const double inside = std::clamp((r - d) / 3.0 + 0.5, 0.0, 1.0);
      const double texture = 6.0 * std::sin(x * 0.7) * std::sin(y * 0.5);
      const double sky[3] = {60.0 + 120.0 * y / h, 110.0 + 80.0 * x / w, 200.0 - 60.0 * y / h};
      const double ball[3] = {220.0, 150.0 - 60.0 * d / r, 40.0};
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>(std::clamp(sky[c] * (1 - inside) + ball[c] * inside + texture, 0.0, 255.0));
      const double edge = std::hypot((x - w / 2.0) / w, (y - h / 2.0) / h);
      // edge is the distance from the centre in fractions of width and height; alpha is 255 up to
      // about 0.275 and 0 from 0.7, so an edge of 0.6 gives 60.
      p[3] = withAlpha ? static_cast<uint8_t>(std::clamp((0.7 - edge) * 600.0, 0.0, 255.0)) : 255;
    }
  }
  return img;
}

double PsnrRGB(const TRgbaImage& a, const TRgbaImage& b) {
  // Mismatched or empty pictures give 0, and identical ones give 99 because their MSE is zero.
  if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size() || a.px.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      const double d = a.px[i + c] - b.px[i + c];
      sum += d * d;
    }
  // The mean is over the three colour channels of every pixel; alpha takes no part.
  const double mse = sum / (static_cast<double>(a.px.size()) / 4 * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TRgbaImage TestPicture(int w, int h, bool withAlpha) {
  TRgbaImage img;
  img.w = w;
  img.h = h;
  img.px.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      if (x < w / 3) {  // flat bands: long runs
        // Bands 8 rows tall step red by 40 and wrap from band 7 on, where 280 becomes 24.
        p[0] = static_cast<uint8_t>(y / 8 * 40);
        p[1] = 200;
        p[2] = static_cast<uint8_t>(255 - y / 8 * 40);
      } else {
        p[0] = static_cast<uint8_t>(x * 7 + y);
        p[1] = static_cast<uint8_t>(x * y);
        p[2] = static_cast<uint8_t>(y * 5 + 192);
      }
      // Alpha ramps from 0 in the left column to 255 in the right; max(1, w - 1) avoids a division
      // by zero when the width is 1.
      p[3] = withAlpha ? static_cast<uint8_t>(x * 255 / std::max(1, w - 1)) : 255;
    }
  }
  return img;
}

void ExpectWeReadWhatToolsWrite(const std::string& dir, const std::string& src,
                                const std::vector<TToolWrite>& writes) {
  for (const TToolWrite& t : writes) {
    SCOPED_TRACE(t.name);
    const std::string file = dir + "/" + t.out;
    // An empty argv means Pillow writes the file: its script opens the source as im and saves to
    // the path in o.
    if (t.argv.empty()) {
      ASSERT_TRUE(RunPillow("im = Image.open(sys.argv[1])\no = sys.argv[2]\n" + t.pillow, {src, file}));
    } else {
      if (!HaveProgram(t.program.empty() ? t.argv[0] : t.program)) continue;
      ASSERT_EQ(RunProgram(t.argv).ExitCode, 0);
    }
    TRgbaImage theirs, ours;
    std::string err;
    ASSERT_TRUE(ExternalDecode(t.decoder, file, theirs, &err)) << err;
    bool aborted;
    ASSERT_TRUE(LoadWithImageIO(file, ours, aborted));
    EXPECT_FALSE(aborted);
    EXPECT_LE(MaxChannelDiff(ours, theirs, t.alpha), t.tolerance);
  }
}

void ExpectToolsReadWhatWeWrite(const std::string& dir, const std::string& src,
                                const std::vector<TOurWrite>& writes) {
  for (const TOurWrite& w : writes) {
    SCOPED_TRACE(w.out);
    const std::string in = dir + "/" + w.out + ".png";
    const std::string out = dir + "/" + w.out;
    // w.make is a Pillow expression on im; its result, saved as PNG, is the source our component
    // converts.
    ASSERT_TRUE(RunPillow("im = Image.open(sys.argv[1])\n(" + w.make + ").save(sys.argv[2])", {src, in}));
    TImageIO io;
    io.LoadFromFile(in);
    ASSERT_FALSE(io.Aborted);
    // The wanted depth overrides what the PNG load left in the record, and setup then adds the
    // format's own settings.
    io.Params.BitsPerSample = w.bps;
    io.Params.SamplesPerPixel = w.spp;
    if (w.setup) w.setup(io.Params);
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborted);
    TRgbaImage want, got;
    // Pillow's decode of the source PNG is the reference that every decoder of our file must match
    // with a difference of zero.
    ASSERT_TRUE(ExternalDecode("pillow", in, want));
    for (const std::string& d : w.decoders) {
      if (d != "pillow" && !HaveProgram(d == "magick" ? kMagick : d)) continue;
      std::string err;
      ASSERT_TRUE(ExternalDecode(d, out, got, &err)) << d << ": " << err;
      // netpbm's converters give the colours alone.
      const bool netpbm = d != "pillow" && d != "magick";
      EXPECT_EQ(MaxChannelDiff(got, want, w.alpha && !netpbm), 0) << d;
    }
  }
}
