/*
 * Scales an image, and optionally its alpha channel, to a new size. PvResample sends rfNone and
 * empty or unsized input to ResamplePlain, a nearest-pixel byte copy in the source format;
 * otherwise it builds a Contributions table per axis, reads each source row as floats with colours
 * premultiplied by alpha (TRowReader), filters it across with FilterRowOf, and combines the
 * filtered rows down the picture before emit rounds them into the destination. 1-bit gray comes
 * out as 8-bit gray and palette images as 24-bit colour. PvResampleImage runs it into temporaries
 * and assigns the results back.
 */
#include "imageio/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/byteorder.h"

// Source column x·W / newWidth, rounded down: with W = 4 and newWidth = 6 the columns are 0, 0, 1,
// 2, 2, 3; rows are chosen the same way. The 64-bit product keeps x·W from overflowing.
void ResamplePlain(TPvBitmap& src, TPvBitmap& dst, int32_t newWidth, int32_t newHeight) {
  const int32_t W = src.Width(), H = src.Height();
  const TPvPixelFormat pf = src.PixelFormat();
  // Allocation comes before the size checks, so even an empty result has the requested size and
  // format.
  dst.Allocate(newWidth, newHeight, pf);
  if (pf == pvnull || newWidth <= 0 || newHeight <= 0 || W <= 0 || H <= 0) return;
  if (pf == pv8p) std::memcpy(dst.Palette(), src.Palette(), sizeof(TPvRGB) * 256);
  const int bits = PixelFormatBits(pf);
  std::vector<int32_t> xs(static_cast<size_t>(newWidth));
  for (int32_t x = 0; x < newWidth; ++x) xs[x] = static_cast<int32_t>(static_cast<int64_t>(x) * W / newWidth);
  std::vector<uint8_t> row(static_cast<size_t>(src.RowLen()));
  // A source row is copied only when sy changes, so when enlarging, repeated rows read the source
  // once.
  int32_t cached = -1;
  for (int32_t y = 0; y < newHeight; ++y) {
    int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y) * H / newHeight);
    if (sy != cached) {
      std::memcpy(row.data(), src.Scanline(sy), row.size());
      cached = sy;
    }
    uint8_t* d = dst.Scanline(y);
    if (bits == 1) {
      std::memset(d, 0, static_cast<size_t>(dst.RowLen()));
      // The row is cleared first because set bits are ORed in, most significant bit first.
      for (int32_t x = 0; x < newWidth; ++x)
        if ((row[xs[x] >> 3] >> (7 - (xs[x] & 7))) & 1) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else {
      const int bpp = bits / 8;
      // Byte formats copy whole pixels of bits / 8 bytes.
      for (int32_t x = 0; x < newWidth; ++x) std::memcpy(d + x * bpp, row.data() + xs[x] * bpp, bpp);
    }
  }
}

// The radius, in source pixels, beyond which the filter's weight is zero.
double PvFilterSupport(TPvResampleFilter filter) {
  switch (filter) {
    case rfFastLinear: return 1.0;
    case rfBicubic: return 2.0;
    case rfLanczos3: return 3.0;
    default: return 0.5;
  }
}

double PvFilterWeight(TPvResampleFilter filter, double x) {
  x = std::fabs(x);
  switch (filter) {
    case rfFastLinear: return x < 1.0 ? 1.0 - x : 0.0;
    case rfBicubic:  // Catmull-Rom: the cubic through the neighbours with slopes (p[i+1]-p[i-1])/2
      // The weight is 1 at distance 0 and 0 at 1 and 2, so the curve passes through the
      // neighbours.
      if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
      if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
      return 0.0;
    case rfLanczos3: {
      if (x >= 3.0) return 0.0;
      // Near zero the quotient is 0 / 0; its limit 1 is returned.
      if (x < 1e-8) return 1.0;
      const double px = std::numbers::pi * x;
      return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    }
    default: return x <= 0.5 ? 1.0 : 0.0;
  }
}

