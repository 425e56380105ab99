#include "formats/pnm/pnm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "colour/pixel.h"
#include "imageio/formatrecord.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/bytesource.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/stream.h"
#include "imageio/workcopy.h"

namespace {

// Header tokens longer than this are not numbers or magics; the rest is consumed unkept.
constexpr size_t kMaxToken = 64;
// Comment text kept per line and in all; longer comments are cut.
constexpr size_t kMaxCommentLine = 4096;
constexpr size_t kMaxCommentBytes = size_t{1} << 20;
// The content test reads at most this much of a stream.
constexpr int64_t kProbeBytes = int64_t{1} << 20;

bool IsAlnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// Header tokens from any source with bool Get(uint8_t&). A "#" right after a token ends the
// token and starts a comment, which the next call returns.
template <class Src>
class TTokenizer {
 public:
  explicit TTokenizer(Src& src) : src_(src) {}
  std::string Next() {
    uint8_t c;
    if (pendingComment_) {
      pendingComment_ = false;
      return Comment();
    }
    for (;;) {
      if (!src_.Get(c)) return std::string();
      if (IsAlnum(c)) break;
      if (c == '#') return Comment();
    }
    std::string tok(1, static_cast<char>(c));
    bool more;
    while ((more = src_.Get(c)) && IsAlnum(c))
      if (tok.size() < kMaxToken) tok.push_back(static_cast<char>(c));
    pendingComment_ = more && c == '#';
    hitEnd_ = !more;
    return tok;
  }
  // True when the last token ran to the end of the data: no whitespace closed it, so a
  // header whose last field it is was cut there.
  bool HitEnd() const { return hitEnd_; }
  // Before a raster: a comment begun right after the last header token runs to its line end.
  void FinishHeader() {
    if (pendingComment_) Comment();
    pendingComment_ = false;
  }

