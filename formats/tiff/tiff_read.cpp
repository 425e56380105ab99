// The TIFF reader: one directory of a file into a pv1g or pv24RGB image.
//
// Pixel data comes in chunks (strips or tiles, one per plane with PlanarConfiguration 2).
// The image is decoded in bands: a band is a row of strips (one strip per plane) or a row of
// tiles, whose chunks are decoded side by side, one unit at a time, so that image rows are
// written top to bottom once each. A unit is one row of samples, or for subsampled YCbCr one
// block row (as many image rows as the vertical subsampling). Each chunk has a row decoder
// for its compression; the decoded units go through the predictor and are then converted by
// photometric interpretation into image rows and mask rows.
#include "formats/tiff/tiff.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "colour/colorspace.h"
#include "formats/fax/fax.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg.h"
#include "formats/tiff/tiff_ifd.h"
#include "formats/tiff/tiff_write.h"
#include "formats/webp/webp.h"
#include "imageio/formatrecord.h"
#include "imageio/orientation.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/resolution.h"
#include "imageio/stream.h"
#include "imageio/widen.h"

std::string TiffCompressionName(uint32_t c) {
  switch (c) {
    case 1: return "uncompressed";
    case 2: return "CCITT modified Huffman";
    case 3: return "CCITT T.4";
    case 4: return "CCITT T.6";
    case 5: return "LZW";
    case 6: return "old-style JPEG";
    case 7: return "JPEG";
    case 8: case 32946: return "Deflate";
    case 9: return "JBIG (T.85)";
    case 10: return "JBIG (T.43)";
    case 32766: return "NeXT 2-bit RLE";
    case 32771: return "CCITT RLE (word-aligned)";
    case 32773: return "PackBits";
    case 32809: return "ThunderScan";
    case 32895: case 32896: case 32897: case 32898: return "IT8";
    case 32908: case 32909: return "Pixar";
    case 32947: return "Kodak DCS";
    case 34661: return "JBIG";
    case 34676: return "SGI LogLuv";
    case 34677: return "SGI LogLuv 24-bit";
    case 34712: return "JPEG 2000";
    case 34887: case 34888: case 34889: return "ESRI LERC";
    case 34925: return "LZMA";
    case 50000: return "Zstandard";
    case 50001: return "WebP";
    case 50002: return "JPEG XL";
    default: return "compression " + std::to_string(c);
  }
}

namespace {

constexpr uint32_t kNoAlpha = UINT32_MAX;

// Per-image decoding state: the directory's fields as the decoder uses them.
struct TTiffVars {
  int64_t Width = 0, Height = 0;
  uint32_t Spp = 1, Bps = 1;
  int64_t RowsPerStrip = 0;
  int64_t TileW = 0, TileH = 0;  // 0: strips
  uint32_t Photometric = 0;
  uint32_t Planar = 1;
  uint32_t Orientation = 1;
  uint32_t Compression = 1;
  uint32_t Predictor = 1;
  uint32_t SampleFormat = 1;
  uint32_t ResUnit = 2;
  uint32_t T4Options = 0;
  uint32_t FillOrder = 1;
  uint32_t SubH = 1, SubV = 1;  // YCbCr subsampling in effect
  double LumaR = 0.299, LumaG = 0.587, LumaB = 0.114;
  double RefBW[6] = {0, 255, 128, 255, 128, 255};
  uint32_t ColourSamples = 1;
  uint32_t AlphaSample = kNoAlpha;  // index of the alpha sample
  bool Premultiplied = false;       // associated alpha (ExtraSamples 1)
  bool Molli = false;               // 16-bit grey written as 12-bit values
  bool Bilevel = false;
  std::vector<uint8_t> JpegTables;
  std::vector<uint64_t> Offsets, Counts;
  std::vector<TPvRGB> ColorMap;
};

// One strip or tile of one plane, producing units of decoded bytes.
class TChunkDecoder {
 public:
  virtual ~TChunkDecoder() = default;
  // Fills out with the next len bytes. Truncated/bad data leaves out zero-filled past what
  // could be decoded.
  virtual TPvStatus Next(uint8_t* out, size_t len) = 0;
};

class TRawDecoder : public TChunkDecoder {
 public:
  explicit TRawDecoder(std::vector<uint8_t>&& d) : d_(std::move(d)) {}
  TPvStatus Next(uint8_t* out, size_t len) override {
    const size_t k = std::min(len, d_.size() - pos_);
    if (k) std::memcpy(out, d_.data() + pos_, k);
    pos_ += k;
    if (k < len) {
      std::memset(out + k, 0, len - k);
      return psTruncated;
    }
    return psOk;
  }

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
};

class TPackBitsDecoder : public TChunkDecoder {
 public:
  explicit TPackBitsDecoder(std::vector<uint8_t>&& d) : d_(std::move(d)) {}
  TPvStatus Next(uint8_t* out, size_t len) override {
    std::memset(out, 0, len);
    const int64_t used = PackBitsDecode(d_.data() + pos_, static_cast<int64_t>(d_.size() - pos_),
                                        out, static_cast<int64_t>(len));
    if (used < 0) {
      pos_ = d_.size();
      return psTruncated;
    }
    pos_ += static_cast<size_t>(std::min<int64_t>(used, static_cast<int64_t>(d_.size() - pos_)));
    return psOk;
  }

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
};

// Asks the LZW coder for several units at a time (about 64 KiB, never past the chunk's
// units): each request costs the coder a shift of its buffer, so fewer requests read faster.
class TLzwDecoder : public TChunkDecoder {
 public:
  TLzwDecoder(std::vector<uint8_t>&& d, TTiffLzwDecompressProc proc, int64_t units)
      : d_(std::move(d)), proc_(proc), unitsLeft_(units) {}
  ~TLzwDecoder() override {
    if (state_) proc_(nullptr, 0, 0, &state_);
  }
  TPvStatus Next(uint8_t* out, size_t len) override {
    if (pos_ + len > have_) {
      const int64_t batch = std::clamp<int64_t>(int64_t{65536} / static_cast<int64_t>(len), 1,
                                                std::max<int64_t>(unitsLeft_, 1));
      const int64_t bytes = batch * static_cast<int64_t>(len);
      const uint8_t* p = done_ || bytes > INT32_MAX / 2
                             ? nullptr
                             : proc_(d_.data(), static_cast<int64_t>(d_.size()), static_cast<int>(bytes), &state_);
      if (!p) {
        done_ = true;
        std::memset(out, 0, len);
        return psTruncated;
      }
      got_ = p;
      have_ = static_cast<size_t>(bytes);
      pos_ = 0;
    }
    std::memcpy(out, got_ + pos_, len);
    pos_ += len;
    --unitsLeft_;
    return psOk;
  }