namespace {

// The source pixels and weights that make each output pixel of one axis.
struct TContributions {
  // Start is the first source pixel, Count the number of taps, and the weights of output pixel i
  // begin at i·Stride.
  std::vector<int32_t> Start, Count;
  std::vector<float> Weights;  // Stride per output pixel
  int32_t Stride = 0;
};

// Output pixel i of an axis of `to` pixels covers source positions around its centre
// (i + 0.5) * from / to; when shrinking, the filter is stretched by the reduction so that
// it still averages every source pixel. Taps outside the picture are left out and the rest
// scaled to sum to one, so the borders keep their level.
TContributions Contributions(int32_t from, int32_t to, TPvResampleFilter filter) {
  TContributions c;
  if (from == to) {  // the same size: each pixel is itself
    c.Stride = 1;
    c.Count.assign(static_cast<size_t>(to), 1);
    c.Weights.assign(static_cast<size_t>(to), 1.0f);
    c.Start.resize(static_cast<size_t>(to));
    for (int32_t i = 0; i < to; ++i) c.Start[i] = i;
    return c;
  }
  // Shrinking 10 pixels to 5 with rfFastLinear: scale and stretch 2, support 2, Stride 5; output 0
  // centres at 1.0, takes pixels 0 to 2 with raw weights 0.75, 0.75, 0.25, normalised to about
  // 0.43, 0.43, 0.14.
  const double scale = static_cast<double>(from) / to;
  const double stretch = std::max(scale, 1.0);
  // The floor of 0.5 lets even the box filter reach one pixel.
  const double support = std::max(PvFilterSupport(filter) * stretch, 0.5);
  // Stride is the widest window, 2·support + 1 taps, never more than the source has.
  c.Stride = static_cast<int32_t>(std::min<double>(std::ceil(2 * support) + 1, from));
  c.Start.resize(static_cast<size_t>(to));
  c.Count.resize(static_cast<size_t>(to));
  c.Weights.assign(static_cast<size_t>(to) * c.Stride, 0.0f);
  std::vector<double> w(static_cast<size_t>(c.Stride));
  for (int32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * scale;
    // Adding 0.5 before truncating picks the pixels whose centres j + 0.5 lie within the support;
    // both ends are clipped to the picture.
    int32_t start = static_cast<int32_t>(std::max(centre - support + 0.5, 0.0));
    int32_t stop = static_cast<int32_t>(std::min(centre + support + 0.5, static_cast<double>(from)));
    // Capped at Stride so the weights fit their slot.
    stop = std::min(stop, start + c.Stride);
    double sum = 0;
    // The distance is divided by stretch, so a shrinking filter spans stretch times more source
    // pixels.
    for (int32_t j = start; j < stop; ++j) sum += w[j - start] = PvFilterWeight(filter, (j + 0.5 - centre) / stretch);
    if (stop <= start || sum == 0.0) {
      // No weight inside the picture: the nearest pixel.
      start = std::clamp(static_cast<int32_t>(centre), 0, from - 1);
      stop = start + 1;
      w[0] = sum = 1.0;
    }
    c.Start[i] = start;
    c.Count[i] = stop - start;
    float* out = &c.Weights[static_cast<size_t>(i) * c.Stride];
    // Normalising makes each pixel's weights sum to one, also where the window is cut at a border.
    for (int32_t k = 0; k < c.Count[i]; ++k) out[k] = static_cast<float>(w[k] / sum);
  }
  return c;
}

template <int C>
void FilterRow(const float* in, float* out, const TContributions& h, int32_t width) {
  for (int32_t i = 0; i < width; ++i) {
    const float* w = &h.Weights[static_cast<size_t>(i) * h.Stride];
    const float* p = in + static_cast<size_t>(h.Start[i]) * C;
    float acc[C] = {};
    for (int32_t k = 0; k < h.Count[i]; ++k, p += C)
      for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
    for (int c = 0; c < C; ++c) out[static_cast<size_t>(i) * C + c] = acc[c];
  }
}

void FilterRowOf(int channels, const float* in, float* out, const TContributions& h, int32_t width) {
  // 1 is gray, 2 gray with alpha, 3 colour, 4 colour with alpha.
  switch (channels) {
    case 1: FilterRow<1>(in, out, h, width); break;
    case 2: FilterRow<2>(in, out, h, width); break;
    case 3: FilterRow<3>(in, out, h, width); break;
    default: FilterRow<4>(in, out, h, width); break;
  }
}

// Reads a source row as float samples: colour channels (in stored order), then alpha when
// there is one, with the colours multiplied by alpha / 255.
struct TRowReader {
  TPvPixelFormat Format;
  const TPvRGB* Palette;
  int Colours;   // 1 or 3
  bool Alpha;
  TPvPixelFormat AlphaFormat;

