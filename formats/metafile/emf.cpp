// Enhanced metafile records ([MS-EMF]): each record is a 32-bit type and a 32-bit size in
// bytes, followed by its fields in order.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/metafile/mfcanvas.h"
#include "formats/metafile/mfplay.h"
#include "imageio/byteorder.h"

namespace {

// A bounded view of one record from its type field. Every reader checks its bytes against size and
// yields 0 when they fall outside, so field reads below need no checks of their own.
struct TEmfRecord {
  const uint8_t* p;  // the record, from its type field
  size_t size;
  // Written as off <= size and n <= size - off, so off + n is never formed and cannot wrap. For
  // example, with size 16, (12, 4) fits and (12, 8) does not.
  bool Has(size_t off, size_t n) const { return off <= size && n <= size - off; }
  int32_t I(size_t off) const { return Has(off, 4) ? static_cast<int32_t>(GetLE32(p + off)) : 0; }
  uint32_t U(size_t off) const { return Has(off, 4) ? GetLE32(p + off) : 0; }
  // Reinterprets the 32 bits as an IEEE float. NaN and infinities become 0, so transforms and
  // angles built from these values stay finite.
  float F(size_t off) const {
    uint32_t v = U(off);
    float f;
    std::memcpy(&f, &v, 4);
    return std::isfinite(f) ? f : 0.0f;
  }
};

// Looks up the name by table index, so type 1 is HEADER and type 2 is POLYBEZIER. nullptr slots
// and types past the table return nullptr, and the caller turns that into a numbered message.
const char* EmfName(uint32_t t) {
  static const char* names[] = {
      nullptr, "HEADER", "POLYBEZIER", "POLYGON", "POLYLINE", "POLYBEZIERTO", "POLYLINETO",
      "POLYPOLYLINE", "POLYPOLYGON", "SETWINDOWEXTEX", "SETWINDOWORGEX", "SETVIEWPORTEXTEX",
      "SETVIEWPORTORGEX", "SETBRUSHORGEX", "EOF", "SETPIXELV", "SETMAPPERFLAGS", "SETMAPMODE",
      "SETBKMODE", "SETPOLYFILLMODE", "SETROP2", "SETSTRETCHBLTMODE", "SETTEXTALIGN",
      "SETCOLORADJUSTMENT", "SETTEXTCOLOR", "SETBKCOLOR", "OFFSETCLIPRGN", "MOVETOEX",
      "SETMETARGN", "EXCLUDECLIPRECT", "INTERSECTCLIPRECT", "SCALEVIEWPORTEXTEX",
      "SCALEWINDOWEXTEX", "SAVEDC", "RESTOREDC", "SETWORLDTRANSFORM", "MODIFYWORLDTRANSFORM",
      "SELECTOBJECT", "CREATEPEN", "CREATEBRUSHINDIRECT", "DELETEOBJECT", "ANGLEARC", "ELLIPSE",
      "RECTANGLE", "ROUNDRECT", "ARC", "CHORD", "PIE", "SELECTPALETTE", "CREATEPALETTE",
      "SETPALETTEENTRIES", "RESIZEPALETTE", "REALIZEPALETTE", "EXTFLOODFILL", "LINETO", "ARCTO",
      "POLYDRAW", "SETARCDIRECTION", "SETMITERLIMIT", "BEGINPATH", "ENDPATH", "CLOSEFIGURE",
      "FILLPATH", "STROKEANDFILLPATH", "STROKEPATH", "FLATTENPATH", "WIDENPATH", "SELECTCLIPPATH",
      "ABORTPATH", nullptr, "GDICOMMENT", "FILLRGN", "FRAMERGN", "INVERTRGN", "PAINTRGN",
      "EXTSELECTCLIPRGN", "BITBLT", "STRETCHBLT", "MASKBLT", "PLGBLT", "SETDIBITSTODEVICE",
      "STRETCHDIBITS", "EXTCREATEFONTINDIRECTW", "EXTTEXTOUTA", "EXTTEXTOUTW", "POLYBEZIER16",
      "POLYGON16", "POLYLINE16", "POLYBEZIERTO16", "POLYLINETO16", "POLYPOLYLINE16",
      "POLYPOLYGON16", "POLYDRAW16", "CREATEMONOBRUSH", "CREATEDIBPATTERNBRUSHPT", "EXTCREATEPEN",
      "POLYTEXTOUTA", "POLYTEXTOUTW", "SETICMMODE", "CREATECOLORSPACE", "SETCOLORSPACE",
      "DELETECOLORSPACE", "GLSRECORD", "GLSBOUNDEDRECORD", "PIXELFORMAT", "DRAWESCAPE",
      "EXTESCAPE", nullptr, "SMALLTEXTOUT", "FORCEUFIMAPPING", "NAMEDESCAPE", "COLORCORRECTPALETTE",
      "SETICMPROFILEA", "SETICMPROFILEW", "ALPHABLEND", "SETLAYOUT", "TRANSPARENTBLT", nullptr,
      "GRADIENTFILL", "SETLINKEDUFIS", "SETTEXTJUSTIFICATION", "COLORMATCHTOTARGETW",
      "CREATECOLORSPACEW"};
  if (t < sizeof names / sizeof names[0] && names[t]) return names[t];
  return nullptr;
}

// Points of a poly record: 32-bit (8 bytes each) or 16-bit (4 bytes each) pairs at off.
std::vector<TMfPoint> Points(const TEmfRecord& r, size_t off, uint64_t n, bool small) {
  // Each point is two little-endian coordinates, 16-bit or 32-bit, with x first.
  const size_t each = small ? 4 : 8;
  // An offset past the record gives no points; this check also keeps r.size - off from wrapping.
  if (off > r.size) return {};
  // The count is cut to the points that fit. For example, with size 40, off 28 and 32-bit points,
  // (40-28)/8 = 1 point, however large the stored count is.
  n = std::min<uint64_t>(n, (r.size - off) / each);
  std::vector<TMfPoint> pts(static_cast<size_t>(n));
  for (size_t i = 0; i < pts.size(); ++i) {
    const uint8_t* q = r.p + off + i * each;
    // 16-bit coordinates are sign-extended through int16_t, so 0xFFFF becomes -1.0.
    if (small) pts[i] = {double(static_cast<int16_t>(GetLE16(q))), double(static_cast<int16_t>(GetLE16(q + 2)))};
    else pts[i] = {double(static_cast<int32_t>(GetLE32(q))), double(static_cast<int32_t>(GetLE32(q + 4)))};
  }
  return pts;
}

// A DIB given by offsets and sizes relative to the record.
TMfSurface Dib(const TEmfRecord& r, uint32_t offBmi, uint32_t cbBmi, uint32_t offBits,
               uint32_t cbBits) {
  // A missing or out-of-record header gives no surface. A bits block running past the record is
  // cut to the bytes left: with size 100, offBits 80 and cbBits 40, cbBits becomes 20. When no
  // bytes are left, nullptr bits are passed.
  if (cbBmi == 0 || !r.Has(offBmi, cbBmi)) return nullptr;
  if (!r.Has(offBits, cbBits)) cbBits = offBits < r.size ? static_cast<uint32_t>(r.size - offBits) : 0;
  return MfDibSurface(r.p + offBmi, cbBmi, cbBits ? r.p + offBits : nullptr, cbBits);
}

// A RGNDATA block (device units) as a region in output pixels.
std::shared_ptr<cairo_region_t> RgnData(const TEmfRecord& r, size_t off, size_t len,
                                        const TMfCanvas& cv) {
  // The header is 32 bytes with the rectangle count at offset 8, and 16-byte rectangles follow.
  // Each rectangle goes through cv.PixelRect, so the canvas's current mapping decides its units.
  // No rectangles still yields MfRegionOf of an empty list.
  std::vector<cairo_rectangle_int_t> rects;
  if (r.Has(off, 32) && len >= 32) {
    const uint32_t count = r.U(off + 8);
    // Has(off, 32) and len >= 32 keep this subtraction from wrapping. For example, len 64 leaves
    // 32 bytes, so at most 2 rectangles are read even if count says 10.
    const size_t avail = std::min(len, r.size - off) - 32;
    const size_t n = std::min<size_t>(count, avail / 16);
    for (size_t i = 0; i < n; ++i) {
      const size_t q = off + 32 + 16 * i;
      rects.push_back(cv.PixelRect(r.I(q), r.I(q + 4), r.I(q + 8), r.I(q + 12)));
    }
  }
  return MfRegionOf(rects);
}

// Regions come in device units; this canvas view maps them with a plain page.
struct TDeviceView {
  TMfCanvas& cv;
  TMfDC saved;
  explicit TDeviceView(TMfCanvas& c) : cv(c), saved(c.DC()) {
    TMfDC& dc = cv.DC();
    dc.MapMode = 1;
    dc.WindowOrg = {0, 0};
    dc.ViewportOrg = {0, 0};
    const double id[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(dc.Xf, id, sizeof id);
  }
  // Restores the saved DC but keeps the clip as it is now, so a clip change made inside the scope
  // survives.
  ~TDeviceView() {
    TMfClip clip = cv.DC().Clip;
    cv.DC() = saved;
    cv.DC().Clip = clip;
  }
};

// Matrices are six values {m11, m12, m21, m22, dx, dy}. The result is built in r first, so out may
// alias a or b, as the world transform calls do. For example, the translation (1,0,0,1,5,0) times
// the scale (2,0,0,2,0,0) gives (2,0,0,2,10,0).
void Multiply(const double* a, const double* b, double* out) {
  // out = a x b for row-vector transforms [x y 1] * M
  double r[6];
  r[0] = a[0] * b[0] + a[1] * b[2];
  r[1] = a[0] * b[1] + a[1] * b[3];
  r[2] = a[2] * b[0] + a[3] * b[2];
  r[3] = a[2] * b[1] + a[3] * b[3];
  r[4] = a[4] * b[0] + a[5] * b[2] + b[4];
  r[5] = a[4] * b[1] + a[5] * b[3] + b[5];
  std::memcpy(out, r, sizeof r);
}

// Reads height, width and escapement at 0 to 8 and weight at 16; offset 12 is not read. Four flag
// bytes sit at 20 to 23, and the face name is at 28. Missing integers read as 0, while missing
// flags and face keep TMfFont's defaults.
TMfFont LogFontW(const TEmfRecord& r, size_t off) {
  TMfFont f;
  f.Height = r.I(off);
  f.Width = r.I(off + 4);
  f.Escapement = r.I(off + 8);
  f.Weight = r.I(off + 16);
  if (r.Has(off + 20, 4)) {
    f.Italic = r.p[off + 20] != 0;
    f.Underline = r.p[off + 21] != 0;
    f.StrikeOut = r.p[off + 22] != 0;
    f.CharSet = r.p[off + 23];
  }
  if (r.Has(off + 28, 64)) {
    size_t n = 0;
    while (n < 32 && (r.p[off + 28 + 2 * n] | r.p[off + 29 + 2 * n])) ++n;
    f.Face = MfUtf8(MfDecodeUtf16(r.p + off + 28, n));
  }
  return f;
}

// Replaces pixels of the key colour by transparent ones (TRANSPARENTBLT).
TMfSurface KeyOut(const TMfSurface& s, TMfColor key) {
  // Copies into a new ARGB32 surface, making only pixels exactly equal to the opaque key fully
  // transparent. cairo requires a flush before reading pixel data directly and mark_dirty after
  // writing it.
  const int w = cairo_image_surface_get_width(s.get()), h = cairo_image_surface_get_height(s.get());
  TMfSurface o = MfMakeSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (!o) return nullptr;
  cairo_surface_flush(s.get());
  cairo_surface_flush(o.get());
  // Turns the key from 0x00BBGGRR into cairo's 0xAARRGGBB with alpha FF. For example, key
  // 0x000000FF becomes 0xFFFF0000.
  const uint32_t k = 0xFF000000u | ((key & 0xFF) << 16) | (key & 0xFF00) | ((key >> 16) & 0xFF);
  for (int y = 0; y < h; ++y) {
    const uint32_t* in = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s.get()) +
                                                           y * cairo_image_surface_get_stride(s.get()));
    uint32_t* out = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(o.get()) +
                                                y * cairo_image_surface_get_stride(o.get()));
    for (int x = 0; x < w; ++x) out[x] = in[x] == k ? 0 : in[x];
  }
  cairo_surface_mark_dirty(o.get());
  return o;
}

