// EXIF APP1 markers of JPEG files, read through the TIFF directory walker over memory and
// written by the TIFF writer's EXIF-only mode.
#include "formats/jpeg/exif.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_ifd.h"
#include "formats/tiff/tiff_write.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/markers.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

namespace {

constexpr uint8_t kApp1 = 0xE1;
// The TIFF data starts right after these bytes, so TIFF offsets inside a payload are counted from
// here, not from the start of the marker.
constexpr size_t kHeader = 6;                // "Exif", 0, 0
// 65535, the largest 16-bit length, less the two bytes of the length field. ExifToApp1 retries
// without a thumbnail above this, and ExifFromContainer parses a larger block directly instead of
// storing it as a marker.
constexpr size_t kMaxSegmentPayload = 65533;  // a JPEG segment's length field counts itself

// The fields the save step may patch into the original payload.
void CopyPatchable(const TIOExifFields& from, TIOExifFields& to) {
  // ExifApp1ToWrite copies these four onto the loaded fields and compares the result with the
  // current ones, which tells it whether only patchable fields changed.
  to.ExifOrientation = from.ExifOrientation;
  to.ExifXResolution = from.ExifXResolution;
  to.ExifYResolution = from.ExifYResolution;
  to.ExifResolutionUnit = from.ExifResolutionUnit;
}

// Rewrites the value of a one-element SHORT or RATIONAL tag of the first directory in place.
// False when the tag is missing, of another shape, or its value lies outside the payload.
class TPayloadPatcher {
 public:
  // data_ views the payload past the signature, so offsets are relative to the TIFF header. ok_
  // holds only when the header parses and the entry count at the first directory can be read. The
  // caller passes a payload that ExifIsApp1 accepted, so it has at least 6 bytes.
  explicit TPayloadPatcher(std::vector<uint8_t>& payload)
      : payload_(payload), data_(payload.data() + kHeader, payload.size() - kHeader) {
    uint32_t first = 0;
    ok_ = TiffReadHeader(data_, first) == psOk && data_.U16(first, count_);
    first_ = first;
  }

  // A one-element SHORT sits inline in the entry's 4-byte value field at entry + 8; only its first
  // two bytes are rewritten.
  bool Short(uint16_t tag, uint32_t value) {
    uint64_t at = 0;
    if (!Entry(tag, 3, at)) return false;
    Put16(At(at + 8), static_cast<uint16_t>(value));
    return true;
  }
  // An 8-byte RATIONAL does not fit inline, so entry + 8 holds an offset, and all 8 bytes there
  // must lie inside the data. Negative values are written as 0.
  bool Rational(uint16_t tag, double value) {
    uint64_t at = 0;
    uint32_t off = 0;
    if (!Entry(tag, 5, at) || !data_.U32(at + 8, off) || !data_.Has(off, 8)) return false;
    int64_t num = 0;
    uint32_t den = 1;
    TiffRationalOf(value < 0 ? 0 : value, num, den);
    Put32(At(off), static_cast<uint32_t>(num));
    Put32(At(off + 4), den);
    return true;
  }

