// Text of metafile records: character sets, fonts through fontconfig, glyph placement.
#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <cerrno>
#include <strings.h>

#include "formats/metafile/mfcanvas.h"

namespace {

// Above this size in pixels glyphs are drawn as paths.
constexpr double kLargeGlyph = 256;

// Turns a record's character set into an iconv encoding name. Any value not listed falls back to
// CP1252, so an unknown set still decodes as single bytes.
const char* CodePage(uint8_t charSet) {
  switch (charSet) {
    case 128: return "CP932";
    case 129: return "CP949";
    case 130: return "JOHAB";
    case 134: return "GBK";
    case 136: return "BIG5";
    case 161: return "CP1253";
    case 162: return "CP1254";
    case 163: return "CP1258";
    case 177: return "CP1255";
    case 178: return "CP1256";
    case 186: return "CP1257";
    case 204: return "CP1251";
    case 222: return "CP874";
    case 238: return "CP1250";
    case 77: return "MACINTOSH";
    case 255: return "CP437";
    default: return "CP1252";
  }
}

// The symbol font's letters and common signs as Unicode.
char32_t SymbolChar(uint8_t c) {
  // Both tables hold 26 entries, one per ASCII letter, indexed by the letter's offset from 'A' or
  // from 'a'.
  static const char16_t upper[26] = {u'Α', u'Β', u'Χ', u'Δ', u'Ε', u'Φ', u'Γ', u'Η', u'Ι',
                                     u'ϑ', u'Κ', u'Λ', u'Μ', u'Ν', u'Ο', u'Π', u'Θ', u'Ρ',
                                     u'Σ', u'Τ', u'Υ', u'ς', u'Ω', u'Ξ', u'Ψ', u'Ζ'};
  static const char16_t lower[26] = {u'α', u'β', u'χ', u'δ', u'ε', u'φ', u'γ', u'η', u'ι',
                                     u'ϕ', u'κ', u'λ', u'μ', u'ν', u'ο', u'π', u'θ', u'ρ',
                                     u'σ', u'τ', u'υ', u'ϖ', u'ω', u'ξ', u'ψ', u'ζ'};
  if (c >= 'A' && c <= 'Z') return upper[c - 'A'];
  if (c >= 'a' && c <= 'z') return lower[c - 'a'];
  // Bytes with no entry here come back as the code point of the same value; for example, '1'
  // (0x31) stays U+0031.
  switch (c) {
    case 0x22: return U'∀';
    case 0x24: return U'∃';
    case 0x27: return U'∋';
    case 0x2D: return U'−';
    case 0x40: return U'≅';
    case 0x5E: return U'⊥';
    case 0xA2: return U'′';
    case 0xA3: return U'≤';
    case 0xA5: return U'∞';
    case 0xAC: return U'←';
    case 0xAD: return U'↑';
    case 0xAE: return U'→';
    case 0xAF: return U'↓';
    case 0xB0: return U'°';
    case 0xB1: return U'±';
    case 0xB2: return U'″';
    case 0xB3: return U'≥';
    case 0xB4: return U'×';
    case 0xB5: return U'∝';
    case 0xB6: return U'∂';
    case 0xB7: return U'•';
    case 0xB8: return U'÷';
    case 0xB9: return U'≠';
    case 0xBA: return U'≡';
    case 0xBB: return U'≈';
    case 0xBC: return U'…';
    case 0xC4: return U'⊗';
    case 0xC5: return U'⊕';
    case 0xC6: return U'∅';
    case 0xC7: return U'∩';
    case 0xC8: return U'∪';
    case 0xCE: return U'∈';
    case 0xCF: return U'∉';
    case 0xD1: return U'∇';
    case 0xD6: return U'√';
    case 0xD7: return U'⋅';
    case 0xE1: return U'〈';
    case 0xE5: return U'∑';
    case 0xF1: return U'〉';
    case 0xF2: return U'∫';
    default: return c;
  }
}

// Either test is enough. TextOut remaps characters for both cases, but MfDecodeText remaps bytes
// only for charset 2.
bool IsSymbolFace(const TMfFont& f) {
  return f.CharSet == 2 || strcasecmp(f.Face.c_str(), "Symbol") == 0;
}

// Picks 1 to 4 bytes by the code point's range. For example, U+00E9 is below 0x800 and becomes
// 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Generic families for face names the machine does not have.
const char* GenericFamily(const std::string& face) {
  // Only the lower-cased copy is searched for the ASCII names. The non-ASCII byte sequences
  // further down are searched in the unchanged face.
  std::string f = face;
  for (char& ch : f) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const char* serif[] = {"times", "roman", "serif", "georgia", "garamond", "book",
                                "mincho", "simsun", "song", "ming", "batang", "cambria", nullptr};
  static const char* mono[] = {"courier", "mono", "consol", "fixed", "terminal", "lucida console",
                               nullptr};
  // Monospace is tested before serif. A name containing both "courier" and "times" therefore
  // yields monospace.
  for (const char** s = mono; *s; ++s)
    if (f.find(*s) != std::string::npos) return "monospace";
  for (const char** s = serif; *s; ++s)
    if (f.find(*s) != std::string::npos) return "serif";
  if (face.find("\xE5\xAE\x8B") != std::string::npos ||   // song (Chinese serif faces)
      face.find("\xE6\x98\x8E") != std::string::npos)     // ming
    return "serif";
  // Every other name falls back to sans-serif, including an empty face.
  return "sans-serif";
}

// Matched fonts, shared by every playback of the process.
struct FontCache {
  std::mutex lock;
  std::map<std::string, std::pair<cairo_font_face_t*, FcCharSet*>> faces;
};
// The cache is allocated once and never deleted. The cache and the faces it holds therefore stay
// valid for the whole process.
FontCache& Cache() {
  static FontCache* c = new FontCache;
  return *c;
}

// The face for (family, weight, italic), and for a character it lacks when c != 0.
std::pair<cairo_font_face_t*, FcCharSet*> MatchFace(const std::string& family, int weight,
                                                    bool italic, char32_t c) {
  // The lock is held through both the lookup and the fontconfig match. Two threads asking for the
  // same key therefore match it only once; the second thread finds the first one's entry.
  FontCache& cache = Cache();
  std::lock_guard<std::mutex> g(cache.lock);
  // For example, family "serif", weight 700, italic, with c == 0 gives "serif", then a 0x01 byte,
  // then "700i". A fallback lookup also appends a separator and the code point in decimal.
  const std::string key = family + "\x01" + std::to_string(weight) + (italic ? "i" : "r") +
                          (c ? "\x01" + std::to_string(static_cast<uint32_t>(c)) : "");
  auto it = cache.faces.find(key);
  if (it != cache.faces.end()) return it->second;
  FcPattern* pat = FcPatternCreate();
  // The requested face goes in before the generic family. Fontconfig then prefers the requested
  // face and uses the generic one only when the face is missing.
  if (!family.empty())
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(GenericFamily(family)));
  // Weight is cut down to two steps: 600 and above is bold, anything lower is regular.
  FcPatternAddInteger(pat, FC_WEIGHT, weight >= 600 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  // For a fallback lookup, a charset holding c is required, which steers the match toward a font
  // that has that character. The local set is released once it has been added.
  if (c) {
    FcCharSet* cs = FcCharSetCreate();
    FcCharSetAddChar(cs, c);
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    FcCharSetDestroy(cs);
  }
  // Both substitution steps must run before FcFontMatch so the pattern carries the configured
  // defaults.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  FcPatternDestroy(pat);
  // A failed match is cached as a pair of nulls, so the same missing font is not searched again.
  // Callers must test for null; TextOut returns when the primary face is null.
  std::pair<cairo_font_face_t*, FcCharSet*> out{nullptr, nullptr};
  if (match) {
    FcCharSet* cs = nullptr;
    // The charset is copied so it outlives the match, which is destroyed just below. It stays null
    // when the font reports no charset; TextOut then does no fallback lookup for any character.
    if (FcPatternGetCharSet(match, FC_CHARSET, 0, &cs) == FcResultMatch) out.second = FcCharSetCopy(cs);
    out.first = cairo_ft_font_face_create_for_pattern(match);
    FcPatternDestroy(match);
  }
  cache.faces[key] = out;
  return out;
}

}  // namespace

