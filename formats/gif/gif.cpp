#include "formats/gif/gif.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "colour/pixel.h"
#include "colour/quantizer.h"
#include "imageio/formatrecord.h"
#include "imageio/lzwhooks.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/stream.h"
#include "imageio/workcopy.h"

namespace {

// A colour table as read from the file: 2^(exponent + 1) entries.
struct TGifColorTable {
  bool Present = false;
  int Exponent = 0;  // the 3-bit size field
  std::vector<TPvRGB> Entries;
};

// Reads a table of 2^(sizeField + 1) red-green-blue triples. Entries the stream does not
// hold stay black.
void ReadColorTable(TStream& stream, int sizeField, TGifColorTable& table) {
  const int n = 1 << (sizeField + 1);
  uint8_t raw[256 * 3] = {};
  stream.Read(raw, static_cast<size_t>(n) * 3);
  table.Present = true;
  table.Exponent = sizeField;
  table.Entries.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) table.Entries[i] = MakeRGB(raw[i * 3], raw[i * 3 + 1], raw[i * 3 + 2]);
}

// Skips data sub-blocks up to a zero length or the end of the stream.
void SkipSubBlocks(TStream& stream) {
  for (;;) {
    uint8_t n;
    if (!stream.ReadByte(n) || n == 0) return;
    if (!stream.Skip(n)) {
      stream.Seek(stream.Size());
      return;
    }
  }
}

// The graphic control values remembered for the wanted image.
struct TGraphicControl {
  uint8_t Flags = 0;
  uint16_t Delay = 0;
  uint8_t TransparentIndex = 0;
};

TGifLzwDecompressProc Decompressor(const TIOParams& params) {
  return params.GifLzwDecompressProc ? params.GifLzwDecompressProc : GifLzwDecompressHook;
}
TGifLzwCompressProc Compressor(const TIOParams& params) {
  return params.GifLzwCompressProc ? params.GifLzwCompressProc : GifLzwCompressHook;
}

// Forwards to another stream and remembers whether any write fell short, so that a short
// write inside the LZW coder reaches the abort flag.
class TCheckedStream : public TStream {
 public:
  explicit TCheckedStream(TStream& s) : s_(s) {}
  size_t Read(void* buf, size_t n) override { return s_.Read(buf, n); }
  size_t Write(const void* buf, size_t n) override {
    size_t w = s_.Write(buf, n);
    if (w != n) Failed = true;
    return w;
  }
  int64_t Seek(int64_t pos) override { return s_.Seek(pos); }
  int64_t Position() const override { return s_.Position(); }
  int64_t Size() const override { return s_.Size(); }
  bool Failed = false;

 private:
  TStream& s_;
};

// Decodes one image's LZW data into width x height palette indices.
TPvStatus DecodeIndices(TStream& stream, const TIOParams& params, int width, int height,
                        bool interlaced, std::vector<uint8_t>& indices) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (pixels <= 0) return psBadData;
  // A size that the rest of the file could not possibly hold is bad data, not an allocation.
  const int64_t remaining = std::max<int64_t>(stream.Remaining(), 0);
  // The decoded image takes three bytes a pixel; the data holds one index a pixel.
  if (!PvPlausibleDecode(pixels * 3, pixels, remaining, kPvMaxLzwExpansion)) return psBadData;
  TGifLzwDecompressProc decompress = Decompressor(params);
  if (!decompress) return psUnsupported;
  indices.assign(static_cast<size_t>(pixels), 0);
  const int64_t before = stream.Position();
  decompress(stream, height, width, indices.data(), interlaced);
  if (stream.Position() == before) return psBadData;  // the coder rejected the data
  return psOk;
}

// Colour table lookups. Indices past the table's end read as grey level i.
void MakeLookup(const std::vector<TPvRGB>& table, TPvRGB lut[256]) {
  for (int i = 0; i < 256; ++i)
    lut[i] = static_cast<size_t>(i) < table.size() ? table[i] : MakeRGB(i, i, i);
}

// An 8-bit mask of the size, every pixel opaque (made when there is none).
void OpaqueMask(std::unique_ptr<TPvMask>& mask, int width, int height) {
  if (!mask) mask = std::make_unique<TPvMask>();
  mask->Allocate(width, height, 8);
  mask->Fill(255);
}

