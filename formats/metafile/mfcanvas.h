// The device context of metafile playback and the cairo drawing behind it. The WMF and EMF
// record players translate records into calls on TMfCanvas; the canvas keeps the state the
// records expect (mapping, objects, colours, clipping, paths) and draws in output pixels.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A colour as the records store it: red in the lowest byte.
using TMfColor = uint32_t;

struct TMfPoint {
  double x = 0, y = 0;
};

// A path in output pixels: segments of moves, lines, cubic curves and closes.
struct TMfPath {
  enum Op : uint8_t { opMove, opLine, opCurve, opClose };
  std::vector<Op> ops;
  std::vector<TMfPoint> pts;  // 1 per move/line, 3 per curve, 0 per close
  void MoveTo(TMfPoint p) { ops.push_back(opMove); pts.push_back(p); }
  void LineTo(TMfPoint p) { ops.push_back(opLine); pts.push_back(p); }
  void CurveTo(TMfPoint a, TMfPoint b, TMfPoint c) {
    ops.push_back(opCurve);
    pts.push_back(a); pts.push_back(b); pts.push_back(c);
  }
  void Close() { ops.push_back(opClose); }
  bool Empty() const { return ops.empty(); }
  void Append(const TMfPath& o) {
    ops.insert(ops.end(), o.ops.begin(), o.ops.end());
    pts.insert(pts.end(), o.pts.begin(), o.pts.end());
  }
};

// A pixel surface shared by brushes and bitmap records (ARGB32, premultiplied, opaque).
using TMfSurface = std::shared_ptr<cairo_surface_t>;
TMfSurface MfMakeSurface(cairo_surface_t* s);
// Sets an opaque colour as cairo's source.
void MfSetSource(cairo_t* cr, TMfColor c);

struct TMfPen {
  uint32_t Style = 0;  // PS_* with end cap, join and type bits
  double Width = 0;    // logical units; 0 is one pixel
  TMfColor Color = 0;
  std::vector<double> Dashes;  // PS_USERSTYLE lengths in logical units
};

struct TMfBrush {
  uint32_t Style = 0;  // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, BS_PATTERN 3, BS_DIBPATTERN 5
  TMfColor Color = 0;
  uint32_t Hatch = 0;
  TMfSurface Pattern;  // BS_PATTERN / BS_DIBPATTERN
  bool MonoPattern = false;  // dark pixels take the text colour, light ones the background
};

inline TMfBrush WhiteBrush() {
  TMfBrush b;
  b.Color = 0xFFFFFF;
  return b;
}

struct TMfFont {
  int32_t Height = -12;  // logical units; negative: character height, positive: cell height
  int32_t Width = 0;
  int32_t Escapement = 0;  // tenths of a degree
  int32_t Weight = 400;
  bool Italic = false, Underline = false, StrikeOut = false;
  uint8_t CharSet = 0;
  std::string Face;  // UTF-8
};

// A clipping region in output pixels: a rectangle union, with optional path clips that
// further intersect it.
struct TMfClip {
  std::shared_ptr<cairo_region_t> Region;  // null: no rectangle limit
  std::vector<std::pair<TMfPath, bool>> Paths;  // (path, winding) intersected with Region
};

struct TMfObject {
  enum Kind : uint8_t { okNone, okPen, okBrush, okFont, okRegion, okPalette } Kind = okNone;
  TMfPen Pen;
  TMfBrush Brush;
  TMfFont Font;
  std::shared_ptr<cairo_region_t> Region;  // logical region already in output pixels
};