 private:
  std::string Comment() {
    std::string text;
    uint8_t c;
    while (src_.Get(c) && c != '\r' && c != '\n')
      if (text.size() < kMaxCommentLine) text.push_back(static_cast<char>(c));
    std::string comment = "#";
    comment += Trim(text);
    return comment;
  }
  Src& src_;
  bool pendingComment_ = false;
  bool hitEnd_ = false;
};

struct TStreamBytes {
  TStream& s;
  bool Get(uint8_t& v) { return s.ReadByte(v); }
};

// A decimal integer token, or -1.
int64_t ParseNumber(const std::string& tok) {
  if (tok.empty() || tok.size() > 10) return -1;
  int64_t v = 0;
  for (char c : tok) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= INT32_MAX ? v : -1;
}

struct TPnmHeader {
  int kind = 0;  // 1..6 for P1..P6
  int64_t width = -1, height = -1, maxValue = 1;
};

// Takes tokens until the header is complete; comments go to comments when given.
template <class Src>
TPvStatus ParseHeader(TTokenizer<Src>& tokens, TPnmHeader& h, std::vector<std::string>* comments,
                      std::string* reason, int maxTokens = -1) {
  size_t kept = 0;
  int want = 0;  // 0 magic, 1 width, 2 height, 3 maximum value
  int64_t* fields[] = {nullptr, &h.width, &h.height, &h.maxValue};
  for (int n = 0; maxTokens < 0 || n < maxTokens; ++n) {
    std::string tok = tokens.Next();
    if (tok.empty()) return want == 0 ? psBadData : psTruncated;
    if (tok[0] == '#') {
      if (comments && kept < kMaxCommentBytes) {
        kept += tok.size();
        comments->push_back(tok.substr(1));
      }
      continue;
    }
    if (want == 0) {
      if (tok.size() == 2 && tok[0] == 'P' && tok[1] >= '1' && tok[1] <= '7') {
        h.kind = tok[1] - '0';
        if (h.kind == 7) return psOk;  // a PAM header: lines of keywords follow
      } else {
        if (reason) *reason = "not a PBM, PGM, PPM or PAM file (magic " + tok.substr(0, 8) + ")";
        return psUnsupported;
      }
    } else {
      *fields[want] = ParseNumber(tok);
    }
    ++want;
    const bool bilevel = h.kind == 1 || h.kind == 4;
    if (want == 4 || (bilevel && want == 3)) return psOk;
  }
  return psBadData;
}

// Sample value -> 0..255 for a maximum value other than 255 (values above it count as it).
inline uint8_t Scale(int64_t v, int64_t maxValue) {
  if (v <= 0) return 0;
  if (v >= maxValue) return 255;
  return static_cast<uint8_t>(v * 255 / maxValue);
}

// Sample value -> 0..65535 for a maximum value above 255, rounded to the nearest level
// (values above the maximum count as it).
inline uint16_t Scale16(int64_t v, int64_t maxValue) {
  if (v <= 0) return 0;
  if (v >= maxValue) return 65535;
  return static_cast<uint16_t>((v * 65535 + maxValue / 2) / maxValue);
}

// n tuples of 16-bit big-endian samples (channels 3 or 4: red, green, blue first) into a
// pv48RGB row; the fourth sample, when there is one, into alpha rounded to 8 bits.
void DeepTuples(const uint8_t* in, int channels, int64_t maxValue, size_t n, uint16_t* row, uint8_t* alpha) {
  for (size_t x = 0; x < n; ++x, in += 2 * channels) {
    for (int c = 0; c < 3; ++c) row[3 * x + 2 - c] = Scale16((in[2 * c] << 8) | in[2 * c + 1], maxValue);
    if (alpha && channels == 4) alpha[x] = PvNarrow16(Scale16((in[6] << 8) | in[7], maxValue));
  }
}

// Binary samples -> bytes: one byte each up to a maximum value of 255, else two (most
// significant first). A full 16-bit range keeps the high byte; other ranges are scaled.
class TSampleMap {
 public:
  explicit TSampleMap(int64_t maxValue) : max_(maxValue), wide_(maxValue > 255) {
    if (!wide_)
      for (int i = 0; i < 256; ++i) lut_[i] = Scale(i, maxValue);
  }
  size_t BytesPerSample() const { return wide_ ? 2 : 1; }
  // Converts n samples from in (n x BytesPerSample bytes) into out.
  void Map(const uint8_t* in, uint8_t* out, size_t n) const {
    if (!wide_) {
      if (max_ == 255) std::memmove(out, in, n);
      else for (size_t i = 0; i < n; ++i) out[i] = lut_[in[i]];
    } else if (max_ == 65535) {
      for (size_t i = 0; i < n; ++i) out[i] = in[2 * i];
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = Scale((in[2 * i] << 8) | in[2 * i + 1], max_);
    }
  }

 private:
  int64_t max_;
  bool wide_;
  uint8_t lut_[256] = {};
};

// A raster that ends early: the rows from y on are left black, the load succeeds and the
// source is reported as cut short.
TPvStatus ClearFrom(TPvBitmap& image, int32_t y, TProgressRec& progress) {
  for (int32_t r = y; r < image.Height(); ++r) std::memset(image.Scanline(r), 0, static_cast<size_t>(image.RowLen()));
  progress.NoteTruncated();
  return psOk;
}

inline void ReportRow(TProgressRec& progress, int64_t done, int64_t h) {
  progress.Report(static_cast<int>(done * 100 / h));
}

TPvStatus ReadP1(TByteSource& src, TPvBitmap& image, TProgressRec& progress) {
  const int32_t w = image.Width(), h = image.Height();
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = image.Scanline(y);
    std::memset(row, 0, static_cast<size_t>(image.RowLen()));
    for (int32_t x = 0; x < w;) {
      uint8_t c;
      if (!src.Get(c)) return ClearFrom(image, y + 1, progress);
      if (c == '0') row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      else if (c == '1') row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
      else continue;
      ++x;
    }
    ReportRow(progress, y + 1, h);
    if (progress.Aborted()) return psOk;
  }
  return psOk;
}

