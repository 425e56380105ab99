// The OpenJPEG side of JPEG 2000: our TStream behind the codec's stream callbacks, the
// decoder run (header, size check, decode) and the encoder run, each owned by a job whose
// destructor releases the codec objects on every way out. OpenJPEG reports errors through
// return values and message callbacks, so failures simply return a status; exceptions of our
// stream raised inside a callback are parked and rethrown once the codec objects are gone.
#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "colour/pixel.h"
#include "imageio/byteorder.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "imageio/bitmap.h"
#include "imageio/cores.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/widen.h"
#include "imageio/workcopy.h"

namespace {

// ------------------------------------------------------------------------------------
// Stream binding

// The codec sees the bytes from Start on as its whole stream: its positions are relative.
struct TJ2kStreamBinding {
  TStream* Stream = nullptr;
  int64_t Start = 0;
  TProgressRec* Progress = nullptr;   // writing: short writes set the abort flag
  std::exception_ptr* Pending = nullptr;
  bool Failed = false;
};

template <class F>
auto Guarded(TJ2kStreamBinding& b, F f, decltype(f()) onError) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    if (!*b.Pending) *b.Pending = std::current_exception();
    b.Failed = true;
    return onError;
  }
}

OPJ_SIZE_T J2kRead(void* buf, OPJ_SIZE_T n, void* user) {
  auto& b = *static_cast<TJ2kStreamBinding*>(user);
  // OpenJPEG asks for a further buffer after the last one of every file, whole or not:
  // that request is answered here, so reading at the end does not count as a cut file.
  const size_t got = Guarded(b, [&]() -> size_t {
    return b.Stream->Position() >= b.Stream->Size() ? 0 : b.Stream->Read(buf, n);
  }, size_t{0});
  return got == 0 ? static_cast<OPJ_SIZE_T>(-1) : got;
}

OPJ_OFF_T J2kReadSkip(OPJ_OFF_T n, void* user) {
  auto& b = *static_cast<TJ2kStreamBinding*>(user);
  return Guarded(b, [&]() -> OPJ_OFF_T {
    const int64_t pos = b.Stream->Position();
    const int64_t size = b.Stream->Size();
    if (n < 0 ? pos + n < b.Start : n > size - pos) return -1;
    b.Stream->Seek(pos + n);
    return n;
  }, OPJ_OFF_T{-1});
}

OPJ_BOOL J2kReadSeek(OPJ_OFF_T pos, void* user) {
  auto& b = *static_cast<TJ2kStreamBinding*>(user);
  return Guarded(b, [&]() -> OPJ_BOOL {
    if (pos < 0 || pos > b.Stream->Size() - b.Start) return OPJ_FALSE;
    b.Stream->Seek(b.Start + pos);
    return OPJ_TRUE;
  }, OPJ_FALSE);
}

// Writing: moving past the end (the JP2 writer leaves room for a box header and comes back
// to fill it) extends the stream with zeros, so every stream kind behaves alike.
bool MoveForWrite(TJ2kStreamBinding& b, int64_t target) {
  static const uint8_t kZeros[4096] = {};
  const int64_t size = b.Stream->Size();
  if (target <= size) {
    b.Stream->Seek(target);
    return true;
  }
  b.Stream->Seek(size);
  for (int64_t left = target - size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, sizeof kZeros));
    if (!WriteStream(*b.Stream, kZeros, n, *b.Progress)) return false;
    left -= static_cast<int64_t>(n);
  }
  return true;
}

OPJ_SIZE_T J2kWrite(void* buf, OPJ_SIZE_T n, void* user) {
  auto& b = *static_cast<TJ2kStreamBinding*>(user);
  const bool ok = Guarded(b, [&] { return WriteStream(*b.Stream, buf, n, *b.Progress); }, false);
  return ok ? n : static_cast<OPJ_SIZE_T>(-1);
}

OPJ_OFF_T J2kWriteSkip(OPJ_OFF_T n, void* user) {
  auto& b = *static_cast<TJ2kStreamBinding*>(user);
  return Guarded(b, [&]() -> OPJ_OFF_T {
    const int64_t target = b.Stream->Position() + n;
    if (target < b.Start || !MoveForWrite(b, target)) return -1;
    return n;
  }, OPJ_OFF_T{-1});
}

OPJ_BOOL J2kWriteSeek(OPJ_OFF_T pos, void* user) {
  auto& b = *static_cast<TJ2kStreamBinding*>(user);
  return Guarded(b, [&]() -> OPJ_BOOL {
    return pos >= 0 && MoveForWrite(b, b.Start + pos) ? OPJ_TRUE : OPJ_FALSE;
  }, OPJ_FALSE);
}

// Codec messages: warnings and notes are dropped, errors are kept as the reason of a failed
// read (only the first few, which name the cause).
void J2kQuiet(const char*, void*) {}
// The codec's warnings that the code stream ends early (it decodes what it holds).
void J2kNoteCut(const char* msg, void* user) {
  if (msg && (std::strstr(msg, "Stream too short") || std::strstr(msg, "does not end with EOC") ||
              std::strstr(msg, "Tile part length size inconsistent with stream length")))
    *static_cast<bool*>(user) = true;
}
void J2kKeepError(const char* msg, void* user) {
  auto& text = *static_cast<std::string*>(user);
  if (text.size() > 400 || !msg) return;
  std::string m(msg);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  if (!text.empty()) text += "; ";
  text += m;
}