struct TMfDC {
  int MapMode = 1;  // MM_TEXT
  TMfPoint WindowOrg{0, 0}, WindowExt{1, 1}, ViewportOrg{0, 0}, ViewportExt{1, 1};
  double Xf[6] = {1, 0, 0, 1, 0, 0};  // world transform eM11 eM12 eM21 eM22 eDx eDy
  TMfPen Pen;
  TMfBrush Brush = WhiteBrush();
  TMfFont Font;
  TMfColor TextColor = 0, BkColor = 0xFFFFFF;
  int BkMode = 2;  // OPAQUE
  uint32_t TextAlign = 0;
  int Rop2 = 13;  // R2_COPYPEN
  int PolyFillMode = 1;  // ALTERNATE
  int StretchMode = 1;
  bool Clockwise = false;  // arc direction
  double MiterLimit = 10;
  int32_t CharExtra = 0;
  TMfPoint Cur{0, 0};  // current position, logical
  TMfPoint BrushOrg{0, 0};
  TMfClip Clip;
};

class TMfCanvas {
 public:
  // Draws into surface (output pixels; the surface holds rows [bandTop, bandTop + its
  // height) of a picture of outW x outH pixels). budget (shared by every band and pass of
  // one picture, see MfWorkBudget) bounds the work; null gives the canvas its own.
  TMfCanvas(cairo_surface_t* surface, int32_t bandTop, int32_t outW, int32_t outH,
            double* budget = nullptr);
  ~TMfCanvas();
  TMfCanvas(const TMfCanvas&) = delete;
  TMfCanvas& operator=(const TMfCanvas&) = delete;

  // The mapping of reference-device units to output pixels: out = (d - org) * scale.
  void SetDeviceMapping(double orgX, double orgY, double scaleX, double scaleY);
  // Millimetres per reference-device pixel, for the metric mapping modes.
  void SetDeviceMetrics(double pxPerMmX, double pxPerMmY);
  // WMF playback: the window maps onto the whole output, the viewport is not used.
  bool WindowFillsOutput = false;

  TMfDC& DC() { return dc_; }
  TMfPoint ToDevice(double x, double y) const;  // logical -> output pixels (unrounded)
  TMfPoint ToPixel(double x, double y) const;   // rounded to whole pixels
  double ScaleX() const;  // output pixels per logical unit (absolute)
  double ScaleY() const;
  void SaveDC();
  void RestoreDC(int32_t n);  // n < 0: relative; n > 0: absolute level

  // Object table.
  void InitObjects(size_t count);
  bool PutObject(size_t index, std::shared_ptr<TMfObject> obj);
  int32_t AddObject(std::shared_ptr<TMfObject> obj);  // WMF: lowest free slot, -1 when full
  bool SelectObject(size_t index);
  void SelectStock(uint32_t stock);
  void DeleteObject(size_t index);
  TMfObject* Object(size_t index);

  // Shapes. Points are logical; paths built here are in output pixels.
  TMfPath PolyPath(const TMfPoint* pts, size_t n, bool close) const;
  TMfPath BezierPath(const TMfPoint* pts, size_t n, bool startAtFirst) const;
  // Boxed shapes cover pixels l..r-1 and t..b-1: with outline set, the box is the one
  // the pen's centre line follows (its right and bottom edge one pixel in).
  TMfPath EllipsePath(double l, double t, double r, double b, bool outline = false) const;
  TMfPath RectPath(double l, double t, double r, double b, bool outline = false) const;
  TMfPath RoundRectPath(double l, double t, double r, double b, double w, double h,
                        bool outline = false) const;
  // kind 0 arc, 1 chord, 2 pie; the end points are logical radial points
  TMfPath ArcPath(double l, double t, double r, double b, double xs, double ys, double xe,
                  double ye, int kind, bool fromCurrent, TMfPoint* endPoint) const;
  // Fills and/or strokes a shape with the current brush and pen, or adds it to the open path.
  void Draw(const TMfPath& p, bool fill, bool stroke, const TMfPath* outline = nullptr);
  void FillWith(const TMfPath& p, const TMfBrush& b);
  void FrameRegion(const cairo_region_t* r, const TMfBrush& b, double w, double h);
  void InvertRegion(const cairo_region_t* r);