// P2 and P3: samples as decimal tokens.
TPvStatus ReadAsciiSamples(TTokenizer<TByteSource>& tokens, TPvBitmap& image, int channels, int64_t maxValue,
                           TProgressRec& progress) {
  const int32_t w = image.Width(), h = image.Height();
  if (image.PixelFormat() == pv48RGB) {
    for (int32_t y = 0; y < h; ++y) {
      uint16_t* row = Samples48(image.Scanline(y));
      for (int32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          const std::string tok = tokens.Next();
          if (tok.empty()) {
            std::fill(row + 3 * x, row + 3 * w, uint16_t{0});
            return ClearFrom(image, y + 1, progress);
          }
          row[3 * x + 2 - c] = Scale16(std::max<int64_t>(0, ParseNumber(tok)), maxValue);
        }
      ReportRow(progress, y + 1, h);
      if (progress.Aborted()) return psOk;
    }
    return psOk;
  }
  for (int32_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<TPvRGB*>(image.Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      uint8_t s[3];
      for (int c = 0; c < channels; ++c) {
        const std::string tok = tokens.Next();
        if (tok.empty()) {
          std::fill(row + x, row + w, TPvRGB{});
          return ClearFrom(image, y + 1, progress);
        }
        s[c] = Scale(std::max<int64_t>(0, ParseNumber(tok)), maxValue);
      }
      if (channels == 1) row[x] = MakeRGB(s[0], s[0], s[0]);
      else row[x] = MakeRGB(s[0], s[1], s[2]);
    }
    ReportRow(progress, y + 1, h);
    if (progress.Aborted()) return psOk;
  }
  return psOk;
}

TPvStatus ReadP4(TByteSource& src, TPvBitmap& image, TProgressRec& progress) {
  const int32_t w = image.Width(), h = image.Height();
  const size_t rowBytes = (static_cast<size_t>(w) + 7) / 8;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = image.Scanline(y);
    const size_t got = src.Read(row, rowBytes);
    // Set bits are black in the file and white in the image.
    for (size_t i = 0; i < got; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    if (got < rowBytes) {
      std::memset(row + got, 0, static_cast<size_t>(image.RowLen()) - got);
      return ClearFrom(image, y + 1, progress);
    }
    ReportRow(progress, y + 1, h);
    if (progress.Aborted()) return psOk;
  }
  return psOk;
}

// P5 and P6: binary samples.
TPvStatus ReadBinarySamples(TByteSource& src, TPvBitmap& image, int channels, int64_t maxValue,
                            TProgressRec& progress) {
  const int32_t w = image.Width(), h = image.Height();
  const TSampleMap map(maxValue);
  const size_t samples = static_cast<size_t>(w) * channels;
  const size_t rowBytes = samples * map.BytesPerSample();
  std::vector<uint8_t> in(rowBytes), line(samples);
  if (image.PixelFormat() == pv48RGB) {
    for (int32_t y = 0; y < h; ++y) {
      uint16_t* row = Samples48(image.Scanline(y));
      const size_t got = src.Read(in.data(), rowBytes);
      const size_t complete = got / 6;
      DeepTuples(in.data(), 3, maxValue, complete, row, nullptr);
      if (got < rowBytes) {
        std::fill(row + 3 * complete, row + 3 * static_cast<size_t>(w), uint16_t{0});
        return ClearFrom(image, y + 1, progress);
      }
      ReportRow(progress, y + 1, h);
      if (progress.Aborted()) return psOk;
    }
    return psOk;
  }
  for (int32_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<TPvRGB*>(image.Scanline(y));
    // 8-bit colour goes straight into the row; red and blue then change places.
    const bool direct = channels == 3 && maxValue == 255;
    const size_t got = src.Read(direct ? reinterpret_cast<uint8_t*>(row) : in.data(), rowBytes);
    const size_t complete = got / map.BytesPerSample() / channels;  // whole pixels read
    if (direct) {
      for (size_t x = 0; x < complete; ++x) std::swap(row[x].r, row[x].b);
    } else if (channels == 1) {
      map.Map(in.data(), line.data(), complete);
      for (size_t x = 0; x < complete; ++x) row[x] = MakeRGB(line[x], line[x], line[x]);
    } else {
      map.Map(in.data(), line.data(), complete * 3);
      for (size_t x = 0; x < complete; ++x) row[x] = MakeRGB(line[3 * x], line[3 * x + 1], line[3 * x + 2]);
    }
    if (got < rowBytes) {
      std::fill(row + complete, row + w, TPvRGB{});
      return ClearFrom(image, y + 1, progress);
    }
    ReportRow(progress, y + 1, h);
    if (progress.Aborted()) return psOk;
  }
  return psOk;
}