// Fills the image and the mask from the decoded indices of an image that covers the whole
// picture.
void FillImage(const std::vector<uint8_t>& indices, TPvBitmap& image, bool noMask,
               std::unique_ptr<TPvMask>& mask, int width, int height,
               const std::vector<TPvRGB>& table, const TGraphicControl& gce) {
  TPvRGB lut[256];
  MakeLookup(table, lut);
  const bool bilevel = table.size() == 2 && table[0] == TPvRGB{0, 0, 0} &&
                       table[1] == TPvRGB{255, 255, 255};
  image.Allocate(width, height, bilevel ? pv1g : pv24RGB);
  if (!noMask) OpaqueMask(mask, width, height);
  const bool transparent = (gce.Flags & 1) != 0;
  TPvAccessScope access(image, iaWrite);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = indices.data() + static_cast<int64_t>(y) * width;
    uint8_t* row = image.Scanline(y);
    if (bilevel) {
      std::memset(row, 0, static_cast<size_t>(image.RowLen()));
      for (int x = 0; x < width; ++x)
        if (src[x] & 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else {
      TPvRGB* out = reinterpret_cast<TPvRGB*>(row);
      for (int x = 0; x < width; ++x) out[x] = lut[src[x]];
    }
    if (mask && !noMask && transparent) {
      uint8_t* m = mask->Scanline(y);
      bool any = false;
      for (int x = 0; x < width; ++x) {
        if (src[x] == gce.TransparentIndex) {
          m[x] = 0;
          any = true;
        }
      }
      if (any) mask->Full = false;
    }
  }
}

// An image's place and coding, from its descriptor and the graphic control before it.
struct TGifFrame {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  TGraphicControl Control;
  int Disposal() const { return (Control.Flags >> 2) & 7; }
  bool Transparent() const { return (Control.Flags & 1) != 0; }
};

// The logical screen as a viewer shows it: every image drawn in turn at its place, its
// transparent index leaving what is below, and the image before it disposed of as its
// graphic control says (2: its area cleared, 3: its area restored to what it covered).
// Areas no image covers are transparent.
class TGifScreen {
 public:
  TGifScreen(int width, int height, TPvRGB clear)
      : w_(width), h_(height), clear_(clear),
        rgb_(static_cast<size_t>(width) * height, clear), alpha_(static_cast<size_t>(width) * height, 0) {}

  void Draw(const TGifFrame& f, const std::vector<uint8_t>& indices, const std::vector<TPvRGB>& table) {
    Dispose();
    const int x0 = std::min(f.Left, w_), x1 = std::min(f.Left + f.Width, w_);
    const int y0 = std::min(f.Top, h_), y1 = std::min(f.Top + f.Height, h_);
    pending_ = {f.Disposal(), x0, y0, x1, y1};
    if (pending_.disposal == 3) {
      savedRgb_.clear();
      savedAlpha_.clear();
      for (int y = y0; y < y1; ++y) {
        const size_t at = static_cast<size_t>(y) * w_;
        savedRgb_.insert(savedRgb_.end(), rgb_.begin() + at + x0, rgb_.begin() + at + x1);
        savedAlpha_.insert(savedAlpha_.end(), alpha_.begin() + at + x0, alpha_.begin() + at + x1);
      }
    }
    TPvRGB lut[256];
    MakeLookup(table, lut);
    const bool transparent = f.Transparent();
    for (int y = y0; y < y1; ++y) {
      const uint8_t* src = indices.data() + static_cast<int64_t>(y - f.Top) * f.Width;
      const size_t at = static_cast<size_t>(y) * w_;
      for (int x = x0; x < x1; ++x) {
        const uint8_t i = src[x - f.Left];
        if (transparent && i == f.Control.TransparentIndex) continue;
        rgb_[at + x] = lut[i];
        alpha_[at + x] = 255;
      }
    }
  }

  // The screen as a 24-bit image and a mask; the depth (bits an index needs for its colours,
  // transparency counting as one) goes to bitsPerSample.
  void ToImage(TPvBitmap& image, bool noMask, std::unique_ptr<TPvMask>& mask, int32_t& bitsPerSample) const {
    image.Allocate(w_, h_, pv24RGB);
    if (!noMask) OpaqueMask(mask, w_, h_);
    std::vector<uint32_t> colours;  // sorted, at most 257
    bool clear = false;
    auto count = [&](TPvRGB c) {
      if (colours.size() > 256) return;
      const uint32_t v = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
      auto it = std::lower_bound(colours.begin(), colours.end(), v);
      if (it == colours.end() || *it != v) colours.insert(it, v);
    };
    TPvAccessScope access(image, iaWrite);
    for (int y = 0; y < h_; ++y) {
      const size_t at = static_cast<size_t>(y) * w_;
      std::memcpy(image.Scanline(y), &rgb_[at], static_cast<size_t>(w_) * sizeof(TPvRGB));
      if (mask && !noMask) std::memcpy(mask->Scanline(y), &alpha_[at], static_cast<size_t>(w_));
      TPvRGB last{};
      bool first = true;
      for (int x = 0; x < w_; ++x) {
        if (alpha_[at + x] == 0) {
          clear = true;
          continue;
        }
        if (first || !(rgb_[at + x] == last)) count(rgb_[at + x]);
        last = rgb_[at + x];
        first = false;
      }
    }
    if (clear && mask && !noMask) mask->Full = false;
    const size_t entries = colours.size() + (clear ? 1 : 0);
    int b = 1;
    while (b < 8 && (size_t{1} << b) < entries) ++b;
    bitsPerSample = b;
  }

 private:
  void Dispose() {
    const Pending p = pending_;
    pending_ = {};
    if (p.disposal != 2 && p.disposal != 3) return;
    size_t k = 0;
    for (int y = p.y0; y < p.y1; ++y) {
      const size_t at = static_cast<size_t>(y) * w_;
      for (int x = p.x0; x < p.x1; ++x, ++k) {
        if (p.disposal == 2) {
          rgb_[at + x] = clear_;
          alpha_[at + x] = 0;
        } else {
          rgb_[at + x] = savedRgb_[k];
          alpha_[at + x] = savedAlpha_[k];
        }
      }
    }
  }

  struct Pending {
    int disposal = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  int w_, h_;
  TPvRGB clear_;
  std::vector<TPvRGB> rgb_;
  std::vector<uint8_t> alpha_;
  std::vector<TPvRGB> savedRgb_;
  std::vector<uint8_t> savedAlpha_;
  Pending pending_;
};

}  // namespace

void ReadGIF(TStream& stream, TPvBitmap& image, int32_t& imageCount, bool noMask,
             std::unique_ptr<TPvMask>& mask, bool paramsOnly, TProgressRec& progress,
             TIOParams& params) {
  imageCount = 0;
  progress.Report(0);
  if (progress.Aborted()) return;

  uint8_t header[13] = {};
  const size_t got = stream.Read(header, sizeof header);
  if (got < 3 || std::memcmp(header, "GIF", 3) != 0) return PvFinish(progress, psBadData);
  if (got < sizeof header) return PvFinish(progress, psTruncated);
  params.GifVersion.assign(reinterpret_cast<const char*>(header), 6);
  params.GifVersion.push_back('\0');
  params.GifScreenWidth = GetLE16(header + 6);
  params.GifScreenHeight = GetLE16(header + 8);
  params.GifAspectRatio = header[12];
  params.SetDpiX(ScreenDpiX);
  params.SetDpiY(ScreenDpiY);
  params.SamplesPerPixel = 1;

  TGifColorTable global;
  if (header[10] & 0x80) {
    ReadColorTable(stream, header[10] & 7, global);
    if (header[11] < global.Entries.size()) params.GifBackgroundColor = global.Entries[header[11]];
  }
  // A file with neither a global nor a local table gets a grey ramp.
  TGifColorTable ramp;
  ramp.Present = true;
  ramp.Exponent = 7;
  ramp.Entries.resize(256);
  for (int i = 0; i < 256; ++i) ramp.Entries[i] = MakeRGB(i, i, i);

  TPvStatus status = stream.Remaining() <= 0 ? psTruncated : psOk;
  const int32_t wanted = params.GifImageIndex;
  int32_t counter = 0;
  TGraphicControl gce;  // applies to the next image only
  // The images are drawn on the logical screen, grown to hold the first image as viewers
  // do. A large screen must be mostly covered by the first image (real files start with a
  // full frame, or tile a screen of ordinary size): otherwise a few bytes could ask for
  // gigabytes, so the wanted image then loads alone, at its own size.
  int screenW = 0, screenH = 0;
  bool alone = false;
  std::optional<TGifScreen> screen;
  auto skipImageData = [&stream] {
    uint8_t codeSize;
    if (stream.ReadByte(codeSize)) SkipSubBlocks(stream);
  };
  while (status == psOk && !progress.Aborted()) {
    uint8_t intro;
    if (!stream.ReadByte(intro)) intro = ';';
    if (intro == ';') break;
    if (intro == '!') {
      uint8_t label;
      if (!stream.ReadByte(label)) break;
      if (label == 0xF9 && counter <= wanted) {
        uint8_t size = 0;
        uint8_t data[255] = {};
        if (stream.ReadByte(size)) stream.Read(data, size);
        gce.Flags = data[0];
        gce.Delay = GetLE16(data + 1);
        gce.TransparentIndex = data[3];
        SkipSubBlocks(stream);
      } else if (label == 0xFE) {
        for (;;) {
          uint8_t n;
          if (!stream.ReadByte(n) || n == 0) break;
          char text[256];
          const size_t r = stream.Read(text, n);
          const size_t len = strnlen(text, r);
          if (len > 0) params.GifComments.emplace_back(text, len);
          if (r < n) break;
        }
      } else if (label == 0xFF) {
        // An application extension; the looping one ("NETSCAPE2.0", sub-block 1) holds the
        // repeat count.
        uint8_t size = 0;
        uint8_t id[255] = {};
        if (stream.ReadByte(size) && stream.Read(id, size) == size && size == 11 &&
            (std::memcmp(id, "NETSCAPE2.0", 11) == 0 || std::memcmp(id, "ANIMEXTS1.0", 11) == 0)) {
          uint8_t sub[4] = {};
          if (stream.ReadByte(sub[0]) && sub[0] != 0) {
            const size_t subGot = stream.Read(sub + 1, std::min<size_t>(sub[0], 3));
            if (sub[0] >= 3 && subGot == 3 && sub[1] == 1) params.LoopCount = GetLE16(sub + 2);
            if (sub[0] > 3) stream.Skip(sub[0] - 3);
            SkipSubBlocks(stream);
          }
        } else if (size > 0) {
          SkipSubBlocks(stream);
        }
      } else {
        SkipSubBlocks(stream);
      }
      continue;
    }
    if (intro != ',') continue;  // anything else between blocks is skipped

    uint8_t desc[9];
    if (!stream.ReadExact(desc, sizeof desc)) {
      // The file ends inside an image descriptor.
      if (counter <= wanted) status = psTruncated;
      break;
    }
    TGifFrame frame;
    frame.Left = GetLE16(desc);
    frame.Top = GetLE16(desc + 2);
    frame.Width = GetLE16(desc + 4);
    frame.Height = GetLE16(desc + 6);
    frame.Control = gce;
    gce = {};
    const uint8_t packed = desc[8];
    TGifColorTable local;
    if (packed & 0x80) ReadColorTable(stream, packed & 7, local);
    const bool interlaced = (packed & 0x40) != 0;
    const TGifColorTable& table = local.Present ? local : (global.Present ? global : ramp);

    if (counter == 0) {
      screenW = std::max<int>(params.GifScreenWidth, frame.Left + frame.Width);
      screenH = std::max<int>(params.GifScreenHeight, frame.Top + frame.Height);
      int64_t bytes = 0;
      const int64_t frameArea = static_cast<int64_t>(frame.Width) * frame.Height;
      alone = !PvImageBytes(screenW, screenH, 32, bytes) ||
              (bytes > kPvSmallImageBytes && static_cast<int64_t>(screenW) * screenH > 4 * frameArea);
    }
    if (counter > wanted || (counter < wanted && (paramsOnly || alone || frame.Width == 0 ||
                                                  frame.Height == 0))) {
      // Images after the wanted one are only counted; before it, an empty image draws
      // nothing.
      skipImageData();
      ++counter;
      continue;
    }
    if (counter < wanted) {
      std::vector<uint8_t> indices;
      status = DecodeIndices(stream, params, frame.Width, frame.Height, interlaced, indices);
      if (status != psOk) break;
      if (!screen) screen.emplace(screenW, screenH, params.GifBackgroundColor);
      screen->Draw(frame, indices, table.Entries);
      ++counter;
      continue;
    }

    // The wanted image.
    progress.Report(30);
    if (progress.Aborted()) break;
    if (frame.Control.TransparentIndex < table.Entries.size())
      params.GifTransparentColor = table.Entries[frame.Control.TransparentIndex];
    params.GifLeft = frame.Left;
    params.GifTop = frame.Top;
    params.Width = alone ? frame.Width : screenW;
    params.Height = alone ? frame.Height : screenH;
    params.GifDelay = frame.Control.Delay;
    params.FrameDelayMs = frame.Control.Delay * 10;
    params.GifTransparent = frame.Transparent();
    params.GifInterlaced = interlaced;
    params.GifDisposal = static_cast<uint8_t>(frame.Disposal());
    params.ColorMap = table.Entries;
    params.ColorMapCount = static_cast<int32_t>(table.Entries.size());
    params.BitsPerSample = table.Exponent + 1;
    ++counter;
    if (paramsOnly) {
      skipImageData();
      continue;
    }
    std::vector<uint8_t> indices;
    status = DecodeIndices(stream, params, frame.Width, frame.Height, interlaced, indices);
    progress.Report(70);
    if (status != psOk || progress.Aborted()) continue;
    const bool whole = frame.Left == 0 && frame.Top == 0 && frame.Width == screenW &&
                       frame.Height == screenH;
    if (alone || (!screen && whole)) {
      FillImage(indices, image, noMask, mask, frame.Width, frame.Height, table.Entries, frame.Control);
    } else {
      if (!screen) screen.emplace(screenW, screenH, params.GifBackgroundColor);
      screen->Draw(frame, indices, table.Entries);
      screen->ToImage(image, noMask, mask, params.BitsPerSample);
      screen.reset();
    }
  }
  params.GifImageCount = counter;
  imageCount = counter;
  // A file without the requested image (no image at all, or an index past the last) is a
  // failed load: the image left from an earlier load must not pass for this file's.
  if (!paramsOnly && counter <= wanted) status = PvWorse(status, psBadData);
  PvFinish(progress, status);
  if (!progress.Aborted()) progress.Report(100);
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// Index of a colour among the first n palette entries, through the quantizer when there
// is one; always a valid index.
int IndexOfColor(TPvQuantizer* q, const TPvRGB* pal, int n, TPvRGB c) {
  int i = q ? q->PaletteIndexOf(c) : NearestPaletteIndex(pal, n, c);
  return std::clamp(i, 0, std::max(n - 1, 0));
}

bool PutBytes(TStream& s, const void* p, size_t n, TProgressRec& progress) {
  return WriteStream(s, p, n, progress);
}

}  // namespace

namespace {
// One image as a GIF image holds it: its palette of 2^Bits entries, one index a pixel.
struct TGifCoded {
  int32_t Width = 0, Height = 0;
  int Bits = 8;
  TPvRGB Pal[256] = {};
  std::vector<uint8_t> Indices;
  bool HasAlpha = false;  // some pixel is transparent: it takes TransparentIndex
  int TransparentIndex = 0;
  int BackgroundIndex = 0;
};

// Gives the picture its palette (quantized when it has more colours than fit) and its
// indices. False (the abort flag set, or the reason given) when it cannot be written.
bool CodeGifImage(TPvBitmap& image, const TIOParams& params, TProgressRec& progress, TGifCoded& coded) {
  const int32_t width = image.Width(), height = image.Height();
  // The descriptor holds 16-bit sizes: larger images cannot be written.
  if (width <= 0 || height <= 0 || image.PixelFormat() == pvnull) {
    progress.Refuse("the picture is empty");
    return false;
  }
  if (width > 65535 || height > 65535) {
    progress.Refuse("a GIF file cannot hold a picture of more than 65535 pixels a side");
    return false;
  }
  // The table holds the record's bits per pixel: a colour picture of 5 bits a sample (a
  // 16-bit BMP) needs the whole 8-bit table, not 32 entries.
  int b = params.BitsPerSample * std::max<int32_t>(params.SamplesPerPixel, 1);
  if (b < 1 || b > 8) b = 8;

  // GIF has one transparent index: a pixel takes it when it is at least half transparent.
  // An alpha channel without such pixels takes no palette entry.
  TPvBitmap* alpha = image.HasAlphaChannel() ? image.AlphaChannel() : nullptr;
  constexpr int kClearBelow = 128;
  auto clearAt = [](const uint8_t* alphaRow, int32_t x) { return alphaRow[x] < kClearBelow; };
  bool hasAlpha = false;
  if (alpha) {
    TPvAccessScope access(*alpha, iaRead);
    for (int32_t y = 0; y < height && !hasAlpha; ++y) {
      const uint8_t* a = alpha->Scanline(y);
      for (int32_t x = 0; x < width; ++x)
        if (clearAt(a, x)) {
          hasAlpha = true;
          break;
        }
    }
  }
  // Two colours and the transparent index do not fit one bit.
  if (hasAlpha && b == 1) b = 2;

  // Two-colour pictures keep their two colours (the darker at index 0).
  TPvRGB two[2] = {TPvRGB{0, 0, 0}, TPvRGB{255, 255, 255}};
  std::optional<TPvWorkingCopy> work;
  if (b == 1) work.emplace(BilevelWorkingCopy(image, two));
  else work.emplace(image, pv24RGB);
  TPvBitmap* src = work->Get();

  int n = 1 << b;
  if (hasAlpha) --n;
  // Without transparent pixels, no index is transparent: one that is would hide a colour
  // the picture uses.
  const int transparentIndex = n;

  TPvRGB* pal = coded.Pal;
  std::vector<uint8_t>& indices = coded.Indices;
  indices.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  std::unique_ptr<TPvQuantizer> quantizer;
  if (src->PixelFormat() == pv24RGB) {
    {
      // The colour under a transparent pixel takes no entry: the pixel gets the reserved index.
      std::optional<TPvAccessScope> alphaAccess;
      if (hasAlpha) alphaAccess.emplace(*alpha, iaRead);
      TPvWorkingCopy shown = hasAlpha ? PvWithoutClearColours(
                                            *src, [&](int32_t y) { return alpha->Scanline(y); },
                                            alpha->PixelFormat() == pv1g, kClearBelow)
                                      : TPvWorkingCopy(*src, nullptr);
      quantizer = std::make_unique<TPvQuantizer>(*shown, pal, n);
    }
    std::vector<uint8_t> alphaRow(hasAlpha ? static_cast<size_t>(width) : 0);
    TPvAccessScope access(*src, iaRead);
    TPvRGB last{};
    int lastIndex = -1;
    for (int32_t y = 0; y < height; ++y) {
      if (hasAlpha) std::memcpy(alphaRow.data(), image.AlphaChannel()->Scanline(y), alphaRow.size());
      const TPvRGB* row = reinterpret_cast<const TPvRGB*>(src->Scanline(y));
      uint8_t* out = indices.data() + static_cast<int64_t>(y) * width;
      for (int32_t x = 0; x < width; ++x) {
        if (hasAlpha && clearAt(alphaRow.data(), x)) {
          out[x] = static_cast<uint8_t>(transparentIndex);
          continue;
        }
        if (lastIndex < 0 || !(row[x] == last)) {
          last = row[x];
          lastIndex = std::clamp(quantizer->PaletteIndexOf(last), 0, n - 1);
        }
        out[x] = static_cast<uint8_t>(lastIndex);
      }
      if (progress.Aborted()) return false;
    }
  } else {
    // Bilevel: the picture's two colours, black and white unless it has others.
    pal[0] = two[0];
    pal[1] = two[1];
    TPvAccessScope access(*src, iaRead);
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = src->Scanline(y);
      uint8_t* out = indices.data() + static_cast<int64_t>(y) * width;
      for (int32_t x = 0; x < width; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
      if (progress.Aborted()) return false;
    }
  }
  coded.Width = width;
  coded.Height = height;
  coded.Bits = b;
  coded.HasAlpha = hasAlpha;
  coded.TransparentIndex = hasAlpha ? transparentIndex : 0;
  coded.BackgroundIndex = IndexOfColor(quantizer.get(), pal, n, params.GifBackgroundColor);
  return true;
}

// The colours of a table of 2^bits entries, red first.
std::vector<uint8_t> GifTable(const TGifCoded& c) {
  const int entries = 1 << c.Bits;
  std::vector<uint8_t> table(static_cast<size_t>(entries) * 3);
  for (int i = 0; i < entries; ++i) {
    table[i * 3] = c.Pal[i].r;
    table[i * 3 + 1] = c.Pal[i].g;
    table[i * 3 + 2] = c.Pal[i].b;
  }
  return table;
}

// A graphic control extension: the disposal, the delay in hundredths of a second and the
// transparent index when there is one.
void GraphicControl(uint8_t gce[8], int disposal, int delay, const TGifCoded& c) {
  const uint8_t head[4] = {0x21, 0xF9, 4, 0};
  std::memcpy(gce, head, 4);
  gce[3] = static_cast<uint8_t>((c.HasAlpha ? 1 : 0) | ((disposal & 7) << 2));
  PutLE16(gce + 4, static_cast<uint32_t>(std::clamp(delay, 0, 65535)));
  gce[6] = static_cast<uint8_t>(c.TransparentIndex);
  gce[7] = 0;
}

// An image descriptor at the screen's corner, with a local table of 2^bits entries or none.
void Descriptor(uint8_t desc[10], const TGifCoded& c, bool interlaced, bool localTable) {
  desc[0] = 0x2C;
  PutLE16(desc + 1, 0);
  PutLE16(desc + 3, 0);
  PutLE16(desc + 5, static_cast<uint32_t>(c.Width));
  PutLE16(desc + 7, static_cast<uint32_t>(c.Height));
  desc[9] = static_cast<uint8_t>((interlaced ? 0x40 : 0) | (localTable ? 0x80 | (c.Bits - 1) : 0));
}

// The comment extension of the record's lines (none when there is no text) and the trailer.
std::vector<uint8_t> CommentAndTrailer(const TIOParams& params) {
  // Only when there is some text: many readers refuse an empty comment. Empty lines are
  // left out (a zero length would end the block) and lines longer than 255 bytes take
  // several sub-blocks.
  std::vector<uint8_t> comment = {0x21, 0xFE};
  for (const std::string& line : params.GifComments) {
    for (size_t pos = 0; pos < line.size(); pos += 255) {
      const size_t len = std::min<size_t>(255, line.size() - pos);
      comment.push_back(static_cast<uint8_t>(len));
      comment.insert(comment.end(), line.begin() + static_cast<std::ptrdiff_t>(pos),
                     line.begin() + static_cast<std::ptrdiff_t>(pos + len));
    }
  }
  if (comment.size() > 2) comment.push_back(0);
  else comment.clear();
  comment.push_back(0x3B);  // trailer
  return comment;
}

// The image data: the LZW code size and the coded indices in sub-blocks.
bool PutImageData(TStream& stream, const TGifCoded& c, const TIOParams& params, bool interlaced,
                  TProgressRec& progress) {
  TGifLzwCompressProc compress = Compressor(params);
  if (!compress) {
    progress.Refuse("no LZW coder is installed");
    return false;
  }
  TCheckedStream checked(stream);
  compress(checked, c.Height, c.Width, c.Bits, c.Indices.data(), interlaced);
  if (checked.Failed) {
    progress.Abort();
    return false;
  }
  return true;
}
}  // namespace

void WriteGIF(TStream& stream, TPvBitmap& image, TIOParams& params, TProgressRec& progress) {
  progress.Report(0);
  if (progress.Aborted()) return;
  TGifCoded coded;
  if (!CodeGifImage(image, params, progress, coded)) return;
  params.GifTransparent = coded.HasAlpha;
  const int b = coded.Bits;
  progress.Report(30);
  if (progress.Aborted()) return;

  // Header and logical screen descriptor.
  uint8_t head[13];
  const std::string& version = params.GifVersion;
  std::memcpy(head, version.size() >= 6 ? version.data() : "GIF89a", 6);
  PutLE16(head + 6, coded.Width);
  PutLE16(head + 8, coded.Height);
  head[10] = static_cast<uint8_t>(0x80 | ((b - 1) << 4) | (b - 1));
  head[11] = static_cast<uint8_t>(coded.BackgroundIndex);
  head[12] = 0;
  if (!PutBytes(stream, head, sizeof head, progress)) return;
  // Global colour table: 2^b entries (the reserved transparent entry included).
  const std::vector<uint8_t> table = GifTable(coded);
  if (!PutBytes(stream, table.data(), table.size(), progress)) return;

  // Graphic control extension: disposal 2 (restore to background), always written.
  uint8_t gce[8];
  GraphicControl(gce, 2, params.GifDelay, coded);
  if (!PutBytes(stream, gce, sizeof gce, progress)) return;

  // Image descriptor, no local table. The logical screen is the image's size, so the frame
  // sits at its corner: a frame offset read from a source would put the picture off the
  // screen.
  uint8_t desc[10];
  Descriptor(desc, coded, params.GifInterlaced, false);
  if (!PutBytes(stream, desc, sizeof desc, progress)) return;

  progress.Report(70);
  if (progress.Aborted()) return;
  if (!PutImageData(stream, coded, params, params.GifInterlaced, progress)) return;
  const std::vector<uint8_t> tail = CommentAndTrailer(params);
  if (!PutBytes(stream, tail.data(), tail.size(), progress)) return;
  progress.Report(100);
}

void WriteGIFFrames(TStream& stream, TPvImageSource& frames, TProgressRec& progress) {
  progress.Report(0);
  const int32_t n = frames.Count();
  // Each frame is written once the one after it is known: whether the next frame leaves
  // pixels transparent decides how this one is disposed of.
  struct TPending {
    TGifCoded Coded;
    int Disposal = 0;
    int Delay = 0;  // hundredths of a second
    bool Interlaced = false;
    std::vector<uint8_t> Data;  // the coded image data
  };
  std::optional<TPending> pending;
  std::vector<uint8_t> tail;
  const int64_t start = stream.Position();
  int32_t screenW = 0, screenH = 0;  // the largest frame's sides
  // next: the frame after the pending one, null for the last.
  auto flush = [&](const TGifCoded* next) {
    TPending& p = *pending;
    // Each frame is the whole picture as it shows then. Where the next one leaves pixels
    // clear, or does not reach (a smaller page), this one is cleared first; otherwise the
    // source's disposal stays.
    const bool uncovers = next && (next->HasAlpha || next->Width < p.Coded.Width || next->Height < p.Coded.Height);
    const int disposal = uncovers ? 2 : std::clamp(p.Disposal, 0, 3);
    uint8_t gce[8];
    GraphicControl(gce, disposal, p.Delay, p.Coded);
    uint8_t desc[10];
    Descriptor(desc, p.Coded, p.Interlaced, true);
    const std::vector<uint8_t> table = GifTable(p.Coded);
    return PutBytes(stream, gce, sizeof gce, progress) && PutBytes(stream, desc, sizeof desc, progress) &&
           PutBytes(stream, table.data(), table.size(), progress) &&
           PutBytes(stream, p.Data.data(), p.Data.size(), progress);
  };
  for (int32_t i = 0; i < n; ++i) {
    TPvBitmap* image = nullptr;
    TIOParams* params = nullptr;
    std::string reason;
    if (!frames.Load(i, image, params, reason)) return progress.Refuse(reason);
    TPending next;
    if (!CodeGifImage(*image, *params, progress, next.Coded)) return;
    next.Disposal = params->GifDisposal;
    next.Delay = (params->FrameDelayMs + 5) / 10;
    next.Interlaced = params->GifInterlaced;
    TMemoryStream data;
    if (!PutImageData(data, next.Coded, *params, next.Interlaced, progress)) return;
    next.Data = std::move(data.Data());
    next.Coded.Indices = {};
    screenW = std::max(screenW, next.Coded.Width);
    screenH = std::max(screenH, next.Coded.Height);
    if (i == 0) {
      // No global table; the screen's size is put in once every frame is known. The loop
      // count when the source has one.
      uint8_t head[13] = {'G', 'I', 'F', '8', '9', 'a'};
      head[10] = 0x70;
      if (!PutBytes(stream, head, sizeof head, progress)) return;
      if (params->LoopCount >= 0) {
        uint8_t loop[19] = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1};
        PutLE16(loop + 16, static_cast<uint32_t>(std::min(params->LoopCount, 65535)));
        loop[18] = 0;
        if (!PutBytes(stream, loop, sizeof loop, progress)) return;
      }
      tail = CommentAndTrailer(*params);
    }
    if (pending && !flush(&next.Coded)) return;
    pending.emplace(std::move(next));
    progress.Report(static_cast<int>((i + 1) * int64_t{100} / (n + 1)));
    if (progress.Aborted()) return;
  }
  if (pending && !flush(nullptr)) return;
  if (!PutBytes(stream, tail.data(), tail.size(), progress)) return;
  // The logical screen holds the largest frame.
  const int64_t end = stream.Position();
  uint8_t screen[4];
  PutLE16(screen, static_cast<uint32_t>(screenW));
  PutLE16(screen + 2, static_cast<uint32_t>(screenH));
  stream.Seek(start + 6);
  if (!PutBytes(stream, screen, sizeof screen, progress)) return;
  stream.Seek(end);
  progress.Report(100);
}