  // Colour samples land at stride C, leaving the last slot of each pixel for Opacity.
  void Colour(const uint8_t* row, int32_t width, float* out) const {
    const int C = Colours + (Alpha ? 1 : 0);
    switch (Format) {
      case pv1g:
        // A set bit reads as 255, a clear one as 0.
        for (int32_t x = 0; x < width; ++x) out[x * C] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255.0f : 0.0f;
        break;
      case pv8g:
        for (int32_t x = 0; x < width; ++x) out[x * C] = row[x];
        break;
      case pv16g:
        // 16-bit samples keep their full 0 to 65535 range; Word rounds them back.
        for (int32_t x = 0; x < width; ++x) out[x * C] = GetLE16(row + 2 * x);
        break;
      case pv32f:
        // Float samples are copied bit for bit, unscaled.
        for (int32_t x = 0; x < width; ++x) std::memcpy(&out[x * C], row + 4 * x, 4);
        break;
      case pv8p:
        for (int32_t x = 0; x < width; ++x) {
          // Palette colours expand to three channels, written as b, g, r.
          const TPvRGB& p = Palette[row[x]];
          out[x * C] = p.b;
          out[x * C + 1] = p.g;
          out[x * C + 2] = p.r;
        }
        break;
      case pv48RGB: {
        const uint16_t* s = Samples48(row);
        for (int32_t x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c) out[x * C + c] = s[3 * x + c];
        break;
      }
      default:  // pv24RGB
        for (int32_t x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c) out[x * C + c] = row[3 * x + c];
        break;
    }
  }

  void Opacity(const uint8_t* row, int32_t width, float* out) const {
    // Must run after Colour, since it scales the colours already in out: alpha 51 scales them by
    // 0.2.
    const int C = Colours + 1;
    for (int32_t x = 0; x < width; ++x) {
      const float a = AlphaFormat == pv1g ? ((row[x >> 3] >> (7 - (x & 7))) & 1 ? 255.0f : 0.0f) : row[x];
      float* p = &out[x * C];
      const float f = a * (1.0f / 255.0f);
      for (int c = 0; c < Colours; ++c) p[c] *= f;
      p[Colours] = a;
    }
  }
};

// Round half up and clamp: 254.6 gives 255, -3 gives 0, 300 gives 255.
inline uint16_t Word(float v) { return static_cast<uint16_t>(v <= 0.0f ? 0 : v >= 65535.0f ? 65535 : static_cast<int>(v + 0.5f)); }
inline uint8_t Byte(float v) { return static_cast<uint8_t>(v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<int>(v + 0.5f)); }

}  // namespace