// ---- PAM (P7): a header of "KEYWORD value" lines up to ENDHDR, then binary tuples ----

struct TPamHeader {
  int64_t width = -1, height = -1, depth = -1, maxValue = -1;
  std::string tupleType;
  bool ended = false;  // ENDHDR was read
};

// The PAM header after its magic: one keyword and its value a line, "#" lines are comments.
// psTruncated when the data ends before ENDHDR.
TPvStatus ParsePamHeader(TByteSource& src, TPamHeader& h, std::vector<std::string>* comments) {
  std::string line;
  for (int lines = 0; lines < 1000; ++lines) {
    line.clear();
    uint8_t c;
    bool got = false;
    while ((got = src.Get(c)) && c != '\n')
      if (line.size() < kMaxCommentLine) line.push_back(static_cast<char>(c));
    if (!got && line.empty()) return psTruncated;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = Trim(line);
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (comments && comments->size() < 1000) comments->push_back(Trim(line.substr(1)));
      continue;
    }
    const size_t sp = line.find_first_of(" \t");
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? std::string() : Trim(line.substr(sp));
    if (key == "ENDHDR") {
      if (!got) return psTruncated;  // no line end: the raster is not there
      h.ended = true;
      return psOk;
    }
    if (!got) return psTruncated;
    if (key == "WIDTH") h.width = ParseNumber(value);
    else if (key == "HEIGHT") h.height = ParseNumber(value);
    else if (key == "DEPTH") h.depth = ParseNumber(value);
    else if (key == "MAXVAL") h.maxValue = ParseNumber(value);
    else if (key == "TUPLTYPE") h.tupleType += (h.tupleType.empty() ? "" : " ") + value;
    else return psBadData;
  }
  return psBadData;
}

// The tuple types read, with their depth: (1) gray, (2) gray and alpha, (3) colour,
// (4) colour and alpha. A file without TUPLTYPE is read by its depth.
TPvStatus CheckPamHeader(const TPamHeader& h, std::string* reason) {
  auto fail = [&](TPvStatus st, const std::string& why) {
    if (reason) *reason = why;
    return st;
  };
  if (h.width <= 0 || h.height <= 0) return fail(psBadData, "the header has no valid width and height");
  if (h.maxValue <= 0 || h.maxValue > 65535) return fail(psBadData, "the maximum sample value is not between 1 and 65535");
  static const struct { const char* type; int depth; } kTypes[] = {
      {"BLACKANDWHITE", 1}, {"GRAYSCALE", 1}, {"BLACKANDWHITE_ALPHA", 2},
      {"GRAYSCALE_ALPHA", 2}, {"RGB", 3}, {"RGB_ALPHA", 4}};
  if (h.tupleType.empty()) {
    if (h.depth < 1 || h.depth > 4) return fail(psUnsupported, "PAM files of depth " + std::to_string(h.depth) + " without a tuple type are not supported");
    return psOk;
  }
  for (const auto& t : kTypes)
    if (h.tupleType == t.type) {
      if (h.depth != t.depth) return fail(psBadData, "the PAM tuple type " + h.tupleType + " needs a depth of " + std::to_string(t.depth));
      return psOk;
    }
  return fail(psUnsupported, "PAM files of the tuple type " + h.tupleType.substr(0, 40) + " are not supported");
}