// Owns one codec run's objects.
struct TJ2kCodecObjects {
  opj_codec_t* Codec = nullptr;
  opj_stream_t* Stream = nullptr;
  opj_image_t* Image = nullptr;
  TJ2kCodecObjects() = default;
  TJ2kCodecObjects(const TJ2kCodecObjects&) = delete;
  TJ2kCodecObjects& operator=(const TJ2kCodecObjects&) = delete;
  ~TJ2kCodecObjects() {
    if (Image) opj_image_destroy(Image);
    if (Stream) opj_stream_destroy(Stream);
    if (Codec) opj_destroy_codec(Codec);
  }
};

constexpr OPJ_SIZE_T kStreamChunk = OPJ_SIZE_T{1} << 20;

// ------------------------------------------------------------------------------------
// YCbCr tables

struct TYCbCrTables {
  std::array<int, 256> CrToRed{}, CbToBlue{}, CrToGreen{}, CbToGreen{};
  TYCbCrTables() {
    // Factors in single precision from the luma weights; rounding to nearest, ties to even.
    const float kr = 0.299f, kb = 0.114f, kg = 0.587f;
    const float crRed = 2.0f - 2.0f * kr;   // 1.402
    const float cbBlue = 2.0f - 2.0f * kb;  // 1.772
    const float crGreen = kr * crRed / kg;
    const float cbGreen = kb * cbBlue / kg;
    for (int i = 0; i < 256; ++i) {
      const float d = static_cast<float>(i - 128);
      CrToRed[i] = static_cast<int>(std::nearbyint(crRed * d));
      CbToBlue[i] = static_cast<int>(std::nearbyint(cbBlue * d));
      CrToGreen[i] = -static_cast<int>(std::nearbyint(crGreen * d));
      CbToGreen[i] = -static_cast<int>(std::nearbyint(cbGreen * d));
    }
  }
};
const TYCbCrTables& YCbCrTables() {
  static const TYCbCrTables tables;
  return tables;
}
// Built with the program rather than on the first YCbCr file.
[[maybe_unused]] const TYCbCrTables& kTablesAtStart = YCbCrTables();

// ------------------------------------------------------------------------------------
// Reading

enum TJ2kModel { jmGray, jmRGB, jmYCbCr, jmOther };

// The colour model of a decoded (or header-only) image and which components carry it.
struct TJ2kLayout {
  TJ2kModel Model = jmOther;
  int Channels = 0;      // 1 or 3
  int Comp[3] = {0, 0, 0};
  int Alpha = -1;        // component carrying opacity, -1 without
};

// An embedded profile names its colour space at bytes 16..19. A profile too short to say
// leaves the model to the component count (jmCount).
constexpr int jmCount = -1;
int ModelOfIcc(const opj_image_t& img) {
  if (!img.icc_profile_buf) return jmCount;
  if (img.icc_profile_len == 0) return jmOther;  // the codec's marker for CIELab
  if (img.icc_profile_len < 20) return jmCount;
  const char* cs = reinterpret_cast<const char*>(img.icc_profile_buf) + 16;
  if (std::memcmp(cs, "GRAY", 4) == 0) return jmGray;
  if (std::memcmp(cs, "RGB ", 4) == 0) return jmRGB;
  if (std::memcmp(cs, "YCbr", 4) == 0) return jmYCbCr;
  return jmOther;
}

TJ2kLayout LayoutOf(const opj_image_t& img) {
  TJ2kLayout l;
  const int n = static_cast<int>(img.numcomps);
  if (n < 1 || !img.comps) return l;
  bool named = true;
  switch (img.color_space) {
    case OPJ_CLRSPC_SRGB: l.Model = jmRGB; break;
    case OPJ_CLRSPC_GRAY: l.Model = jmGray; break;
    case OPJ_CLRSPC_SYCC: l.Model = jmYCbCr; break;
    case OPJ_CLRSPC_EYCC:
    case OPJ_CLRSPC_CMYK: l.Model = jmOther; break;
    default: {
      // No colour box (a bare code stream) or one whose colour space the codec does not name.
      const int icc = ModelOfIcc(img);
      named = icc != jmCount;
      l.Model = named ? static_cast<TJ2kModel>(icc) : n >= 3 ? jmRGB : jmGray;
      break;
    }
  }
  if (l.Model == jmOther) return l;
  // Colour channels are the components not marked as opacity, in order.
  std::vector<int> colour;
  for (int i = 0; i < n; ++i) {
    if (img.comps[i].alpha != 0) {
      if (l.Alpha < 0) l.Alpha = i;
    } else {
      colour.push_back(i);
    }
  }
  if (colour.empty()) {
    l.Model = jmOther;
    return l;
  }
  if (l.Model != jmGray && colour.size() < 3) l.Model = jmGray;  // too few for colour
  // In an image that names no colour space (a bare code stream: 4:2:2 and 4:2:0 files often
  // are), second and third components sampled more coarsely than the first are chroma.
  if (l.Model == jmRGB && !named) {
    const opj_image_comp_t& c0 = img.comps[colour[0]];
    const opj_image_comp_t& c1 = img.comps[colour[1]];
    const opj_image_comp_t& c2 = img.comps[colour[2]];
    if (c0.dx == c0.dy && (c1.dx > c0.dx || c1.dy > c0.dy || c2.dx > c0.dx || c2.dy > c0.dy))
      l.Model = jmYCbCr;
  }
  l.Channels = l.Model == jmGray ? 1 : 3;
  for (int c = 0; c < l.Channels; ++c) l.Comp[c] = colour[static_cast<size_t>(c)];
  // Without a channel definition, one component after the colour ones is opacity.
  if (l.Alpha < 0 && static_cast<int>(colour.size()) == l.Channels + 1)
    l.Alpha = colour[static_cast<size_t>(l.Channels)];
  return l;
}