 private:
  std::vector<uint8_t> d_;
  TTiffLzwDecompressProc proc_;
  void* state_ = nullptr;
  int64_t unitsLeft_;
  const uint8_t* got_ = nullptr;
  size_t have_ = 0, pos_ = 0;
  bool done_ = false;
};

class TDeflateDecoder : public TChunkDecoder {
 public:
  explicit TDeflateDecoder(std::vector<uint8_t>&& d) : d_(std::move(d)) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit(&z_) == Z_OK;
    z_.next_in = d_.data();
    z_.avail_in = static_cast<uInt>(std::min<size_t>(d_.size(), UINT32_MAX));
  }
  ~TDeflateDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  TPvStatus Next(uint8_t* out, size_t len) override {
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(len);
    while (ok_ && !ended_ && z_.avail_out > 0) {
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) ended_ = true;
      else if (r != Z_OK) {
        // Corrupt data or data that ends early (Z_BUF_ERROR with no input left).
        bad_ = r != Z_BUF_ERROR;
        ended_ = true;
      }
    }
    if (z_.avail_out > 0) {
      std::memset(z_.next_out, 0, z_.avail_out);
      return bad_ || !ok_ ? psBadData : psTruncated;
    }
    return psOk;
  }

 private:
  std::vector<uint8_t> d_;
  z_stream z_;
  bool ok_ = false, ended_ = false, bad_ = false;
};

// CCITT fax rows; the decoded rows are white-is-1 (pv1g convention).
class TFaxDecoder : public TChunkDecoder {
 public:
  TFaxDecoder(std::vector<uint8_t>&& d, uint32_t compression, uint32_t t4Options, uint32_t fillOrder,
              int32_t width)
      : d_(std::move(d)), compression_(compression), t4_(t4Options), fill_(fillOrder == 2 ? 2 : 1),
        width_(width), ref_((static_cast<size_t>(width) + 7) / 8, 0xFF) {}
  TPvStatus Next(uint8_t* out, size_t len) override {
    const int64_t n = static_cast<int64_t>(d_.size());
    const size_t rowBytes = std::min(len, ref_.size());
    std::memset(out, 0xFF, len);
    if (bitPos_ >= n * 8) return psTruncated;
    if (compression_ == tcCCITTRLE) {
      const int64_t byte = bitPos_ / 8;
      const int64_t used = FaxDecodeMH(out, d_.data() + byte, n - byte, width_, fill_);
      bitPos_ = (byte + std::max<int64_t>(used, 1)) * 8;
    } else if (compression_ == tcCCITTFax3 && !(t4_ & 1)) {
      const int64_t p = FaxDecode1D(out, d_.data(), n, width_, fill_, bitPos_);
      bitPos_ = std::max(p, bitPos_ + 1);
    } else {
      const bool aligned = compression_ == tcCCITTFax3 && (t4_ & 4);
      const int64_t p = FaxDecode2D(out, d_.data(), n, aligned, fill_, bitPos_, ref_.data(), width_);
      bitPos_ = std::max(p, bitPos_ + 1);
      std::memcpy(ref_.data(), out, rowBytes);
    }
    return psOk;
  }

 private:
  std::vector<uint8_t> d_;
  uint32_t compression_, t4_;
  int fill_;
  int32_t width_;
  std::vector<uint8_t> ref_;
  int64_t bitPos_ = 0;
};

// A JPEG stream (compression 7, or old-style JPEG strips that hold whole JPEG streams):
// decoded whole by the JPEG reader, then handed out row by row as BGR pixels.
class TJpegDecoder : public TChunkDecoder {
 public:
  TJpegDecoder(std::vector<uint8_t>&& d, const std::vector<uint8_t>& tables, uint32_t photometric) {
    TMemoryStream s(d.data(), d.size());
    d.clear();
    d.shrink_to_fit();
    TMemoryStream t(tables.data(), tables.size());
    TMemoryStream* ts = tables.empty() ? nullptr : &t;
    // RGB TIFFs store their components untransformed, which the codec would take for YCbCr:
    // ask for the components as stored. Data the codec knows to be RGB refuses that request
    // and is read normally.
    const bool keep = photometric == 2;
    // Separated (CMYK) TIFFs store the inks as they are, whatever marker the stream has.
    const unsigned inks = photometric == 5 ? unsigned{kJpegPlainInks} : 0u;
    if (!Decode(s, ts, inks | (keep ? unsigned{kJpegKeepComponents} : 0u)) && keep) {
      s.Seek(0);
      t.Seek(0);
      Decode(s, ts, inks);
    }
  }
  TPvStatus Next(uint8_t* out, size_t len) override {
    std::memset(out, 0, len);
    if (failed_) return psBadData;
    if (row_ >= img_.Height()) return psTruncated;
    const size_t n = std::min<size_t>(len, static_cast<size_t>(img_.Width()) * 3) / 3 * 3;
    const uint8_t* src = img_.Scanline(row_++);
    if (swap_) {
      for (size_t i = 0; i < n; i += 3) {
        out[i] = src[i + 2];
        out[i + 1] = src[i + 1];
        out[i + 2] = src[i];
      }
    } else {
      std::memcpy(out, src, n);
    }
    return psOk;
  }

 private:
  bool Decode(TMemoryStream& s, TMemoryStream* tables, unsigned options) {
    bool aborted = false;
    TProgressRec pr;
    pr.AbortedRef = &aborted;
    TIOParams scratch;
    scratch.JpegScale = iojsFull;
    try {
      ReadJpegStream(s, tables, img_, options, false, pr, scratch);
    } catch (const std::exception&) {
      aborted = true;
    }
    failed_ = aborted || img_.PixelFormat() != pv24RGB;
    swap_ = (options & kJpegKeepComponents) != 0;
    return !failed_;
  }
  TPvBitmap img_;
  int32_t row_ = 0;
  bool failed_ = false;
  bool swap_ = false;
};

// A WebP picture (compression 50001): the strip or tile is a whole WebP file of 8-bit RGB or
// RGBA samples, decoded at once and handed out row by row.
class TWebpStripDecoder : public TChunkDecoder {
 public:
  TWebpStripDecoder(const std::vector<uint8_t>& d, int64_t width, int64_t rows, int64_t maxRows,
                    uint32_t spp)
      : rowBytes_(static_cast<size_t>(width) * spp),
        ok_(WebpDecodeSamples(d.data(), d.size(), width, rows, maxRows, static_cast<int>(spp), rows_)) {}
  TPvStatus Next(uint8_t* out, size_t len) override {
    std::memset(out, 0, len);
    if (!ok_) return psBadData;
    if (pos_ + rowBytes_ > rows_.size()) return psTruncated;
    std::memcpy(out, rows_.data() + pos_, std::min(len, rowBytes_));
    pos_ += rowBytes_;
    return psOk;
  }

 private:
  size_t rowBytes_;
  std::vector<uint8_t> rows_;
  bool ok_;
  size_t pos_ = 0;
};

}  // namespace