TPvStatus ReadPamRaster(TByteSource& src, TPvBitmap& image, const TPamHeader& h, TProgressRec& progress) {
  const int32_t w = image.Width(), hgt = image.Height();
  const int depth = static_cast<int>(h.depth);
  const bool colour = depth >= 3, alpha = depth == 2 || depth == 4;
  const TSampleMap map(h.maxValue);
  const size_t samples = static_cast<size_t>(w) * depth;
  const size_t rowBytes = samples * map.BytesPerSample();
  std::vector<uint8_t> in(rowBytes), line(samples);
  TPvBitmap* a = alpha ? image.AlphaChannel() : nullptr;
  std::unique_ptr<TPvAccessScope> alphaAccess(a ? new TPvAccessScope(*a, iaWrite) : nullptr);
  for (int32_t y = 0; y < hgt; ++y) {
    const size_t got = src.Read(in.data(), rowBytes);
    const size_t complete = got / map.BytesPerSample() / depth;  // whole tuples read
    if (image.PixelFormat() == pv48RGB) {
      uint16_t* row = Samples48(image.Scanline(y));
      DeepTuples(in.data(), depth, h.maxValue, complete, row, a ? a->Scanline(y) : nullptr);
      std::fill(row + 3 * complete, row + 3 * static_cast<size_t>(w), uint16_t{0});
    } else {
      map.Map(in.data(), line.data(), complete * depth);
      auto* row = reinterpret_cast<TPvRGB*>(image.Scanline(y));
      for (size_t x = 0; x < complete; ++x) {
        const uint8_t* t = &line[x * depth];
        row[x] = colour ? MakeRGB(t[0], t[1], t[2]) : MakeRGB(t[0], t[0], t[0]);
      }
      std::fill(row + complete, row + w, TPvRGB{});
      if (a) {
        uint8_t* arow = a->Scanline(y);
        for (size_t x = 0; x < complete; ++x) arow[x] = line[x * depth + depth - 1];
      }
    }
    if (got < rowBytes) {
      // The tuples the file does not hold stay black and opaque.
      if (a) a->SyncFull();
      return ClearFrom(image, y + 1, progress);
    }
    ReportRow(progress, y + 1, hgt);
    if (progress.Aborted()) return psOk;
  }
  if (a) {
    a->Full = true;
    a->SyncFull();
  }
  return psOk;
}

// A header's picture in the record: its size at the screen's resolution, no colour map, and
// how it is kept (bits a sample, samples a pixel). Refused, saying why, when the header
// claims more than the file can hold (bitsPerPixel as the picture is kept).
TPvStatus AcceptHeader(TIOParams& params, int64_t width, int64_t height, int bitsPerPixel,
                       int bitsPerSample, int samples, TStream& stream, std::string* reason) {
  if (!PvPlausibleImage(width, height, bitsPerPixel, stream.Size())) {
    if (reason) *reason = "the header claims a larger image than the file can hold";
    return psBadData;
  }
  params.FreeColorMap();
  params.Width = static_cast<int32_t>(width);
  params.Height = static_cast<int32_t>(height);
  params.SetDpiX(ScreenDpiX);
  params.SetDpiY(ScreenDpiY);
  params.BitsPerSample = bitsPerSample;
  params.SamplesPerPixel = samples;
  return psOk;
}

TPvStatus ReadPamBody(TByteSource& src, TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
                      TProgressRec& progress, std::string* reason) {
  TPamHeader h;
  const TPvStatus hs = ParsePamHeader(src, h, &params.PnmComments);
  if (hs == psTruncated) {
    if (reason) *reason = "the file ends before its header";
    return psBadData;
  }
  if (hs != psOk) {
    if (reason) *reason = "damaged PAM header";
    return hs;
  }
  if (const TPvStatus cs = CheckPamHeader(h, reason); cs != psOk) return cs;
  // Colour with more than 8 bits a sample is kept as 16-bit colour.
  const bool deep = h.depth >= 3 && h.maxValue > 255;
  if (const TPvStatus as = AcceptHeader(params, h.width, h.height,
                                        (h.maxValue > 255 ? 16 : 8) * static_cast<int>(h.depth),
                                        deep ? 16 : 8, h.depth >= 3 ? 3 : 1, stream, reason);
      as != psOk)
    return as;
  if (headerOnly) return psOk;
  image.Allocate(params.Width, params.Height, deep ? pv48RGB : pv24RGB);
  TPvAccessScope access(image, iaWrite);
  return ReadPamRaster(src, image, h, progress);
}

