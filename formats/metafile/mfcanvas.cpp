/*
 * Renders metafile drawing records onto a cairo image surface that holds one horizontal band of
 * the output, and turns packed DIBs into cairo surfaces through the BMP reader. Each drawing call
 * maps logical points through the state in dc_ (world transform, window and viewport, map mode,
 * then the device mapping), rounds them to pixels and builds a TMfPath. Draw, FillWith, the region
 * painters and StretchBlt then charge a work budget that can be shared between canvases, apply the
 * clip, set the pen or brush source and paint. Once the budget runs out, every later charge fails
 * and nothing more is drawn. dc_ can be pushed and popped with SaveDC and RestoreDC, and pens,
 * brushes, fonts and regions sit in an indexed object table. The clip is only recorded in dc_ and
 * is pushed into cairo lazily by ApplyClip just before painting.
 */
#include "formats/metafile/mfcanvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/bmp/bmp.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

// Declared here so SetRGB in the anonymous namespace below can call it before its definition.
void MfSetSource(cairo_t* cr, TMfColor c);

namespace {

constexpr double kPi = 3.14159265358979323846;
// Output coordinates are kept well inside what cairo's fixed-point numbers hold.
constexpr double kCoordLimit = 1 << 22;
// Work one picture may cause: records and points once per pass, plus covered pixels / 64
// (about a gigapixel of drawing per pass).
constexpr double kWorkBudget = double(uint64_t{1} << 24);
// Divides the covered area in Spend: a 640 x 480 fill costs 307200 / 64 = 4800 units on top of its
// items.
constexpr double kPixelsPerUnit = 64;
// Dashes along one stroke.
constexpr double kMaxDashes = 1e5;

// std::clamp would hand NaN back unchanged, because every comparison with it is false, so NaN is
// caught first and becomes 0. Everything else is pinned to ±4194304.
double Clamp(double v) {
  if (!(v == v)) return 0;  // NaN
  return std::clamp(v, -kCoordLimit, kCoordLimit);
}

void SetRGB(cairo_t* cr, TMfColor c) { MfSetSource(cr, c); }

struct RegionDeleter {
  void operator()(cairo_region_t* r) const { cairo_region_destroy(r); }
};
// Clips and objects hold regions through these shared owners, and saved states can share them. For
// that reason SelectClipRegion and OffsetClip copy a region before changing it.
std::shared_ptr<cairo_region_t> Own(cairo_region_t* r) {
  return std::shared_ptr<cairo_region_t>(r, RegionDeleter());
}

// 8 x 8 hatch patterns, one byte per row, bit 7 leftmost.
const uint8_t kHatch[6][8] = {
    {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00},  // horizontal
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},  // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // forward diagonal
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // backward diagonal
    {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08},  // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // diagonal cross
};

// A brush pattern repeated over the output from its origin, pixel for pixel.
void SetTiledSource(cairo_t* cr, cairo_surface_t* tile) {
  // The pattern holds its own reference to the tile and cr holds the pattern, so destroying pat
  // here leaves the source alive. REPEAT tiles the pattern from the user origin, and NEAREST keeps
  // single hatch pixels sharp.
  cairo_pattern_t* pat = cairo_pattern_create_for_surface(tile);
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pat, CAIRO_FILTER_NEAREST);
  cairo_set_source(cr, pat);
  cairo_pattern_destroy(pat);
}

// Colours keep red in the low byte, as MfSetSource reads them, while cairo's ARGB32 wants red in
// bits 16-23 with opaque alpha. For example, 0x0000FF (red) becomes 0xFFFF0000.
uint32_t Argb(TMfColor c) {
  return 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

}  // namespace