namespace {

// Unpacks count samples of bps bits into out[i * stride]. Samples of 8 and 16 bits are whole
// bytes (16-bit ones in the file's byte order); other depths are a bit stream, most
// significant bit first.
void UnpackSamples(const uint8_t* src, int64_t count, uint32_t bps, bool big, uint16_t* out,
                   size_t stride) {
  if (bps == 8) {
    for (int64_t i = 0; i < count; ++i) out[i * stride] = src[i];
  } else if (bps == 16) {
    for (int64_t i = 0; i < count; ++i)
      out[i * stride] = big ? GetBE16(src + 2 * i) : GetLE16(src + 2 * i);
  } else {
    uint64_t bit = 0;
    for (int64_t i = 0; i < count; ++i) {
      uint32_t v = 0;
      for (uint32_t k = 0; k < bps; ++k, ++bit) v = (v << 1) | ((src[bit >> 3] >> (7 - (bit & 7))) & 1);
      out[i * stride] = static_cast<uint16_t>(v);
    }
  }
}

// Undoes horizontal differencing (Predictor 2) on one row of 8- or 16-bit samples.
void UndoPredictor(uint8_t* row, int64_t pixels, uint32_t lanes, uint32_t bps, bool big) {
  if (bps == 8) {
    const int64_t n = pixels * lanes;
    for (int64_t i = lanes; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - lanes]);
  } else if (bps == 16) {
    const int64_t n = pixels * lanes;
    for (int64_t i = lanes; i < n; ++i) {
      uint8_t* p = row + 2 * i;
      const uint8_t* q = p - 2 * lanes;
      const uint32_t v = (big ? GetBE16(p) : GetLE16(p)) + (big ? GetBE16(q) : GetLE16(q));
      big ? PutBE16(p, v) : PutLE16(p, v);
    }
  }
}

// Copies n bits from src (from bit 0) into dst starting at bit x0, most significant first.
void CopyBits(const uint8_t* src, int64_t n, uint8_t* dst, int64_t x0) {
  if ((x0 & 7) == 0) {
    const int64_t whole = n / 8;
    std::memcpy(dst + x0 / 8, src, static_cast<size_t>(whole));
    for (int64_t i = whole * 8; i < n; ++i) {
      const int64_t x = x0 + i;
      const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
      if (src[i >> 3] & (0x80 >> (i & 7))) dst[x >> 3] |= m;
      else dst[x >> 3] &= static_cast<uint8_t>(~m);
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const int64_t x = x0 + i;
    const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
    if (src[i >> 3] & (0x80 >> (i & 7))) dst[x >> 3] |= m;
    else dst[x >> 3] &= static_cast<uint8_t>(~m);
  }
}

uint8_t Clamp8(double v) { return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : v + 0.5); }

class TTiffDecoder {
 public:
  TTiffDecoder(TTiffData& data, TTiffVars& v, TPvBitmap& image, TPvMask* mask,
               TProgressRec& progress, TIOParams& params, std::string& reason)
      : data_(data), v_(v), image_(image), mask_(mask), progress_(progress), params_(params),
        reason_(reason) {}

  TPvStatus Run();

 private:
  int64_t UnitBytes(int64_t pixels) const;
  std::unique_ptr<TChunkDecoder> OpenChunk(size_t index, int64_t chunkWidth, int64_t units,
                                           TPvStatus& status);
  void ConvertUnit(const std::vector<std::vector<uint8_t>>& planes, int64_t pixels, int64_t x0,
                   int64_t count);
  void ToBgr(const uint16_t* s, int64_t count, uint8_t* bgr, uint8_t* alpha);
  uint8_t Scale(uint32_t v) const;

  TTiffData& data_;
  TTiffVars& v_;
  TPvBitmap& image_;
  TPvMask* mask_;
  TProgressRec& progress_;
  TIOParams& params_;
  std::string& reason_;
  bool jpeg_ = false;
  bool fax_ = false;
  bool subsampled_ = false;
  uint32_t unitRows_ = 1;
  // Converted rows of the current unit: unitRows_ rows of the image's width.
  std::vector<std::vector<uint8_t>> outRows_, alphaRows_;
  std::vector<uint16_t> samples_;
  std::vector<uint8_t> ink_;
  bool translucent_ = false;
};

uint8_t TTiffDecoder::Scale(uint32_t s) const {
  switch (v_.Bps) {
    case 8: return static_cast<uint8_t>(s);
    case 16: return static_cast<uint8_t>(v_.Molli ? std::min<uint32_t>(255, s >> 4) : s >> 8);
    default: {
      if (v_.Bps < 8) return PvWiden(s, static_cast<int>(v_.Bps));
      const uint32_t max = (1u << v_.Bps) - 1;
      return static_cast<uint8_t>((s * 255 + max / 2) / max);
    }
  }
}

int64_t TTiffDecoder::UnitBytes(int64_t pixels) const {
  if (jpeg_) return pixels * 3;
  if (fax_) return (pixels + 7) / 8;
  if (subsampled_) {
    const int64_t blocks = (pixels + v_.SubH - 1) / v_.SubH;
    return blocks * (v_.SubH * v_.SubV + 2);
  }
  const int64_t lanes = v_.Planar == 2 ? 1 : v_.Spp;
  return (pixels * lanes * v_.Bps + 7) / 8;
}

std::unique_ptr<TChunkDecoder> TTiffDecoder::OpenChunk(size_t index, int64_t chunkWidth,
                                                      int64_t units, TPvStatus& status) {
  std::vector<uint8_t> bytes;
  if (index < v_.Offsets.size()) {
    const uint64_t off = v_.Offsets[index];
    uint64_t len = index < v_.Counts.size() ? v_.Counts[index] : 0;
    const uint64_t avail = off < data_.Size() ? data_.Size() - off : 0;
    // A missing or zero byte count means the chunk runs to the end of the file.
    if (len == 0) len = avail;
    if (len > avail) {
      len = avail;
      status = PvWorse(status, psTruncated);
    }
    bytes.resize(static_cast<size_t>(len));
    if (len && !data_.Read(off, bytes.data(), bytes.size())) {
      bytes.clear();
      status = PvWorse(status, psTruncated);
    }
  } else {
    status = PvWorse(status, psTruncated);
  }
  // A chunk with no data leaves its rows as allocated.
  if (bytes.empty()) {
    status = PvWorse(status, psTruncated);
    return nullptr;
  }
  if (v_.FillOrder == 2 && !fax_)
    for (uint8_t& b : bytes) {
      b = static_cast<uint8_t>(((b * 0x0802u & 0x22110u) | (b * 0x8020u & 0x88440u)) * 0x10101u >> 16);
    }
  switch (v_.Compression) {
    case tcNone: return std::make_unique<TRawDecoder>(std::move(bytes));
    case tcPackBits: return std::make_unique<TPackBitsDecoder>(std::move(bytes));
    case tcLZW: return std::make_unique<TLzwDecoder>(std::move(bytes), params_.TiffLzwDecompressProc, units);
    case tcAdobeDeflate: case tcDeflate: return std::make_unique<TDeflateDecoder>(std::move(bytes));
    case tcWebp:
      return std::make_unique<TWebpStripDecoder>(bytes, chunkWidth, units,
                                                 v_.TileW > 0 ? v_.TileH : v_.RowsPerStrip, v_.Spp);
    case tcCCITTRLE: case tcCCITTFax3: case tcCCITTFax4:
      return std::make_unique<TFaxDecoder>(std::move(bytes), v_.Compression, v_.T4Options, v_.FillOrder,
                                           static_cast<int32_t>(chunkWidth));
    default: return std::make_unique<TJpegDecoder>(std::move(bytes), v_.JpegTables, v_.Photometric);
  }
}