  // Paths.
  void BeginPath();
  void EndPath();
  void AbortPath();
  void CloseFigure();
  bool InPath() const { return inPath_; }
  TMfPath& CurrentPath() { return path_; }
  void FillPath(bool fill, bool stroke);
  void PathToClip(int mode);

  // Clipping (regions in output pixels; mode RGN_AND 1, OR 2, XOR 3, DIFF 4, COPY 5).
  void IntersectClipRect(double l, double t, double r, double b);
  void ExcludeClipRect(double l, double t, double r, double b);
  void OffsetClip(double dx, double dy);
  void SelectClipRegion(const cairo_region_t* r, int mode);
  std::shared_ptr<cairo_region_t> RectRegion(double l, double t, double r, double b) const;
  cairo_rectangle_int_t PixelRect(double l, double t, double r, double b) const;

  // Bitmaps: draws src (w x h pixels, or its part sx,sy,sw,sh) into the logical rectangle
  // with raster operation rop; a null src is a pattern-only operation.
  void StretchBlt(cairo_surface_t* src, double sx, double sy, double sw, double sh, double dx,
                  double dy, double dw, double dh, uint32_t rop);

  // Text: UTF-32 characters at logical (x, y); dx (logical advances) may be empty. rect is
  // the ETO_OPAQUE/ETO_CLIPPED rectangle (logical) when options ask for it.
  void TextOut(double x, double y, const std::u32string& text, const std::vector<double>& dx,
               uint32_t options, const double* rect);

  // Records the name of a record the player did not draw.
  void Skip(const std::string& name) { ++skipped_[name]; }
  const std::map<std::string, int>& Skipped() const { return skipped_; }
  // Bounds the work one file may cause: records and points cost their share of the band
  // (every band replays them), covered pixels cost what the band draws of them.
  bool Spend(double items, double x0 = 0, double y0 = 0, double x1 = 0, double y1 = 0);
  bool Exhausted() const { return *budget_ <= 0; }

 private:
  void ApplyClip();
  bool SpendRegion(const cairo_region_t* r);
  bool SetSourceBrush(const TMfBrush& b);
  bool SetSourcePen();
  void SetOperator(int rop2);
  void AddPath(const TMfPath& p);
  cairo_fill_rule_t FillRule() const;
  double PenDeviceWidth() const;
  double DashCount(const TMfPath& p) const;

  cairo_t* cr_ = nullptr;
  int32_t bandTop_, outW_, outH_;
  double devOrgX_ = 0, devOrgY_ = 0, devScaleX_ = 1, devScaleY_ = 1;
  double pxPerMmX_ = 3.78, pxPerMmY_ = 3.78;
  TMfDC dc_;
  std::vector<TMfDC> saved_;
  std::vector<std::shared_ptr<TMfObject>> objects_;
  bool inPath_ = false;
  TMfPath path_;
  bool clipApplied_ = false;
  const TMfClip* appliedClip_ = nullptr;
  std::map<std::string, int> skipped_;
  double ownBudget_;
  double* budget_;
  double bandFrac_;
  int32_t bandRows_;
};

// The work one picture may cost, for all its bands and passes together.
double MfWorkBudget();

// A DIB (info header + colour table, then bits) as a pixel surface, through the BMP reader.
// Null when the DIB is not readable.
TMfSurface MfDibSurface(const uint8_t* bmi, size_t bmiLen, const uint8_t* bits, size_t bitsLen);

// A region of many rectangles.
std::shared_ptr<cairo_region_t> MfRegionOf(const std::vector<cairo_rectangle_int_t>& rects);
// The rectangles of a region as a path.
TMfPath MfRegionPath(const cairo_region_t* r);

// Text helpers (mftext.cpp).
std::string MfUtf8(const std::u32string& s);
std::u32string MfDecodeText(const uint8_t* s, size_t n, uint8_t charSet);
std::u32string MfDecodeUtf16(const uint8_t* s, size_t nChars);
