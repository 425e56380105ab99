// Colour management on Little CMS 2: ICC profiles checked and told apart, transforms between
// a picture's profile and sRGB (cached per profile pair for the whole run, shared by every
// worker), CMYK rows made sRGB through their press profile.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imageio/bitmap.h"

// The colour space a profile's header names.
enum TCmsSpace : uint8_t { csOther = 0, csRGB, csGray, csCMYK };

// What a profile's header (bytes 16..19) says; csOther for a header too short to say.
TCmsSpace CmsProfileSpace(std::span<const uint8_t> icc);

// True when the profile is whole and sound enough to embed and to transform with: a full
// header whose length field is the profile's size, the 'acsp' signature, an XYZ or Lab
// connection space, an RGB, grey or CMYK colour space, and Little CMS can open it.
bool CmsProfileSound(std::span<const uint8_t> icc);

// True when numbers in this profile are sRGB already (an sRGB profile, or one that maps
// every tested colour to itself within one level); false for CMYK and unusable profiles.
// Answers are remembered per profile.
bool CmsIsSrgb(std::span<const uint8_t> icc);

// The layout of the rows a transform reads or writes.
enum TCmsLayout : uint8_t {
  clBGR8,            // blue, green, red bytes (pv24RGB)
  clBGR16,           // blue, green, red 16-bit samples in machine order
  clGray8,
  clGray16,
  clCMYK8Inverted,   // 255 is no ink (Adobe's JPEG convention; the readers' work rows)
};

// The layout of a pixel format's rows, for transforming them in place of their numbers;
// false when the format has no such layout (bilevel, palette, float). The one place a new
// pixel format joins colour management.
bool CmsLayoutOf(TPvPixelFormat pf, TCmsLayout& layout);
// Bytes per pixel of a layout.
int CmsLayoutBytes(TCmsLayout layout);

// A prepared transform. Run may be called from several threads at once.
class TCmsTransform {
 public:
  ~TCmsTransform();
  TCmsTransform(const TCmsTransform&) = delete;
  TCmsTransform& operator=(const TCmsTransform&) = delete;
  void Run(const void* in, void* out, size_t pixels) const;

 private:
  friend class TCmsCache;
  explicit TCmsTransform(void* handle) : handle_(handle) {}
  void* handle_;
};
using TCmsTransformPtr = std::shared_ptr<const TCmsTransform>;

// A perceptual transform from one profile to another; an empty profile stands for sRGB (for
// grey layouts: grey with the sRGB curve). Null when a profile cannot be used for its layout.
// Transforms are cached by the pair of profiles and layouts.
TCmsTransformPtr CmsTransform(std::span<const uint8_t> from, TCmsLayout in, std::span<const uint8_t> to,
                              TCmsLayout out);

// The CMYK press profile taken for CMYK pictures that carry none: the file at
// kCmsDefaultCmykPath when it is installed and sound, else empty.
extern const char* const kCmsDefaultCmykPath;
const std::vector<uint8_t>& CmsDefaultCmykProfile();

// Makes CMYK rows sRGB for a reader: through the picture's own CMYK profile when it is sound,
// else the default press profile, else the plain formula of the row converter.
class TCmykToSrgb {
 public:
  explicit TCmykToSrgb(std::span<const uint8_t> profile);
  // cmyk: count pixels of inverted inks (255 = none); bgr: count pv24RGB pixels.
  void Row(const uint8_t* cmyk, uint8_t* bgr, int count) const;

 private:
  TCmsTransformPtr t_;
};

// The reverse for a writer that stores CMYK: sRGB rows to inverted inks through the profile
// the file will carry; without one through the default press profile, as a reader takes
// such inks (or the plain formula when it is not installed).
class TSrgbToCmyk {
 public:
  explicit TSrgbToCmyk(std::span<const uint8_t> profile);
  void Row(const uint8_t* bgr, uint8_t* cmyk, int count) const;

 private:
  TCmsTransformPtr t_;
};

// Converts image's pixels from the profile to sRGB in place. False (image untouched) when the
// pixel format has no layout, the profile's colour space is not the pixels' or the profile
// cannot be used.
bool CmsConvertToSrgb(TPvBitmap& image, std::span<const uint8_t> icc);