// Red is the low byte, green the next and blue the third; the top byte is ignored. For example,
// 0x00FF8000 gives r = 0, g = 128/255 and b = 1.
void MfSetSource(cairo_t* cr, TMfColor c) {
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// Takes ownership of s. cairo reports failure through an error surface rather than null, so a
// failed surface is destroyed here and null returned, and callers only need to test for null.
TMfSurface MfMakeSurface(cairo_surface_t* s) {
  if (!s) return nullptr;
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return TMfSurface(s, cairo_surface_destroy);
}

// Decodes a header of at least 12 bytes plus its bits into an opaque ARGB32 surface. It returns
// null when decoding gives no pixel format, a zero size or a side over 32767.
TMfSurface MfDibSurface(const uint8_t* bmi, size_t bmiLen, const uint8_t* bits, size_t bitsLen) {
  if (!bmi || bmiLen < 12) return nullptr;
  // The BMP reader reads the header, the colour table and then the pixels in one run.
  TMemoryStream ms;
  ms.Write(bmi, bmiLen);
  if (bits && bitsLen) ms.Write(bits, bitsLen);
  ms.Seek(0);
  TPvBitmap img;
  TIOParams params;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  // Success is judged from the image afterwards: a DIB that fails to decode shows up below as a
  // zero size or a pvnull format.
  ReadBMP(ms, img, params, ms.Size(), true, false, progress);
  const int32_t w = img.Width(), h = img.Height();
  if (w <= 0 || h <= 0 || w > 32767 || h > 32767 || img.PixelFormat() == pvnull) return nullptr;
  TMfSurface s = MfMakeSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (!s) return nullptr;
  // cairo requires a flush before pixel data is written directly and mark_dirty once writing is
  // done.
  cairo_surface_flush(s.get());
  uint8_t* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  const TPvPixelFormat pf = img.PixelFormat();
  // A 1-bit image keeps the raw bits unless its palette is white, black (then inverted).
  TPvRGB c0{0, 0, 0}, c1{255, 255, 255};
  // For example, a palette of {blue, yellow} draws set bits yellow, while {white, black} draws set
  // bits white and clear bits black.
  if (pf == pv1g && params.ColorMapCount >= 2 &&
      !(params.ColorMap[0] == TPvRGB{255, 255, 255} && params.ColorMap[1] == TPvRGB{0, 0, 0})) {
    c0 = params.ColorMap[0];
    c1 = params.ColorMap[1];
  }
  std::vector<TPvRGB> row(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    // The row offset is widened to 64 bits before multiplying, so stride * y cannot overflow int
    // on tall images.
    uint32_t* out = reinterpret_cast<uint32_t*>(data + static_cast<int64_t>(stride) * y);
    const uint8_t* in = img.Scanline(y);
    if (pf == pv1g) {
      for (int32_t x = 0; x < w; ++x) {
        // Bit 7 of each byte is the leftmost pixel: x = 9 reads byte 1, bit 6.
        const bool on = (in[x >> 3] >> (7 - (x & 7))) & 1;
        const TPvRGB c = on ? c1 : c0;
        out[x] = 0xFF000000u | (c.r << 16) | (c.g << 8) | c.b;
      }
    } else {
      // Every other format is converted through RowToRGB with the image palette into the reused
      // row buffer, then packed as opaque pixels.
      RowToRGB(in, pf, w, img.Palette(), row.data());
      for (int32_t x = 0; x < w; ++x)
        out[x] = 0xFF000000u | (row[x].r << 16) | (row[x].g << 8) | row[x].b;
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

// A caller can give several canvases a pointer to one variable started at this value, so that
// together they spend a single allowance.
double MfWorkBudget() { return kWorkBudget; }

// The surface is one band starting at output row bandTop. bandFrac_ is its share of the output
// height: 256 rows of 1024 gives 0.25, so Spend splits per-record costs across the bands. A null
// budget makes the canvas use its own kWorkBudget. Antialiasing is off so that shapes land exactly
// on the whole pixels ToPixel produces.
TMfCanvas::TMfCanvas(cairo_surface_t* surface, int32_t bandTop, int32_t outW, int32_t outH,
                     double* budget)
    : bandTop_(bandTop), outW_(outW), outH_(outH), ownBudget_(kWorkBudget),
      budget_(budget ? budget : &ownBudget_) {
  bandRows_ = cairo_image_surface_get_height(surface);
  bandFrac_ = outH > 0 ? std::clamp(double(bandRows_) / outH, 0.0, 1.0) : 1.0;
  cr_ = cairo_create(surface);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  // Callers draw in full-output coordinates. The translation is set before the base save, so
  // ApplyClip's restore keeps it.
  cairo_translate(cr_, 0, -bandTop);
  cairo_save(cr_);  // the base state ApplyClip returns to
}

TMfCanvas::~TMfCanvas() { cairo_destroy(cr_); }

// Cost is items times bandFrac_ plus the box area inside this band divided by 64. For example, 101
// items covering 200 x 100 with bandFrac_ 0.5 costs 50.5 + 312.5 = 363. When a cost reaches what
// is left, the budget is set to 0, so this call and every later one return false.
bool TMfCanvas::Spend(double items, double x0, double y0, double x1, double y1) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  x0 = std::max(x0, 0.0);
  x1 = std::min(x1, double(outW_));
  y0 = std::max(y0, double(bandTop_));
  y1 = std::min(y1, double(bandTop_) + bandRows_);
  const double area = (x1 > x0 && y1 > y0) ? (x1 - x0) * (y1 - y0) : 0;
  const double cost = items * bandFrac_ + area / kPixelsPerUnit;
  // The negated test also fails a NaN cost, since a comparison with NaN is false.
  if (!(cost < *budget_)) {
    *budget_ = 0;
    return false;
  }
  *budget_ -= cost;
  return true;
}

// Applied last in ToDevice: device = (mapped - org) * scale, per axis.
void TMfCanvas::SetDeviceMapping(double orgX, double orgY, double scaleX, double scaleY) {
  devOrgX_ = orgX;
  devOrgY_ = orgY;
  devScaleX_ = scaleX;
  devScaleY_ = scaleY;
}

// These are the pixels per millimetre used by the metric and English map modes. Values that are
// zero, negative, infinite or NaN (which fails > 0) are ignored and the previous ones are kept.
void TMfCanvas::SetDeviceMetrics(double pxPerMmX, double pxPerMmY) {
  if (pxPerMmX > 0 && pxPerMmY > 0 && std::isfinite(pxPerMmX) && std::isfinite(pxPerMmY)) {
    pxPerMmX_ = pxPerMmX;
    pxPerMmY_ = pxPerMmY;
  }
}

// Xf is applied as an affine matrix, with entries 0-3 linear and 4-5 the offset. With
// WindowFillsOutput, the window is stretched over the whole output: origin 0, extent 1000 and
// outW_ 500 send x = 400 to 200. Otherwise the map mode scales window to viewport, and the device
// mapping follows. A zero window extent counts as 1 to avoid dividing by zero.
TMfPoint TMfCanvas::ToDevice(double x, double y) const {
  const double* m = dc_.Xf;
  const double wx = x * m[0] + y * m[2] + m[4];
  const double wy = x * m[1] + y * m[3] + m[5];
  if (WindowFillsOutput) {
    const double ex = dc_.WindowExt.x, ey = dc_.WindowExt.y;
    return {Clamp((wx - dc_.WindowOrg.x) * outW_ / (ex != 0 ? ex : 1)),
            Clamp((wy - dc_.WindowOrg.y) * outH_ / (ey != 0 ? ey : 1))};
  }
  double sx = 1, sy = 1;
  switch (dc_.MapMode) {
    // These modes negate y so that it grows upwards. For example, HIMETRIC at 4 px/mm gives 0.04
    // pixels per logical unit.
    case 2: sx = pxPerMmX_ * 0.1; sy = -pxPerMmY_ * 0.1; break;       // LOMETRIC
    case 3: sx = pxPerMmX_ * 0.01; sy = -pxPerMmY_ * 0.01; break;     // HIMETRIC
    case 4: sx = pxPerMmX_ * 0.254; sy = -pxPerMmY_ * 0.254; break;   // LOENGLISH
    case 5: sx = pxPerMmX_ * 0.0254; sy = -pxPerMmY_ * 0.0254; break; // HIENGLISH
    case 6: sx = pxPerMmX_ * 25.4 / 1440; sy = -pxPerMmY_ * 25.4 / 1440; break;  // TWIPS
    // Both modes scale by viewport extent over window extent. Mode 7 also forces equal magnitudes,
    // using the smaller one while keeping each sign, so 2 and -0.5 become 0.5 and -0.5.
    case 7:
    case 8: {
      const double wx0 = dc_.WindowExt.x != 0 ? dc_.WindowExt.x : 1;
      const double wy0 = dc_.WindowExt.y != 0 ? dc_.WindowExt.y : 1;
      sx = dc_.ViewportExt.x / wx0;
      sy = dc_.ViewportExt.y / wy0;
      if (dc_.MapMode == 7) {
        const double s = std::min(std::fabs(sx), std::fabs(sy));
        sx = sx < 0 ? -s : s;
        sy = sy < 0 ? -s : s;
      }
      break;
    }
    // Any other mode leaves one logical unit as one unit before the device mapping.
    default: break;
  }
  const double dx = (wx - dc_.WindowOrg.x) * sx + dc_.ViewportOrg.x;
  const double dy = (wy - dc_.WindowOrg.y) * sy + dc_.ViewportOrg.y;
  return {Clamp((dx - devOrgX_) * devScaleX_), Clamp((dy - devOrgY_) * devScaleY_)};
}

// Rounds halves upwards: 2.5 becomes 3 and -2.5 becomes -2.
TMfPoint TMfCanvas::ToPixel(double x, double y) const {
  TMfPoint p = ToDevice(x, y);
  return {std::floor(p.x + 0.5), std::floor(p.y + 0.5)};
}

// Measures the output length of a logical x step, so the result is positive under rotation, shear
// or flips, and translation cancels out. For example, HIMETRIC at 4 px/mm maps 1000 units to 40
// pixels, giving 0.04.
double TMfCanvas::ScaleX() const {
  TMfPoint a = ToDevice(0, 0), b = ToDevice(1000, 0);
  return std::hypot(b.x - a.x, b.y - a.y) / 1000;
}

double TMfCanvas::ScaleY() const {
  TMfPoint a = ToDevice(0, 0), b = ToDevice(0, 1000);
  return std::hypot(b.x - a.x, b.y - a.y) / 1000;
}

// Beyond 4096 levels, further saves are dropped silently.
void TMfCanvas::SaveDC() {
  if (saved_.size() < 4096) saved_.push_back(dc_);
}

// A negative n counts back from the newest save (-1 is the latest), a positive n is a 1-based
// absolute level, and zero or out-of-range values are ignored. The chosen state and all newer ones
// are popped: with 3 saves, n = -2 restores saved_[1] and leaves one entry. The clip must then be
// reapplied.
void TMfCanvas::RestoreDC(int32_t n) {
  size_t level;
  if (n < 0) {
    // Negating through int64 keeps INT32_MIN from overflowing.
    const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(n));
    if (back > saved_.size()) return;
    level = saved_.size() - back;
  } else {
    if (n == 0 || static_cast<size_t>(n) > saved_.size()) return;
    level = static_cast<size_t>(n) - 1;
  }
  dc_ = saved_[level];
  saved_.resize(level);
  clipApplied_ = false;
}

// ---- Objects ----

void TMfCanvas::InitObjects(size_t count) { objects_.assign(std::min<size_t>(count, 65536), nullptr); }

// Replaces whatever the slot held. Indexes at or past the table size set by InitObjects (at most
// 65536 slots) fail.
bool TMfCanvas::PutObject(size_t index, std::shared_ptr<TMfObject> obj) {
  if (index >= objects_.size()) return false;
  objects_[index] = std::move(obj);
  return true;
}

// Fills the lowest empty slot and returns its index, or returns -1 when every slot is taken.
// DeleteObject frees slots for reuse.
int32_t TMfCanvas::AddObject(std::shared_ptr<TMfObject> obj) {
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (!objects_[i]) {
      objects_[i] = std::move(obj);
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// Null for an index out of range and for an empty slot alike.
TMfObject* TMfCanvas::Object(size_t index) {
  return index < objects_.size() ? objects_[index].get() : nullptr;
}

// Assigns the object's pen, brush or font into dc_. A region replaces the clip through mode 5.
// Returns false only when there is no object at that index.
bool TMfCanvas::SelectObject(size_t index) {
  TMfObject* o = Object(index);
  if (!o) return false;
  switch (o->Kind) {
    case TMfObject::okPen: dc_.Pen = o->Pen; break;
    case TMfObject::okBrush: dc_.Brush = o->Brush; break;
    case TMfObject::okFont: dc_.Font = o->Font; break;
    case TMfObject::okRegion: SelectClipRegion(o->Region.get(), 5); break;
    default: break;
  }
  return true;
}

// Stock values 0-4 give solid brushes from white to black, 5 a Style 1 brush (which SetSourceBrush
// refuses), 6 and 7 white and black pens, and 8 a style 5 pen (which SetSourcePen refuses). Values
// 10-17 except 15 reset the font to a monospace or sans-serif face. Any other value changes
// nothing.
void TMfCanvas::SelectStock(uint32_t stock) {
  static const TMfColor kGreys[5] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0};
  if (stock <= 4) {
    dc_.Brush = TMfBrush{};
    dc_.Brush.Color = kGreys[stock];
  } else if (stock == 5) {
    dc_.Brush = TMfBrush{};
    dc_.Brush.Style = 1;
  } else if (stock == 6 || stock == 7) {
    dc_.Pen = TMfPen{};
    dc_.Pen.Color = stock == 6 ? 0xFFFFFF : 0;
  } else if (stock == 8) {
    dc_.Pen = TMfPen{};
    dc_.Pen.Style = 5;
  } else if (stock >= 10 && stock <= 17 && stock != 15) {
    dc_.Font = TMfFont{};
    dc_.Font.Face = (stock == 10 || stock == 11 || stock == 16) ? "monospace" : "sans-serif";
  }
}

// Only empties the slot; whatever was already assigned into dc_ from the object stays selected.
void TMfCanvas::DeleteObject(size_t index) {
  if (index < objects_.size()) objects_[index].reset();
}

// ---- Shapes ----

TMfPath TMfCanvas::PolyPath(const TMfPoint* pts, size_t n, bool close) const {
  // Every point is rounded to a pixel. The first point moves and the rest draw lines. A close is
  // added only when there is at least one point.
  TMfPath p;
  for (size_t i = 0; i < n; ++i) {
    TMfPoint d = ToPixel(pts[i].x, pts[i].y);
    if (i == 0) p.MoveTo(d);
    else p.LineTo(d);
  }
  if (close && n) p.Close();
  return p;
}

// After an optional start point, points are taken in triples of control, control and end. One or
// two leftover points are dropped: with startAtFirst and 8 points, two curves are drawn and point
// 7 is ignored. Without a start point, AddPath moves to the first control point if cairo has no
// current point.
TMfPath TMfCanvas::BezierPath(const TMfPoint* pts, size_t n, bool startAtFirst) const {
  TMfPath p;
  size_t i = 0;
  if (startAtFirst) {
    if (n == 0) return p;
    p.MoveTo(ToPixel(pts[0].x, pts[0].y));
    i = 1;
  }
  for (; i + 2 < n + 0 || (i + 3 <= n); i += 3) {
    if (i + 3 > n) break;
    p.CurveTo(ToPixel(pts[i].x, pts[i].y), ToPixel(pts[i + 1].x, pts[i + 1].y),
              ToPixel(pts[i + 2].x, pts[i + 2].y));
  }
  return p;
}

namespace {
// The corners of a box in whole pixels, normalised; outline moves the far edges one in.
void Box(TMfPoint& a, TMfPoint& c, bool outline) {
  // For example, outline with a = (10,10) and c = (20,15) gives c = (19,14), so the stroke stays
  // within the filled area. A zero-width box stays zero width instead of turning around.
  if (a.x > c.x) std::swap(a.x, c.x);
  if (a.y > c.y) std::swap(a.y, c.y);
  if (outline) {
    c.x = std::max(a.x, c.x - 1);
    c.y = std::max(a.y, c.y - 1);
  }
}
}  // namespace

// A closed path running from the top-left corner through the top-right, bottom-right and
// bottom-left.
TMfPath TMfCanvas::RectPath(double l, double t, double r, double b, bool outline) const {
  TMfPoint a = ToPixel(l, t), c = ToPixel(r, b);
  Box(a, c, outline);
  TMfPath p;
  p.MoveTo(a);
  p.LineTo({c.x, a.y});
  p.LineTo(c);
  p.LineTo({a.x, c.y});
  p.Close();
  return p;
}

namespace {
// An elliptic arc from angle a0 to a1 (radians, device space, y down) around (cx, cy) as
// cubic curves; the first point is reached with a line or a move.
void AddArc(TMfPath& p, double cx, double cy, double rx, double ry, double a0, double a1,
            bool moveFirst) {
  // Splits the sweep into pieces of at most a quarter turn, each one cubic whose handle length is
  // k = 4/3 * tan(step/4). A full turn gives 4 segments with k ≈ 0.5523. A negative sweep gives
  // negative steps and k, so the arc runs the other way, and a zero sweep is one degenerate curve.
  const double sweep = a1 - a0;
  const int segs = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / (kPi / 2))));
  const double step = sweep / segs;
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  TMfPoint start{cx + rx * std::cos(a0), cy + ry * std::sin(a0)};
  if (moveFirst) p.MoveTo(start);
  else p.LineTo(start);
  for (int i = 0; i < segs; ++i) {
    const double s = a0 + step * i, e = s + step;
    const double cs = std::cos(s), ss = std::sin(s), ce = std::cos(e), se = std::sin(e);
    p.CurveTo({cx + rx * (cs - k * ss), cy + ry * (ss + k * cs)},
              {cx + rx * (ce + k * se), cy + ry * (se - k * ce)}, {cx + rx * ce, cy + ry * se});
  }
}
}  // namespace