// A sample as the image shows it: the top eight bits of a wider field; a narrower field
// widened by repeating its bits (a 4-bit 15 is 255, as a 4-bit grey PGM would show it). Signed
// samples are moved to the unsigned range first.
struct TJ2kScale {
  int64_t Offset = 0;
  uint64_t Mask = 0xFF;
  int Right = 0;
  explicit TJ2kScale(const opj_image_comp_t& c) {
    const int p = static_cast<int>(std::clamp<OPJ_UINT32>(c.prec, 1, 38));
    if (c.sgnd) Offset = int64_t{1} << (p - 1);
    Mask = (uint64_t{1} << p) - 1;
    if (p >= 8) Right = p - 8;
  }
  uint8_t operator()(int32_t v) const {
    const uint64_t u = static_cast<uint64_t>(v + Offset) & Mask;
    if (Mask < 0xFF) return PvWiden(static_cast<uint32_t>(u), std::popcount(Mask));
    return static_cast<uint8_t>(u >> Right);
  }
};

// Opacity is scaled over the whole range, so a 1-bit opaque sample is 255.
struct TJ2kAlphaScale {
  int64_t Offset = 0;
  int64_t Max = 255;
  explicit TJ2kAlphaScale(const opj_image_comp_t& c) {
    const int p = static_cast<int>(std::clamp<OPJ_UINT32>(c.prec, 1, 31));
    if (c.sgnd) Offset = int64_t{1} << (p - 1);
    Max = (int64_t{1} << p) - 1;
  }
  uint8_t operator()(int32_t v) const {
    const int64_t u = std::clamp<int64_t>(v + Offset, 0, Max);
    return static_cast<uint8_t>((u * 255 + Max / 2) / Max);
  }
};

// Where image pixel (x, y) finds its sample in a component: the component's sampling grid
// on the image's reference grid. A position outside the component uses its first sample.
struct TJ2kSampler {
  const opj_image_comp_t* Comp = nullptr;
  std::vector<int32_t> Col;  // per image column: the component column
  int64_t RowOffset(const opj_image_t& img, int32_t y) const {
    const int64_t gy = static_cast<int64_t>(img.y0) + y;
    int64_t r = gy / Comp->dy - Comp->y0;
    if (r < 0 || r >= static_cast<int64_t>(Comp->h)) r = 0;
    return r * static_cast<int64_t>(Comp->w);
  }
  void Build(const opj_image_t& img, const opj_image_comp_t& c, int32_t width) {
    Comp = &c;
    Col.resize(static_cast<size_t>(width));
    for (int32_t x = 0; x < width; ++x) {
      const int64_t gx = static_cast<int64_t>(img.x0) + x;
      int64_t col = gx / c.dx - c.x0;
      if (col < 0 || col >= static_cast<int64_t>(c.w)) col = 0;
      Col[static_cast<size_t>(x)] = static_cast<int32_t>(col);
    }
  }
};

struct TJ2kReadJob {
  TStream* Stream = nullptr;
  TPvBitmap* Image = nullptr;
  TIOParams* Params = nullptr;
  TProgressRec* Progress = nullptr;
  std::unique_ptr<TPvMask>* Mask = nullptr;
  bool ParamsOnly = false;

  std::exception_ptr Pending;
  TJ2kStreamBinding Binding;
  TJ2kCodecObjects Objects;
  std::string Errors;
  bool CutShort = false;  // the code stream ended before its end marker
  int32_t Width = 0, Height = 0;
  TJ2kLayout Layout;

  bool Jp2 = false;

  TPvStatus CheckHeaderSize();
  TPvStatus Open();
  TPvStatus ReadHeader();
  TPvStatus CheckSize() const;
  void FillParams();
  TPvStatus Decode();
  TPvStatus Rows();
};