void WriteGIF(const std::string& fileName, TPvBitmap& image, TIOParams& params,
              TProgressRec& progress) {
  TFileStream file(fileName, fmCreate);
  WriteGIF(file, image, params, progress);
  if (!file.Flush()) progress.Abort();
}

// ---------------------------------------------------------------------------------------
// Dispatch table rows

void PvLoadGIF(TLoadContext& ctx) {
  int32_t count = 0;
  ReadGIF(ctx.Stream, ctx.Image, count, false, ctx.Mask, false, ctx.Progress, ctx.Params);
  const TIOParams& p = ctx.Params;
  ctx.Background =
      TPvRGBToTColor(p.GifTransparent ? p.GifTransparentColor : p.GifBackgroundColor);
}

void PvSaveGIF(TSaveContext& ctx) {
  WriteGIF(ctx.FileName, ctx.Image, ctx.Params, ctx.Progress);
}

void PvSaveGIFFrames(TSaveContext& ctx, TPvImageSource& frames) {
  WriteGIFFrames(*ctx.Stream, frames, ctx.Progress);
}

namespace {
bool ProbeGIF(TStream& stream, int64_t size) {
  uint8_t head[3];
  return size > 13 && PvPeek(stream, head, 3) == 3 && std::memcmp(head, "GIF", 3) == 0;
}
const TFormatProbe kGifProbes[] = {{200, ProbeGIF}};
const TFormatSetting kGifSettings[] = {
    {.Name = "GifInterlaced", .Kind = skBool, .Help = "write the rows interlaced",
     PV_SETTING_FIELD(GifInterlaced)},
    {.Name = "GifImageIndex", .Kind = skInt, .Max = INT32_MAX,
     .Help = "which image of an animation to read, from 0",
     PV_SETTING_FIELD(GifImageIndex)},
};
const TFormatKind kGifKinds[] = {
    {.Id = ftGIF, .Description = "CompuServe Bitmap", .Extensions = "gif", .Targets = "gif",
     .Load = PvLoadGIF, .LoadFlags = lrOpenedFirst | lrMaskToAlpha | lrNoViewerDpi,
     .Save = PvSaveGIF, .SaveFlags = srCreatesOwnFile, .Probes = kGifProbes, .FuzzName = "gif",
     .DialogPages = 16, .ImageCount = [](const TIOParams& p) { return p.GifImageCount; },
     .SelectedImage = [](const TIOParams& p) { return p.GifImageIndex; },
     .SelectImage = [](TIOParams& p, int32_t i) { p.GifImageIndex = i; }, .SaveImages = PvSaveGIFFrames},
};
}  // namespace

const TFormatRecord PvGifFormat = {
    .Name = "gif", .Kinds = kGifKinds, .MultiImage = true, .Settings = kGifSettings};
