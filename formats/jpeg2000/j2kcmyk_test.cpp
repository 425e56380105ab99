// A JP2 file of four CMYK components becomes sRGB through the press profile, as Little CMS
// itself converts the inks.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <openjpeg.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "colour/cms.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "tests/support/files.h"

namespace {

constexpr int kW = 16, kH = 4;
uint8_t Ink(int c, int x, int y) {
  const int v[4] = {x * 16, y * 60, 128, x * 8};
  return static_cast<uint8_t>(v[c]);
}

// Encodes the inks as a JP2 file through OpenJPEG, its colour box naming CMYK (enumerated
// space 12; the codec writes 0 for a space it has no number for).
bool WriteCmykJp2(const std::string& file) {
  opj_image_cmptparm_t cp[4] = {};
  for (auto& c : cp) {
    c.dx = c.dy = 1;
    c.w = kW;
    c.h = kH;
    c.prec = 8;
  }
  opj_image_t* img = opj_image_create(4, cp, OPJ_CLRSPC_CMYK);
  if (!img) return false;
  img->x1 = kW;
  img->y1 = kH;
  for (int c = 0; c < 4; ++c)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) img->comps[c].data[y * kW + x] = Ink(c, x, y);
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  p.tcp_rates[0] = 0;  // lossless
  p.cp_disto_alloc = 1;
  p.numresolution = 2;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  opj_stream_t* stream = opj_stream_create_default_file_stream(file.c_str(), OPJ_FALSE);
  const bool ok = codec && stream && opj_setup_encoder(codec, &p, img) &&
                  opj_start_compress(codec, img, stream) && opj_encode(codec, stream) &&
                  opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  if (codec) opj_destroy_codec(codec);
  opj_image_destroy(img);
  if (!ok) return false;
  TBytes bytes = ReadFileBytes(file);
  const std::string colr = "colr";
  auto at = std::search(bytes.begin(), bytes.end(), colr.begin(), colr.end());
  if (at == bytes.end() || bytes.end() - at < 11 || at[4] != 1) return false;
  at[10] = 12;  // method 1: the enumerated space's last byte
  WriteFileBytes(file, bytes);
  return true;
}

}  // namespace

TEST(J2kCmyk, InksBecomeSrgbThroughThePressProfile) {
  const std::vector<uint8_t>& press = CmsDefaultCmykProfile();
  if (press.empty()) GTEST_SKIP() << kCmsDefaultCmykPath << " is not installed";
  TTempDir t;
  ASSERT_TRUE(WriteCmykJp2(t / "inks.jp2"));
  TImageIO io;
  io.LoadFromFile(t / "inks.jp2");
  ASSERT_FALSE(io.Aborted) << io.Params.J2kError;
  ASSERT_EQ(io.Image()->PixelFormat(), pv24RGB);
  EXPECT_EQ(io.Params.SamplesPerPixel, 4);

  // The same inks through Little CMS directly: press profile to sRGB, perceptual.
  cmsHPROFILE in = cmsOpenProfileFromMem(press.data(), static_cast<cmsUInt32Number>(press.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM tr = cmsCreateTransform(in, TYPE_CMYK_8, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  ASSERT_NE(tr, nullptr);
  int worst = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t inks[4] = {Ink(0, x, y), Ink(1, x, y), Ink(2, x, y), Ink(3, x, y)};
      uint8_t rgb[3];
      cmsDoTransform(tr, inks, rgb, 1);
      const uint8_t* got = io.Image()->Scanline(y) + 3 * x;  // blue, green, red
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(got[2 - c]) - int(rgb[c])));
    }
  cmsDeleteTransform(tr);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  EXPECT_LE(worst, 1);
}