// Centre and radii come from the rounded box, so the ellipse fills the same pixel box as a
// rectangle with those corners.
TMfPath TMfCanvas::EllipsePath(double l, double t, double r, double b, bool outline) const {
  TMfPoint a = ToPixel(l, t), c = ToPixel(r, b);
  Box(a, c, outline);
  TMfPath p;
  const double cx = (a.x + c.x) / 2, cy = (a.y + c.y) / 2;
  const double rx = std::fabs(c.x - a.x) / 2, ry = std::fabs(c.y - a.y) / 2;
  AddArc(p, cx, cy, rx, ry, 0, 2 * kPi, true);
  p.Close();
  return p;
}

// Corner sizes are logical, scaled by ScaleX and ScaleY and halved into radii, and capped at half
// the box so that opposite corners cannot overlap: w = 40 at scale 0.5 gives rx = 10. Four quarter
// arcs run clockwise on screen from the top edge's right end, each joined to the previous one by a
// line.
TMfPath TMfCanvas::RoundRectPath(double l, double t, double r, double b, double w, double h,
                                 bool outline) const {
  TMfPoint a = ToPixel(l, t), c = ToPixel(r, b);
  Box(a, c, outline);
  const double x0 = std::min(a.x, c.x), x1 = std::max(a.x, c.x);
  const double y0 = std::min(a.y, c.y), y1 = std::max(a.y, c.y);
  double rx = std::min(std::fabs(w * ScaleX()) / 2, (x1 - x0) / 2);
  double ry = std::min(std::fabs(h * ScaleY()) / 2, (y1 - y0) / 2);
  TMfPath p;
  AddArc(p, x1 - rx, y0 + ry, rx, ry, -kPi / 2, 0, true);
  AddArc(p, x1 - rx, y1 - ry, rx, ry, 0, kPi / 2, false);
  AddArc(p, x0 + rx, y1 - ry, rx, ry, kPi / 2, kPi, false);
  AddArc(p, x0 + rx, y0 + ry, rx, ry, kPi, 1.5 * kPi, false);
  p.Close();
  return p;
}