TPvStatus ReadPnmBody(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
                      TProgressRec& progress, std::string* reason) {
  params.PnmComments.clear();
  TByteSource src(stream, stream.Remaining());
  TTokenizer<TByteSource> tokens(src);
  TPnmHeader h;
  TPvStatus hs = ParseHeader(tokens, h, &params.PnmComments, reason);
  if (hs == psOk && h.kind != 7 && tokens.HitEnd()) hs = psTruncated;
  if (hs == psUnsupported) return hs;
  if (hs != psOk && h.kind == 0) return psBadData;
  if (h.kind == 7) return ReadPamBody(src, stream, image, params, headerOnly, progress, reason);
  if (hs == psTruncated) {
    if (reason) *reason = "the file ends before its header";
    return psBadData;
  }
  if (h.width <= 0 || h.height <= 0) {
    if (reason) *reason = "the header has no valid width and height";
    return psBadData;
  }
  if (h.maxValue <= 0 || h.maxValue > 65535) {
    if (reason) *reason = "the maximum sample value is not between 1 and 65535";
    return psBadData;
  }
  const bool bilevel = h.kind == 1 || h.kind == 4;
  const bool colour16 = (h.kind == 3 || h.kind == 6) && h.maxValue > 255;
  // Colour with more than 8 bits a sample is kept as 16-bit colour.
  const bool deep = colour16;
  if (const TPvStatus as = AcceptHeader(params, h.width, h.height, bilevel ? 1 : colour16 ? 48 : 24,
                                        bilevel ? 1 : deep ? 16 : 8,
                                        (h.kind == 3 || h.kind == 6) ? 3 : 1, stream, reason);
      as != psOk)
    return as;
  if (headerOnly) return psOk;

  image.Allocate(params.Width, params.Height, bilevel ? pv1g : deep ? pv48RGB : pv24RGB);
  TPvAccessScope access(image, iaWrite);
  tokens.FinishHeader();
  switch (h.kind) {
    case 1: return ReadP1(src, image, progress);
    case 2: return ReadAsciiSamples(tokens, image, 1, h.maxValue, progress);
    case 3: return ReadAsciiSamples(tokens, image, 3, h.maxValue, progress);
    case 4: return ReadP4(src, image, progress);
    case 5: return ReadBinarySamples(src, image, 1, h.maxValue, progress);
    default: return ReadBinarySamples(src, image, 3, h.maxValue, progress);
  }
}

// A comment entry as one header line: line breaks inside it would end the comment early.
std::string CommentLine(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

}  // namespace

std::string ReadPNMToken(TStream& stream) {
  TStreamBytes src{stream};
  return TTokenizer<TStreamBytes>(src).Next();
}

void ReadPNM(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
             TProgressRec& progress, std::string* reason) {
  PvFinish(progress, ReadPnmBody(stream, image, params, headerOnly, progress, reason));
}

bool IsPNM(TStream& stream) {
  const int64_t at = stream.Position();
  TByteSource src(stream, std::min(stream.Remaining(), kProbeBytes));
  TTokenizer<TByteSource> tokens(src);
  TPnmHeader h;
  bool ok = ParseHeader(tokens, h, nullptr, nullptr, 501) == psOk;
  if (ok && h.kind == 7) {
    TPamHeader pam;
    ok = ParsePamHeader(src, pam, nullptr) == psOk && CheckPamHeader(pam, nullptr) == psOk;
  } else {
    ok = ok && h.width > 0 && h.height > 0;
  }
  stream.Seek(at);
  return ok;
}