// Null or empty input yields an empty string.
std::u32string MfDecodeText(const uint8_t* s, size_t n, uint8_t charSet) {
  std::u32string out;
  if (!s || n == 0) return out;
  // Charset 2 bypasses iconv: each byte goes through SymbolChar.
  if (charSet == 2) {
    for (size_t i = 0; i < n; ++i) out += SymbolChar(s[i]);
    return out;
  }
  // If iconv cannot open the encoding, the loop at the end maps each byte to the code point of the
  // same value.
  iconv_t cd = iconv_open("UTF-32LE", CodePage(charSet));
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    std::vector<char> in(s, s + n);
    // The buffer is sized at four bytes per input byte plus 16. If it ever fills, E2BIG stops
    // conversion and what was converted so far is kept.
    std::vector<char> buf(n * 4 + 16);
    char* ip = in.data();
    size_t il = n;
    char* op = buf.data();
    size_t ol = buf.size();
    while (il > 0) {
      // On failure, iconv stops at the offending byte. Any error other than E2BIG writes that byte
      // as its own code point (0x81 becomes U+0081) and then resumes after it.
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
        if (errno == E2BIG) break;
        // An invalid or cut byte sequence: take the byte as it is.
        if (ol < 4) break;
        const uint32_t b = static_cast<uint8_t>(*ip);
        std::memcpy(op, &b, 4);
        op += 4; ol -= 4; ++ip; --il;
      }
    }
    iconv_close(cd);
    // Counts whole characters: the bytes written divided by four.
    const size_t got = (buf.size() - ol) / 4;
    for (size_t i = 0; i < got; ++i) {
      uint32_t v;
      std::memcpy(&v, buf.data() + 4 * i, 4);
      out += static_cast<char32_t>(v);
    }
    return out;
  }
  for (size_t i = 0; i < n; ++i) out += static_cast<char32_t>(s[i]);
  return out;
}