// kind 0 leaves the arc open, 1 closes it with a chord, and 2 adds a line to the centre before
// closing. Only the angles of the start and end points are used, so those points need not lie on
// the ellipse. With fromCurrent, a line runs from the current position to the arc's start.
// endPoint receives where the arc ends on the ellipse.
TMfPath TMfCanvas::ArcPath(double l, double t, double r, double b, double xs, double ys,
                           double xe, double ye, int kind, bool fromCurrent,
                           TMfPoint* endPoint) const {
  TMfPoint a = ToPixel(l, t), c = ToPixel(r, b);
  TMfPoint s = ToDevice(xs, ys), e = ToDevice(xe, ye);
  const double cx = (a.x + c.x) / 2, cy = (a.y + c.y) / 2;
  const double rx = std::fabs(c.x - a.x) / 2, ry = std::fabs(c.y - a.y) / 2;
  // Angles on the unit circle of the ellipse; arcs run counter-clockwise as seen on the
  // output (decreasing angle with y down) unless the direction is clockwise.
  double a0 = std::atan2((s.y - cy) / (ry > 0 ? ry : 1), (s.x - cx) / (rx > 0 ? rx : 1));
  double a1 = std::atan2((e.y - cy) / (ry > 0 ? ry : 1), (e.x - cx) / (rx > 0 ? rx : 1));
  // A flipped mapping turns the logical direction around on the output.
  TMfPoint o = ToDevice(0, 0), ux = ToDevice(1, 0), uy = ToDevice(0, 1);
  const bool flipped = ((ux.x - o.x) * (uy.y - o.y) - (ux.y - o.y) * (uy.x - o.x)) < 0;
  const bool cw = dc_.Clockwise != flipped;
  // These loops make the sweep strictly positive or strictly negative, so equal start and end
  // angles give a full turn: a0 = a1 = 0 clockwise sweeps 2π.
  if (cw) {
    while (a1 <= a0) a1 += 2 * kPi;
  } else {
    while (a1 >= a0) a1 -= 2 * kPi;
  }
  TMfPath p;
  if (fromCurrent) {
    p.MoveTo(ToPixel(dc_.Cur.x, dc_.Cur.y));
    AddArc(p, cx, cy, rx, ry, a0, a1, false);
  } else {
    AddArc(p, cx, cy, rx, ry, a0, a1, true);
  }
  if (kind == 2) p.LineTo({cx, cy});
  if (kind != 0) p.Close();
  if (endPoint) *endPoint = {cx + rx * std::cos(a1), cy + ry * std::sin(a1)};
  return p;
}