namespace {
// True when image has an alpha channel that is not opaque everywhere.
bool HasTransparency(TPvBitmap& image) {
  if (!image.HasAlphaChannel()) return false;
  TPvBitmap& a = *image.AlphaChannel();
  a.Full = true;
  a.SyncFull();
  return !a.Full;
}

// P7 with the tuple type the picture needs: GRAYSCALE or RGB, with _ALPHA when it has
// transparency; 8-bit samples.
// 16-bit colour: RGB with 16-bit samples (MAXVAL 65535), alpha widened from 8 bits.
void WritePAM(TStream& stream, TPvBitmap& image, TIOParams& /*params*/, TProgressRec& progress) {
  const bool alpha = HasTransparency(image);
  const bool deep = image.PixelFormat() == pv48RGB;
  TPvWorkingCopy src(image, deep ? pv48RGB : pv24RGB);
  const int32_t w = src->Width(), h = src->Height();
  const bool gray = !deep && IsGreyPicture(*src);
  const int depth = (gray ? 1 : 3) + (alpha ? 1 : 0);
  std::string head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                     std::to_string(depth) + "\nMAXVAL " + (deep ? "65535" : "255") + "\nTUPLTYPE " +
                     (gray ? "GRAYSCALE" : "RGB") + (alpha ? "_ALPHA" : "") + "\n";
  // No comments: ImageMagick's PAM reader loses its place in a header that has them.
  head += "ENDHDR\n";
  if (!WriteStream(stream, head.data(), head.size(), progress)) return;
  std::vector<uint8_t> out(static_cast<size_t>(w) * depth * (deep ? 2 : 1));
  TPvAccessScope access(*src, iaRead);
  TPvBitmap* a = alpha ? image.AlphaChannel() : nullptr;
  std::unique_ptr<TPvAccessScope> alphaAccess(a ? new TPvAccessScope(*a, iaRead) : nullptr);
  for (int32_t y = 0; y < h && deep; ++y) {
    const uint16_t* px = Samples48(src->Scanline(y));
    const uint8_t* arow = a ? a->Scanline(y) : nullptr;
    uint8_t* o = out.data();
    for (int32_t x = 0; x < w; ++x) {
      for (int c = 2; c >= 0; --c, o += 2) PutBE16(o, px[3 * x + c]);
      if (arow) {
        PutBE16(o, PvWiden8(arow[x]));
        o += 2;
      }
    }
    if (!WriteStream(stream, out.data(), out.size(), progress)) return;
    ReportRow(progress, y + 1, h);
    if (progress.Aborted()) return;
  }
  for (int32_t y = 0; y < h && !deep; ++y) {
    const auto* px = reinterpret_cast<const TPvRGB*>(src->Scanline(y));
    const uint8_t* arow = a ? a->Scanline(y) : nullptr;
    uint8_t* o = out.data();
    for (int32_t x = 0; x < w; ++x) {
      if (gray) {
        *o++ = static_cast<uint8_t>(GreyLevel(px[x]));
      } else {
        *o++ = px[x].r;
        *o++ = px[x].g;
        *o++ = px[x].b;
      }
      if (arow) *o++ = arow[x];
    }
    if (!WriteStream(stream, out.data(), out.size(), progress)) return;
    ReportRow(progress, y + 1, h);
    if (progress.Aborted()) return;
  }
}
}  // namespace

int PnmKindForExtension(const std::string& ext) {
  return ext == ".pgm" ? 5 : ext == ".pbm" ? 4 : ext == ".pam" ? 7 : 0;
}