TPvStatus TJ2kReadJob::Open() {
  Binding.Stream = Stream;
  Binding.Start = Stream->Position();
  Binding.Progress = Progress;
  Binding.Pending = &Pending;
  Objects.Codec = opj_create_decompress(Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!Objects.Codec) return psBadData;
  opj_set_info_handler(Objects.Codec, J2kQuiet, nullptr);
  opj_set_warning_handler(Objects.Codec, J2kNoteCut, &CutShort);
  opj_set_error_handler(Objects.Codec, J2kKeepError, &Errors);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(Objects.Codec, &dp)) return psBadData;
  // A code stream that ends early is decoded as far as it goes (what a cut file holds is kept).
  opj_decoder_set_strict_mode(Objects.Codec, OPJ_FALSE);
  if (opj_has_thread_support()) opj_codec_set_threads(Objects.Codec, static_cast<int>(PvCoresAvailable()));

  Objects.Stream = opj_stream_create(kStreamChunk, OPJ_TRUE);
  if (!Objects.Stream) return psBadData;
  opj_stream_set_user_data(Objects.Stream, &Binding, nullptr);
  opj_stream_set_user_data_length(
      Objects.Stream, static_cast<OPJ_UINT64>(std::max<int64_t>(Stream->Size() - Binding.Start, 0)));
  opj_stream_set_read_function(Objects.Stream, J2kRead);
  opj_stream_set_skip_function(Objects.Stream, J2kReadSkip);
  opj_stream_set_seek_function(Objects.Stream, J2kReadSeek);
  return psOk;
}

TPvStatus TJ2kReadJob::ReadHeader() {
  if (!opj_read_header(Objects.Stream, Objects.Codec, &Objects.Image) || !Objects.Image)
    return psBadData;
  const opj_image_t& img = *Objects.Image;
  if (img.x1 <= img.x0 || img.y1 <= img.y0 || img.numcomps == 0 || !img.comps) return psBadData;
  const uint32_t w = img.x1 - img.x0, h = img.y1 - img.y0;
  if (w > INT32_MAX || h > INT32_MAX) return psBadData;
  Width = static_cast<int32_t>(w);
  Height = static_cast<int32_t>(h);
  for (OPJ_UINT32 i = 0; i < img.numcomps; ++i) {
    const opj_image_comp_t& c = img.comps[i];
    if (c.dx == 0 || c.dy == 0 || c.prec == 0) return psBadData;
  }
  Layout = LayoutOf(img);
  return Layout.Model == jmOther ? psUnsupported : psOk;
}

// What the size checks need of an image: its area on the reference grid, its tiles and
// each component's sampling.
struct TJ2kGeometry {
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  int64_t Tiles = 0;  // 0 when not known
  struct TComp {
    int64_t Dx = 1, Dy = 1;
    int Prec = 8;
  };
  std::vector<TComp> Comps;
};

// Everything the decode allocates follows from the header: every component as a plane of
// 32-bit samples, and our image. A header that asks for more than its data can fill, or for
// more tiles than it has bytes for tile headers (at least 14 each), is refused before the
// codec allocates anything for them.
TPvStatus CheckGeometry(const TJ2kGeometry& g, int64_t available) {
  if (g.X1 <= g.X0 || g.Y1 <= g.Y0 || g.Comps.empty()) return psBadData;
  const int64_t w = g.X1 - g.X0, h = g.Y1 - g.Y0;
  if (w > INT32_MAX || h > INT32_MAX) return psBadData;
  constexpr int64_t kMinTileBytes = 14;  // SOT and SOD markers
  if (g.Tiles > 1 + available / kMinTileBytes) return psBadData;
  const bool bilevel = g.Comps.size() == 1 && g.Comps[0].Prec == 1;
  int64_t total = 0;
  if (!PvImageBytes(w, h, bilevel ? 1 : 24, total)) return psBadData;
  for (const TJ2kGeometry::TComp& c : g.Comps) {
    if (c.Dx <= 0 || c.Dy <= 0) return psBadData;
    const int64_t cw = (g.X1 + c.Dx - 1) / c.Dx - (g.X0 + c.Dx - 1) / c.Dx;
    const int64_t ch = (g.Y1 + c.Dy - 1) / c.Dy - (g.Y0 + c.Dy - 1) / c.Dy;
    if (cw <= 0 || ch <= 0) return psBadData;
    total += cw * ch * 4;
    if (total > (int64_t{1} << 50)) return psBadData;
  }
  return PvPlausibleImage(total, available) ? psOk : psBadData;
}

// Finds the code stream: at the start, or in the JP2 file's contiguous code stream box.
// Returns its position, or -1 when the boxes do not lead to one.
int64_t CodeStreamStart(TStream& s, int64_t start, bool jp2) {
  if (!jp2) return start;
  const int64_t end = s.Size();
  int64_t pos = start;
  for (int boxes = 0; boxes < 4096 && pos + 8 <= end; ++boxes) {
    uint8_t h[16];
    s.Seek(pos);
    if (!s.ReadExact(h, 8)) return -1;
    int64_t len = GetBE32(h);
    int64_t head = 8;
    if (len == 1) {
      if (!s.ReadExact(h + 8, 8)) return -1;
      const uint64_t big = (uint64_t{GetBE32(h + 8)} << 32) | GetBE32(h + 12);
      if (big > static_cast<uint64_t>(end)) return -1;
      len = static_cast<int64_t>(big);
      head = 16;
    } else if (len == 0) {
      len = end - pos;
    }
    if (std::memcmp(h + 4, "jp2c", 4) == 0) return pos + head;
    if (len < head) return -1;
    pos += len;
  }
  return -1;
}