// ---- Drawing ----

void TMfCanvas::AddPath(const TMfPath& p) {
  // Each move or line consumes one point, each curve three and each close none, so ops and pts
  // must be built in step or k runs off the point list. A curve with no current point first moves
  // to its own first control point.
  size_t k = 0;
  for (TMfPath::Op op : p.ops) {
    switch (op) {
      case TMfPath::opMove: cairo_move_to(cr_, p.pts[k].x, p.pts[k].y); k += 1; break;
      case TMfPath::opLine: cairo_line_to(cr_, p.pts[k].x, p.pts[k].y); k += 1; break;
      case TMfPath::opCurve:
        if (!cairo_has_current_point(cr_)) cairo_move_to(cr_, p.pts[k].x, p.pts[k].y);
        cairo_curve_to(cr_, p.pts[k].x, p.pts[k].y, p.pts[k + 1].x, p.pts[k + 1].y,
                       p.pts[k + 2].x, p.pts[k + 2].y);
        k += 3;
        break;
      case TMfPath::opClose: cairo_close_path(cr_); break;
    }
  }
}

// PolyFillMode 2 fills by winding number; every other value uses even-odd.
cairo_fill_rule_t TMfCanvas::FillRule() const {
  return dc_.PolyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD;
}

// Returns early while clipApplied_ is set. Otherwise it restores the base state saved in the
// constructor and saves again, so the new clip replaces the old one instead of narrowing it. The
// restore also resets source, operator and line settings, which is why callers set those after
// this call. The region's rectangles clip as one union, then each path intersects with its own
// fill rule.
void TMfCanvas::ApplyClip() {
  if (clipApplied_ && appliedClip_ == &dc_.Clip) return;
  cairo_restore(cr_);
  cairo_save(cr_);
  const TMfClip& c = dc_.Clip;
  if (c.Region) {
    const int n = cairo_region_num_rectangles(c.Region.get());
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(c.Region.get(), i, &r);
      cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
    }
    cairo_clip(cr_);
  }
  for (const auto& [path, winding] : c.Paths) {
    AddPath(path);
    cairo_set_fill_rule(cr_, winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
  }
  clipApplied_ = true;
  appliedClip_ = &dc_.Clip;
}

// XOR-like ops become DIFFERENCE, which inverts against white and leaves colours unchanged against
// black. Mask becomes MULTIPLY, merge becomes LIGHTEN, and every other op draws over.
void TMfCanvas::SetOperator(int rop2) {
  switch (rop2) {
    case 6:  // R2_NOT
    case 7:  // R2_XORPEN
    case 10: // R2_NOTXORPEN
      cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
      break;
    case 9:  // R2_MASKPEN
      cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY);
      break;
    case 15:  // R2_MERGEPEN
      cairo_set_operator(cr_, CAIRO_OPERATOR_LIGHTEN);
      break;
    default:
      cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
      break;
  }
}

namespace {
// The colour a binary raster operation writes for a pen or brush colour c.
bool Rop2Colour(int rop2, TMfColor& c) {
  // Returns false when nothing should be drawn. Ops that fix or invert the colour rewrite c, so
  // NOTCOPYPEN turns 0x0000FF into 0xFFFF00. Other ops keep c and rely on SetOperator to combine
  // it with the destination.
  switch (rop2) {
    case 1: c = 0; return true;              // R2_BLACK
    case 16: c = 0xFFFFFF; return true;      // R2_WHITE
    case 11: return false;                   // R2_NOP
    case 6: c = 0xFFFFFF; return true;       // R2_NOT: difference with white
    case 4: c = ~c & 0xFFFFFF; return true;  // R2_NOTCOPYPEN
    default: return true;
  }
}
}  // namespace

// Style 1 or a no-op raster op draws nothing (false). Style 2 with a hatch index below 6 tiles an
// 8x8 hatch, and styles 3, 5 and 6 with a pattern tile that pattern. Everything else, including
// hatch index 6 and above, is the solid colour. The operator is left set, so callers reset it to
// OVER after painting.
bool TMfCanvas::SetSourceBrush(const TMfBrush& b) {
  if (b.Style == 1) return false;
  TMfColor colour = b.Color;
  if (!Rop2Colour(dc_.Rop2, colour)) return false;
  SetOperator(dc_.Rop2);
  if (b.Style == 2 && b.Hatch < 6) {
    TMfSurface s = MfMakeSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8));
    if (!s) return false;
    cairo_surface_flush(s.get());
    uint8_t* data = cairo_image_surface_get_data(s.get());
    const int stride = cairo_image_surface_get_stride(s.get());
    const uint32_t fg = Argb(colour);
    // Gaps in the hatch take the background colour only when BkMode is 2; otherwise they stay
    // fully transparent and show what is beneath.
    const uint32_t bg = dc_.BkMode == 2 ? Argb(dc_.BkColor) : 0;
    for (int y = 0; y < 8; ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(data + stride * y);
      // Bit 7 of each kHatch row byte is x = 0.
      for (int x = 0; x < 8; ++x) row[x] = (kHatch[b.Hatch][y] >> (7 - x)) & 1 ? fg : bg;
    }
    cairo_surface_mark_dirty(s.get());
    SetTiledSource(cr_, s.get());
    return true;
  }
  if ((b.Style == 3 || b.Style == 5 || b.Style == 6) && b.Pattern) {
    TMfSurface surface = b.Pattern;
    if (b.MonoPattern) {
      // A monochrome brush: its dark pixels take the text colour, the others the background.
      const int w = cairo_image_surface_get_width(surface.get());
      const int h = cairo_image_surface_get_height(surface.get());
      surface = MfMakeSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
      if (!surface) return false;
      // The source is flushed before its pixels are read, and the new surface before it is
      // written.
      cairo_surface_flush(b.Pattern.get());
      cairo_surface_flush(surface.get());
      const uint32_t fg = Argb(dc_.TextColor), bg = Argb(dc_.BkColor);
      for (int y = 0; y < h; ++y) {
        const uint32_t* in = reinterpret_cast<const uint32_t*>(
            cairo_image_surface_get_data(b.Pattern.get()) + y * cairo_image_surface_get_stride(b.Pattern.get()));
        uint32_t* out = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface.get()) +
                                                    y * cairo_image_surface_get_stride(surface.get()));
        for (int x = 0; x < w; ++x) {
          const uint32_t c = in[x];
          // Takes the mean of the three channels, so 0x00606060 gives 96, which is below 128, and
          // the pixel takes the text colour.
          const int grey = (((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF)) / 3;
          out[x] = grey < 128 ? fg : bg;
        }
      }
      cairo_surface_mark_dirty(surface.get());
    }
    SetTiledSource(cr_, surface.get());
    return true;
  }
  SetRGB(cr_, colour);
  return true;
}