// Converts count pixels of samples into BGR (and alpha when the image has an alpha sample).
void TTiffDecoder::ToBgr(const uint16_t* s, int64_t count, uint8_t* bgr, uint8_t* alpha) {
  const uint32_t spp = v_.Spp;
  switch (v_.Photometric) {
    case 0: case 1: {
      const bool inv = v_.Photometric == 0;
      for (int64_t x = 0; x < count; ++x) {
        uint8_t g = Scale(s[x * spp]);
        if (inv) g = static_cast<uint8_t>(255 - g);
        bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = g;
      }
      break;
    }
    case 2:
      if (spp == 1) {
        // One 16-bit sample: 5-5-5 RGB, always little-endian.
        for (int64_t x = 0; x < count; ++x) {
          const uint32_t w = s[x];
          const uint32_t le = v_.Bps == 16 && data_.BigEndian() ? ((w >> 8) | (w << 8)) & 0xFFFF : w;
          bgr[3 * x] = PvWiden(le, 5);
          bgr[3 * x + 1] = PvWiden(le >> 5, 5);
          bgr[3 * x + 2] = PvWiden(le >> 10, 5);
        }
        break;
      }
      for (int64_t x = 0; x < count; ++x) {
        const uint16_t* p = s + x * spp;
        bgr[3 * x] = Scale(p[2]);
        bgr[3 * x + 1] = Scale(p[1]);
        bgr[3 * x + 2] = Scale(p[0]);
      }
      break;
    case 3: {
      const size_t n = v_.ColorMap.size();
      for (int64_t x = 0; x < count; ++x) {
        const uint32_t i = s[x * spp];
        const TPvRGB c = i < n ? v_.ColorMap[i] : TPvRGB{};
        bgr[3 * x] = c.b;
        bgr[3 * x + 1] = c.g;
        bgr[3 * x + 2] = c.r;
      }
      break;
    }
    case 5:
      // Inks as stored (0 = none) become the converter's form (255 = none).
      ink_.resize(static_cast<size_t>(count) * 4);
      for (int64_t x = 0; x < count; ++x)
        for (int c = 0; c < 4; ++c) ink_[4 * x + c] = static_cast<uint8_t>(255 - Scale(s[x * spp + c]));
      ConvertColorHook(ink_.data(), cckCMYK, bgr, cckRGB, static_cast<int>(count));
      break;
    case 8:
      ink_.resize(static_cast<size_t>(count) * 3);
      for (int64_t x = 0; x < count; ++x)
        for (int c = 0; c < 3; ++c) {
          const uint32_t q = s[x * spp + c];
          ink_[3 * x + c] = static_cast<uint8_t>(v_.Bps == 16 ? q >> 8 : v_.Bps == 8 ? q : Scale(q));
        }
      ConvertColorHook(ink_.data(), cckCIELab, bgr, cckRGB, static_cast<int>(count));
      break;
    case 6: {
      const double cr = 2 - 2 * v_.LumaR, cb = 2 - 2 * v_.LumaB;
      const double* rb = v_.RefBW;
      const double ys = (rb[1] - rb[0]) != 0 ? 255.0 / (rb[1] - rb[0]) : 1;
      const double bs = (rb[3] - rb[2]) != 0 ? 127.0 / (rb[3] - rb[2]) : 1;
      const double rs = (rb[5] - rb[4]) != 0 ? 127.0 / (rb[5] - rb[4]) : 1;
      for (int64_t x = 0; x < count; ++x) {
        const uint16_t* p = s + x * spp;
        const double y = (Scale(p[0]) - rb[0]) * ys;
        const double u = (Scale(p[1]) - rb[2]) * bs;
        const double w = (Scale(p[2]) - rb[4]) * rs;
        const double r = y + cr * w, b = y + cb * u;
        const double g = (y - v_.LumaB * b - v_.LumaR * r) / v_.LumaG;
        bgr[3 * x] = Clamp8(b);
        bgr[3 * x + 1] = Clamp8(g);
        bgr[3 * x + 2] = Clamp8(r);
      }
      break;
    }
    default: break;
  }
  if (v_.AlphaSample != kNoAlpha && (alpha || v_.Premultiplied))
    for (int64_t x = 0; x < count; ++x) {
      const uint8_t a = Scale(s[x * spp + v_.AlphaSample]);
      if (alpha) alpha[x] = a;
      if (a == 255) continue;
      if (alpha) translucent_ = true;
      // Associated alpha: the colours were multiplied by it; the mask is unassociated.
      if (v_.Premultiplied && a != 0)
        for (int c = 0; c < 3; ++c) bgr[3 * x + c] = static_cast<uint8_t>(std::min(255, bgr[3 * x + c] * 255 / a));
    }
}

// Turns one decoded unit (one buffer per plane) of a chunk pixels wide into the converted
// rows, at pixel x0, count pixels of it (the part inside the image).
void TTiffDecoder::ConvertUnit(const std::vector<std::vector<uint8_t>>& planes, int64_t pixels,
                               int64_t x0, int64_t count) {
  uint8_t* out = outRows_[0].data();
  uint8_t* alpha = mask_ ? alphaRows_[0].data() + x0 : nullptr;
  if (v_.Bilevel) {
    // pv1g: a set bit is white. Stored data is white-is-1 for BlackIsZero; fax decoders
    // produce white-is-1 whatever the photometric says.
    const uint8_t* src = planes[0].data();
    const bool invert = fax_ ? v_.Photometric == 1 : v_.Photometric == 0;
    if (invert) {
      std::vector<uint8_t>& tmp = ink_;
      tmp.assign(src, src + (count + 7) / 8);
      for (uint8_t& b : tmp) b = static_cast<uint8_t>(~b);
      CopyBits(tmp.data(), count, out, x0);
    } else {
      CopyBits(src, count, out, x0);
    }
    return;
  }
  if (jpeg_) {
    std::memcpy(out + 3 * x0, planes[0].data(), static_cast<size_t>(count) * 3);
    return;
  }
  const bool big = data_.BigEndian();
  if (subsampled_) {
    // Block rows: per block SubH x SubV luma samples, then Cb and Cr.
    const uint32_t h = v_.SubH, vv = v_.SubV;
    const int64_t blocks = (pixels + h - 1) / h;
    const uint8_t* p = planes[0].data();
    uint16_t s[3];
    for (int64_t bk = 0; bk < blocks; ++bk, p += h * vv + 2) {
      s[1] = p[h * vv];
      s[2] = p[h * vv + 1];
      for (uint32_t r = 0; r < vv; ++r)
        for (uint32_t c = 0; c < h; ++c) {
          const int64_t x = bk * h + c;
          if (x >= count) continue;
          s[0] = p[r * h + c];
          const uint32_t spp = v_.Spp;
          v_.Spp = 3;
          ToBgr(s, 1, outRows_[r].data() + 3 * (x0 + x), nullptr);
          v_.Spp = spp;
        }
    }
    return;
  }
  if (v_.Planar == 1 && v_.Bps == 8 && v_.Photometric == 2 && v_.Spp >= 3 && !v_.Premultiplied &&
      (v_.AlphaSample == kNoAlpha || v_.AlphaSample == 3)) {
    // The common case, without the sample unpacking: 8-bit RGB(A).
    const uint8_t* p = planes[0].data();
    const uint32_t spp = v_.Spp;
    uint8_t* o = out + 3 * x0;
    for (int64_t x = 0; x < count; ++x, p += spp, o += 3) {
      o[0] = p[2];
      o[1] = p[1];
      o[2] = p[0];
    }
    if (alpha && v_.AlphaSample == 3) {
      p = planes[0].data() + 3;
      for (int64_t x = 0; x < count; ++x, p += spp) {
        alpha[x] = *p;
        if (*p != 255) translucent_ = true;
      }
    }
    return;
  }
  samples_.resize(static_cast<size_t>(pixels) * v_.Spp);
  if (v_.Planar == 2) {
    for (uint32_t p = 0; p < v_.Spp; ++p)
      UnpackSamples(planes[p].data(), pixels, v_.Bps, big, samples_.data() + p, v_.Spp);
  } else {
    UnpackSamples(planes[0].data(), pixels * v_.Spp, v_.Bps, big, samples_.data(), 1);
  }
  ToBgr(samples_.data(), count, out + 3 * x0, alpha);
}