// Reads the SIZ marker segment that follows SOC. False when it is not there or cut short
// (the codec then reports the fault itself).
bool ReadSiz(TStream& s, int64_t at, TJ2kGeometry& g) {
  uint8_t m[42];
  s.Seek(at);
  if (!s.ReadExact(m, sizeof m) || GetBE16(m) != 0xFF4F || GetBE16(m + 2) != 0xFF51) return false;
  const uint8_t* p = m + 8;  // after the markers, Lsiz and Rsiz
  g.X1 = GetBE32(p);
  g.Y1 = GetBE32(p + 4);
  g.X0 = GetBE32(p + 8);
  g.Y0 = GetBE32(p + 12);
  const int64_t tw = GetBE32(p + 16), th = GetBE32(p + 20);
  const int64_t tx0 = GetBE32(p + 24), ty0 = GetBE32(p + 28);
  const int comps = GetBE16(p + 32);
  if (tw > 0 && th > 0 && g.X1 > tx0 && g.Y1 > ty0)
    g.Tiles = ((g.X1 - tx0 + tw - 1) / tw) * ((g.Y1 - ty0 + th - 1) / th);
  for (int i = 0; i < comps; ++i) {
    uint8_t c[3];
    if (!s.ReadExact(c, 3)) return false;
    g.Comps.push_back({c[1], c[2], (c[0] & 0x7F) + 1});
  }
  return true;
}

// True when the data holds the code stream's whole main header: its marker segments from
// SIZ up to the first tile-part (SOT). A file cut before that point ends inside its header.
bool MainHeaderWhole(TStream& s, int64_t start, bool jp2) {
  const int64_t cs = CodeStreamStart(s, start, jp2);
  if (cs < 0) return false;
  const int64_t end = s.Size();
  int64_t pos = cs + 2;  // after SOC
  for (int segments = 0; segments < 65536 && pos + 4 <= end; ++segments) {
    uint8_t m[4];
    s.Seek(pos);
    if (!s.ReadExact(m, 4) || m[0] != 0xFF) return false;
    if (m[1] == 0x90) return true;  // SOT: the first tile-part
    const int64_t len = GetBE16(m + 2);
    if (len < 2) return false;
    pos += 2 + len;
  }
  return false;
}

TPvStatus TJ2kReadJob::CheckHeaderSize() {
  const int64_t start = Stream->Position();
  const int64_t available = std::max<int64_t>(Stream->Size() - start, 0);
  TJ2kGeometry g;
  const int64_t cs = CodeStreamStart(*Stream, start, Jp2);
  const bool known = cs >= 0 && ReadSiz(*Stream, cs, g);
  Stream->Seek(start);
  return known ? CheckGeometry(g, available) : psOk;
}

TPvStatus TJ2kReadJob::CheckSize() const {
  const opj_image_t& img = *Objects.Image;
  TJ2kGeometry g;
  g.X0 = img.x0;
  g.Y0 = img.y0;
  g.X1 = img.x1;
  g.Y1 = img.y1;
  for (OPJ_UINT32 i = 0; i < img.numcomps; ++i)
    g.Comps.push_back({img.comps[i].dx, img.comps[i].dy, static_cast<int>(img.comps[i].prec)});
  return CheckGeometry(g, std::max<int64_t>(Stream->Size() - Binding.Start, 0));
}

void TJ2kReadJob::FillParams() {
  TIOParams& p = *Params;
  const opj_image_comp_t& first = Objects.Image->comps[Layout.Comp[0]];
  p.BitsPerSample = static_cast<int32_t>(first.prec);
  p.SamplesPerPixel = Layout.Channels;
  p.SetDpiX(ScreenDpiX);
  p.SetDpiY(ScreenDpiY);
  p.FreeColorMap();
  p.Width = Width;
  p.Height = Height;
}

TPvStatus TJ2kReadJob::Decode() {
  if (!opj_decode(Objects.Codec, Objects.Stream, Objects.Image)) return psBadData;
  if (!opj_end_decompress(Objects.Codec, Objects.Stream)) return psBadData;
  // A palette or channel definition may have changed the components: look again.
  const opj_image_t& img = *Objects.Image;
  Layout = LayoutOf(img);
  if (Layout.Model == jmOther) return psUnsupported;
  if (img.x1 - img.x0 != static_cast<uint32_t>(Width) ||
      img.y1 - img.y0 != static_cast<uint32_t>(Height))
    return psBadData;
  for (int c = 0; c < Layout.Channels; ++c) {
    const opj_image_comp_t& comp = img.comps[Layout.Comp[c]];
    if (!comp.data || comp.w == 0 || comp.h == 0 || comp.dx == 0 || comp.dy == 0) return psBadData;
  }
  if (Layout.Alpha >= 0) {
    const opj_image_comp_t& a = img.comps[Layout.Alpha];
    if (!a.data || a.w == 0 || a.h == 0 || a.dx == 0 || a.dy == 0) Layout.Alpha = -1;
  }
  return psOk;
}

