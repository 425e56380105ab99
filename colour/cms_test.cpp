#include "colour/cms.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <string>
#include <thread>
#include <vector>

#include "imageio/byteorder.h"

namespace {

std::vector<uint8_t> Saved(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

std::vector<uint8_t> SrgbProfile() { return Saved(cmsCreate_sRGBProfile()); }

// A wide-gamut RGB profile: Adobe RGB's primaries and gamma.
std::vector<uint8_t> WideProfile() {
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE p = cmsCreateRGBProfile(cmsD50_xyY(), &primaries, curves);
  cmsFreeToneCurve(g);
  return Saved(p);
}

}  // namespace

TEST(Cms, SoundProfilesAndSpoiltOnes) {
  const std::vector<uint8_t> good = SrgbProfile();
  ASSERT_TRUE(CmsProfileSound(good));
  EXPECT_EQ(CmsProfileSpace(good), csRGB);
  const uint32_t firstTagAt = GetBE32(good.data() + 128 + 8);
  const struct {
    const char* what;
    std::vector<uint8_t> (*spoil)(std::vector<uint8_t>, uint32_t);
  } cases[] = {
      {"cut short", [](std::vector<uint8_t> p, uint32_t) { p.resize(p.size() - 4); return p; }},
      {"only the header", [](std::vector<uint8_t> p, uint32_t) { p.resize(128); return p; }},
      {"size field too large", [](std::vector<uint8_t> p, uint32_t) { PutBE32(p.data(), uint32_t(p.size() + 4)); return p; }},
      {"no signature", [](std::vector<uint8_t> p, uint32_t) { p[36] = 'x'; return p; }},
      {"a device link", [](std::vector<uint8_t> p, uint32_t) { std::copy_n("link", 4, p.begin() + 12); return p; }},
      {"unknown colour space", [](std::vector<uint8_t> p, uint32_t) { std::copy_n("HSV ", 4, p.begin() + 16); return p; }},
      {"tag count beyond the data", [](std::vector<uint8_t> p, uint32_t) { PutBE32(p.data() + 128, 0x10000000); return p; }},
      {"a tag past the end", [](std::vector<uint8_t> p, uint32_t) { PutBE32(p.data() + 128 + 4 + 4, uint32_t(p.size())); return p; }},
      {"a tag's size past the end", [](std::vector<uint8_t> p, uint32_t at) { PutBE32(p.data() + 128 + 4 + 8, uint32_t(p.size() - at + 1)); return p; }},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bad = c.spoil(good, firstTagAt);
    EXPECT_FALSE(CmsProfileSound(bad)) << c.what;
    // Nothing can be made from it, and the CMYK rows fall back rather than fail.
    EXPECT_EQ(CmsTransform(bad, clBGR8, {}, clBGR8), nullptr) << c.what;
  }
  EXPECT_FALSE(CmsProfileSound({}));
}

TEST(Cms, SrgbIsToldFromOtherProfiles) {
  EXPECT_TRUE(CmsIsSrgb(SrgbProfile()));
  const std::vector<uint8_t> wide = WideProfile();
  EXPECT_FALSE(CmsIsSrgb(wide));
  if (!CmsDefaultCmykProfile().empty()) {
    EXPECT_FALSE(CmsIsSrgb(CmsDefaultCmykProfile()));
  }
  EXPECT_FALSE(CmsIsSrgb({}));

  // A wide-gamut picture made sRGB: pure green is out of sRGB's gamut and clips to it, a
  // grey stays grey, and the palette of a palette picture is converted the same way.
  TPvBitmap rgb;
  rgb.Allocate(2, 1, pv24RGB);
  const uint8_t px[6] = {0, 255, 0, 128, 128, 128};  // blue-green-red: green, grey
  std::copy_n(px, 6, rgb.Scanline(0));
  ASSERT_TRUE(CmsConvertToSrgb(rgb, wide));
  const uint8_t* out = rgb.Scanline(0);
  EXPECT_EQ(out[1], 255);
  EXPECT_LT(out[0], 80);
  EXPECT_LT(out[2], 80);
  EXPECT_NEAR(out[3], out[4], 1);
  EXPECT_NEAR(out[4], out[5], 1);
  // A CMYK profile does not describe RGB pixels: nothing is changed.
  if (!CmsDefaultCmykProfile().empty()) {
    EXPECT_FALSE(CmsConvertToSrgb(rgb, CmsDefaultCmykProfile()));
  }
}

// The workers of a run share one transform per profile pair and run it at the same time.
TEST(Cms, TransformsAreSharedAndRunInParallel) {
  const std::vector<uint8_t> wide = WideProfile();
  TCmsTransformPtr t = CmsTransform(wide, clBGR8, {}, clBGR8);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(CmsTransform(wide, clBGR8, {}, clBGR8), t);
  std::vector<uint8_t> in(3 * 4096);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> want(in.size());
  t->Run(in.data(), want.data(), in.size() / 3);
  std::vector<std::vector<uint8_t>> got(4, std::vector<uint8_t>(in.size()));
  std::vector<std::thread> workers;
  for (auto& g : got)
    workers.emplace_back([&, out = g.data()] {
      for (int round = 0; round < 20; ++round) CmsTransform(wide, clBGR8, {}, clBGR8)->Run(in.data(), out, in.size() / 3);
    });
  for (std::thread& w : workers) w.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// Without any profile CMYK rows still become RGB (the press profile, or the formula): white
// paper is white and full black ink is dark.
TEST(Cms, CmykRowsWithoutAProfile) {
  const TCmykToSrgb inks(std::vector<uint8_t>{});
  const uint8_t cmyk[8] = {255, 255, 255, 255, 255, 255, 255, 0};  // inverted: none; black
  uint8_t bgr[6] = {};
  inks.Row(cmyk, bgr, 2);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(bgr[c], 250);
    EXPECT_LE(bgr[3 + c], 60);
  }
}
