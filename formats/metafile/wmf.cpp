// Windows metafile records ([MS-WMF]): each record is a 32-bit size in 16-bit words, a
// 16-bit function number and its parameters, most of them stored last-first.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/metafile/mfcanvas.h"
#include "formats/metafile/mfplay.h"
#include "imageio/byteorder.h"

namespace {

// The parameters of one record, bounds checked: words past the end read as 0.
struct TWmfRecord {
  // p is the first parameter word, just past the 6-byte record header of size and function; words
  // is the record size less those 3 header words.
  const uint8_t* p;
  size_t words;  // parameter words
  int16_t S(size_t i) const { return i < words ? static_cast<int16_t>(GetLE16(p + 2 * i)) : 0; }
  uint16_t U(size_t i) const { return i < words ? GetLE16(p + 2 * i) : 0; }
  // The low word comes first: parameter words 0x1234 then 0x0056 give 0x00561234.
  uint32_t U32(size_t i) const { return static_cast<uint32_t>(U(i)) | (static_cast<uint32_t>(U(i + 1)) << 16); }
  size_t Bytes() const { return words * 2; }
};

// Names for function numbers the player recognises but does not draw, used only in skip messages;
// nullptr sends the default branch to print the number instead.
const char* WmfName(uint16_t fn) {
  switch (fn) {
    case 0x0035: return "REALIZEPALETTE";
    case 0x0037: return "SETPALENTRIES";
    case 0x00F7: return "CREATEPALETTE";
    case 0x0105: return "SETRELABS";
    case 0x0139: return "RESIZEPALETTE";
    case 0x0149: return "SETLAYOUT";
    case 0x01F9: return "CREATEPATTERNBRUSH";
    case 0x020A: return "SETTEXTJUSTIFICATION";
    case 0x0231: return "SETMAPPERFLAGS";
    case 0x0234: return "SELECTPALETTE";
    case 0x0419: return "FLOODFILL";
    case 0x0436: return "ANIMATEPALETTE";
    case 0x0548: return "EXTFLOODFILL";
    case 0x0626: return "ESCAPE";
    case 0x0922: return "BITBLT";
    case 0x0B23: return "STRETCHBLT";
    case 0x0D33: return "SETDIBTODEV";
    default: return nullptr;
  }
}

// Word 0 is the style, word 1 the width (a negative width is taken as positive), word 2 is not
// read, and words 3 and 4 give the colour with its top byte dropped.
TMfPen WmfPen(const TWmfRecord& r) {
  TMfPen pen;
  pen.Style = r.U(0);
  pen.Width = std::abs(r.S(1));
  pen.Color = r.U32(3) & 0xFFFFFF;
  return pen;
}

// Words 0, 1, 2 and 4 are height, width, escapement and weight, word 3 is not read; from byte 10
// come single bytes for italic, underline, strike-out and character set, and the face name starts
// 8 bytes further on.
TMfFont WmfFont(const TWmfRecord& r) {
  TMfFont f;
  f.Height = r.S(0);
  f.Width = r.S(1);
  f.Escapement = r.S(2);
  f.Weight = r.S(4);
  const uint8_t* b = r.p + 10;
  // The bytes after the first five words; a record too short for them gets 0, so the reads below
  // stay inside the record.
  const size_t avail = r.Bytes() > 10 ? r.Bytes() - 10 : 0;
  if (avail >= 4) {
    f.Italic = b[0] != 0;
    f.Underline = b[1] != 0;
    f.StrikeOut = b[2] != 0;
    f.CharSet = b[3];
  }
  if (avail > 8) {
    const uint8_t* name = b + 8;
    size_t n = 0;
    while (n < avail - 8 && n < 32 && name[n]) ++n;
    f.Face = MfUtf8(MfDecodeText(name, n, f.CharSet == 2 ? 0 : f.CharSet));
  }
  return f;
}

// A packed DIB at byte offset off of the record (info header, colour table, bits).
TMfSurface WmfDib(const TWmfRecord& r, size_t off) {
  // An offset at or past the end gives no surface; otherwise the DIB is handed only the bytes up
  // to the record end.
  if (off >= r.Bytes()) return nullptr;
  return MfDibSurface(r.p + off, r.Bytes() - off, nullptr, 0);
}

// DIBBITBLT and DIBSTRETCHBLT: rop, [source height, width], source y, x, [a reserved word
// when there is no bitmap], height, width, y, x, then the DIB.
void DibBlt(const TWmfRecord& r, TMfCanvas& cv, bool stretch) {
  // Worked layout: a DIBBITBLT with a bitmap has src 2, so source y and x are words 2 and 3, d is
  // 4, the destination is words 4 to 7 and the DIB starts at byte 16.
  const size_t src = stretch ? 4 : 2;
  // Only the parameter count tells the two forms apart: exactly 9 words (11 when stretching) means
  // no bitmap, and the extra reserved word moves the destination one word on.
  const bool noBitmap = r.words == (stretch ? 11u : 9u);
  const size_t d = src + 2 + (noBitmap ? 1 : 0);
  const double dh = r.S(d), dw = r.S(d + 1), dy = r.S(d + 2), dx = r.S(d + 3);
  if (noBitmap) {
    // Without a source only the raster operation from words 0 and 1 is applied to the destination.
    cv.StretchBlt(nullptr, 0, 0, 0, 0, dx, dy, dw, dh, r.U32(0));
    return;
  }
  TMfSurface s = WmfDib(r, (d + 4) * 2);
  // Without stretching the source has the destination's size.
  const double sh = stretch ? r.S(2) : dh, sw = stretch ? r.S(3) : dw;
  // A DIB that cannot be decoded draws nothing.
  if (s) cv.StretchBlt(s.get(), r.S(src + 1), r.S(src), sw, sh, dx, dy, dw, dh, r.U32(0));
}

// An absent surface counts as 0 rows.
int64_t SurfaceHeight(const TMfSurface& s) { return s ? cairo_image_surface_get_height(s.get()) : 0; }

std::shared_ptr<cairo_region_t> WmfRegion(const TWmfRecord& r, const TMfCanvas& cv) {
  // nextInChain, objectType, objectCount(2 words), regionSize, scanCount, maxScan, bbox(4)
  const size_t scans = r.U(5);
  std::vector<cairo_rectangle_int_t> rects;
  // The first scan begins after the 11 header words listed above (indices 0 to 10).
  size_t w = 11;
  // Each scan is its count, top and bottom, then count coordinates paired as left and right, then
  // the count again; a scan whose three leading words do not fit ends the walk.
  for (size_t s = 0; s < scans && w + 3 <= r.words; ++s) {
    const size_t count = r.U(w);
    const int16_t top = r.S(w + 1), bottom = r.S(w + 2);
    w += 3;
    // Example: count 4 yields two rectangles and moves w on by 3 + 4 + 1 = 8 words in total; the
    // inner loop also stops at the record end.
    for (size_t k = 0; k + 1 < count && w + 1 < r.words; k += 2, w += 2)
      rects.push_back(cv.PixelRect(r.S(w), top, r.S(w + 1), bottom));
    // With an odd count the unpaired last coordinate is stepped over.
    if (count % 2) ++w;
    ++w;  // the trailing count
  }
  return MfRegionOf(rects);
}

}  // namespace