TPvStatus TTiffDecoder::Run() {
  jpeg_ = v_.Compression == tcJPEG || v_.Compression == tcOJPEG;
  fax_ = v_.Compression == tcCCITTRLE || v_.Compression == tcCCITTFax3 || v_.Compression == tcCCITTFax4;
  subsampled_ = !jpeg_ && v_.Photometric == 6 && (v_.SubH > 1 || v_.SubV > 1);
  unitRows_ = subsampled_ ? v_.SubV : 1;
  const bool tiled = v_.TileW > 0;
  const int64_t chunkW = tiled ? v_.TileW : v_.Width;
  const int64_t bandH = tiled ? v_.TileH : v_.RowsPerStrip;
  const int64_t across = tiled ? (v_.Width + v_.TileW - 1) / v_.TileW : 1;
  const int64_t bands = (v_.Height + bandH - 1) / bandH;
  const uint32_t planes = v_.Planar == 2 ? v_.Spp : 1;
  const int64_t perPlane = across * bands;
  const int64_t unitBytes = UnitBytes(chunkW);
  const int64_t outBytes = image_.RowLen();

  // One unit buffer per tile of a row of tiles: tiny tiles in a wide image would make
  // millions of them.
  if (across * planes * (unitBytes + 64) > kPvMaxSideData) {
    reason_ = "tiles too small for the image's width";
    return psUnsupported;
  }
  outRows_.assign(unitRows_, std::vector<uint8_t>(static_cast<size_t>(outBytes), 0));
  if (mask_) alphaRows_.assign(unitRows_, std::vector<uint8_t>(static_cast<size_t>(v_.Width), 255));
  std::vector<std::vector<std::unique_ptr<TChunkDecoder>>> dec(static_cast<size_t>(across));
  std::vector<std::vector<std::vector<uint8_t>>> units(
      static_cast<size_t>(across),
      std::vector<std::vector<uint8_t>>(planes, std::vector<uint8_t>(static_cast<size_t>(unitBytes) + 8)));
  TPvStatus status = psOk;
  TPvAccessScope scope(image_, iaWrite);
  progress_.Scale = 100.0 / static_cast<double>(v_.Height);
  int64_t rowsDone = 0;
  for (int64_t band = 0; band < bands && status != psBadData; ++band) {
    bool missing = false;
    const int64_t y0 = band * bandH;
    const int64_t rows = std::min(bandH, v_.Height - y0);
    const int64_t unitCount = (rows + unitRows_ - 1) / unitRows_;
    for (int64_t a = 0; a < across; ++a) {
      dec[a].clear();
      for (uint32_t p = 0; p < planes; ++p) {
        dec[a].push_back(OpenChunk(static_cast<size_t>(p * perPlane + band * across + a), chunkW, unitCount, status));
        missing = missing || !dec[a].back();
      }
    }
    if (missing) {
      rowsDone += rows;
      continue;
    }
    for (int64_t r = 0; r < rows; r += unitRows_) {
      TPvStatus unitStatus = psOk;
      for (int64_t a = 0; a < across; ++a) {
        const int64_t x0 = a * chunkW;
        const int64_t count = std::min(chunkW, v_.Width - x0);
        for (uint32_t p = 0; p < planes; ++p) {
          std::vector<uint8_t>& u = units[a][p];
          unitStatus = PvWorse(unitStatus, dec[a][p]->Next(u.data(), static_cast<size_t>(unitBytes)));
          if (v_.Predictor == 2 && !jpeg_ && !fax_)
            UndoPredictor(u.data(), chunkW, planes == 1 ? v_.Spp : 1, v_.Bps, data_.BigEndian());
        }
        ConvertUnit(units[a], chunkW, x0, count);
      }
      for (uint32_t k = 0; k < unitRows_ && y0 + r + k < v_.Height && r + k < rows; ++k) {
        const int32_t y = static_cast<int32_t>(y0 + r + k);
        std::memcpy(image_.Scanline(y), outRows_[k].data(), static_cast<size_t>(outBytes));
        if (mask_) std::memcpy(mask_->Scanline(y), alphaRows_[k].data(), static_cast<size_t>(v_.Width));
        ++rowsDone;
        progress_.Step(rowsDone);
      }
      if (unitStatus != psOk) {
        // The rest of a short strip stays as allocated (the next strip may still decode);
        // in a row of tiles the others go on.
        status = PvWorse(status, unitStatus);
        if (unitStatus == psBadData || across == 1) {
          rowsDone += rows - r - unitRows_;
          break;
        }
      }
      if (progress_.Aborted()) return status == psOk ? psBadData : status;
    }
  }
  if (mask_) mask_->Full = !translucent_;
  if (mask_) {
    mask_->X1 = 0;
    mask_->Y1 = 0;
    mask_->X2 = mask_->Width - 1;
    mask_->Y2 = mask_->Height - 1;
  }
  if (status == psBadData && reason_.empty()) reason_ = TiffCompressionName(v_.Compression) + " data is corrupt";
  if (status == psTruncated && reason_.empty()) reason_ = "the image data ends early";
  return status;
}

}  // namespace