// Text fields start at 36: reference point at 36 and 40, then count at 44, string offset at 48 and
// options at 52. The rectangle follows at 56 to 68 and the advance-array offset at 72. Both
// offsets count from the record start.
void Text(const TEmfRecord& r, TMfCanvas& cv, bool wide) {
  const double x = r.I(36), y = r.I(40);
  const uint32_t n = r.U(44), offString = r.U(48), options = r.U(52);
  double rect[4] = {double(r.I(56)), double(r.I(60)), double(r.I(64)), double(r.I(68))};
  const uint32_t offDx = r.U(72);
  const size_t unit = wide ? 2 : 1;
  // A count above 2^20 or a string past the record is reported. Playback still goes on, with empty
  // text, only when option bit 2 (ETO_OPAQUE) is set, so the opaque rectangle still gets painted.
  if (n > (1u << 20) || !r.Has(offString, static_cast<size_t>(n) * unit)) {
    if (n) cv.Skip("text past its record");
    if (!(options & 2)) return;
  }
  std::u32string text;
  if (r.Has(offString, static_cast<size_t>(n) * unit)) {
    // Narrow text is decoded with the character set of the currently selected font.
    text = wide ? MfDecodeUtf16(r.p + offString, n) : MfDecodeText(r.p + offString, n, cv.DC().Font.CharSet);
  }
  std::vector<double> dx;
  const bool pdy = (options & 0x2000) != 0;  // ETO_PDY: x and y advances
  const size_t step = pdy ? 8 : 4;
  // Advances are read only if the whole array fits. With ETO_PDY each entry is 8 bytes, and only
  // its first 4 bytes, the x advance, are used.
  if (offDx && r.Has(offDx, static_cast<size_t>(n) * step)) {
    // Advances are per code unit; a surrogate pair's two advances belong to one character.
    std::vector<double> units(n);
    for (uint32_t i = 0; i < n; ++i) units[i] = r.I(offDx + i * step);
    // When characters and units match one to one, the advances are used as they are; otherwise
    // they are summed per character. For example, "A" followed by U+1F600 is 3 units with advances
    // 10, 8, 8, giving dx {10, 16}.
    if (text.size() == n) {
      dx = std::move(units);
    } else {
      size_t u = 0;
      for (char32_t c : text) {
        double sum = 0;
        const size_t len = (wide && c >= 0x10000) ? 2 : 1;
        for (size_t k = 0; k < len && u < n; ++k) sum += units[u++];
        dx.push_back(sum);
      }
    }
  }
  // The rectangle is passed only when bit 2 or bit 4 of the options (opaque or clipped) is set.
  cv.TextOut(x, y, text, dx, options, (options & 6) ? rect : nullptr);
}