 private:
  // Position of the entry with the tag, type and a count of 1.
  bool Entry(uint16_t tag, uint16_t type, uint64_t& at) {
    // Entries are 12 bytes and start 2 bytes past the directory offset, after the count. With
    // first_ = 8 and count_ = 3 they sit at 10, 22 and 34. The first entry with the tag decides
    // the result: a wrong type or count fails without searching further.
    if (!ok_) return false;
    for (uint32_t i = 0; i < count_; ++i) {
      const uint64_t e = uint64_t{first_} + 2 + uint64_t{i} * 12;
      uint16_t t = 0, ty = 0;
      uint32_t n = 0;
      if (!data_.U16(e, t) || !data_.U16(e + 2, ty) || !data_.U32(e + 4, n) || !data_.Has(e, 12)) return false;
      if (t == tag) {
        at = e;
        return ty == type && n == 1;
      }
    }
    return false;
  }
  // Turns a TIFF offset back into a payload pointer by skipping the signature.
  uint8_t* At(uint64_t offset) { return payload_.data() + kHeader + offset; }
  void Put16(uint8_t* p, uint16_t v) {
    if (data_.BigEndian()) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
    else { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
  }
  void Put32(uint8_t* p, uint32_t v) {
    // The least significant byte (i = 0) lands at p[3] for big-endian data and at p[0] for
    // little-endian data.
    for (int i = 0; i < 4; ++i) p[data_.BigEndian() ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
  }

  std::vector<uint8_t>& payload_;
  TTiffData data_;
  bool ok_ = false;
  uint32_t first_ = 0;
  uint16_t count_ = 0;
};

// The original payload with the current orientation and resolution; false when one of them
// has no place in it.
bool PatchPayload(std::vector<uint8_t>& payload, const TIOExifFields& was, const TIOExifFields& now) {
  // Fields that changed are patched one by one. A failure can leave earlier patches in place, but
  // the caller then drops this copy and rebuilds. An orientation read as 0 (no tag) may become 1
  // with no tag to write.
  TPayloadPatcher patch(payload);
  if (now.ExifOrientation != was.ExifOrientation &&
      !patch.Short(ttOrientation, static_cast<uint32_t>(now.ExifOrientation)) &&
      !(was.ExifOrientation == 0 && now.ExifOrientation == 1))
    return false;
  if (now.ExifXResolution != was.ExifXResolution && !patch.Rational(ttXResolution, now.ExifXResolution))
    return false;
  if (now.ExifYResolution != was.ExifYResolution && !patch.Rational(ttYResolution, now.ExifYResolution))
    return false;
  if (now.ExifResolutionUnit != was.ExifResolutionUnit &&
      !patch.Short(ttResolutionUnit, static_cast<uint32_t>(now.ExifResolutionUnit)))
    return false;
  return true;
}

}  // namespace

bool ExifIsApp1(const uint8_t* data, size_t length) {
  return data && length >= kHeader && std::memcmp(data, "Exif\0\0", kHeader) == 0;
}

// The directory chain is read into a scratch record, so a failed header or walk leaves default
// EXIF fields rather than stale ones. count receives the number of directories walked.
bool ExifFromApp1(const uint8_t* data, size_t length, TIOParams& params) {
  if (!ExifIsApp1(data, length)) return false;
  const uint8_t* tiff = data + kHeader;
  const size_t size = length - kHeader;
  TIOParams temp;
  TTiffData td(tiff, size);
  uint32_t first = 0;
  TTiffIfd ifd(td);
  int32_t count = 0;
  double xres = 0, yres = 0;
  if (TiffReadHeader(td, first) == psOk && TiffWalkChain(td, first, 0, ifd, count) == psOk) {
    TiffFillExif(td, ifd, temp);
    xres = ifd.Rational(ttXResolution);
    yres = ifd.Rational(ttYResolution);
  }
  // The group, then the linked fields through their setters.
  const int32_t dpiX = params.DpiX, dpiY = params.DpiY;
  // Copies only the EXIF group. The setters below then bring the linked fields into line with it.
  static_cast<TIOExifFields&>(params) = static_cast<const TIOExifFields&>(temp);
  params.SetExifOrientation(temp.ExifOrientation);
  if (std::isfinite(xres) && xres >= 1) params.SetExifXResolution(xres); else params.SetDpiX(dpiX);
  if (std::isfinite(yres) && yres >= 1) params.SetExifYResolution(yres); else params.SetDpiY(dpiY);
  params.ExifHasData = true;

  // The thumbnail: the second directory's image, read with its own record and abort flag.
  if (count > 1) {
    // Offsets in the thumbnail directory are relative to the TIFF header, hence RelativeOffsets.
    // Exceptions count as an abort, and an empty bitmap is not kept.
    TMemoryStream stream(tiff, size);
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    TIOParams thumbParams;
    thumbParams.TiffImageIndex = 1;
    TTiffReadOptions options;
    options.AnySize = true;
    options.NoMask = true;
    options.RelativeOffsets = true;
    auto thumb = std::make_unique<TPvBitmap>();
    std::unique_ptr<TPvMask> mask;
    int32_t images = 0;
    try {
      ReadTIFF(stream, *thumb, images, options, mask, progress, thumbParams);
    } catch (const std::exception&) {
      aborted = true;
    }
    if (!aborted && thumb->Width() > 0 && thumb->Height() > 0) params.ExifThumbnail = std::move(thumb);
  }
  return true;
}

// Three layouts are tried in order: a big-endian 4-byte offset followed by a TIFF header at 4 +
// offset, bare TIFF, and Exif signature plus TIFF. For example, 00 00 00 06, then six signature
// bytes, then "II*\0" gives start 10. Each check needs 8 bytes at that position.
bool ExifFromItem(const uint8_t* data, size_t length, TIOParams& params) {
  auto tiffAt = [&](size_t pos) {
    if (pos > length || length - pos < 8) return false;
    return std::memcmp(data + pos, "II*\0", 4) == 0 || std::memcmp(data + pos, "MM\0*", 4) == 0;
  };
  size_t start = SIZE_MAX;
  if (length >= 4 && tiffAt(4 + static_cast<size_t>(GetBE32(data)))) start = 4 + GetBE32(data);
  else if (tiffAt(0)) start = 0;
  else if (ExifIsApp1(data, length) && tiffAt(kHeader)) start = kHeader;
  if (start == SIZE_MAX) return false;
  std::vector<uint8_t> app1(kHeader + (length - start));
  std::memcpy(app1.data(), "Exif\0\0", kHeader);
  std::memcpy(app1.data() + kHeader, data + start, length - start);
  return ExifFromContainer(app1.data(), app1.size(), params);
}

// Both orientation fields are set to 1 only for the write and restored afterwards, so the caller's
// record comes back unchanged. The signature is then stripped, leaving bare TIFF.
std::vector<uint8_t> ExifToItem(TIOParams& params) {
  if (!params.ExifHasData) return {};
  const int32_t exifOrientation = params.ExifOrientation, tiffOrientation = params.TiffOrientation;
  params.SetExifOrientation(1);
  std::vector<uint8_t> app1 = ExifApp1ToWrite(params);
  params.ExifOrientation = exifOrientation;
  params.TiffOrientation = tiffOrientation;
  if (app1.size() <= kHeader) return {};
  app1.erase(app1.begin(), app1.begin() + kHeader);
  return app1;
}

// Tries first with the thumbnail, then without it if the result exceeds a segment. Returns empty
// on write failure, on abort, or when even the smaller version is too large.
std::vector<uint8_t> ExifToApp1(const TIOParams& params) {
  for (const bool withThumbnail : {true, false}) {
    TMemoryStream stream;
    stream.Write("Exif\0\0", kHeader);
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    if (!WriteTiffExifOnly(stream, params, progress, withThumbnail) || aborted) return {};
    if (stream.Data().size() <= kMaxSegmentPayload) return std::move(stream.Data());
  }
  return {};
}

// Finds the first APP1 marker with the Exif signature; returns -1 when there is none.
int32_t ExifMarkerIndex(const TPvMarkerList& markers) {
  for (int32_t i = 0; i < markers.Count(); ++i)
    if (markers.MarkerType(i) == kApp1 &&
        ExifIsApp1(markers.MarkerData(i), static_cast<size_t>(markers.MarkerLength(i))))
      return i;
  return -1;
}

void ExifAfterJpegRead(TIOParams& params) {
  const int32_t i = ExifMarkerIndex(params.JpegMarkers);
  if (i < 0) return;
  if (!ExifFromApp1(params.JpegMarkers.MarkerData(i), static_cast<size_t>(params.JpegMarkers.MarkerLength(i)),
                    params))
    return;
  // A density of 1x1 is an aspect ratio, not a resolution: take the EXIF one.
  if (params.DpiX == 1 && params.DpiY == 1 && params.ExifXResolution > 0 && params.ExifYResolution > 0) {
    // ResolutionUnit 3 is centimetres. For example, 118 per cm times 2.54 is 299.72, which
    // truncates to 299.
    const double f = params.ExifResolutionUnit == 3 ? 2.54 : 1.0;
    params.SetExifXResolution(std::trunc(params.ExifXResolution * f));
    params.SetExifYResolution(std::trunc(params.ExifYResolution * f));
  }
  // This snapshot of the fields as read lets ExifApp1ToWrite reuse or patch the stored payload
  // later.
  params.ExifAsLoaded = std::make_unique<TIOExifFields>(static_cast<const TIOExifFields&>(params));
}

// Order of choice: with no EXIF data, only an orientation from 2 to 8 builds a fresh block.
// Otherwise the stored payload is reused unchanged, or patched when only the four patchable fields
// differ, or else rebuilt.
std::vector<uint8_t> ExifApp1ToWrite(const TIOParams& params) {
  // Without camera data a picture stored turned still says so (a TIFF file's own tag).
  if (!params.ExifHasData) {
    if (params.ExifOrientation >= 2 && params.ExifOrientation <= 8) return ExifToApp1(params);
    return {};
  }
  const TIOExifFields& now = params;
  const int32_t i = ExifMarkerIndex(params.JpegMarkers);
  if (i >= 0 && params.ExifAsLoaded) {
    const uint8_t* d = params.JpegMarkers.MarkerData(i);
    std::vector<uint8_t> payload(d, d + params.JpegMarkers.MarkerLength(i));
    const TIOExifFields& was = *params.ExifAsLoaded;
    if (now == was) return payload;  // the payload goes out as it was read
    // only equals now exactly when nothing beyond the four patchable fields changed.
    TIOExifFields only = was;
    CopyPatchable(now, only);
    if (only == now && PatchPayload(payload, was, now)) return payload;
  }
  return ExifToApp1(params);
}

void ExifBeforeJpegWrite(TIOParams& params) {
  const std::vector<uint8_t> payload = ExifApp1ToWrite(params);
  if (payload.empty()) return;
  const int32_t i = ExifMarkerIndex(params.JpegMarkers);
  const auto length = static_cast<int32_t>(payload.size());
  // An existing Exif marker is replaced where it stands; otherwise a new one is appended.
  if (i >= 0)
    params.JpegMarkers.SetMarker(i, kApp1, length, payload.data());
  else
    params.JpegMarkers.AddMarker(kApp1, payload.data(), length);
}

// Adds the signature when it is missing. A block too large for a marker is parsed without being
// stored, so no as-loaded snapshot exists and a later write rebuilds it. Otherwise the block
// replaces the Exif marker and goes through the JPEG read path, including the 1x1 density rule.
bool ExifFromContainer(const uint8_t* data, size_t length, TIOParams& params) {
  static const uint8_t kExifHeader[kHeader] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<uint8_t> payload;
  if (!ExifIsApp1(data, length)) payload.assign(kExifHeader, kExifHeader + kHeader);
  payload.insert(payload.end(), data, data + length);
  if (payload.size() > kMaxSegmentPayload) return ExifFromApp1(payload.data(), payload.size(), params);
  const int32_t i = ExifMarkerIndex(params.JpegMarkers);
  if (i >= 0) params.JpegMarkers.DeleteMarker(i);
  params.JpegMarkers.AddMarker(kApp1, payload.data(), static_cast<int32_t>(payload.size()));
  ExifAfterJpegRead(params);
  return params.ExifHasData;
}