namespace {

TPvStatus Fail(std::string& reason, TPvStatus s, const std::string& why) {
  if (reason.empty()) reason = why;
  return s;
}

// Reads the directory's fields into v. Checks what the decoder relies on.
TPvStatus ParseVars(const TTiffIfd& d, TTiffVars& v, std::string& reason) {
  v.Width = d.Int(ttImageWidth, 0);
  v.Height = d.Int(ttImageLength, 0);
  v.Spp = d.Int(ttSamplesPerPixel, 1);
  std::vector<uint32_t> bits;
  if (d.Has(ttBitsPerSample)) {
    if (!d.Array(ttBitsPerSample, bits, 65535) || bits.empty())
      return Fail(reason, psBadData, "unreadable BitsPerSample");
    for (uint32_t b : bits)
      if (b != bits[0]) return Fail(reason, psBadData, "samples of different depths");
    v.Bps = bits[0];
  } else {
    v.Bps = 1;
  }
  v.Compression = d.Int(ttCompression, 1);
  v.Photometric = d.Int(ttPhotometric, v.Spp >= 3 ? 2 : 1);
  v.Planar = d.Int(ttPlanarConfig, 1);
  v.Orientation = d.Int(ttOrientation, 1);
  v.Predictor = d.Int(ttPredictor, 1);
  v.SampleFormat = d.Int(ttSampleFormat, 1);
  v.ResUnit = d.Int(ttResolutionUnit, 2);
  v.T4Options = d.Int(ttT4Options, 0);
  v.FillOrder = d.Int(ttFillOrder, 1);
  const uint32_t rps = d.Int(ttRowsPerStrip, UINT32_MAX);
  v.RowsPerStrip = rps == 0 || rps > v.Height ? v.Height : rps;
  // A one-sample bilevel image labelled RGB is taken as WhiteIsZero.
  if (v.Spp == 1 && v.Bps == 1 && v.Compression >= 1 && v.Compression <= 4 && v.Photometric == 2)
    v.Photometric = 0;
  const std::string software = d.String(ttSoftware);
  v.Molli = software.rfind("Look@Molli v1.1", 0) == 0;
  if (d.Has(ttTileWidth) || d.Has(ttTileLength)) {
    v.TileW = d.Int(ttTileWidth, 0);
    v.TileH = d.Int(ttTileLength, 0);
  }
  if (v.Photometric == 6 && v.Compression != tcJPEG && v.Compression != tcOJPEG) {
    v.SubH = d.Element(ttYCbCrSubSampling, 0, 2);
    v.SubV = d.Element(ttYCbCrSubSampling, 1, 2);
  }
  if (d.Has(ttYCbCrCoefficients)) {
    v.LumaR = d.Rational(ttYCbCrCoefficients, 0);
    v.LumaG = d.Rational(ttYCbCrCoefficients, 1);
    v.LumaB = d.Rational(ttYCbCrCoefficients, 2);
    if (v.LumaG <= 0 || v.LumaR < 0 || v.LumaB < 0) v.LumaR = 0.299, v.LumaG = 0.587, v.LumaB = 0.114;
  }
  if (d.Has(ttReferenceBlackWhite) && d.Find(ttReferenceBlackWhite)->Count >= 6)
    for (uint32_t i = 0; i < 6; ++i) v.RefBW[i] = d.Rational(ttReferenceBlackWhite, i);
  return psOk;
}

// Decides whether the decoder handles this layout; fills the derived fields.
TPvStatus CheckLayout(const TTiffIfd& d, TTiffVars& v, TIOParams& params, int64_t dataSize,
                      std::string& reason) {
  switch (v.Compression) {
    case tcNone: case tcPackBits: case tcAdobeDeflate: case tcDeflate: case tcJPEG: case tcOJPEG:
      break;
    case tcLZW:
      if (!params.TiffLzwDecompressProc) params.TiffLzwDecompressProc = TiffLzwDecompressHook;
      if (!params.TiffLzwDecompressProc) return Fail(reason, psUnsupported, "no LZW decoder installed");
      break;
    case tcCCITTRLE: case tcCCITTFax3: case tcCCITTFax4:
      if (v.Spp != 1 || v.Bps != 1) return Fail(reason, psBadData, "fax data with more than one bit per pixel");
      break;
    case tcWebp:
      // WebP holds 8-bit RGB or RGBA pictures, one per strip or tile.
      if (v.Bps != 8 || (v.Spp != 3 && v.Spp != 4) || v.Planar != 1 || v.Photometric != 2 || v.Predictor != 1)
        return Fail(reason, psUnsupported, "WebP data other than 8-bit RGB or RGBA is not supported");
      break;
    default:
      return Fail(reason, psUnsupported, TiffCompressionName(v.Compression) + " compression is not supported");
  }
  if (v.Spp == 0 || v.Spp > 64) return Fail(reason, psBadData, "bad SamplesPerPixel");
  if (v.Bps == 0 || v.Bps > 16) return Fail(reason, psUnsupported, std::to_string(v.Bps) + "-bit samples are not supported");
  if (v.SampleFormat == 3) return Fail(reason, psUnsupported, "floating-point samples are not supported");
  if (v.SampleFormat == 2) return Fail(reason, psUnsupported, "signed integer samples are not supported");
  if (v.Planar != 1 && v.Planar != 2) return Fail(reason, psBadData, "bad PlanarConfiguration");
  if (v.Predictor == 3) return Fail(reason, psUnsupported, "the floating-point predictor is not supported");
  if (v.Predictor == 2 && v.Bps != 8 && v.Bps != 16)
    return Fail(reason, psUnsupported, "predictor 2 on " + std::to_string(v.Bps) + "-bit samples is not supported");
  switch (v.Photometric) {
    case 0: case 1: case 3: v.ColourSamples = 1; break;
    case 2: case 6: case 8: v.ColourSamples = 3; break;
    case 5:
      if (d.Int(ttInkSet, 1) != 1) return Fail(reason, psUnsupported, "inks other than CMYK are not supported");
      v.ColourSamples = 4;
      break;
    default:
      return Fail(reason, psUnsupported, "photometric interpretation " + std::to_string(v.Photometric) + " is not supported");
  }
  const bool rgb555 = v.Photometric == 2 && v.Spp == 1 && v.Bps == 16;
  if (v.Spp < v.ColourSamples && !rgb555) return Fail(reason, psBadData, "too few samples per pixel");
  if (v.Photometric == 3) {
    if (v.Bps > 8 && v.Bps != 16) return Fail(reason, psUnsupported, "palette images deeper than 8 bits");
    std::vector<uint32_t> map;
    const uint32_t n = 1u << v.Bps;
    if (!d.Array(ttColorMap, map, 3 * 65536) || map.size() < 3 * n)
      return Fail(reason, psBadData, "missing or short ColorMap");
    v.ColorMap.resize(n);
    for (uint32_t i = 0; i < n; ++i)
      v.ColorMap[i] = TPvRGB{static_cast<uint8_t>(map[2 * n + i] >> 8), static_cast<uint8_t>(map[n + i] >> 8),
                             static_cast<uint8_t>(map[i] >> 8)};
  }
  if (v.Photometric == 6 && !(v.Compression == tcJPEG || v.Compression == tcOJPEG)) {
    if (v.SubH != 1 && v.SubH != 2 && v.SubH != 4) return Fail(reason, psBadData, "bad YCbCr subsampling");
    if (v.SubV != 1 && v.SubV != 2 && v.SubV != 4) return Fail(reason, psBadData, "bad YCbCr subsampling");
    if ((v.SubH > 1 || v.SubV > 1) && (v.Planar != 1 || v.Bps != 8 || v.Predictor != 1))
      return Fail(reason, psUnsupported, "subsampled YCbCr of this layout is not supported");
  }
  // One embedded JPEG stream (an EXIF thumbnail) brings its own depth and layout.
  const bool interchange = v.Compression == tcOJPEG && d.Int(ttJPEGProc, 1) < 2 && d.Has(ttJPEGInterchangeFormat);
  if ((v.Compression == tcJPEG || v.Compression == tcOJPEG) && !interchange && (v.Bps != 8 || v.Planar != 1))
    return Fail(reason, psUnsupported, "JPEG data other than 8-bit contiguous samples is not supported");
  v.Bilevel = v.Spp == 1 && v.Bps == 1 && v.Photometric != 3 && v.Compression != tcJPEG;
  if (v.Photometric == 6 && (v.Compression == tcJPEG || v.Compression == tcOJPEG)) v.SubH = v.SubV = 1;

  // Alpha: the first extra sample when it is marked as alpha (1 associated, 2 unassociated)
  // or, without ExtraSamples, RGB with four samples and grey or palette with two.
  if (v.Spp > v.ColourSamples && v.Compression != tcJPEG && v.Compression != tcOJPEG) {
    const uint32_t extra = d.Element(ttExtraSamples, 0, UINT32_MAX);
    const bool implied = extra == UINT32_MAX &&
                         ((v.Photometric == 2 && v.Spp == 4) || (v.ColourSamples == 1 && v.Spp == 2));
    if (extra == 1 || extra == 2 || implied) v.AlphaSample = v.ColourSamples;
    v.Premultiplied = extra == 1;
  }

  if (interchange) return psOk;  // no strips: the stream is at JPEGInterchangeFormat

  // Chunk layout.
  const char* offTag = "StripOffsets";
  if (v.TileW != 0 || v.TileH != 0) {
    if (v.TileW <= 0 || v.TileH <= 0 || v.TileW > INT32_MAX / 2 || v.TileH > INT32_MAX / 2)
      return Fail(reason, psBadData, "bad tile size");
    if (!PvPlausibleImage(v.TileW, v.TileH, static_cast<int>(v.Spp * v.Bps), dataSize))
      return Fail(reason, psBadData, "tile too large");
    offTag = "TileOffsets";
    if (!d.Array(d.Has(ttTileOffsets) ? ttTileOffsets : ttStripOffsets, v.Offsets, 1u << 28))
      return Fail(reason, psBadData, "missing TileOffsets");
    d.Array(d.Has(ttTileByteCounts) ? ttTileByteCounts : ttStripByteCounts, v.Counts, 1u << 28);
  } else {
    if (!d.Array(ttStripOffsets, v.Offsets, 1u << 28)) return Fail(reason, psBadData, "missing StripOffsets");
    d.Array(ttStripByteCounts, v.Counts, 1u << 28);
  }
  (void)offTag;
  if (v.Offsets.empty()) return Fail(reason, psBadData, "no image data");
  return psOk;
}

void FillParams(const TTiffIfd& d, const TTiffVars& v, TIOParams& p) {
  switch (v.Compression) {
    case 1: p.TiffCompression = iotcNone; break;
    case 2: p.TiffCompression = iotcCCITT1D; break;
    case 3: p.TiffCompression = (v.T4Options & 1) ? iotcG3Fax2D : iotcG3Fax1D; break;
    case 4: p.TiffCompression = iotcG4Fax; break;
    case 5: p.TiffCompression = iotcLZW; break;
    // The compression carries over to the file written: a lossy one would decode and
    // re-encode the picture at a quality nobody chose. JPEG strips are written again
    // losslessly unless the user asks for JPEG (--set TiffCompression=JPEG).
    case 6:
    case 7: p.TiffCompression = iotcLZW; break;
    case 32773: p.TiffCompression = iotcPackBits; break;
    default: p.TiffCompression = iotcUnknown; break;
  }
  const uint32_t ph = d.Int(ttPhotometric, v.Photometric);
  if (ph <= 6) p.TiffPhotometric = static_cast<TIOTiffPhotometric>(ph);
  else if (ph == 8) p.TiffPhotometric = iotpCIELab;
  p.TiffPlanarConfig = static_cast<int32_t>(v.Planar);
  const double f = v.ResUnit == 3 ? 2.54 : 1.0;
  p.TiffXPos = static_cast<int32_t>(std::clamp(d.Rational(ttXPosition) * f, -2e9, 2e9));
  p.TiffYPos = static_cast<int32_t>(std::clamp(d.Rational(ttYPosition) * f, -2e9, 2e9));
  p.TiffDocumentName = d.String(ttDocumentName);
  p.TiffImageDescription = d.String(ttImageDescription);
  p.TiffPageName = d.String(ttPageName);
  p.TiffPageNumber = static_cast<int32_t>(d.Element(ttPageNumber, 0));
  p.TiffPageCount = static_cast<int32_t>(d.Element(ttPageNumber, 1));
  p.SetTiffOrientation(static_cast<int32_t>(v.Orientation));
  p.BitsPerSample = static_cast<int32_t>(v.Bps);
  p.SamplesPerPixel = static_cast<int32_t>(v.Spp);
  p.Width = static_cast<int32_t>(std::min<int64_t>(v.Width, INT32_MAX));
  p.Height = static_cast<int32_t>(std::min<int64_t>(v.Height, INT32_MAX));
  auto dpi = [&](uint16_t tag, int32_t fallback) {
    const double r = d.Rational(tag);
    const double x = v.ResUnit == 3 ? DpiFromDotsPerCm(r) : r;
    const int32_t i = std::isfinite(x) && x >= 1 && x < 2e9 ? static_cast<int32_t>(x) : 0;
    return i == 0 ? fallback : i;
  };
  p.SetDpiX(dpi(ttXResolution, ScreenDpiX));
  p.SetDpiY(dpi(ttYResolution, ScreenDpiY));
  p.FreeColorMap();
  if (!v.ColorMap.empty()) {
    p.ColorMap = v.ColorMap;
    p.ColorMapCount = static_cast<int32_t>(v.ColorMap.size());
  }
}

// The camera data as an EXIF block in the record, where a JPEG load keeps its EXIF marker:
// tags the EXIF group does not map (GPS, lens, maker notes) travel to the next save with
// it, and the group as read is what a save compares with to see what changed.
void KeepExifBlock(TTiffData& data, const TTiffIfd& ifd, TIOParams& params) {
  std::vector<uint8_t> block = TiffExifBlock(data, ifd);
  if (block.empty() || block.size() > 65533 - 6) return;
  block.insert(block.begin(), {'E', 'x', 'i', 'f', 0, 0});
  const int32_t i = ExifMarkerIndex(params.JpegMarkers);
  if (i >= 0) params.JpegMarkers.DeleteMarker(i);
  params.JpegMarkers.AddMarker(0xE1, block.data(), static_cast<int32_t>(block.size()));
  params.ExifAsLoaded = std::make_unique<TIOExifFields>(static_cast<const TIOExifFields&>(params));
}

// After turning the image upright the record describes it as stored upright, so that a
// writer records orientation 1 and nothing turns it a second time.
void MarkUpright(TPvBitmap& image, TIOParams& params) {
  params.SetExifOrientation(1);
  params.Width = image.Width();
  params.Height = image.Height();
}

TPvStatus ReadTiffImage(TStream& stream, TPvBitmap& image, int32_t& imageCount,
                        const TTiffReadOptions& opt, std::unique_ptr<TPvMask>& mask,
                        TProgressRec& progress, TIOParams& params, std::string& reason) {
  TTiffData data(stream, opt.RelativeOffsets ? stream.Position() : 0);
  uint64_t first = 0;
  TPvStatus s = TiffReadHeader(data, first);
  if (s == psTruncated) return Fail(reason, s, "the file ends before its header");
  if (s != psOk) return Fail(reason, s, "not a TIFF file");
  TTiffIfd ifd(data);
  int32_t count = 0;
  s = TiffWalkChain(data, first, params.TiffImageIndex, ifd, count);
  imageCount = count;
  params.TiffImageCount = count;
  if (s == psTruncated) return Fail(reason, s, "the file ends before its header");
  if (s == psBadData) return Fail(reason, s, "no directory " + std::to_string(params.TiffImageIndex));
  if (ifd.Entries().empty()) return Fail(reason, psBadData, "empty directory");

  TTiffVars v;
  s = ParseVars(ifd, v, reason);
  if (s != psOk) return s;
  TiffFillExif(data, ifd, params);
  std::vector<uint8_t> buf;
  params.IptcInfo.Clear();
  if (ifd.Bytes(ttIPTC, buf)) params.IptcInfo.LoadFromBuffer(buf.data(), static_cast<int32_t>(buf.size()));
  params.ImagingAnnot.Clear();
  if (ifd.Bytes(ttImagingAnnot, buf)) params.ImagingAnnot.LoadFromBuffer(buf.data(), static_cast<int32_t>(buf.size()));
  s = CheckLayout(ifd, v, params, static_cast<int64_t>(data.Size()), reason);
  FillParams(ifd, v, params);
  if (params.ExifHasData) KeepExifBlock(data, ifd, params);
  if (s != psOk) return s;
  if ((v.Width == 0 || v.Height == 0) && !opt.AnySize) return Fail(reason, psBadData, "missing image size");
  if (opt.ParamsOnly) return psOk;
  // One embedded JPEG stream carries its own size (EXIF thumbnails often have no ImageWidth).
  const bool interchange =
      v.Compression == tcOJPEG && ifd.Int(ttJPEGProc, 1) < 2 && ifd.Has(ttJPEGInterchangeFormat);
  if (!(interchange && opt.AnySize)) {
    if (v.Width <= 0 || v.Height <= 0) return Fail(reason, psBadData, "missing image size");
    if (v.Width > INT32_MAX || v.Height > INT32_MAX ||
        !PvPlausibleImage(v.Width, v.Height, v.Bilevel ? 1 : 24, static_cast<int64_t>(data.Size())))
      return Fail(reason, psBadData, "image size beyond what the file can hold");
  }
  if (v.Compression == tcJPEG || v.Compression == tcOJPEG) ifd.Bytes(ttJPEGTables, v.JpegTables);

  if (interchange) {
    // Old-style JPEG with one interchange stream for the whole image.
    const uint64_t off = ifd.Int(ttJPEGInterchangeFormat, 0);
    uint64_t len = ifd.Int(ttJPEGInterchangeFormatLength, 0);
    const uint64_t avail = off < data.Size() ? data.Size() - off : 0;
    if (len == 0 || len > avail) len = avail;
    if (len == 0) return Fail(reason, psBadData, "JPEGInterchangeFormat points past the file");
    std::vector<uint8_t> jpeg(static_cast<size_t>(len));
    if (!data.Read(off, jpeg.data(), jpeg.size())) return Fail(reason, psTruncated, "unreadable JPEG data");
    TMemoryStream js(jpeg.data(), jpeg.size());
    jpeg.clear();
    TIOParams scratch;
    scratch.JpegScale = iojsFull;
    ReadJpegStream(js, nullptr, image, 0, false, progress, scratch);
    if (progress.Aborted()) return Fail(reason, psBadData, "the old-style JPEG stream is corrupt");
    if (params.TiffApplyOrientation && PvApplyOrientation(image, nullptr, v.Orientation)) MarkUpright(image, params);
    return psOk;
  }
  if (v.Compression == tcOJPEG) v.Compression = tcJPEG;  // strips that hold JPEG streams

  image.Allocate(static_cast<int32_t>(v.Width), static_cast<int32_t>(v.Height), v.Bilevel ? pv1g : pv24RGB);
  if (v.AlphaSample != kNoAlpha && !opt.NoMask) {
    mask = std::make_unique<TPvMask>();
    mask->Allocate(static_cast<int32_t>(v.Width), static_cast<int32_t>(v.Height), 8);
    mask->Fill(255);
  } else if (v.AlphaSample == kNoAlpha) {
    mask.reset();
  }
  TTiffDecoder dec(data, v, image, opt.NoMask ? nullptr : mask.get(), progress, params, reason);
  s = dec.Run();
  if (params.TiffApplyOrientation && PvApplyOrientation(image, opt.NoMask ? nullptr : mask.get(), v.Orientation))
    MarkUpright(image, params);
  return s;
}

}  // namespace