void Blt(const TEmfRecord& r, TMfCanvas& cv, uint32_t type) {
  // Every blit record handled here keeps its destination x and y at 24 and 28.
  const double dx = r.I(24), dy = r.I(28);
  if (type == 81 || type == 80) {  // STRETCHDIBITS, SETDIBITSTODEVICE
    const double xSrc = r.I(32), ySrc = r.I(36), cxSrc = r.I(40), cySrc = r.I(44);
    TMfSurface s = Dib(r, r.U(48), r.U(52), r.U(56), r.U(60));
    // SETDIBITSTODEVICE has no raster op or destination size, so it copies 1:1 with 0xCC0020
    // (SRCCOPY).
    const uint32_t rop = type == 81 ? r.U(68) : 0xCC0020;
    const double cxDst = type == 81 ? r.I(72) : cxSrc, cyDst = type == 81 ? r.I(76) : cySrc;
    if (!s) {
      // A record with no bitmap header still reaches StretchBlt with a null source, so raster ops
      // that take no source can act. A header that fails to load draws nothing.
      if (r.U(52) == 0) cv.StretchBlt(nullptr, 0, 0, 0, 0, dx, dy, cxDst, cyDst, rop);
      return;
    }
    // The source rectangle counts rows from the bottom of the DIB.
    const double h = cairo_image_surface_get_height(s.get());
    // For example, a DIB of height 100 with ySrc 10 and cySrc 20 starts at surface row 70.
    cv.StretchBlt(s.get(), xSrc, h - ySrc - cySrc, cxSrc, cySrc, dx, dy, cxDst, cyDst, rop);
    return;
  }
  // BITBLT, STRETCHBLT, ALPHABLEND, TRANSPARENTBLT
  const double cxDst = r.I(32), cyDst = r.I(36);
  const uint32_t rop = r.U(40);
  const double xSrc = r.I(44), ySrc = r.I(48);
  double cxSrc = cxDst, cySrc = cyDst;
  // BITBLT has no source size, so it copies at the destination size.
  if (type != 76) {
    cxSrc = r.I(100);
    cySrc = r.I(104);
  }
  TMfSurface s = Dib(r, r.U(84), r.U(88), r.U(92), r.U(96));
  // For TRANSPARENTBLT, the low 24 bits of the field read as rop are the key colour. The keyed
  // copy is drawn with SRCCOPY and the approximation is reported.
  if (type == 116) {
    if (!s) return;
    s = KeyOut(s, rop & 0xFFFFFF);
    if (!s) return;
    cv.StretchBlt(s.get(), xSrc, ySrc, cxSrc, cySrc, dx, dy, cxDst, cyDst, 0xCC0020);
    cv.Skip("TRANSPARENTBLT key approximated");
    return;
  }
  // ALPHABLEND is reported and drawn as a SRCCOPY; the field at 40 is not applied.
  if (type == 114) {
    if (!s) return;
    cv.Skip("ALPHABLEND drawn as copy");
    cv.StretchBlt(s.get(), xSrc, ySrc, cxSrc, cySrc, dx, dy, cxDst, cyDst, 0xCC0020);
    return;
  }
  cv.StretchBlt(s ? s.get() : nullptr, xSrc, ySrc, cxSrc, cySrc, dx, dy, cxDst, cyDst, rop);
}