// Records are played in file order from info.RecordsStart, each updating the canvas DC, its object
// table or the picture; playback stops at function 0, at a record that does not fit in the data,
// or when the canvas runs out of budget.
void MfPlayWmf(const uint8_t* data, size_t size, const TMfInfo& info, TMfCanvas& cv) {
  // The object table is set up from the header before any record creates objects.
  cv.InitObjects(info.Objects);
  TMfDC& dc = cv.DC();
  size_t pos = info.RecordsStart;
  while (pos + 6 <= size && !cv.Exhausted()) {
    const uint32_t sizeWords = GetLE32(data + pos);
    const uint16_t fn = GetLE16(data + pos + 4);
    // Fewer than 3 words cannot hold the record header; dividing the bytes left, rather than
    // multiplying sizeWords, keeps the test from overflowing: with 100 bytes left at most 50 words
    // fit.
    if (sizeWords < 3 || sizeWords > (size - pos) / 2) {
      cv.Skip("record past the end of the file");
      break;
    }
    const TWmfRecord r{data + pos + 6, sizeWords - 3};
    // pos moves on before the record is handled, so every break out of the switch continues with
    // the next record.
    pos += static_cast<size_t>(sizeWords) * 2;
    // Every record costs one unit of budget, the end record included.
    if (!cv.Spend(1)) break;
    if (fn == 0) break;  // EOF
    switch (fn) {
      case 0x0201: dc.BkColor = r.U32(0) & 0xFFFFFF; break;
      case 0x0102: dc.BkMode = r.U(0); break;
      case 0x0103: dc.MapMode = r.U(0); break;
      case 0x0104: dc.Rop2 = r.U(0); break;
      case 0x0106: dc.PolyFillMode = r.U(0); break;
      case 0x0107: dc.StretchMode = r.U(0); break;
      case 0x0108: dc.CharExtra = r.S(0); break;
      case 0x0209: dc.TextColor = r.U32(0) & 0xFFFFFF; break;
      case 0x012E: dc.TextAlign = r.U(0); break;
      // Coordinate pairs are stored y first, then x.
      case 0x020B: dc.WindowOrg = {double(r.S(1)), double(r.S(0))}; break;
      case 0x020C: dc.WindowExt = {double(r.S(1)), double(r.S(0))}; break;
      case 0x020F:
        dc.WindowOrg.x += r.S(1);
        dc.WindowOrg.y += r.S(0);
        break;
      // x is scaled by word 2 over word 3 and y by word 0 over word 1, e.g. an extent of 1000 with
      // 3 over 2 becomes 1500; a zero divisor leaves both unchanged.
      case 0x0410:
        if (r.S(3) && r.S(1)) {
          dc.WindowExt.x = dc.WindowExt.x * r.S(2) / r.S(3);
          dc.WindowExt.y = dc.WindowExt.y * r.S(0) / r.S(1);
        }
        break;
      case 0x020D: case 0x020E: case 0x0211: case 0x0412:
        break;  // the viewport is the output picture
      case 0x0214: dc.Cur = {double(r.S(1)), double(r.S(0))}; break;
      case 0x0213: {
        // The line runs from the current position to the given point, which then becomes the
        // current position.
        TMfPoint pts[2] = {dc.Cur, {double(r.S(1)), double(r.S(0))}};
        cv.Draw(cv.PolyPath(pts, 2, false), false, true);
        dc.Cur = pts[1];
        break;
      }
      // The four words are passed in reverse of their stored order, as parameters are stored
      // last-first.
      case 0x0415: cv.ExcludeClipRect(r.S(3), r.S(2), r.S(1), r.S(0)); break;
      case 0x0416: cv.IntersectClipRect(r.S(3), r.S(2), r.S(1), r.S(0)); break;
      case 0x0220: cv.OffsetClip(r.S(1), r.S(0)); break;
      // Each of these shapes builds its path twice, once with a trailing true argument, and passes
      // that second path as the last argument of Draw.
      case 0x0418: { const TMfPath o = cv.EllipsePath(r.S(3), r.S(2), r.S(1), r.S(0), true); cv.Draw(cv.EllipsePath(r.S(3), r.S(2), r.S(1), r.S(0)), true, true, &o); } break;
      case 0x041B: { const TMfPath o = cv.RectPath(r.S(3), r.S(2), r.S(1), r.S(0), true); cv.Draw(cv.RectPath(r.S(3), r.S(2), r.S(1), r.S(0)), true, true, &o); } break;
      case 0x061C:
        { const TMfPath o = cv.RoundRectPath(r.S(5), r.S(4), r.S(3), r.S(2), r.S(1), r.S(0), true); cv.Draw(cv.RoundRectPath(r.S(5), r.S(4), r.S(3), r.S(2), r.S(1), r.S(0)), true, true, &o); }
        break;
      case 0x0817: case 0x081A: case 0x0830: {
        // 0x0817 gets kind 0 and is only stroked; 0x0830 (kind 1) and 0x081A (kind 2) are filled
        // as well.
        const int kind = fn == 0x0817 ? 0 : fn == 0x0830 ? 1 : 2;
        TMfPath p = cv.ArcPath(r.S(7), r.S(6), r.S(5), r.S(4), r.S(3), r.S(2), r.S(1), r.S(0),
                               kind, false, nullptr);
        cv.Draw(p, kind != 0, true);
        break;
      }
      case 0x041F: {  // SETPIXEL
        // The DC brush is swapped for a brush of style 0 in the pixel's colour, a one-pixel square
        // in output coordinates is filled without a stroke, and the old brush is put back so later
        // fills are unaffected.
        const TMfColor keep = dc.Brush.Color;
        const uint32_t keepStyle = dc.Brush.Style;
        dc.Brush.Color = r.U32(0) & 0xFFFFFF;
        dc.Brush.Style = 0;
        TMfPoint a = cv.ToPixel(r.S(3), r.S(2));
        TMfPath p;
        p.MoveTo(a);
        p.LineTo({a.x + 1, a.y});
        p.LineTo({a.x + 1, a.y + 1});
        p.LineTo({a.x, a.y + 1});
        p.Close();
        cv.Draw(p, true, false);
        dc.Brush.Color = keep;
        dc.Brush.Style = keepStyle;
        break;
      }
      case 0x0324: case 0x0325: {
        // The count is clamped to at least 0 and to the pairs that fit after the count word: 7
        // words and a count of 10 give 3 points.
        const size_t n = std::min<size_t>(std::max<int>(r.S(0), 0), (r.words - 1) / 2);
        std::vector<TMfPoint> pts(n);
        for (size_t i = 0; i < n; ++i) pts[i] = {double(r.S(1 + 2 * i)), double(r.S(2 + 2 * i))};
        const bool polygon = fn == 0x0324;
        cv.Draw(cv.PolyPath(pts.data(), n, polygon), polygon, true);
        break;
      }
      case 0x0538: {
        // Word 0 is the polygon count, then one point count per polygon, then all the points;
        // every polygon is appended to one path drawn once, so they are filled together.
        const size_t polys = std::min<size_t>(r.U(0), r.words);
        size_t w = 1 + polys;
        TMfPath all;
        for (size_t k = 0; k < polys; ++k) {
          // Each polygon's count is clamped to the pairs left in the record, so a short record
          // gives fewer or empty polygons rather than reads past its end.
          const size_t n = std::min<size_t>(r.U(1 + k), (r.words > w ? r.words - w : 0) / 2);
          std::vector<TMfPoint> pts(n);
          for (size_t i = 0; i < n; ++i) pts[i] = {double(r.S(w + 2 * i)), double(r.S(w + 2 * i + 1))};
          w += 2 * n;
          all.Append(cv.PolyPath(pts.data(), n, true));
        }
        cv.Draw(all, true, true);
        break;
      }
      case 0x001E: cv.SaveDC(); break;
      case 0x0127: cv.RestoreDC(r.S(0)); break;
      case 0x012D: {
        // Selecting an empty slot is reported but playback goes on.
        if (!cv.SelectObject(r.U(0))) cv.Skip("SELECTOBJECT of an empty slot");
        break;
      }
      case 0x01F0: cv.DeleteObject(r.U(0)); break;
      case 0x02FA: {
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okPen;
        o->Pen = WmfPen(r);
        cv.AddObject(o);
        break;
      }
      case 0x02FC: {
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okBrush;
        o->Brush.Style = r.U(0);
        o->Brush.Color = r.U32(1) & 0xFFFFFF;
        o->Brush.Hatch = r.U(3);
        // Any style other than 0, 1 or 2 is drawn as style 0.
        if (o->Brush.Style != 0 && o->Brush.Style != 1 && o->Brush.Style != 2) o->Brush.Style = 0;
        cv.AddObject(o);
        break;
      }
      case 0x02FB: {
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okFont;
        o->Font = WmfFont(r);
        cv.AddObject(o);
        break;
      }
      case 0x0142: {  // DIBCREATEPATTERNBRUSH
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okBrush;
        o->Brush.Style = 5;
        // The DIB follows two words, at byte 4; one that cannot be decoded leaves a style 0 brush.
        o->Brush.Pattern = WmfDib(r, 4);
        if (!o->Brush.Pattern) o->Brush.Style = 0;
        cv.AddObject(o);
        break;
      }
      // An object is still added for these records, so each creating record takes one table slot
      // just as a drawn object would.
      case 0x01F9: case 0x00F7: {  // pattern brush from a device bitmap, palette: placeholders
        auto o = std::make_shared<TMfObject>();
        if (fn == 0x01F9) {
          o->Kind = TMfObject::okBrush;
          o->Brush.Color = 0x808080;
          cv.Skip("CREATEPATTERNBRUSH drawn grey");
        } else {
          o->Kind = TMfObject::okPalette;
        }
        cv.AddObject(o);
        break;
      }
      case 0x06FF: {
        auto o = std::make_shared<TMfObject>();
        o->Kind = TMfObject::okRegion;
        o->Region = WmfRegion(r, cv);
        cv.AddObject(o);
        break;
      }
      case 0x012C: {  // SELECTCLIPREGION
        TMfObject* o = cv.Object(r.U(0));
        // A missing object or one of another kind is passed as null.
        cv.SelectClipRegion(o && o->Kind == TMfObject::okRegion ? o->Region.get() : nullptr, 5);
        break;
      }
      case 0x0228: case 0x0429: {  // FILLREGION, FRAMEREGION
        TMfObject* rg = cv.Object(r.U(0));
        TMfObject* br = cv.Object(r.U(1));
        // The record is ignored unless both indices hold objects of the needed kinds.
        if (!rg || rg->Kind != TMfObject::okRegion || !br || br->Kind != TMfObject::okBrush) break;
        if (fn == 0x0228) {
          cv.FillWith(MfRegionPath(rg->Region.get()), br->Brush);
        } else {
          cv.FrameRegion(rg->Region.get(), br->Brush, r.S(3), r.S(2));
        }
        break;
      }
      case 0x012A: case 0x012B: {  // INVERTREGION, PAINTREGION
        TMfObject* rg = cv.Object(r.U(0));
        if (!rg || rg->Kind != TMfObject::okRegion) break;
        if (fn == 0x012A) {
          cv.InvertRegion(rg->Region.get());
        } else {
          cv.FillWith(MfRegionPath(rg->Region.get()), dc.Brush);
        }
        break;
      }
      case 0x0521: {  // TEXTOUT: count, string, y, x
        // n is clamped to the bytes after the count word; the string is padded to whole words, so
        // y and x follow it: 5 bytes take 3 words, putting y at word 4 and x at word 5.
        const size_t n = std::min<size_t>(std::max<int>(r.S(0), 0), r.Bytes() > 2 ? r.Bytes() - 2 : 0);
        const size_t w = 1 + (n + 1) / 2;
        cv.TextOut(r.S(w + 1), r.S(w), MfDecodeText(r.p + 2, n, dc.Font.CharSet), {}, 0, nullptr);
        break;
      }
      case 0x0A32: {  // EXTTEXTOUT: y, x, count, options, [rect], string, [dx]
        const double y = r.S(0), x = r.S(1);
        const size_t count = std::max<int>(r.S(2), 0);
        const uint16_t opts = r.U(3);
        size_t w = 4;
        double rect[4];
        // The rectangle is read only when option bits 2 or 4 are set and the record has the 8
        // words to hold it.
        const bool hasRect = (opts & 6) != 0 && r.words >= 8;
        if (hasRect) {
          rect[0] = r.S(4); rect[1] = r.S(5); rect[2] = r.S(6); rect[3] = r.S(7);
          w = 8;
        }
        // n is clamped to the bytes after the fixed words, so a short record loses the end of its
        // string.
        const size_t avail = r.Bytes() > 2 * w ? r.Bytes() - 2 * w : 0;
        const size_t n = std::min(count, avail);
        std::u32string text = MfDecodeText(r.p + 2 * w, n, dc.Font.CharSet);
        w += (n + 1) / 2;
        std::vector<double> dx;
        // The advances are used only when all count words fit after the padded string; otherwise
        // the text is drawn without them.
        if (r.words >= w + count) {
          // One advance per byte of text; multi-byte characters take the sum of theirs.
          std::vector<double> perByte(count);
          for (size_t i = 0; i < count; ++i) perByte[i] = r.S(w + i);
          if (text.size() == count) {
            dx = perByte;
          } else {
            // Double-byte character sets: a lead byte and its trail share one character.
            const uint8_t* bytes = r.p + 2 * (hasRect ? 8 : 4);
            for (size_t b = 0; b < n && dx.size() < text.size();) {
              const uint8_t c = bytes[b];
              // Character set 128 takes lead bytes in 0x81 to 0x9F and 0xE0 to 0xFC, every other
              // set 0x81 to 0xFE; a lead byte that ends the string counts alone. Example: 0x82
              // 0xA0 0x41 under set 128 gives two characters, advances a+b and c.
              const bool lead = dc.Font.CharSet == 128 ? ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC))
                                                       : (c >= 0x81 && c <= 0xFE);
              const size_t len = lead && b + 1 < n ? 2 : 1;
              double sum = 0;
              for (size_t k = 0; k < len; ++k) sum += perByte[b + k];
              b += len;
              dx.push_back(sum);
            }
          }
        }
        cv.TextOut(x, y, text, dx, opts, hasRect ? rect : nullptr);
        break;
      }
      case 0x061D: {  // PATBLT: rop, height, width, y, x
        // No source: only the raster operation from words 0 and 1 is applied.
        cv.StretchBlt(nullptr, 0, 0, 0, 0, r.S(5), r.S(4), r.S(3), r.S(2), r.U32(0));
        break;
      }
      case 0x0940: case 0x0B41: DibBlt(r, cv, fn == 0x0B41); break;
      case 0x0F43: {  // STRETCHDIB: rop, usage, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst, DIB
        // The DIB follows the 11 parameter words, at byte 22.
        TMfSurface s = WmfDib(r, 22);
        if (s) {
          // The source rectangle counts rows from the bottom of the DIB.
          const double sh = r.S(3), sy = double(SurfaceHeight(s)) - r.S(5) - sh;
          cv.StretchBlt(s.get(), r.S(6), sy, r.S(4), sh, r.S(10), r.S(9), r.S(8), r.S(7), r.U32(0));
        }
        break;
      }
      case 0x0D33: {  // SETDIBTODEV: usage, scans, start, ySrc, xSrc, h, w, yDst, xDst, DIB
        TMfSurface s = WmfDib(r, 18);
        if (s) {
          // Source and destination have the same h by w size, flipped as above, and the raster
          // operation is always 0xCC0020.
          const double h = r.S(5), sy = double(SurfaceHeight(s)) - r.S(3) - h;
          cv.StretchBlt(s.get(), r.S(4), sy, r.S(6), h, r.S(8), r.S(7), r.S(6), h, 0xCC0020);
        }
        break;
      }
      case 0x0626: {
        // Escape 15 passes silently; every other escape is reported as skipped.
        if (r.U(0) != 15) cv.Skip("ESCAPE");  // comments carry nothing to draw
        break;
      }
      default: {
        // Unnamed numbers are reported as hex, e.g. "WMF record 0x0123".
        const char* name = WmfName(fn);
        char buf[48];
        if (!name) {
          std::snprintf(buf, sizeof buf, "WMF record 0x%04X", fn);
          name = buf;
        }
        cv.Skip(name);
        break;
      }
    }
  }
}