TPvStatus TJ2kReadJob::Rows() {
  const opj_image_t& img = *Objects.Image;
  const bool bilevel = Layout.Model == jmGray && img.comps[Layout.Comp[0]].prec == 1;
  Image->Allocate(Width, Height, bilevel ? pv1g : pv24RGB);
  if (Image->Width() != Width || Image->Height() != Height) return psBadData;

  const int n = Layout.Channels;
  TJ2kSampler at[3];
  std::vector<TJ2kScale> scale;
  for (int c = 0; c < n; ++c) {
    const opj_image_comp_t& comp = img.comps[Layout.Comp[c]];
    at[c].Build(img, comp, Width);
    scale.emplace_back(comp);
  }
  TJ2kSampler alphaAt;
  TPvMask* mask = nullptr;
  std::unique_ptr<TJ2kAlphaScale> alphaScale;
  if (Layout.Alpha >= 0 && Mask) {
    const opj_image_comp_t& a = img.comps[Layout.Alpha];
    alphaAt.Build(img, a, Width);
    alphaScale = std::make_unique<TJ2kAlphaScale>(a);
    if (!*Mask) *Mask = std::make_unique<TPvMask>();
    mask = Mask->get();
    mask->Allocate(Width, Height, 8);
    mask->Full = false;
  }

  TProgressRec& progress = *Progress;
  progress.Scale = 100.0 / Height;
  TPvAccessScope write(*Image, iaWrite);
  for (int32_t y = 0; y < Height; ++y) {
    const int32_t* src[3] = {nullptr, nullptr, nullptr};
    for (int c = 0; c < n; ++c) src[c] = at[c].Comp->data + at[c].RowOffset(img, y);
    uint8_t* row = Image->Scanline(y);
    const int32_t* c0 = at[0].Col.data();
    if (bilevel) {
      std::memset(row, 0, static_cast<size_t>(Image->RowLen()));
      for (int32_t x = 0; x < Width; ++x)
        if (scale[0](src[0][c0[x]]) != 0) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else if (Layout.Model == jmGray) {
      for (int32_t x = 0; x < Width; ++x, row += 3) row[0] = row[1] = row[2] = scale[0](src[0][c0[x]]);
    } else {
      const int32_t* c1 = at[1].Col.data();
      const int32_t* c2 = at[2].Col.data();
      if (Layout.Model == jmRGB) {
        for (int32_t x = 0; x < Width; ++x, row += 3) {
          row[0] = scale[2](src[2][c2[x]]);
          row[1] = scale[1](src[1][c1[x]]);
          row[2] = scale[0](src[0][c0[x]]);
        }
      } else {
        for (int32_t x = 0; x < Width; ++x, row += 3)
          J2kYCbCrToBGR(scale[0](src[0][c0[x]]), scale[1](src[1][c1[x]]), scale[2](src[2][c2[x]]),
                        row);
      }
    }
    if (mask) {
      const int32_t* a = alphaAt.Comp->data + alphaAt.RowOffset(img, y);
      uint8_t* m = mask->Scanline(y);
      const int32_t* ca = alphaAt.Col.data();
      for (int32_t x = 0; x < Width; ++x) m[x] = (*alphaScale)(a[ca[x]]);
    }
    progress.Step(y);
    if (progress.Aborted()) break;
  }
  return psOk;
}

}  // namespace

void J2kYCbCrToBGR(int y, int cb, int cr, uint8_t* bgr) {
  const TYCbCrTables& t = YCbCrTables();
  cb &= 0xFF;
  cr &= 0xFF;
  bgr[2] = ByteClamp(y + t.CrToRed[cr]);
  bgr[1] = ByteClamp(y + t.CbToGreen[cb] + t.CrToGreen[cr]);
  bgr[0] = ByteClamp(y + t.CbToBlue[cb]);
}

namespace {
// True when the stream holds sig at its position; the position is restored.
bool StartsWith(TStream& stream, const uint8_t* sig, size_t n) {
  const int64_t at = stream.Position();
  uint8_t buf[12] = {};
  const size_t got = stream.Read(buf, n);
  stream.Seek(at);
  return got == n && std::memcmp(buf, sig, n) == 0;
}
}  // namespace