// Vertex count is at 24, mesh count at 28 and mode at 32. 16-byte vertices start at 36: x, y, then
// 16-bit red, green and blue. Meshes follow the vertices, 12 bytes each for mode 2 triangles and 8
// bytes for rectangles. Mode 1 runs vertically; other rectangle modes run horizontally. Vertices
// go to output pixels once, and all paths are built in pixels.
void Gradient(const TEmfRecord& r, TMfCanvas& cv) {
  const uint32_t nVer = r.U(24), nTri = r.U(28), mode = r.U(32);
  if (nVer > (1u << 20) || !r.Has(36, static_cast<size_t>(nVer) * 16)) return;
  struct V { double x, y, rr, gg, bb; };
  std::vector<V> v(nVer);
  for (uint32_t i = 0; i < nVer; ++i) {
    const size_t q = 36 + 16 * i;
    TMfPoint d = cv.ToPixel(r.I(q), r.I(q + 4));
    // Dividing by 65280 (0xFF00) maps 0xFF00 to 1.0; larger channel values are clamped when the
    // colour is made.
    v[i] = {d.x, d.y, GetLE16(r.p + q + 8) / 65280.0, GetLE16(r.p + q + 10) / 65280.0,
            GetLE16(r.p + q + 12) / 65280.0};
  }
  const size_t base = 36 + static_cast<size_t>(nVer) * 16;
  const size_t each = mode == 2 ? 12 : 8;
  // The 2^20 caps keep the vertex and mesh allocations and the size products bounded before Has is
  // asked.
  if (nTri > (1u << 20) || !r.Has(base, static_cast<size_t>(nTri) * each)) return;
  for (uint32_t i = 0; i < nTri; ++i) {
    const size_t q = base + each * i;
    const uint32_t a = r.U(q), b = r.U(q + 4), c = mode == 2 ? r.U(q + 8) : 0;
    // A mesh with an index out of range is skipped. For rectangles c stays 0, which passes
    // whenever there is a vertex.
    if (a >= nVer || b >= nVer || c >= nVer) continue;
    TMfBrush br;
    if (mode == 2) {
      // Triangles take the mean of their corners.
      const double rr = (v[a].rr + v[b].rr + v[c].rr) / 3, gg = (v[a].gg + v[b].gg + v[c].gg) / 3,
                   bb = (v[a].bb + v[b].bb + v[c].bb) / 3;
      // The colour is packed red in the low byte, as elsewhere, and truncated rather than rounded.
      br.Color = static_cast<uint32_t>(std::clamp(rr, 0.0, 1.0) * 255) |
                 static_cast<uint32_t>(std::clamp(gg, 0.0, 1.0) * 255) << 8 |
                 static_cast<uint32_t>(std::clamp(bb, 0.0, 1.0) * 255) << 16;
      TMfPath p;
      p.MoveTo({v[a].x, v[a].y});
      p.LineTo({v[b].x, v[b].y});
      p.LineTo({v[c].x, v[c].y});
      p.Close();
      cv.FillWith(p, br);
      continue;
    }
    // Rectangles: bands of one colour along the gradient, one per output pixel.
    const double x0 = std::min(v[a].x, v[b].x), x1 = std::max(v[a].x, v[b].x);
    const double y0 = std::min(v[a].y, v[b].y), y1 = std::max(v[a].y, v[b].y);
    const bool vertical = mode == 1;
    const double len = vertical ? y1 - y0 : x1 - x0;
    // There is one band per pixel of span, clamped to 1 to 4096. For example, a 10-pixel span
    // gives 10 bands with t = s/9, so the first band is exactly a's colour and the last is exactly
    // b's.
    const int steps = static_cast<int>(std::clamp(len, 1.0, 4096.0));
    for (int s = 0; s < steps; ++s) {
      const double t = steps > 1 ? double(s) / (steps - 1) : 0;
      auto mix = [&](double from, double to) {
        return std::clamp(from + (to - from) * t, 0.0, 1.0);
      };
      // Adding 0.5 rounds each channel to the nearest of 0 to 255.
      br.Color = static_cast<uint32_t>(mix(v[a].rr, v[b].rr) * 255 + 0.5) |
                 static_cast<uint32_t>(mix(v[a].gg, v[b].gg) * 255 + 0.5) << 8 |
                 static_cast<uint32_t>(mix(v[a].bb, v[b].bb) * 255 + 0.5) << 16;
      // Band s covers span*s/steps to span*(s+1)/steps, so bands tile the box with no gaps.
      const double f0 = (vertical ? y0 : x0) + len * s / steps;
      const double f1 = (vertical ? y0 : x0) + len * (s + 1) / steps;
      TMfPath p;
      if (vertical) {
        p.MoveTo({x0, f0}); p.LineTo({x1, f0}); p.LineTo({x1, f1}); p.LineTo({x0, f1});
      } else {
        p.MoveTo({f0, y0}); p.LineTo({f1, y0}); p.LineTo({f1, y1}); p.LineTo({f0, y1});
      }
      p.Close();
      cv.FillWith(p, br);
    }
  }
}

}  // namespace