// How many dashes the current dash pattern makes along a path (its points' distances).
double TMfCanvas::DashCount(const TMfPath& p) const {
  // The length sums the distances between consecutive stored points, including curve control
  // points and jumps between subpaths, so it is only an estimate. A 1000-pixel line with dashes
  // {6, 2} has period 8 and gives 1000 / 8 * 2 = 250 dashes. A zero period returns 0.
  const int n = cairo_get_dash_count(cr_);
  std::vector<double> dashes(static_cast<size_t>(n));
  double offset;
  cairo_get_dash(cr_, dashes.data(), &offset);
  double period = 0;
  for (double d : dashes) period += d;
  double length = 0;
  for (size_t i = 1; i < p.pts.size(); ++i)
    length += std::hypot(p.pts[i].x - p.pts[i - 1].x, p.pts[i].y - p.pts[i - 1].y);
  return period > 0 ? length / period * n : 0;
}

// A pen without the 0x10000 bit and with a width of at most 1 is always one pixel. Other pens
// scale by the mean of ScaleX and ScaleY and are kept between 1 and kCoordLimit: width 50 at
// scales 0.04 gives 2 pixels.
double TMfCanvas::PenDeviceWidth() const {
  const bool geometric = (dc_.Pen.Style & 0x10000) != 0;
  if (dc_.Pen.Width <= 1 && !geometric) return 1;
  const double w = dc_.Pen.Width * (ScaleX() + ScaleY()) / 2;
  return std::clamp(w, 1.0, kCoordLimit);
}

// The low four bits of Style pick the dash style, 0xF00 the cap and 0xF000 the join. An unset cap
// or join is round for pens wider than 1.5 pixels and butt or miter for thinner ones. Returns
// false for style 5 or a no-op raster op.
bool TMfCanvas::SetSourcePen() {
  const uint32_t style = dc_.Pen.Style & 0xF;
  if (style == 5) return false;  // PS_NULL
  TMfColor colour = dc_.Pen.Color;
  if (!Rop2Colour(dc_.Rop2, colour)) return false;
  SetOperator(dc_.Rop2);
  SetRGB(cr_, colour);
  const double w = PenDeviceWidth();
  cairo_set_line_width(cr_, w);
  const uint32_t cap = dc_.Pen.Style & 0xF00, join = dc_.Pen.Style & 0xF000;
  cairo_set_line_cap(cr_, cap == 0x100 ? CAIRO_LINE_CAP_SQUARE
                          : cap == 0x200 ? CAIRO_LINE_CAP_BUTT
                          : w > 1.5 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, join == 0x1000 ? CAIRO_LINE_JOIN_BEVEL
                           : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                           : w > 1.5 ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr_, std::clamp(dc_.MiterLimit, 1.0, 100.0));
  // Dash lengths scale with the pen width, so a 3-pixel pen in style 1 gets 18-pixel dashes and
  // 6-pixel gaps.
  const double u = std::max(1.0, w);
  std::vector<double> dashes;
  switch (style) {
    case 1: dashes = {6 * u, 2 * u}; break;
    case 2: dashes = {u, u}; break;
    case 3: dashes = {6 * u, 2 * u, u, 2 * u}; break;
    case 4: dashes = {6 * u, 2 * u, u, 2 * u, u, 2 * u}; break;
    case 7:
      // Style 7 takes the pen's own dash list, converted to pixels with each entry at least 0.5.
      for (double d : dc_.Pen.Dashes) dashes.push_back(std::clamp(d * ScaleX(), 0.5, kCoordLimit));
      break;
    default: break;
  }
  if (!dashes.empty()) {
    // A 1-pixel dash pattern drawn with the background colour in its gaps when opaque.
    cairo_set_dash(cr_, dashes.data(), static_cast<int>(dashes.size()), 0);
  } else {
    cairo_set_dash(cr_, nullptr, 0, 0);
  }
  return true;
}