void ReadTIFF(TStream& stream, TPvBitmap& image, int32_t& imageCount, const TTiffReadOptions& options,
              std::unique_ptr<TPvMask>& mask, TProgressRec& progress, TIOParams& params,
              std::string* reason) {
  std::string why;
  imageCount = 0;
  const TPvStatus s = ReadTiffImage(stream, image, imageCount, options, mask, progress, params, why);
  if (reason) *reason = s == psOk ? std::string() : why;
  PvFinish(progress, s);
}

void PvLoadTIFF(TLoadContext& ctx) {
  int32_t count = 0;
  ReadTIFF(ctx.Stream, ctx.Image, count, TTiffReadOptions{}, ctx.Mask, ctx.Progress, ctx.Params);
}

namespace {
// The component's stream form starts with the text "TIFF"; files with their byte order.
bool ProbeTIFF(TStream& stream, int64_t size) {
  uint8_t head[5];
  const size_t got = PvPeek(stream, head, sizeof head);
  return (size > 12 && PvSpells(head, got, "TIFF")) ||
         (size > 8 && got >= 2 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M')));
}
const TFormatProbe kTiffProbes[] = {{700, ProbeTIFF}};
const TSettingChoice kTiffCompressions[] = {
    {"None", iotcNone},   {"CCITT1D", iotcCCITT1D}, {"G3Fax1D", iotcG3Fax1D}, {"G3Fax2D", iotcG3Fax2D},
    {"G4Fax", iotcG4Fax}, {"LZW", iotcLZW},         {"JPEG", iotcJPEG},       {"PackBits", iotcPackBits}};
const TFormatSetting kTiffSettings[] = {
    {.Name = "TiffCompression", .Kind = skChoice, .Default = iotcNone,
     .Help = "how TIFF files are compressed (the fax codings: black and white)",
     .Choices = kTiffCompressions, .ChoicePrefix = "iotc", PV_SETTING_FIELD(TiffCompression)},
    {.Name = "TiffJpegQuality", .Kind = skInt, .Min = 1, .Max = 100, .Default = 80,
     .Help = "quality of JPEG-compressed TIFF files", PV_SETTING_FIELD(TiffJpegQuality)},
    {.Name = "TiffImageIndex", .Kind = skInt, .Max = INT32_MAX, .Help = "which image of a TIFF file to read, from 0",
     PV_SETTING_FIELD(TiffImageIndex)},
};
const TFormatKind kTiffKinds[] = {
    {.Id = ftTIFF, .Description = "TIFF Bitmap", .Extensions = "tif;tiff;fax;g3n;g3f", .Targets = "tif;tiff;fax",
     .Load = PvLoadTIFF, .LoadFlags = lrOpenedFirst | lrMaskToAlpha, .Save = PvSaveTIFF,
     .SaveFlags = srAlphaMask, .Probes = kTiffProbes, .FuzzName = "tiff", .DialogPages = 8,
     .Flags = fkCarriesOrientation,
     .ImageCount = [](const TIOParams& p) { return p.TiffImageCount; },
     .SelectedImage = [](const TIOParams& p) { return p.TiffImageIndex; },
     .SelectImage = [](TIOParams& p, int32_t i) { p.TiffImageIndex = i; }, .SaveImages = PvSaveTIFFPages},
};
}  // namespace

const TFormatRecord PvTiffFormat = {
    .Name = "tiff", .Kinds = kTiffKinds, .MultiImage = true, .Settings = kTiffSettings};