void PvResample(TPvBitmap& src, TPvBitmap* srcAlpha, TPvBitmap& dst, TPvBitmap* dstAlpha,
                int32_t newWidth, int32_t newHeight, TPvResampleFilter filter) {
  const int32_t W = src.Width(), H = src.Height();
  const TPvPixelFormat pf = src.PixelFormat();
  // Alpha is carried only when both channels are given and the source one matches the picture's
  // size and is 8- or 1-bit.
  const bool alpha = srcAlpha && dstAlpha && srcAlpha->Width() == W && srcAlpha->Height() == H &&
                     (srcAlpha->PixelFormat() == pv8g || srcAlpha->PixelFormat() == pv1g);
  // Unfiltered and degenerate cases take the plain copy, the carried alpha channel with them.
  if (filter == rfNone || pf == pvnull || W <= 0 || H <= 0 || newWidth <= 0 || newHeight <= 0 ||
      !src.HasPixels()) {
    ResamplePlain(src, dst, newWidth, newHeight);
    if (alpha) ResamplePlain(*srcAlpha, *dstAlpha, newWidth, newHeight);
    return;
  }
  // 1-bit and palette results need in-between values, so they widen to 8-bit gray and 24-bit
  // colour; other formats keep theirs.
  const TPvPixelFormat out = pf == pv1g ? pv8g : pf == pv8p ? pv24RGB : pf;
  const TRowReader reader{pf, src.Palette(), out == pv24RGB || out == pv48RGB ? 3 : 1, alpha,
                          alpha ? srcAlpha->PixelFormat() : pvnull};
  const int C = reader.Colours + (alpha ? 1 : 0);
  const TContributions horizontal = Contributions(W, newWidth, filter);
  const TContributions vertical = Contributions(H, newHeight, filter);

  // wide holds one source row of floats, acc one output row.
  const size_t wideLen = static_cast<size_t>(W) * C, narrowLen = static_cast<size_t>(newWidth) * C;
  std::vector<float> wide(wideLen), acc(narrowLen);
  dst.Allocate(newWidth, newHeight, out);
  if (alpha) dstAlpha->Allocate(newWidth, newHeight, pv8g);
  // Both images stay open, for reading and for writing, until the function returns.
  TPvAccessScope readSrc(src, iaRead), writeDst(dst, iaWrite);

  // Source row j, filtered across, into row.
  auto across = [&](int32_t j, float* row) {
    reader.Colour(src.Scanline(j), W, wide.data());
    if (alpha) reader.Opacity(srcAlpha->Scanline(j), W, wide.data());
    FilterRowOf(C, wide.data(), row, horizontal, newWidth);
  };
  // Output row y from its filtered samples.
  auto emit = [&](int32_t y, float* samples) {
    if (alpha) {
      // Back from weighted colours; where nothing is left visible the colour is black.
      for (int32_t x = 0; x < newWidth; ++x) {
        float* p = &samples[static_cast<size_t>(x) * C];
        const float a = p[reader.Colours];
        // Dividing by alpha undoes the premultiply: a weighted colour of 25.5 with alpha 51 comes
        // back as 127.5.
        const float f = a > 1e-3f ? 255.0f / a : 0.0f;
        for (int c = 0; c < reader.Colours; ++c) p[c] *= f;
      }
    }
    uint8_t* d = dst.Scanline(y);
    switch (out) {
      case pv16g:
        for (int32_t x = 0; x < newWidth; ++x) PutLE16(d + 2 * x, Word(samples[static_cast<size_t>(x) * C]));
        break;
      // Float results are stored unclamped.
      case pv32f:
        for (int32_t x = 0; x < newWidth; ++x) std::memcpy(d + 4 * x, &samples[static_cast<size_t>(x) * C], 4);
        break;
      case pv48RGB: {
        uint16_t* o = Samples48(d);
        for (int32_t x = 0; x < newWidth; ++x)
          for (int c = 0; c < 3; ++c) o[x * 3 + c] = Word(samples[static_cast<size_t>(x) * C + c]);
        break;
      }
      // pv8g and pv24RGB: one or three rounded bytes per pixel.
      default:
        for (int32_t x = 0; x < newWidth; ++x)
          for (int c = 0; c < reader.Colours; ++c)
            d[x * reader.Colours + c] = Byte(samples[static_cast<size_t>(x) * C + c]);
        break;
    }
    if (alpha) {
      uint8_t* a = dstAlpha->Scanline(y);
      for (int32_t x = 0; x < newWidth; ++x) a[x] = Byte(samples[static_cast<size_t>(x) * C + reader.Colours]);
    }
  };
  auto addScaled = [narrowLen](float* to, const float* from, float w) {
    for (size_t i = 0; i < narrowLen; ++i) to[i] += w * from[i];
  };

  // Equal heights take this path too, with one tap per row.
  if (newHeight >= H) {
    // Enlarging: each output row reads a few source rows, kept filtered in a small ring.
    const int32_t ring = vertical.Stride;
    std::vector<float> rows(narrowLen * ring);
    int32_t next = 0;  // the next source row to filter
    for (int32_t y = 0; y < newHeight; ++y) {
      const int32_t start = vertical.Start[y], count = vertical.Count[y];
      // next never moves back, so rows already filtered are reused by later output rows.
      for (next = std::max(next, start); next < start + count; ++next)
        across(next, &rows[static_cast<size_t>(next % ring) * narrowLen]);
      const float* w = &vertical.Weights[static_cast<size_t>(y) * vertical.Stride];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int32_t k = 0; k < count; ++k) addScaled(acc.data(), &rows[static_cast<size_t>((start + k) % ring) * narrowLen], w[k]);
      emit(y, acc.data());
    }
  } else {
    // Shrinking: each source row is filtered once and added to the few output rows it
    // belongs to; an output row is written when its last source row has been added.
    int32_t open = 1;  // the most output rows one source row belongs to
    {
      // open is the deepest overlap of output windows, found from a difference array: +1 at each
      // window's start, -1 past its end, then a running sum. Output row y accumulates in slot y
      // mod open.
      std::vector<int32_t> delta(static_cast<size_t>(H) + 1, 0);
      for (int32_t y = 0; y < newHeight; ++y) {
        ++delta[vertical.Start[y]];
        --delta[vertical.Start[y] + vertical.Count[y]];
      }
      for (int32_t j = 0, n = 0; j < H; ++j) open = std::max(open, n += delta[j]);
    }
    std::vector<float> sums(narrowLen * open, 0.0f), row(narrowLen);
    int32_t first = 0;  // the first output row not written yet
    for (int32_t j = 0; j < H && first < newHeight; ++j) {
      // Source rows before the first pending window feed no output row.
      if (j < vertical.Start[first]) continue;  // left out by every output row
      across(j, row.data());
      // The scan stops at the first output row whose window starts after j.
      for (int32_t y = first; y < newHeight && vertical.Start[y] <= j; ++y) {
        const int32_t k = j - vertical.Start[y];
        if (k < vertical.Count[y])
          addScaled(&sums[static_cast<size_t>(y % open) * narrowLen], row.data(),
                    vertical.Weights[static_cast<size_t>(y) * vertical.Stride + k]);
      }
      // Output rows whose last tap is j are complete: they are written in order and their slot
      // cleared for reuse.
      for (; first < newHeight && vertical.Start[first] + vertical.Count[first] - 1 <= j; ++first) {
        float* s = &sums[static_cast<size_t>(first % open) * narrowLen];
        emit(first, s);
        std::fill(s, s + narrowLen, 0.0f);
      }
    }
  }
}

void PvResampleImage(TPvBitmap& image, int32_t newWidth, int32_t newHeight, TPvResampleFilter filter) {
  TPvBitmap scaled, scaledAlpha;
  // The alpha channel is handed over only when the image has one.
  TPvBitmap* alpha = image.HasAlphaChannel() ? image.AlphaChannel() : nullptr;
  PvResample(image, alpha, scaled, alpha ? &scaledAlpha : nullptr, newWidth, newHeight, filter);
  // AssignImage replaces the image with the scaled result, and the alpha channel likewise.
  image.AssignImage(scaled);
  if (alpha) image.AlphaChannel()->AssignImage(scaledAlpha);
}