// Between BeginPath and the end of the path, shapes are only collected into path_. Otherwise Draw
// charges the budget for the points and the bounding box widened by the pen, applies the clip,
// fills with the brush, then strokes with the pen. A non-null outline is stroked in place of p.
// Afterwards no path remains and the operator is back to OVER.
void TMfCanvas::Draw(const TMfPath& p, bool fill, bool stroke, const TMfPath* outline) {
  if (p.Empty()) return;
  if (inPath_) {
    path_.Append(p);
    return;
  }
  // Cost: the points plus the covered area.
  double x0 = kCoordLimit, y0 = kCoordLimit, x1 = -kCoordLimit, y1 = -kCoordLimit;
  for (const TMfPoint& q : p.pts) {
    x0 = std::min(x0, q.x); x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y); y1 = std::max(y1, q.y);
  }
  const double pen = stroke ? PenDeviceWidth() : 0;
  if (!Spend(double(p.pts.size()) + 1, x0 - pen, y0 - pen, x1 + pen, y1 + pen)) return;
  ApplyClip();
  if (fill && SetSourceBrush(dc_.Brush)) {
    AddPath(p);
    cairo_set_fill_rule(cr_, FillRule());
    cairo_fill(cr_);
  }
  if (stroke && SetSourcePen()) {
    // Saved so that the half-pixel shift and any dropped dash pattern end with this stroke.
    cairo_save(cr_);
    const double w = PenDeviceWidth();
    // With antialiasing off, an odd width centred on whole coordinates would straddle pixel edges.
    // Shifting by half a pixel makes width 1 at x = 10 cover exactly column 10.
    if (static_cast<int64_t>(std::floor(w + 0.5)) % 2 == 1) cairo_translate(cr_, 0.5, 0.5);
    const TMfPath& line = outline ? *outline : p;
    if (cairo_get_dash_count(cr_) > 0 && DashCount(line) > kMaxDashes) {
      // Dashes that would come in millions are drawn as a solid line.
      cairo_set_dash(cr_, nullptr, 0, 0);
    }
    AddPath(line);
    cairo_stroke(cr_);
    cairo_restore(cr_);
  }
  cairo_new_path(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

// Works like Draw's fill with an explicit brush: there is no pen margin and no stroke, and it
// paints even while a path is being collected, since it never checks inPath_.
void TMfCanvas::FillWith(const TMfPath& p, const TMfBrush& b) {
  if (p.Empty()) return;
  double x0 = kCoordLimit, y0 = kCoordLimit, x1 = -kCoordLimit, y1 = -kCoordLimit;
  for (const TMfPoint& q : p.pts) {
    x0 = std::min(x0, q.x); x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y); y1 = std::max(y1, q.y);
  }
  if (!Spend(double(p.pts.size()) + 1, x0, y0, x1, y1)) return;
  ApplyClip();
  if (SetSourceBrush(b)) {
    AddPath(p);
    cairo_set_fill_rule(cr_, FillRule());
    cairo_fill(cr_);
  }
  cairo_new_path(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

// A null region returns false, which callers treat as nothing to draw. The far edges are summed as
// doubles, so x + width cannot overflow int.
bool TMfCanvas::SpendRegion(const cairo_region_t* r) {
  if (!r) return false;
  cairo_rectangle_int_t ext;
  cairo_region_get_extents(r, &ext);
  return Spend(double(cairo_region_num_rectangles(r)) + 1, ext.x, ext.y,
               double(ext.x) + ext.width, double(ext.y) + ext.height);
}

// Each rectangle becomes its own closed subpath. A null region gives an empty path, which Draw
// ignores.
TMfPath MfRegionPath(const cairo_region_t* r) {
  TMfPath p;
  const int n = r ? cairo_region_num_rectangles(r) : 0;
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t q;
    cairo_region_get_rectangle(r, i, &q);
    p.MoveTo({double(q.x), double(q.y)});
    p.LineTo({double(q.x + q.width), double(q.y)});
    p.LineTo({double(q.x + q.width), double(q.y + q.height)});
    p.LineTo({double(q.x), double(q.y + q.height)});
    p.Close();
  }
  return p;
}

// Paints a border inside each rectangle of the region. w and h are logical thicknesses rounded to
// at least one pixel, so w = 30 at scale 0.1 makes the sides 3 pixels wide. The four strips
// overlap at the corners, and the winding rule fills those overlaps where even-odd would leave
// holes.
void TMfCanvas::FrameRegion(const cairo_region_t* r, const TMfBrush& b, double w, double h) {
  if (!SpendRegion(r)) return;
  ApplyClip();
  if (!SetSourceBrush(b)) return;
  const double fw = std::max(1.0, std::floor(std::fabs(w * ScaleX()) + 0.5));
  const double fh = std::max(1.0, std::floor(std::fabs(h * ScaleY()) + 0.5));
  const int n = cairo_region_num_rectangles(r);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t q;
    cairo_region_get_rectangle(r, i, &q);
    cairo_rectangle(cr_, q.x, q.y, q.width, fh);
    cairo_rectangle(cr_, q.x, q.y + q.height - fh, q.width, fh);
    cairo_rectangle(cr_, q.x, q.y, fw, q.height);
    cairo_rectangle(cr_, q.x + q.width - fw, q.y, fw, q.height);
  }
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

// DIFFERENCE with white inverts every covered pixel: 0x336699 becomes 0xCC9966.
void TMfCanvas::InvertRegion(const cairo_region_t* r) {
  if (!SpendRegion(r)) return;
  ApplyClip();
  cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
  SetRGB(cr_, 0xFFFFFF);
  const int n = cairo_region_num_rectangles(r);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t q;
    cairo_region_get_rectangle(r, i, &q);
    cairo_rectangle(cr_, q.x, q.y, q.width, q.height);
  }
  cairo_fill(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

// ---- Paths ----

void TMfCanvas::BeginPath() {
  // From here on, Draw collects shapes into path_ instead of painting them.
  inPath_ = true;
  path_ = TMfPath{};
}
// Keeps path_ for a following FillPath or PathToClip.
void TMfCanvas::EndPath() { inPath_ = false; }
void TMfCanvas::AbortPath() {
  inPath_ = false;
  path_ = TMfPath{};
}
// Only acts while collecting and once something has been collected.
void TMfCanvas::CloseFigure() {
  if (inPath_ && !path_.Empty()) path_.Close();
}

// inPath_ is cleared before Draw, or Draw would append the path to itself. path_ is reset after
// the move so that it is empty whatever a moved-from path holds.
void TMfCanvas::FillPath(bool fill, bool stroke) {
  inPath_ = false;
  TMfPath p = std::move(path_);
  path_ = TMfPath{};
  Draw(p, fill, stroke);
}

// Mode 5 replaces the whole clip with this path, and mode 1 intersects by adding it to the list.
// Any other mode is reported through Skip and leaves the clip unchanged. At most 64 paths are
// kept, and the fill rule is fixed now from PolyFillMode.
void TMfCanvas::PathToClip(int mode) {
  inPath_ = false;
  TMfPath p = std::move(path_);
  path_ = TMfPath{};
  if (mode == 5) dc_.Clip = TMfClip{};
  if (mode == 5 || mode == 1) {
    if (dc_.Clip.Paths.size() < 64) dc_.Clip.Paths.push_back({std::move(p), dc_.PolyFillMode == 2});
  } else {
    Skip("clip path combine");
  }
  clipApplied_ = false;
}

// ---- Clipping ----

cairo_rectangle_int_t TMfCanvas::PixelRect(double l, double t, double r, double b) const {
  // Both corners are rounded and then normalised. Logical (0,0)-(10,10) at scale 1 becomes a 10 x
  // 10 rectangle, so the right and bottom edges are left out.
  TMfPoint a = ToPixel(l, t), c = ToPixel(r, b);
  cairo_rectangle_int_t q;
  q.x = static_cast<int>(std::min(a.x, c.x));
  q.y = static_cast<int>(std::min(a.y, c.y));
  q.width = static_cast<int>(std::fabs(c.x - a.x));
  q.height = static_cast<int>(std::fabs(c.y - a.y));
  return q;
}

std::shared_ptr<cairo_region_t> TMfCanvas::RectRegion(double l, double t, double r, double b) const {
  const cairo_rectangle_int_t q = PixelRect(l, t, r, b);
  return Own(cairo_region_create_rectangle(&q));
}

std::shared_ptr<cairo_region_t> MfRegionOf(const std::vector<cairo_rectangle_int_t>& rects) {
  // Built in one step: adding rectangles one by one costs the square of their number.
  return Own(cairo_region_create_rectangles(rects.data(), static_cast<int>(rects.size())));
}

// Narrows only the region; any clip paths are kept and still apply.
void TMfCanvas::IntersectClipRect(double l, double t, double r, double b) {
  auto rr = RectRegion(l, t, r, b);
  SelectClipRegion(rr.get(), 1);
}

// With no region yet, the subtraction starts from the huge rectangle in SelectClipRegion, so the
// clip becomes everything except this rectangle.
void TMfCanvas::ExcludeClipRect(double l, double t, double r, double b) {
  auto rr = RectRegion(l, t, r, b);
  SelectClipRegion(rr.get(), 4);
}

// Moves only the region, by the logical offset scaled to whole pixels; clip paths stay where they
// are. The region is copied first because saved states may share it.
void TMfCanvas::OffsetClip(double dx, double dy) {
  if (!dc_.Clip.Region) return;
  const int ox = static_cast<int>(std::floor(dx * ScaleX() + 0.5));
  const int oy = static_cast<int>(std::floor(dy * ScaleY() + 0.5));
  auto copy = Own(cairo_region_copy(dc_.Clip.Region.get()));
  cairo_region_translate(copy.get(), ox, oy);
  dc_.Clip.Region = copy;
  clipApplied_ = false;
}

// Mode 5 replaces the clip with a copy of r, or removes the clip when r is null; in every other
// mode a null r changes nothing. Modes 1 to 4 intersect, union, xor or subtract r against a copy
// of the current region. With no region yet, a square 2^25 pixels on a side centred on the origin
// stands in for "everything". Union and xor drop the clip paths, and unknown modes change nothing.
void TMfCanvas::SelectClipRegion(const cairo_region_t* r, int mode) {
  clipApplied_ = false;
  TMfClip& c = dc_.Clip;
  if (mode == 5 || (!r && mode != 5)) {
    if (mode == 5) {
      c = TMfClip{};
      if (r) c.Region = Own(cairo_region_copy(r));
    }
    return;
  }
  cairo_rectangle_int_t all{-(1 << 24), -(1 << 24), 1 << 25, 1 << 25};
  std::shared_ptr<cairo_region_t> cur =
      c.Region ? Own(cairo_region_copy(c.Region.get())) : Own(cairo_region_create_rectangle(&all));
  switch (mode) {
    case 1: cairo_region_intersect(cur.get(), r); break;
    case 2:
      cairo_region_union(cur.get(), r);
      c.Paths.clear();
      break;
    case 3: cairo_region_xor(cur.get(), r); c.Paths.clear(); break;
    case 4: cairo_region_subtract(cur.get(), r); break;
    default: return;
  }
  c.Region = cur;
}

// ---- Bitmaps ----

void TMfCanvas::StretchBlt(cairo_surface_t* src, double sx, double sy, double sw, double sh,
                           double dx, double dy, double dw, double dh, uint32_t rop) {
  // Copies src's rectangle (sx, sy, sw, sh) onto the rounded destination box and combines the two
  // according to bits 16-23 of rop. An empty destination or an exhausted budget draws nothing.
  TMfPoint a = ToPixel(dx, dy), c = ToPixel(dx + dw, dy + dh);
  const double x0 = std::min(a.x, c.x), x1 = std::max(a.x, c.x);
  const double y0 = std::min(a.y, c.y), y1 = std::max(a.y, c.y);
  if (x1 <= x0 || y1 <= y0) return;
  if (!Spend(1, x0, y0, x1, y1)) return;
  ApplyClip();
  // For example, 0x00CC0020 gives 0xCC.
  const uint32_t code = (rop >> 16) & 0xFF;
  auto fillRect = [&] {
    cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
    cairo_fill(cr_);
  };
  auto paintSource = [&](cairo_operator_t op) {
    if (!src || sw == 0 || sh == 0) return;
    cairo_pattern_t* pat = cairo_pattern_create_for_surface(src);
    cairo_pattern_set_filter(pat, CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
    // user (output) -> source pixels; negative extents mirror.
    cairo_matrix_t m;
    // Maps output pixels back to source pixels. Stretching a 50-pixel source over 100 pixels gives
    // kx = 0.5, and output x = a.x samples source x = sx. When c lies left of a, kx is negative
    // and the image is mirrored. PAD repeats edge pixels for samples just outside the source.
    const double kx = sw / (c.x - a.x), ky = sh / (c.y - a.y);
    cairo_matrix_init(&m, kx, 0, 0, ky, sx - a.x * kx, sy - a.y * ky);
    cairo_pattern_set_matrix(pat, &m);
    cairo_set_source(cr_, pat);
    cairo_pattern_destroy(pat);
    cairo_set_operator(cr_, op);
    fillRect();
  };
  auto invert = [&] {
    cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
    SetRGB(cr_, 0xFFFFFF);
    fillRect();
  };
  // Rop2 is set to 13 so that Rop2Colour keeps the brush colour (13 falls to its default case),
  // then restored; the blend comes from op instead.
  auto pattern = [&](cairo_operator_t op) {
    const int keep = dc_.Rop2;
    dc_.Rop2 = 13;
    if (SetSourceBrush(dc_.Brush)) {
      cairo_set_operator(cr_, op);
      fillRect();
    }
    dc_.Rop2 = keep;
  };
  switch (code) {
    case 0xCC: paintSource(CAIRO_OPERATOR_SOURCE); break;              // SRCCOPY
    case 0x88: paintSource(CAIRO_OPERATOR_MULTIPLY); break;            // SRCAND
    case 0xEE: paintSource(CAIRO_OPERATOR_LIGHTEN); break;             // SRCPAINT
    case 0x66: paintSource(CAIRO_OPERATOR_DIFFERENCE); break;          // SRCINVERT
    case 0x33: paintSource(CAIRO_OPERATOR_SOURCE); invert(); break;    // NOTSRCCOPY
    // Paints the source, then multiplies the brush over it.
    case 0xC0: paintSource(CAIRO_OPERATOR_SOURCE); pattern(CAIRO_OPERATOR_MULTIPLY); break;
    case 0xF0: pattern(CAIRO_OPERATOR_OVER); break;                    // PATCOPY
    case 0x5A: pattern(CAIRO_OPERATOR_DIFFERENCE); break;              // PATINVERT
    case 0x55: invert(); break;                                        // DSTINVERT
    // These codes fill the box with solid black or solid white, ignoring source and brush.
    case 0x00: cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE); SetRGB(cr_, 0); fillRect(); break;
    case 0xFF: cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE); SetRGB(cr_, 0xFFFFFF); fillRect(); break;
    case 0xAA: break;  // destination unchanged
    // Any other code is reported through Skip and drawn as a plain copy of the source, or of the
    // brush when there is no source.
    default: {
      char name[32];
      std::snprintf(name, sizeof name, "raster op %06X drawn as copy", rop & 0xFFFFFF);
      Skip(name);
      if (src) paintSource(CAIRO_OPERATOR_SOURCE);
      else pattern(CAIRO_OPERATOR_OVER);
      break;
    }
  }
  // Leaves no path behind and the operator back at OVER, as the other drawing calls do.
  cairo_new_path(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}