std::string MfUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) AppendUtf8(out, c);
  return out;
}

// Reads little-endian 16-bit units, so s must hold 2 * nChars bytes. A high surrogate followed by
// a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Unpaired
// surrogates pass through unchanged.
std::u32string MfDecodeUtf16(const uint8_t* s, size_t nChars) {
  std::u32string out;
  for (size_t i = 0; i < nChars; ++i) {
    char32_t c = static_cast<char32_t>(s[2 * i] | (s[2 * i + 1] << 8));
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < nChars) {
      const char32_t d = static_cast<char32_t>(s[2 * i + 2] | (s[2 * i + 3] << 8));
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    out += c;
  }
  return out;
}

void TMfCanvas::TextOut(double x, double y, const std::u32string& textIn,
                        const std::vector<double>& dx, uint32_t options, const double* rect) {
  // Charges 16 per character plus 1. If the budget refuses, nothing is drawn and the current
  // position does not move.
  if (!Spend(double(textIn.size()) * 16 + 1)) return;
  if (inPath_) {
    Skip("text in a path");
    return;
  }
  ApplyClip();
  const TMfFont& f = dc_.Font;
  const bool symbol = IsSymbolFace(f);
  std::u32string text = textIn;
  // For symbol faces, codes F000–F0FF and codes below 0x100 are remapped through their low byte.
  // U+F061 therefore becomes the same character as 'a'.
  for (char32_t& c : text) {
    if (symbol && c >= 0xF000 && c <= 0xF0FF) c = SymbolChar(static_cast<uint8_t>(c));
    else if (symbol && c < 0x100) c = SymbolChar(static_cast<uint8_t>(c));
  }
  // Bit 1 starts the text at the current position instead of (x, y). The same bit later advances
  // that position by the text's width.
  const bool updateCp = (dc_.TextAlign & 1) != 0;
  TMfPoint origin = updateCp ? ToDevice(dc_.Cur.x, dc_.Cur.y) : ToDevice(x, y);
  // Height 0 gives 16 pixels. Otherwise the height's magnitude is scaled to pixels: Height -12 at
  // ScaleY 2 gives an em of 24.
  double em = f.Height == 0 ? 16 : std::fabs(f.Height) * ScaleY();
  em = std::clamp(em, 0.0, 20000.0);
  // The pixel cost is estimated as a box from the band's top, one em per character wide (at most
  // outW_) and one em high (at most the band's rows).
  if (!Spend(0, 0, bandTop_, std::min(double(outW_), double(textIn.size()) * em),
             bandTop_ + std::min(double(bandRows_), em)))
    return;
  // Symbol text has already been remapped to Unicode, so a serif face is matched instead of the
  // Symbol face name.
  const std::string family = symbol ? std::string("serif") : f.Face;
  auto primary = MatchFace(family, f.Weight, f.Italic, 0);
  if (!primary.first) return;

  // Every cairo state change below, including the ETO_CLIPPED clip, is undone by the matching
  // restore at the end.
  cairo_save(cr_);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  cairo_set_font_options(cr_, fo);
  cairo_font_options_destroy(fo);
  cairo_set_font_face(cr_, primary.first);
  cairo_set_font_size(cr_, em);
  cairo_font_extents_t fe;
  cairo_font_extents(cr_, &fe);
  // For example, Height 20 at scale 1, with extents summing to 24 at size 20: em becomes 400 / 24
  // ≈ 16.7, which makes the cell exactly 20 pixels.
  if (f.Height > 0 && fe.ascent + fe.descent > 0) {
    // A positive height is the cell height (ascent plus descent).
    em = em * em / (fe.ascent + fe.descent);
    cairo_set_font_size(cr_, em);
    cairo_font_extents(cr_, &fe);
  }
  double sx = 1;
  // For example, Width 10 at ScaleX 1 with an 'x' advance of 8 gives sx = 10 / 8.8 ≈ 1.14.
  if (f.Width > 0 && em > 0) {
    // An explicit average width stretches the glyphs horizontally.
    const double avg = std::fabs(f.Width) * ScaleX();
    cairo_text_extents_t te;
    cairo_text_extents(cr_, "x", &te);
    if (te.x_advance > 0) sx = std::clamp(avg / (te.x_advance * 1.1), 0.2, 5.0);
  }
  // Per character: face, UTF-8 and advance.
  struct Glyph {
    cairo_font_face_t* face;
    std::string utf8;
    double advance;
  };
  std::vector<Glyph> glyphs;
  glyphs.reserve(text.size());
  const double extra = dc_.CharExtra * ScaleX();
  double width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    Glyph g{primary.first, {}, 0};
    // Characters below 0x20 keep the primary face and an empty UTF-8 string. They take their
    // advance but draw nothing.
    if (c >= 0x20 && primary.second && !FcCharSetHasChar(primary.second, c)) {
      auto fb = MatchFace(family, f.Weight, f.Italic, c);
      if (fb.first) g.face = fb.first;
    }
    if (c >= 0x20) AppendUtf8(g.utf8, c);
    // Advances from the record are used as given. Only measured advances get the stretch sx and
    // CharExtra.
    if (i < dx.size()) {
      g.advance = dx[i] * ScaleX();
    } else {
      // Measuring needs the glyph's own face to be current. The drawing loop sets the face again
      // for each glyph.
      cairo_set_font_face(cr_, g.face);
      cairo_text_extents_t te;
      cairo_text_extents(cr_, g.utf8.c_str(), &te);
      g.advance = te.x_advance * sx + extra;
    }
    width += g.advance;
    glyphs.push_back(std::move(g));
  }
  cairo_translate(cr_, origin.x, origin.y);
  // Escapement is counterclockwise, but cairo's y axis points down, so the angle is negated. An
  // escapement of 900 turns the text to run upward.
  if (f.Escapement != 0) cairo_rotate(cr_, -f.Escapement * 3.14159265358979323846 / 1800.0);
  double ox = 0, oy = 0;
  // Horizontal bits: 2 aligns right and 6 centres. Vertical bits: 0 (top) drops the baseline by
  // the ascent, 8 (bottom) lifts it by the descent, and any other value keeps the baseline at the
  // origin.
  const uint32_t h = dc_.TextAlign & 6, v = dc_.TextAlign & 24;
  if (h == 2) ox = -width;
  else if (h == 6) ox = -width / 2;
  if (v == 0) oy = fe.ascent;
  else if (v == 8) oy = -fe.descent;
  // The rectangle is built in band pixels under the identity matrix, shifted up by bandTop_. The
  // inner restore brings back the text's translation and rotation while the path itself stays.
  if (rect && (options & 6)) {
    TMfPoint a = ToPixel(rect[0], rect[1]), b = ToPixel(rect[2], rect[3]);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_translate(cr_, 0, -bandTop_);
    cairo_rectangle(cr_, std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x),
                    std::fabs(b.y - a.y));
    cairo_restore(cr_);
    // fill_preserve keeps the rectangle, so ETO_CLIPPED can clip to the same shape.
    if (options & 2) {  // ETO_OPAQUE
      MfSetSource(cr_, dc_.BkColor);
      cairo_fill_preserve(cr_);
    }
    if (options & 4) cairo_clip(cr_);  // ETO_CLIPPED
    cairo_new_path(cr_);
  }
  // OPAQUE mode paints a box behind the text, width wide and ascent plus descent high. It is
  // skipped when ETO_OPAQUE has already painted the rectangle.
  if (dc_.BkMode == 2 && !(options & 2)) {
    MfSetSource(cr_, dc_.BkColor);
    cairo_rectangle(cr_, ox, oy - fe.ascent, width, fe.ascent + fe.descent);
    cairo_fill(cr_);
  }
  MfSetSource(cr_, dc_.TextColor);
  double pen = 0;
  // Each glyph is placed at its pen offset and stretched by sx around its own origin. The pen also
  // advances for glyphs that have nothing to draw.
  for (const Glyph& g : glyphs) {
    if (!g.utf8.empty()) {
      cairo_save(cr_);
      cairo_translate(cr_, ox + pen, oy);
      cairo_scale(cr_, sx, 1);
      cairo_set_font_face(cr_, g.face);
      cairo_set_font_size(cr_, em);
      cairo_move_to(cr_, 0, 0);
      if (em > kLargeGlyph) {
        // Large glyphs are filled as outlines: glyph images of that size would be huge.
        cairo_text_path(cr_, g.utf8.c_str());
        cairo_fill(cr_);
      } else {
        cairo_show_text(cr_, g.utf8.c_str());
      }
      cairo_new_path(cr_);
      cairo_restore(cr_);
    }
    pen += g.advance;
  }
  // Line thickness is em / 14 rounded down, at least 1, so an em of 42 gives 3 pixels. The
  // underline sits a third of the descent below the baseline; the strike-out sits a third of the
  // ascent above it.
  const double lw = std::max(1.0, std::floor(em / 14));
  if (f.Underline) cairo_rectangle(cr_, ox, oy + std::max(1.0, fe.descent / 3), width, lw);
  if (f.StrikeOut) cairo_rectangle(cr_, ox, oy - fe.ascent / 3, width, lw);
  if (f.Underline || f.StrikeOut) cairo_fill(cr_);
  cairo_restore(cr_);
  // The width is in output pixels; dividing by ScaleX converts it back to logical units. Only x
  // moves, even when the text is rotated.
  if (updateCp) {
    const double s = ScaleX();
    if (s > 0) dc_.Cur.x += width / s;
  }
}
