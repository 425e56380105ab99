/*
 * Checks ICC profiles by hand before Little CMS opens them, then builds perceptual transforms
 * between a picture's profile and sRGB. Transforms live in one process-wide cache, keyed by the
 * profile bytes and layouts and guarded by a mutex, so every caller shares them. The CMYK row
 * classes and the bitmap conversion all reach Little CMS through CmsTransform. CmsIsSrgb runs
 * sample colours through such a transform and stores its verdict in a second map under the same
 * mutex. A failed transform is cached as null, so an unusable profile pair is only tried once.
 */
#include "colour/cms.h"

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

#include "colour/colorspace.h"
#include "imageio/byteorder.h"
#include "imageio/limits.h"

const char* const kCmsDefaultCmykPath = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

namespace {

// The tag count follows the header at byte 128, and the 12-byte tag entries start at byte 132.
constexpr size_t kHeaderSize = 128;

// The size is tested first, so a profile shorter than at + 4 gives false instead of a read past
// its end.
bool Tag(std::span<const uint8_t> icc, size_t at, const char* four) {
  return icc.size() >= at + 4 && std::memcmp(icc.data() + at, four, 4) == 0;
}

cmsUInt32Number LcmsFormat(TCmsLayout l) {
  switch (l) {
    case clBGR8: return TYPE_BGR_8;
    case clBGR16: return TYPE_BGR_16;
    case clGray8: return TYPE_GRAY_8;
    case clGray16: return TYPE_GRAY_16;
    case clCMYK8Inverted: return TYPE_CMYK_8_REV;
  }
  return 0;
}

TCmsSpace SpaceOfLayout(TCmsLayout l) {
  switch (l) {
    case clBGR8:
    case clBGR16: return csRGB;
    case clGray8:
    case clGray16: return csGray;
    case clCMYK8Inverted: return csCMYK;
  }
  return csOther;
}

// The sRGB curve as an ICC parametric curve (type 4), for grey pictures without a profile.
cmsHPROFILE CreateSrgbGray() {
  // Type 4 is Y = (aX + b)^g for X >= d, else cX, with g, a, b, c, d in that order.
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  if (!curve) return nullptr;
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return p;
}

// Opens a profile for a layout: the built-in sRGB (or sRGB grey) for an empty one. Null when
// it cannot be opened or its colour space is not the layout's.
cmsHPROFILE OpenFor(std::span<const uint8_t> icc, TCmsLayout layout) {
  const TCmsSpace space = SpaceOfLayout(layout);
  if (icc.empty()) {
    if (space == csRGB) return cmsCreate_sRGBProfile();
    if (space == csGray) return CreateSrgbGray();
    return nullptr;
  }
  // A non-empty profile must pass the checks and match the layout's space, so a CMYK profile given
  // for clBGR8 yields null here.
  if (!CmsProfileSound(icc) || CmsProfileSpace(icc) != space) return nullptr;
  return cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
}

}  // namespace

TCmsSpace CmsProfileSpace(std::span<const uint8_t> icc) {
  if (Tag(icc, 16, "RGB ")) return csRGB;
  if (Tag(icc, 16, "GRAY")) return csGray;
  if (Tag(icc, 16, "CMYK")) return csCMYK;
  return csOther;
}

bool CmsProfileSound(std::span<const uint8_t> icc) {
  // The file must hold at least the header and the tag count, 132 bytes.
  if (icc.size() < kHeaderSize + 4 || icc.size() > static_cast<uint64_t>(kPvMaxSideData)) return false;
  // The length field at byte 0 must equal the real size exactly, so a cut or padded profile fails.
  if (GetBE32(icc.data()) != icc.size() || !Tag(icc, 36, "acsp")) return false;
  if (!Tag(icc, 20, "XYZ ") && !Tag(icc, 20, "Lab ")) return false;
  if (CmsProfileSpace(icc) == csOther) return false;
  // Device links, abstract and named-colour profiles describe no picture's colours.
  if (Tag(icc, 12, "link") || Tag(icc, 12, "abst") || Tag(icc, 12, "nmcl")) return false;
  if (GetBE32(icc.data() + 64) >= 0xFFFF) return false;  // rendering intent
  // The profile's tags: the count and each one's place checked before Little CMS reads them.
  const uint64_t count = GetBE32(icc.data() + kHeaderSize);
  // Each entry needs 12 bytes after the count, so a 1000-byte profile allows at most (1000 - 132)
  // / 12 = 72 tags. The 64-bit count keeps 12 * i from overflowing.
  if (count == 0 || count > (icc.size() - kHeaderSize - 4) / 12) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = icc.data() + kHeaderSize + 4 + 12 * i;
    const uint64_t at = GetBE32(e + 4), size = GetBE32(e + 8);
    // at is tested first so that icc.size() - at cannot wrap below zero.
    if (at > icc.size() || size > icc.size() - at) return false;
  }
  // A last check: the profile is rejected when Little CMS cannot open it.
  cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!p) return false;
  cmsCloseProfile(p);
  return true;
}