void WritePNM(TStream& stream, TPvBitmap& image, TIOParams& params, TPvRGB background,
              TProgressRec& progress, int wanted) {
  if (wanted == 7) return WritePAM(stream, image, params, progress);
  TPvWorkingCopy composed = PvComposedOnBackground(image, background);
  TPvBitmap& pic = *composed;
  if (pic.PixelFormat() == pvnull) return;
  // A 1-bit record of a picture in other colours than black and white (a two-colour palette)
  // is written in colour: P4 would lose them.
  // 16-bit colour is written as P6 with 16-bit samples (maximum value 65535), unless the
  // target asks for grey or black and white.
  const bool deep = pic.PixelFormat() == pv48RGB && wanted != 4 && wanted != 5;
  const bool bilevel = wanted == 4 || (wanted == 0 && (pic.PixelFormat() == pv1g ||
                       (params.BitsPerSample == 1 && params.SamplesPerPixel == 1 && IsBlackAndWhitePicture(pic))));
  TPvWorkingCopy src(pic, deep ? pv48RGB : bilevel ? pv1g : pv24RGB);
  const int32_t w = src->Width(), h = src->Height();
  // Gray output only when it holds the picture: the record may describe an 8-bit palette.
  // A .pgm target is grey whatever the picture: colours become their luminance.
  const bool gray = !deep && (wanted == 5 || (!bilevel && params.BitsPerSample == 8 &&
                                              params.SamplesPerPixel == 1 && IsGreyPicture(*src)));
  const int kind = bilevel ? 4 : gray ? 5 : 6;

  std::string head = "P" + std::to_string(kind) + " ";
  for (const std::string& c : params.PnmComments) head += "\n# " + CommentLine(c) + "\n";
  head += std::to_string(w) + " " + std::to_string(h);
  head += bilevel ? "\n" : deep ? " 65535\n" : " 255\n";
  if (!WriteStream(stream, head.data(), head.size(), progress)) return;

  const size_t rowBytes = bilevel ? (static_cast<size_t>(w) + 7) / 8 : static_cast<size_t>(w) * (gray ? 1 : deep ? 6 : 3);
  std::vector<uint8_t> out(rowBytes);
  TPvAccessScope access(*src, iaRead);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = src->Scanline(y);
    if (deep) {
      const uint16_t* px = Samples48(row);
      for (int32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) PutBE16(&out[6 * static_cast<size_t>(x) + 2 * c], px[3 * x + 2 - c]);
    } else if (bilevel) {
      for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(~row[i]);
      if (w % 8) out[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
    } else {
      const auto* px = reinterpret_cast<const TPvRGB*>(row);
      if (gray) {
        for (int32_t x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(GreyLevel(px[x]));
      } else {
        for (int32_t x = 0; x < w; ++x) {
          out[3 * x] = px[x].r;
          out[3 * x + 1] = px[x].g;
          out[3 * x + 2] = px[x].b;
        }
      }
    }
    if (!WriteStream(stream, out.data(), rowBytes, progress)) return;
    ReportRow(progress, y + 1, h);
    if (progress.Aborted()) return;
  }
}

void PvLoadPNM(TLoadContext& ctx) {
  ReadPNM(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Progress, &ctx.FailReason);
}

void PvSavePNM(TSaveContext& ctx) {
  WritePNM(*ctx.Stream, ctx.Image, ctx.Params, TColorToTPvRGB(ctx.Background), ctx.Progress,
           PnmKindForExtension(FileExtension(ctx.FileName)));
}


namespace {
bool ProbePNM(TStream& stream, int64_t) { return IsPNM(stream); }
const TFormatProbe kPnmProbes[] = {{1030, ProbePNM}};
const TFormatKind kPnmKinds[] = {
    {.Id = ftPXM, .Description = "Portable Pixmap, GrayMap, BitMap", .Extensions = "pxm;ppm;pgm;pbm;pnm;pam",
     .Targets = "pxm;ppm;pgm;pbm;pnm;pam", .Load = PvLoadPNM, .LoadFlags = lrNoViewerDpi, .Save = PvSavePNM,
     .SaveFlags = srDeepRGB, .Probes = kPnmProbes, .FuzzName = "pnm"},
};
}  // namespace

const TFormatRecord PvPnmFormat = {.Name = "pnm", .Kinds = kPnmKinds};