bool IsJP2Stream(TStream& stream) {
  static const uint8_t kSig[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return StartsWith(stream, kSig, sizeof kSig);
}

bool IsJ2kStream(TStream& stream) {
  static const uint8_t kSig[4] = {0xFF, 0x4F, 0xFF, 0x51};
  return StartsWith(stream, kSig, sizeof kSig);
}

void ReadJ2kStream(TStream& stream, TPvBitmap& image, TIOParams& params, bool paramsOnly,
                   TProgressRec& progress, std::unique_ptr<TPvMask>* mask) {
  params.J2kError.clear();
  const bool jp2 = IsJP2Stream(stream);
  if (!jp2 && !IsJ2kStream(stream)) {
    params.J2kError = "not a JPEG 2000 file";
    return PvFinish(progress, psBadData);
  }
  std::exception_ptr pending;
  TPvStatus status;
  {
    TJ2kReadJob j;
    j.Stream = &stream;
    j.Image = &image;
    j.Params = &params;
    j.Progress = &progress;
    j.Mask = mask;
    j.Jp2 = jp2;
    const char* kTooLarge = "the image is larger than its data can hold";
    status = j.CheckHeaderSize();
    if (status != psOk) j.Errors = kTooLarge;
    if (status == psOk) status = j.Open();
    if (status == psOk) {
      status = j.ReadHeader();
      // A header the codec could not read because the file ends inside it.
      if (status == psBadData && !MainHeaderWhole(stream, j.Binding.Start, jp2)) {
        status = psTruncated;
        j.Errors = "the file ends before its header";
      }
    }
    if (status == psOk) {
      status = j.CheckSize();
      if (status != psOk) j.Errors = kTooLarge;
    }
    if (status == psOk) {
      j.FillParams();
      if (!paramsOnly) {
        status = j.Decode();
        if (status == psOk) status = j.Rows();
        // What the codec decoded of a cut stream is kept; the rest is left as it fills it.
        if (status == psOk && j.CutShort) progress.NoteTruncated();
      }
    }
    if (status == psUnsupported && j.Errors.empty()) j.Errors = "unsupported colour model";
    if (status != psOk && j.Errors.empty()) j.Errors = "the codec could not decode the data";
    if (status != psOk) params.J2kError = j.Errors;
    pending = j.Pending;
  }
  if (pending) {
    progress.Abort();
    std::rethrow_exception(pending);
  }
  PvFinish(progress, status);
}

// ------------------------------------------------------------------------------------
// Writing

namespace {

// Precision of every written component: BitsPerSample as a 16-bit value, at least 8 and at
// most 16. Decoders widen samples of fewer bits differently (Pillow shifts a 1-bit 1 to 128,
// ImageMagick spreads it to 255), so no picture is written with them.
int WritePrecision(int32_t bitsPerSample) {
  return std::clamp<int>(static_cast<int16_t>(bitsPerSample), 8, 16);
}

// As many resolution levels as the smaller side allows, at most the usual six.
int Resolutions(int32_t w, int32_t h) {
  int levels = 1;
  const int32_t side = std::min(w, h);
  while (levels < 6 && (side >> levels) > 0) ++levels;
  return levels;
}

struct TJ2kWriteJob {
  TStream* Stream = nullptr;
  TPvBitmap* Source = nullptr;
  TProgressRec* Progress = nullptr;
  std::exception_ptr Pending;
  TJ2kStreamBinding Binding;
  TJ2kCodecObjects Objects;
  std::string Errors;

  TPvBitmap* Alpha = nullptr;  // the picture's alpha channel when it has transparency

  TPvStatus MakeImage(bool gray, int prec);
  void Fill(bool gray, int prec);
  TPvStatus Encode(TJ2kCodecFormat format, const TJ2kEncoderOptions& opts, int numcomps);
};

TPvStatus TJ2kWriteJob::MakeImage(bool gray, int prec) {
  const int32_t w = Source->Width(), h = Source->Height();
  if (w <= 0 || h <= 0) return psBadData;
  opj_image_cmptparm_t cp[4];
  std::memset(cp, 0, sizeof cp);
  // Transparency travels as one more component, marked as opacity (the JP2 channel
  // definition box).
  const int n = (gray ? 1 : 3) + (Alpha ? 1 : 0);
  for (int i = 0; i < n; ++i) {
    cp[i].dx = cp[i].dy = 1;
    cp[i].w = static_cast<OPJ_UINT32>(w);
    cp[i].h = static_cast<OPJ_UINT32>(h);
    cp[i].prec = static_cast<OPJ_UINT32>(prec);
    cp[i].sgnd = 0;
  }
  Objects.Image = opj_image_create(static_cast<OPJ_UINT32>(n), cp,
                                   gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  if (!Objects.Image) return psBadData;
  if (Alpha) Objects.Image->comps[n - 1].alpha = 1;
  Objects.Image->x0 = Objects.Image->y0 = 0;
  Objects.Image->x1 = static_cast<OPJ_UINT32>(w);
  Objects.Image->y1 = static_cast<OPJ_UINT32>(h);
  return psOk;
}

// Rows into component planes: each 8-bit value v becomes v x maxval div 255. Filling stops
// when the run is aborted; the rows not reached stay 0 and are still encoded.
void TJ2kWriteJob::Fill(bool gray, int prec) {
  TPvBitmap& src = *Source;
  const int32_t w = src.Width(), h = src.Height();
  const int64_t maxv = (int64_t{1} << prec) - 1;
  std::array<int32_t, 256> level{};
  for (int v = 0; v < 256; ++v) level[static_cast<size_t>(v)] = static_cast<int32_t>(v * maxv / 255);
  opj_image_t& img = *Objects.Image;
  TProgressRec& progress = *Progress;
  progress.Scale = 100.0 / h;
  TPvAccessScope read(src, iaRead);
  for (int32_t y = 0; y < h; ++y) {
    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w);
    if (Alpha) {
      // The alpha row first: a file-backed image hands out one row address at a time.
      TPvAccessScope readAlpha(*Alpha, iaRead);
      const bool alphaBits = Alpha->PixelFormat() == pv1g;
      const uint8_t* a = Alpha->Scanline(std::min(y, Alpha->Height() - 1));
      int32_t* out = img.comps[img.numcomps - 1].data + at;
      const int32_t aw = std::min(w, Alpha->Width());
      for (int32_t x = 0; x < w; ++x) out[x] = level[x < aw ? PvAlphaAt(a, alphaBits, x) : 255];
    }
    const uint8_t* row = src.Scanline(y);
    if (gray) {
      int32_t* g = img.comps[0].data + at;
      for (int32_t x = 0; x < w; ++x, row += 3)
        g[x] = level[static_cast<size_t>(GreyLevel(TPvRGB{row[0], row[1], row[2]}))];
    } else {
      int32_t* r = img.comps[0].data + at;
      int32_t* g = img.comps[1].data + at;
      int32_t* b = img.comps[2].data + at;
      for (int32_t x = 0; x < w; ++x, row += 3) {
        b[x] = level[row[0]];
        g[x] = level[row[1]];
        r[x] = level[row[2]];
      }
    }
    progress.Step(y);
    if (progress.Aborted()) return;
  }
}

TPvStatus TJ2kWriteJob::Encode(TJ2kCodecFormat format, const TJ2kEncoderOptions& opts,
                               int numcomps) {
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  p.cp_disto_alloc = 1;
  p.tcp_rates[0] = static_cast<float>(opts.Ratio());  // 0: lossless
  p.irreversible = 0;                                 // the reversible wavelet at every rate
  p.tcp_mct = numcomps >= 3 ? 1 : 0;  // the colour transform on the first three
  p.numresolution = Resolutions(Source->Width(), Source->Height());
  if (opts.Progression == 0) p.prog_order = OPJ_LRCP;
  if (opts.Progression == 1) p.prog_order = OPJ_RLCP;

  Objects.Codec = opj_create_compress(format == j2kFormatJP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!Objects.Codec) return psBadData;
  opj_set_info_handler(Objects.Codec, J2kQuiet, nullptr);
  opj_set_warning_handler(Objects.Codec, J2kQuiet, nullptr);
  opj_set_error_handler(Objects.Codec, J2kKeepError, &Errors);
  if (!opj_setup_encoder(Objects.Codec, &p, Objects.Image)) return psBadData;
  if (opj_has_thread_support()) opj_codec_set_threads(Objects.Codec, static_cast<int>(PvCoresAvailable()));

  Binding.Stream = Stream;
  Binding.Start = Stream->Position();
  Binding.Progress = Progress;
  Binding.Pending = &Pending;
  Objects.Stream = opj_stream_create(kStreamChunk, OPJ_FALSE);
  if (!Objects.Stream) return psBadData;
  opj_stream_set_user_data(Objects.Stream, &Binding, nullptr);
  opj_stream_set_write_function(Objects.Stream, J2kWrite);
  opj_stream_set_skip_function(Objects.Stream, J2kWriteSkip);
  opj_stream_set_seek_function(Objects.Stream, J2kWriteSeek);
  if (!opj_start_compress(Objects.Codec, Objects.Image, Objects.Stream)) return psBadData;
  if (!opj_encode(Objects.Codec, Objects.Stream)) return psBadData;
  if (!opj_end_compress(Objects.Codec, Objects.Stream)) return psBadData;
  return psOk;
}

}  // namespace

void WriteJ2kStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                    TJ2kCodecFormat format, TProgressRec& progress) {
  // Black-and-white pictures are 8-bit grey (0 and 255), with alpha when they have
  // transparent pixels.
  const bool alpha = PvHasTransparency(image);
  if (image.PixelFormat() == pv1g) {
    params.BitsPerSample = 8;
    params.J2kColorSpace = iojkGrayScale;
  }
  bool gray;
  switch (params.J2kColorSpace) {
    case iojkGrayScale: gray = true; break;
    case iojkRGB:
    case iojkYCbCr: gray = false; break;  // YCbCr is written as RGB
    default: return PvFinish(progress, psUnsupported);  // no component model to write
  }
  TPvWorkingCopy work(image, pv24RGB);
  const int prec = WritePrecision(params.BitsPerSample);
  std::exception_ptr pending;
  TPvStatus status;
  {
    TJ2kWriteJob j;
    j.Stream = &stream;
    j.Source = work.Get();
    j.Progress = &progress;
    if (alpha) j.Alpha = image.AlphaChannel();
    status = j.MakeImage(gray, prec);
    if (status == psOk) {
      j.Fill(gray, prec);
      status = j.Encode(format, ParseJ2kOptions(J2kOptionString(params)),
                        (gray ? 1 : 3) + (j.Alpha ? 1 : 0));
    }
    pending = j.Pending;
  }
  if (pending) {
    progress.Abort();
    std::rethrow_exception(pending);
  }
  PvFinish(progress, status);
}