// ---- Transforms and their cache ----

TCmsTransform::~TCmsTransform() { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(handle_)); }

void TCmsTransform::Run(const void* in, void* out, size_t pixels) const {
  while (pixels > 0) {
    const size_t n = std::min<size_t>(pixels, 1u << 30);
    cmsDoTransform(static_cast<cmsHTRANSFORM>(handle_), in, out, static_cast<cmsUInt32Number>(n));
    pixels -= n;
  }
}

// Every transform made in this run, by the profiles' bytes and the layouts. A run meets few
// distinct profiles; should a long run meet very many, the cache starts again.
class TCmsCache {
 public:
  // The function-local static is built once, and its construction is thread-safe.
  static TCmsCache& Get() {
    static TCmsCache cache;
    return cache;
  }
  TCmsTransformPtr Find(std::span<const uint8_t> from, TCmsLayout in, std::span<const uint8_t> to,
                        TCmsLayout out) {
    // The key's byte copies are made before the lock is taken, keeping the critical section short.
    TKey key{std::vector<uint8_t>(from.begin(), from.end()), in, std::vector<uint8_t>(to.begin(), to.end()), out};
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(key);
    if (it != map_.end()) return it->second;
    // Make runs while the lock is held, so two workers asking for the same pair never both build
    // it; the second one waits and finds the entry.
    TCmsTransformPtr made = Make(from, in, to, out);
    // At 64 entries the whole map is dropped. Callers still holding a TCmsTransformPtr keep their
    // transform alive through the shared_ptr.
    if (map_.size() >= kMaxEntries) map_.clear();
    map_.emplace(std::move(key), made);  // a failure is remembered too
    return made;
  }
  // Both accessors hand out unguarded state: callers must hold Mutex() while they touch
  // SrgbAnswers().
  std::map<std::vector<uint8_t>, bool>& SrgbAnswers() { return srgb_; }
  std::mutex& Mutex() { return mutex_; }

 private:
  static constexpr size_t kMaxEntries = 64;
  using TKey = std::tuple<std::vector<uint8_t>, TCmsLayout, std::vector<uint8_t>, TCmsLayout>;