void MfPlayEmf(const uint8_t* data, size_t size, const TMfInfo& info, TMfCanvas& cv) {
  // The object table is set up from info.Objects before any record runs. The loop reads records in
  // order from byte 0.
  cv.InitObjects(info.Objects);
  TMfDC& dc = cv.DC();
  size_t pos = 0;
  bool sawEmfPlus = false;
  // Playback ends when fewer than 8 bytes remain, when the canvas is exhausted, when Spend
  // refuses, at the EOF record, or at a bad record size.
  while (pos + 8 <= size && !cv.Exhausted()) {
    const uint32_t type = GetLE32(data + pos);
    const uint32_t rsize = GetLE32(data + pos + 4);
    // Writing the test as size - pos cannot overflow; the loop test already guarantees at least 8
    // bytes remain.
    if (rsize < 8 || rsize > size - pos) {
      cv.Skip("record past the end of the file");
      break;
    }
    const TEmfRecord r{data + pos, rsize};
    // pos moves past the record before dispatch, so a break inside the switch goes on to the next
    // record.
    pos += rsize;
    // Each record costs one unit, including HEADER and EOF.
    if (!cv.Spend(1)) break;
    if (type == 14) break;  // EOF
    switch (type) {
      case 1: break;  // HEADER
      case 2: case 3: case 4: case 5: case 6:
      case 85: case 86: case 87: case 88: case 89: {
        // Point count is at 24 and points start at 28. Subtracting 83 maps the 16-bit types onto 2
        // to 6; for example, POLYLINETO16 (89) becomes 6.
        const bool small = type >= 85;
        const uint32_t kind = small ? type - 83 : type;  // 2..6
        std::vector<TMfPoint> pts = Points(r, 28, r.U(24), small);
        if (kind == 5 || kind == 6) {
          // ...TO forms start at the current position.
          pts.insert(pts.begin(), dc.Cur);
          TMfPath p = kind == 5 ? cv.BezierPath(pts.data(), pts.size(), true)
                                : cv.PolyPath(pts.data(), pts.size(), false);
          // Clearing the leading move joins this piece to the figure already open in the path.
          if (cv.InPath() && !cv.CurrentPath().Empty() && !p.Empty()) {
            // Inside a path the figure continues: no new move.
            p.ops.front() = TMfPath::opLine;
          }
          cv.Draw(p, false, true);
        } else if (kind == 2) {
          cv.Draw(cv.BezierPath(pts.data(), pts.size(), true), false, true);
        } else {
          // Only POLYGON (kind 3) is closed and gets true as Draw's second argument.
          cv.Draw(cv.PolyPath(pts.data(), pts.size(), kind == 3), kind == 3, true);
        }
        // After the insertion, pts is never empty for the TO forms. A record with no points leaves
        // the current position where it was.
        if (!pts.empty() && (kind == 5 || kind == 6)) dc.Cur = pts.back();
        break;
      }
      // Polygon count is at 24 and total point count at 28. One 32-bit count per polygon follows
      // from 32, and the points come after all the counts.
      case 7: case 8: case 90: case 91: {
        const bool small = type >= 90;
        const bool polygon = type == 8 || type == 91;
        const uint32_t polys = r.U(24);
        const uint64_t total = r.U(28);
        // The per-polygon counts must fit in the record after its 32-byte head; for example, size
        // 48 allows at most 4 polygons.
        if (polys > (r.size - std::min<size_t>(r.size, 32)) / 4) break;
        std::vector<TMfPoint> pts = Points(r, 32 + 4 * size_t(polys), total, small);
        TMfPath all;
        size_t at = 0;
        for (uint32_t k = 0; k < polys; ++k) {
          // Each polygon takes at most the points left, so if the counts claim more points than
          // were read, the later polygons get fewer or none.
          const size_t n = std::min<size_t>(r.U(32 + 4 * k), pts.size() - at);
          all.Append(cv.PolyPath(pts.data() + at, n, polygon));
          at += n;
        }
        cv.Draw(all, polygon, true);
        break;
      }
      // Points start at 28, followed by one type byte per point. The path is built directly in
      // output pixels, starting with a move to the current position.
      case 56: case 92: {  // POLYDRAW
        const bool small = type == 92;
        const uint32_t n = r.U(24);
        std::vector<TMfPoint> pts = Points(r, 28, n, small);
        const size_t typesAt = 28 + pts.size() * (small ? 4 : 8);
        TMfPath p;
        TMfPoint cur = cv.ToPixel(dc.Cur.x, dc.Cur.y);
        p.MoveTo(cur);
        for (size_t i = 0; i < pts.size() && r.Has(typesAt + i, 1); ++i) {
          const uint8_t t = r.p[typesAt + i];
          TMfPoint d = cv.ToPixel(pts[i].x, pts[i].y);
          // The type bits are GDI's: 6 is a move, 2 a line, 4 a Bezier that takes this point and
          // the next two, and 1 closes the figure. A Bezier with fewer than two points after it
          // adds nothing.
          if ((t & 6) == 6) p.MoveTo(d);
          else if ((t & 6) == 2) p.LineTo(d);
          else if ((t & 6) == 4 && i + 2 < pts.size()) {
            p.CurveTo(d, cv.ToPixel(pts[i + 1].x, pts[i + 1].y), cv.ToPixel(pts[i + 2].x, pts[i + 2].y));
            i += 2;
          }
          if (t & 1) p.Close();
        }
        if (!pts.empty()) dc.Cur = pts.back();
        cv.Draw(p, false, true);
        break;
      }
      // These records keep their x and y at 8 and 12, stored in logical units as given.
      case 9: dc.WindowExt = {double(r.I(8)), double(r.I(12))}; break;
      case 10: dc.WindowOrg = {double(r.I(8)), double(r.I(12))}; break;
      case 11: dc.ViewportExt = {double(r.I(8)), double(r.I(12))}; break;
      case 12: dc.ViewportOrg = {double(r.I(8)), double(r.I(12))}; break;
      case 13: dc.BrushOrg = {double(r.I(8)), double(r.I(12))}; break;
      // Fills a one-pixel square at the mapped point in the colour at 16, without using the pen.
      case 15: {  // SETPIXELV
        TMfPoint a = cv.ToPixel(r.I(8), r.I(12));
        TMfBrush b;
        b.Color = r.U(16) & 0xFFFFFF;
        TMfPath p;
        p.MoveTo(a); p.LineTo({a.x + 1, a.y}); p.LineTo({a.x + 1, a.y + 1}); p.LineTo({a.x, a.y + 1});
        p.Close();
        cv.FillWith(p, b);
        break;
      }
      case 17: dc.MapMode = r.I(8); break;
      case 18: dc.BkMode = r.I(8); break;
      case 19: dc.PolyFillMode = r.I(8); break;
      case 20: dc.Rop2 = r.I(8); break;
      case 21: dc.StretchMode = r.I(8); break;
      case 22: dc.TextAlign = r.U(8); break;
      // Colours keep their low 24 bits, red in the low byte.
      case 24: dc.TextColor = r.U(8) & 0xFFFFFF; break;
      case 25: dc.BkColor = r.U(8) & 0xFFFFFF; break;
      case 26: {
        // The offset is in device units, so it is applied under TDeviceView, whose destructor
        // keeps the moved clip.
        TDeviceView view(cv);
        cv.OffsetClip(r.I(8), r.I(12));
        break;
      }
      case 27: dc.Cur = {double(r.I(8)), double(r.I(12))}; break;
      case 29: cv.ExcludeClipRect(r.I(8), r.I(12), r.I(16), r.I(20)); break;
      case 30: cv.IntersectClipRect(r.I(8), r.I(12), r.I(16), r.I(20)); break;
      // Each extent is multiplied by its numerator over its denominator, and a zero denominator
      // ignores the record. For example, a window extent of 1000 with 1/2 becomes 500.
      case 31: case 32: {
        const int32_t xn = r.I(8), xd = r.I(12), yn = r.I(16), yd = r.I(20);
        if (xd == 0 || yd == 0) break;
        TMfPoint& e = type == 31 ? dc.ViewportExt : dc.WindowExt;
        e.x = e.x * xn / xd;
        e.y = e.y * yn / yd;
        break;
      }
      case 33: cv.SaveDC(); break;
      case 34: cv.RestoreDC(r.I(8)); break;
      case 35: case 36: {
        double m[6];
        for (int i = 0; i < 6; ++i) m[i] = r.F(8 + 4 * i);
        // SETWORLDTRANSFORM always replaces. For MODIFYWORLDTRANSFORM, mode 1 resets to identity,
        // 2 computes m × Xf and 3 computes Xf × m. Mode 4 replaces, and any other mode is ignored.
        const uint32_t mode = type == 35 ? 4 : r.U(32);
        if (mode == 1) {
          const double id[6] = {1, 0, 0, 1, 0, 0};
          std::memcpy(dc.Xf, id, sizeof id);
        } else if (mode == 2) {
          Multiply(m, dc.Xf, dc.Xf);
        } else if (mode == 3) {
          Multiply(dc.Xf, m, dc.Xf);
        } else if (mode == 4) {
          std::memcpy(dc.Xf, m, sizeof m);
        }
        break;
      }
      case 37: {
        const uint32_t ih = r.U(8);
        // With the high bit set, the low 31 bits name a stock object; otherwise the value is a
        // table slot.
        if (ih & 0x80000000u) cv.SelectStock(ih & 0x7FFFFFFF);
        else if (!cv.SelectObject(ih)) cv.Skip("SELECTOBJECT of an empty slot");
        break;
      }
      // Handle is at 8, followed by style at 12, width at 16 and colour at 24; a negative width is
      // made positive.
      case 38: {
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okPen;
        o->Pen.Style = r.U(12);
        o->Pen.Width = std::abs(r.I(16));
        o->Pen.Color = r.U(24) & 0xFFFFFF;
        cv.PutObject(r.U(8), o);
        break;
      }
      case 95: {  // EXTCREATEPEN
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okPen;
        o->Pen.Style = r.U(28);
        o->Pen.Width = r.U(32);
        // Brush style 1 (a hollow brush) gives the pen style 5 in its low four bits, keeping the
        // other style bits.
        if (r.U(36) == 1) o->Pen.Style = (o->Pen.Style & ~0xFu) | 5;  // hollow brush
        o->Pen.Color = r.U(40) & 0xFFFFFF;
        // Dash entries are capped at 64 and stop at the record's end.
        const uint32_t entries = std::min<uint32_t>(r.U(48), 64);
        for (uint32_t i = 0; i < entries && r.Has(52 + 4 * i, 4); ++i)
          o->Pen.Dashes.push_back(r.U(52 + 4 * i));
        cv.PutObject(r.U(8), o);
        break;
      }
      case 39: {
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okBrush;
        o->Brush.Style = r.U(12);
        o->Brush.Color = r.U(16) & 0xFFFFFF;
        o->Brush.Hatch = r.U(20);
        // Only styles 0 to 2 are kept; any other becomes style 0.
        if (o->Brush.Style > 2) o->Brush.Style = 0;
        cv.PutObject(r.U(8), o);
        break;
      }
      case 93: case 94: {  // CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okBrush;
        o->Brush.Style = 5;
        o->Brush.Pattern = Dib(r, r.U(16), r.U(20), r.U(24), r.U(28));
        o->Brush.MonoPattern = type == 93;
        // A pattern brush whose DIB fails to load falls back to style 0.
        if (!o->Brush.Pattern) o->Brush.Style = 0;
        cv.PutObject(r.U(8), o);
        break;
      }
      case 82: {
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okFont;
        // The font data starts at 12, after the handle at 8.
        o->Font = LogFontW(r, 12);
        cv.PutObject(r.U(8), o);
        break;
      }
      case 49: {
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okPalette;
        // The slot gets a palette object whose entries are not read, so later selects and deletes
        // of that handle find a filled slot.
        cv.PutObject(r.U(8), o);
        break;
      }
      case 40: cv.DeleteObject(r.U(8)); break;
      case 42: { const TMfPath o = cv.EllipsePath(r.I(8), r.I(12), r.I(16), r.I(20), true); cv.Draw(cv.EllipsePath(r.I(8), r.I(12), r.I(16), r.I(20)), true, true, &o); } break;
      case 43: { const TMfPath o = cv.RectPath(r.I(8), r.I(12), r.I(16), r.I(20), true); cv.Draw(cv.RectPath(r.I(8), r.I(12), r.I(16), r.I(20)), true, true, &o); } break;
      case 44:
        { const TMfPath o = cv.RoundRectPath(r.I(8), r.I(12), r.I(16), r.I(20), r.I(24), r.I(28), true); cv.Draw(cv.RoundRectPath(r.I(8), r.I(12), r.I(16), r.I(20), r.I(24), r.I(28)), true, true, &o); }
        break;
      // The box is at 8 to 20 and the two end points at 24 to 36. Kind 1 (CHORD) and kind 2 (PIE)
      // are closed; ARC and ARCTO stay open, and only ARCTO reports its end.
      case 45: case 46: case 47: case 55: {
        const int kind = type == 46 ? 1 : type == 47 ? 2 : 0;
        TMfPoint end;
        TMfPath p = cv.ArcPath(r.I(8), r.I(12), r.I(16), r.I(20), r.I(24), r.I(28), r.I(32),
                               r.I(36), kind, type == 55, &end);
        if (type == 55 && cv.InPath() && !cv.CurrentPath().Empty() && !p.Empty())
          p.ops.front() = TMfPath::opLine;
        cv.Draw(p, kind != 0, true);
        if (type == 55) {
          // The current position moves to the arc's end (output pixels back to logical).
          const double sx = cv.ScaleX(), sy = cv.ScaleY();
          TMfPoint o = cv.ToDevice(0, 0);
          if (sx > 0 && sy > 0) dc.Cur = {(end.x - o.x) / sx, (end.y - o.y) / sy};
        }
        break;
      }
      case 41: {  // ANGLEARC
        // Angles are floats in degrees, turned into radians. The sine term is subtracted, so a
        // positive angle moves toward smaller y.
        const double cx = r.I(8), cy = r.I(12), rad = r.U(16);
        const double a0 = r.F(20) * 3.14159265358979323846 / 180, sw = r.F(24) * 3.14159265358979323846 / 180;
        std::vector<TMfPoint> pts{dc.Cur};
        // Segments are the sweep in radians times 16, clamped to 2 to 256; for example, a 90°
        // sweep (1.57 rad) gives 25.
        const int segs = static_cast<int>(std::clamp(std::fabs(sw) * 16, 2.0, 256.0));
        for (int i = 0; i <= segs; ++i) {
          const double a = a0 + sw * i / segs;
          pts.push_back({cx + rad * std::cos(a), cy - rad * std::sin(a)});
        }
        cv.Draw(cv.PolyPath(pts.data(), pts.size(), false), false, true);
        dc.Cur = pts.back();
        break;
      }
      // Draws a segment from the current position. Inside an open path, its move becomes a line so
      // the figure continues.
      case 54: {
        TMfPoint pts[2] = {dc.Cur, {double(r.I(8)), double(r.I(12))}};
        TMfPath p = cv.PolyPath(pts, 2, false);
        if (cv.InPath() && !cv.CurrentPath().Empty()) p.ops.front() = TMfPath::opLine;
        cv.Draw(p, false, true);
        dc.Cur = pts[1];
        break;
      }
      // Value 2 means clockwise; any other value means counterclockwise.
      case 57: dc.Clockwise = r.U(8) == 2; break;
      case 58: dc.MiterLimit = r.U(8); break;
      case 59: cv.BeginPath(); break;
      case 60: cv.EndPath(); break;
      case 61: cv.CloseFigure(); break;
      // The flag pairs follow the three records: fill only, fill and stroke, then stroke only.
      case 62: cv.FillPath(true, false); break;
      case 63: cv.FillPath(true, true); break;
      case 64: cv.FillPath(false, true); break;
      case 65: case 66: break;  // the path keeps its curves; cairo flattens when it draws
      case 67: cv.PathToClip(r.I(8)); break;
      case 68: cv.AbortPath(); break;
      case 70: {  // GDICOMMENT
        if (r.U(12) == 0x2B464D45u) {  // "EMF+": the EMF records that follow are drawn instead
          // Reported only once per file; the comment's own data is not parsed.
          if (!sawEmfPlus) cv.Skip("EMF+ records (their EMF fallback drawn)");
          sawEmfPlus = true;
        }
        break;
      }
      // Data starts at 32 for FILLRGN, after a brush handle at 28, and at 40 for FRAMERGN, after
      // brush, width and height. INVERTRGN and PAINTRGN have no brush field, so their data starts
      // at 28. Rectangles go through the canvas's current mapping.
      case 71: case 72: case 73: case 74: {  // FILLRGN FRAMERGN INVERTRGN PAINTRGN
        const uint32_t cb = r.U(24);
        const size_t dataAt = type == 71 ? 32 : type == 72 ? 40 : 28;
        std::shared_ptr<cairo_region_t> rgn;
        {
          // Region rectangles are logical units here.
          rgn = RgnData(r, dataAt, cb, cv);
        }
        if (type == 73) {
          cv.InvertRegion(rgn.get());
          break;
        }
        // PAINTRGN uses the selected brush. The other two use the handle at 28 and skip drawing if
        // it names neither a stock object nor a brush.
        TMfBrush brush = dc.Brush;
        if (type != 74) {
          const uint32_t ih = r.U(28);
          if (ih & 0x80000000u) {
            // A stock brush is resolved by selecting it into the DC and then restoring the full DC
            // copy, so the selection does not last.
            TMfDC keep = dc;
            cv.SelectStock(ih & 0x7FFFFFFF);
            brush = dc.Brush;
            dc = keep;
          } else if (TMfObject* o = cv.Object(ih); o && o->Kind == TMfObject::okBrush) {
            brush = o->Brush;
          } else {
            break;
          }
        }
        if (type == 72) {
          cv.FrameRegion(rgn.get(), brush, r.I(32), r.I(36));
          break;
        }
        cv.FillWith(MfRegionPath(rgn.get()), brush);
        break;
      }
      case 75: {  // EXTSELECTCLIPRGN: region in device units
        const uint32_t cb = r.U(8), mode = r.U(12);
        // With no region data, only mode 5 (RGN_COPY) acts, passing a null region; other modes
        // leave the clip alone.
        if (cb == 0 || !r.Has(16, 32)) {
          if (mode == 5) cv.SelectClipRegion(nullptr, 5);
          break;
        }
        std::shared_ptr<cairo_region_t> rgn;
        {
          // The region is converted in device units, and the DC is restored before the clip is
          // set.
          TDeviceView view(cv);
          rgn = RgnData(r, 16, cb, cv);
        }
        cv.SelectClipRegion(rgn.get(), static_cast<int>(mode));
        break;
      }
      case 76: case 77: case 80: case 81: case 114: case 116:
        Blt(r, cv, type);
        break;
      case 83: case 84: Text(r, cv, type == 84); break;
      case 118: Gradient(r, cv); break;
      case 16: case 23: case 28: case 48: case 50: case 51: case 52: case 98: case 99:
      case 100: case 101: case 115: case 120: case 121: case 122:
        break;  // state that does not change the picture
      default: {
        // Record types not handled are reported by name, or by number when unnamed, and playback
        // continues.
        const char* name = EmfName(type);
        char buf[48];
        if (!name) {
          std::snprintf(buf, sizeof buf, "EMF record %u", type);
          name = buf;
        }
        cv.Skip(name);
        break;
      }
    }
  }
}