  static TCmsTransformPtr Make(std::span<const uint8_t> from, TCmsLayout in, std::span<const uint8_t> to,
                               TCmsLayout out) {
    cmsHPROFILE a = OpenFor(from, in);
    // The second profile is opened only when the first one succeeded.
    cmsHPROFILE b = a ? OpenFor(to, out) : nullptr;
    cmsHTRANSFORM t = nullptr;
    // No one-pixel cache: the transform is then safe to run from several threads at once.
    if (a && b)
      t = cmsCreateTransform(a, LcmsFormat(in), b, LcmsFormat(out), INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    // Little CMS allows profiles to be closed once the transform is built, so they are closed on
    // every path.
    if (a) cmsCloseProfile(a);
    if (b) cmsCloseProfile(b);
    if (!t) return nullptr;
    // The constructor is private, and only this friend class creates transforms.
    return TCmsTransformPtr(new TCmsTransform(t));
  }

  std::mutex mutex_;
  std::map<TKey, TCmsTransformPtr> map_;
  std::map<std::vector<uint8_t>, bool> srgb_;
};

TCmsTransformPtr CmsTransform(std::span<const uint8_t> from, TCmsLayout in, std::span<const uint8_t> to,
                              TCmsLayout out) {
  return TCmsCache::Get().Find(from, in, to, out);
}

bool CmsIsSrgb(std::span<const uint8_t> icc) {
  const TCmsSpace space = CmsProfileSpace(icc);
  if (space != csRGB && space != csGray) return false;
  TCmsCache& cache = TCmsCache::Get();
  const std::vector<uint8_t> key(icc.begin(), icc.end());
  {
    std::lock_guard<std::mutex> lock(cache.Mutex());
    auto it = cache.SrgbAnswers().find(key);
    if (it != cache.SrgbAnswers().end()) return it->second;
  }
  // Sample colours: the corners of the cube, greys and a few mixes.
  const TCmsLayout layout = space == csRGB ? clBGR8 : clGray8;
  std::vector<uint8_t> in;
  // This makes 5 x 4 x 4 = 80 samples: 240 bytes for RGB, or 80 grey bytes that are the mean of r,
  // g and b.
  for (int b : {0, 64, 128, 192, 255})
    for (int g : {0, 96, 200, 255})
      for (int r : {0, 32, 160, 255}) {
        if (space == csRGB) in.insert(in.end(), {uint8_t(b), uint8_t(g), uint8_t(r)});
        else in.push_back(uint8_t((r + g + b) / 3));
      }
  bool same = false;
  // An unusable profile gives a null transform, so same stays false and that false is remembered.
  if (TCmsTransformPtr t = CmsTransform(icc, layout, {}, layout)) {
    std::vector<uint8_t> out(in.size());
    t->Run(in.data(), out.data(), in.size() / CmsLayoutBytes(layout));
    // One level of rounding is allowed: 128 read back as 129 passes, 130 fails.
    same = std::equal(in.begin(), in.end(), out.begin(), [](uint8_t x, uint8_t y) { return std::abs(x - y) <= 1; });
  }
  std::lock_guard<std::mutex> lock(cache.Mutex());
  cache.SrgbAnswers().emplace(key, same);
  return same;
}

bool CmsLayoutOf(TPvPixelFormat pf, TCmsLayout& layout) {
  switch (pf) {
    case pv24RGB: layout = clBGR8; return true;
    case pv48RGB: layout = clBGR16; return true;
    case pv8g: layout = clGray8; return true;
    case pv16g: layout = clGray16; return true;
    default: return false;
  }
}

int CmsLayoutBytes(TCmsLayout layout) {
  switch (layout) {
    case clBGR8: return 3;
    case clBGR16: return 6;
    case clGray8: return 1;
    case clGray16: return 2;
    case clCMYK8Inverted: return 4;
  }
  return 0;
}

const std::vector<uint8_t>& CmsDefaultCmykProfile() {
  // The file is read and checked once per process. A missing or unsound file leaves an empty
  // vector for the whole run.
  static const std::vector<uint8_t> profile = [] {
    std::ifstream f(kCmsDefaultCmykPath, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (f) bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (!CmsProfileSound(bytes) || CmsProfileSpace(bytes) != csCMYK) bytes.clear();
    return bytes;
  }();
  return profile;
}

TCmykToSrgb::TCmykToSrgb(std::span<const uint8_t> profile) {
  // If the profile is not CMYK or cannot be used, t_ stays null and the default press profile is
  // tried. If that fails too, Row falls back to ConvertColorHook.
  if (CmsProfileSpace(profile) == csCMYK) t_ = CmsTransform(profile, clCMYK8Inverted, {}, clBGR8);
  if (!t_ && !CmsDefaultCmykProfile().empty())
    t_ = CmsTransform(CmsDefaultCmykProfile(), clCMYK8Inverted, {}, clBGR8);
}

void TCmykToSrgb::Row(const uint8_t* cmyk, uint8_t* bgr, int count) const {
  if (t_) t_->Run(cmyk, bgr, static_cast<size_t>(count));
  else ConvertColorHook(cmyk, cckCMYK, bgr, cckRGB, count);
}

TSrgbToCmyk::TSrgbToCmyk(std::span<const uint8_t> profile) {
  // The same fallbacks apply here in the other direction, from sRGB to inverted inks.
  if (CmsProfileSpace(profile) == csCMYK) t_ = CmsTransform({}, clBGR8, profile, clCMYK8Inverted);
  if (!t_ && !CmsDefaultCmykProfile().empty())
    t_ = CmsTransform({}, clBGR8, CmsDefaultCmykProfile(), clCMYK8Inverted);
}

void TSrgbToCmyk::Row(const uint8_t* bgr, uint8_t* cmyk, int count) const {
  if (t_) t_->Run(bgr, cmyk, static_cast<size_t>(count));
  else ConvertColorHook(bgr, cckRGB, cmyk, cckCMYK, count);
}

bool CmsConvertToSrgb(TPvBitmap& image, std::span<const uint8_t> icc) {
  const TPvPixelFormat pf = image.PixelFormat();
  if (pf == pv8p) {
    // A palette picture: its colours are converted, its indices stay.
    TCmsTransformPtr t = CmsProfileSpace(icc) == csRGB ? CmsTransform(icc, clBGR8, {}, clBGR8) : nullptr;
    if (!t || !image.Palette()) return false;
    static_assert(sizeof(TPvRGB) == 3);
    // The palette is copied first so that Run reads from one buffer and writes back into the
    // palette, not in place. The static_assert ties each entry to clBGR8's 3 bytes.
    std::vector<TPvRGB> colours(image.Palette(), image.Palette() + image.PaletteCount());
    t->Run(colours.data(), image.Palette(), colours.size());
    image.PushPaletteToPlatform();
    return true;
  }
  TCmsLayout layout;
  if (!CmsLayoutOf(pf, layout)) return false;
  // Both sides use the same layout, so the pixel format is kept and only the numbers change. A
  // profile whose space is not the layout's fails in OpenFor and leaves the image untouched.
  TCmsTransformPtr t = CmsTransform(icc, layout, {}, layout);
  if (!t) return false;
  const int32_t w = image.Width(), h = image.Height();
  // Each scanline is copied out and then transformed back into the bitmap. For example, w = 100
  // with clBGR16 needs a 600-byte row.
  std::vector<uint8_t> row(static_cast<size_t>(w) * CmsLayoutBytes(layout));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* line = image.Scanline(y);
    std::memcpy(row.data(), line, row.size());
    t->Run(row.data(), line, static_cast<size_t>(w));
  }
  return true;
}
