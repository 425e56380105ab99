/*
 * Exercises the TIFF reader by assembling TIFF and BigTIFF files byte by byte in memory, decoding
 * them with ReadTIFF, and comparing the pixels, mask and filled TIOParams with expected values.
 * Build lays out a classic TIFF from Dir and Tag descriptions: strip data first, then each
 * directory with its out-of-line values, then the patched cross-references and the page chain.
 * BigTiff writes a single BigTIFF directory whose values are all inline. Load is the one decoding
 * entry point: it installs the LZW coders, lets a callback adjust TIOParams, and routes the abort
 * flag and reason into a Loaded record. Pixels turns a bitmap into "rrggbb" words so whole images
 * compare as one string, and the interoperation tests shell out to tiffcp, ImageMagick and, when
 * present, Pillow, skipping when the first two are missing.
 */
#include "formats/tiff/tiff.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "colour/colorspace.h"
#include "formats/lzw/lzw.h"
#include "formats/tiff/tiff_ifd.h"
#include "formats/tiff/tifftags.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Building TIFF files by hand ---------------------------------------------------------

struct Tag {
  // Tag number; Build sorts each directory's entries by it before writing, so tags may be listed
  // in any order.
  uint16_t tag;
  // TIFF field type: ASCII, BYTE and UNDEFINED take their bytes from text, every other type from
  // vals, with the element width from TiffTypeSize.
  uint16_t type;
  std::vector<uint32_t> vals;  // integers; rationals as numerator, denominator pairs
  std::string text = {};       // ASCII (NUL added) or raw bytes for BYTE/UNDEFINED
  // Whatever vals holds is written first and overwritten with that directory's offset once every
  // directory has been placed, so a reference may point forward.
  int ifdRef = -1;             // a LONG pointing at directory number ifdRef of the file
};

// Each helper leaves the unused member empty; Rat stores one rational as a numerator, denominator
// pair, so Build writes a count of 1 and 8 bytes out of line.
Tag Short(uint16_t t, std::vector<uint32_t> v) { return {t, tftShort, std::move(v)}; }
Tag Long(uint16_t t, std::vector<uint32_t> v) { return {t, tftLong, std::move(v)}; }
Tag Rat(uint16_t t, uint32_t n, uint32_t d) { return {t, tftRational, {n, d}}; }
// Build appends the terminating NUL, so Ascii(t, "doc") is written with count 4 and fits inline.
Tag Ascii(uint16_t t, const std::string& s) { return {t, tftAscii, {}, s}; }
// Raw bytes with no terminator added; embedded NULs survive when the string is built with an
// explicit length, as the EXIF UserComment below is.
Tag Undef(uint16_t t, const std::string& s) { return {t, tftUndefined, {}, s}; }

// One directory to write: its tags, its strip or tile data, and how Build places it.
struct Dir {
  // Need not be sorted; Build sorts them after appending the offsets and byte-count tags itself.
  std::vector<Tag> tags = {};
  std::vector<Bytes> strips = {};  // StripOffsets/StripByteCounts are added for them
  bool chained = true;        // part of the main chain (false: EXIF directories)
  bool tiles = false;         // the chunks are tiles (TileOffsets/TileByteCounts)
  // With false only the offsets tag is written, leaving the reader to work out where each strip
  // ends.
  bool counts = true;         // write the byte counts
};

struct Writer {
  // Chooses the byte order of every value written through P16, P32 and the value encoding in
  // Build.
  bool big;
  // The whole file as built so far; every offset handed out is an index into it.
  Bytes b;
  void P16(size_t at, uint32_t v) { PutU16(&b[at], v, big); }
  void P32(size_t at, uint32_t v) { PutU32(&b[at], v, big); }
  // Pads to an even length first so each appended block starts on a word boundary, then returns
  // the offset of the block's first byte, not of the padding.
  size_t Append(const Bytes& d) {
    if (b.size() & 1) b.push_back(0);
    const size_t at = b.size();
    b.insert(b.end(), d.begin(), d.end());
    return at;
  }
};

// A file of the directories; the chain links the chained ones in order.
Bytes Build(bool big, std::vector<Dir> dirs) {
  // Lays out all strip data first, then each directory with its out-of-line values after it, then
  // patches inter-directory references and the chain. dirs is taken by value because the first
  // pass adds tags to each directory.
  Writer w{big, {}};
  // The 8-byte header: two byte-order bytes, magic 42, and the first-directory offset at byte 4,
  // which stays zero until the chain is linked.
  w.b.resize(8);
  // 'MM' marks big-endian and 'II' little-endian, matching the order PutU16 and PutU32 use for
  // big.
  w.b[0] = w.b[1] = big ? 'M' : 'I';
  w.P16(2, 42);
  // First pass: every strip or tile goes into the file before any directory, so its offset is
  // known when the offsets tag is encoded.
  for (Dir& d : dirs) {
    std::vector<uint32_t> offs, counts;
    for (const Bytes& s : d.strips) {
      offs.push_back(static_cast<uint32_t>(w.Append(s)));
      counts.push_back(static_cast<uint32_t>(s.size()));
    }
    // A directory without strips gets neither offsets nor counts, which the EXIF directory relies
    // on.
    if (!d.strips.empty()) {
      // Offsets and counts are always LONG, one value per chunk; with two or more chunks the array
      // goes out of line.
      d.tags.push_back(Long(d.tiles ? ttTileOffsets : ttStripOffsets, offs));
      if (d.counts) d.tags.push_back(Long(d.tiles ? ttTileByteCounts : ttStripByteCounts, counts));
    }
    // Entries must appear in ascending tag order; sorting after the push also puts the added
    // offset and count tags in place.
    std::sort(d.tags.begin(), d.tags.end(), [](const Tag& a, const Tag& c) { return a.tag < c.tag; });
  }
  // Directories, with out-of-line values after each.
  std::vector<size_t> at(dirs.size()), nextField(dirs.size());
  // For each directory, the entry value positions to overwrite with another directory's offset,
  // paired with that directory's index; resolved after all directories are placed.
  std::vector<std::vector<std::pair<size_t, int>>> refs(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    const Dir& d = dirs[i];
    // Directories start on a word boundary; the previous directory's out-of-line values may have
    // left the file at an odd length.
    if (w.b.size() & 1) w.b.push_back(0);
    at[i] = w.b.size();
    const size_t n = d.tags.size();
    // Room for the 2-byte entry count, 12 bytes per entry and the 4-byte next offset; resize
    // zero-fills, so the next offset reads 0, ending the chain, unless linked later. Six tags take
    // 2 + 72 + 4 = 78 bytes.
    w.b.resize(at[i] + 2 + 12 * n + 4);
    w.P16(at[i], static_cast<uint32_t>(n));
    // Remembered so the chain pass can write the following directory's offset here.
    nextField[i] = at[i] + 2 + 12 * n;
    for (size_t k = 0; k < n; ++k) {
      const Tag& t = d.tags[k];
      const size_t e = at[i] + 2 + 12 * k;
      Bytes val;
      uint32_t count;
      // Byte-sized types take their bytes from text and count them one per byte.
      if (t.type == tftAscii || t.type == tftUndefined || t.type == tftByte) {
        val.assign(t.text.begin(), t.text.end());
        if (t.type == tftAscii) val.push_back(0);
        count = static_cast<uint32_t>(val.size());
      } else {
        // RATIONAL is 8 bytes per value but is encoded as its two 32-bit halves, so each vals
        // element takes 4 bytes and the count is half the element count: Rat(ttXResolution, 11811,
        // 100) gives count 1 and 8 bytes.
        const uint32_t size = TiffTypeSize(t.type);
        count = static_cast<uint32_t>(t.type == tftRational ? t.vals.size() / 2 : t.vals.size());
        val.resize(t.vals.size() * (size == 8 ? 4 : size));
        for (size_t j = 0; j < t.vals.size(); ++j) {
          // SHORT values are written in 16 bits, all others in 32 bits, in the file's byte order.
          if (size == 2) PutU16(&val[2 * j], t.vals[j], big);
          else PutU32(&val[4 * j], t.vals[j], big);
        }
      }
      w.P16(e, t.tag);
      w.P16(e + 2, t.type);
      w.P32(e + 4, count);
      // The field is first filled like any LONG and overwritten in the patch pass below.
      if (t.ifdRef >= 0) refs[i].push_back({e + 8, t.ifdRef});
      // Values of up to 4 bytes sit in the entry itself, left-justified, the rest still zero from
      // the resize; longer ones are appended after the directory and the entry holds their offset.
      // Two SHORTs fit inline, a RATIONAL never does.
      if (val.size() <= 4) {
        std::copy(val.begin(), val.end(), w.b.begin() + static_cast<long>(e + 8));
      } else {
        const size_t o = w.Append(val);
        w.P32(e + 8, static_cast<uint32_t>(o));
      }
    }
  }
  // Patched only now, because an entry may point at a directory laid out after its own, as the
  // image's EXIF pointer does.
  for (size_t i = 0; i < dirs.size(); ++i)
    for (auto& r : refs[i]) w.P32(r.first, static_cast<uint32_t>(at[r.second]));
  // Chained directories are linked in list order: the first one's offset goes into the header,
  // each later one into the previous chained directory's next field. Unchained ones stay reachable
  // only through a reference, and the last chained directory keeps a next offset of 0.
  int prev = -1;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (!dirs[i].chained) continue;
    if (prev < 0) w.P32(4, static_cast<uint32_t>(at[i]));
    else w.P32(nextField[prev], static_cast<uint32_t>(at[i]));
    prev = static_cast<int>(i);
  }
  return w.b;
}

// The tags of a simple image.
std::vector<Tag> Image(uint32_t w, uint32_t h, std::vector<uint32_t> bits, uint32_t photometric,
                       uint32_t compression = 1) {
  // SamplesPerPixel is the number of BitsPerSample values, so {8, 8, 8} gives 3; compression 1 is
  // uncompressed. No RowsPerStrip is written.
  return {Long(ttImageWidth, {w}), Long(ttImageLength, {h}), Short(ttBitsPerSample, bits),
          Short(ttCompression, {compression}), Short(ttPhotometric, {photometric}),
          Short(ttSamplesPerPixel, {static_cast<uint32_t>(bits.size())})};
}

Bytes OneImage(bool big, std::vector<Tag> tags, Bytes data) {
  // One directory holding all of data as a single strip.
  return Build(big, {Dir{std::move(tags), {std::move(data)}}});
}

struct Loaded {
  // Decoded pixels; the ParamsOnly test expects its pixel format to stay pvnull.
  TPvBitmap image;
  TIOParams params;
  // Alpha read from an extra sample; expected null when the image has none or NoMask is set.
  std::unique_ptr<TPvMask> mask;
  // Set by the reader through the progress record's AbortedRef.
  bool aborted = false;
  // Number of images ReadTIFF reports; the chain test expects it even when the requested index is
  // missing.
  int32_t count = 0;
  // The reader's explanation when it aborts.
  std::string reason;
};

void Load(const Bytes& file, Loaded& out, TTiffReadOptions opt = {},
          const std::function<void(TIOParams&)>& setup = nullptr) {
  // Installed before every read, and the LZW decoder set, before setup runs, so a callback may
  // replace either parameter.
  PvInstallLzwCoders();
  out.params.TiffLzwDecompressProc = TiffLzwDecompress;
  if (setup) setup(out.params);
  // The reader sees exactly the given bytes, so the truncations and overwrites the tests make are
  // what it reads.
  TMemoryStream s(file.data(), file.size());
  TProgressRec progress;
  // Points the reader's abort flag at out.aborted, so a failed read shows up in the Loaded record.
  progress.AbortedRef = &out.aborted;
  // count receives the number of images; the mask slot, params and reason are filled through their
  // references.
  ReadTIFF(s, out.image, out.count, opt, out.mask, progress, out.params, &out.reason);
}

TPvRGB Px(TPvBitmap& b, int x, int y) { return b.GetPixel(x, y); }
// Six lowercase hex digits, red first; 16 bytes hold them and the terminator.
std::string Hex(TPvRGB c) {
  char s[16];
  std::snprintf(s, sizeof s, "%02x%02x%02x", c.r, c.g, c.b);
  return s;
}
// All pixels of an image as "rrggbb" words.
std::string Pixels(TPvBitmap& b) {
  // Pixels of a row are joined by spaces and each row, the last included, ends with '|': a 2 x 2
  // grey image of 0, 100, 200, 255 gives "000000 646464|c8c8c8 ffffff|".
  std::string s;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) s += Hex(Px(b, x, y)) + (x + 1 < b.Width() ? " " : "|");
  return s;
}

Bytes Zlib(const Bytes& raw) {
  // compressBound gives the worst-case size; compress writes a zlib stream and sets n to the
  // length used, which the resize keeps.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(n);
  compress(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(n);
  return out;
}

Bytes Lzw(const Bytes& raw) {
  TMemoryStream s;
  void* state = nullptr;
  // The first call feeds the whole buffer; the call with no data flushes the encoder and ends the
  // stream, with state carried between calls through the pointer.
  TiffLzwCompress(raw.data(), static_cast<int>(raw.size()), s, &state);
  TiffLzwCompress(nullptr, 0, s, &state);
  return s.Data();
}

// ---- Pixel layouts ---------------------------------------------------------------------

struct LayoutCase {
  // Shown by SCOPED_TRACE so a failure names its case.
  const char* name;
  std::vector<uint32_t> bits;
  uint32_t photometric;
  Bytes data;  // 2 x 2 pixels
  std::vector<Tag> extra;
  const char* want;  // Pixels() of the result
  // Bilevel cases expect pv1g; all others the 24-bit RGB default.
  TPvPixelFormat format = pv24RGB;
};

TEST(TiffRead, PhotometricsAndDepths) {
  // A 16-entry colour map for 4-bit palettes: all reds, then all greens, then all blues, each a
  // 16-bit level whose high byte becomes the colour.
  std::vector<uint32_t> map(3 * 16);
  for (uint32_t i = 0; i < 16; ++i) {
    // Index i has red i * 16 in its high byte: index 15 gives 0xF000, red f0.
    map[i] = (i * 16) << 8;           // red
    // Index 1 gives green 0xE000, so the palette case decodes byte 0x01 (indices 0, 1) as 00f0ff
    // and 10e0ff, and 0xF0 (15, 0) as f000ff and 00f0ff.
    map[16 + i] = 0x1000 * (15 - i);  // green
    map[32 + i] = 0xFFFF;             // blue
  }
  // Worked values: 4-bit 0x80 holds 8 and 0, and 8 widens to 8 * 17 = 0x88; 2-bit 0x40 starts with
  // 1, widened to 0x55; WhiteIsZero turns 100 into 155 = 0x9b; 5-5-5 level 16 = 10000 repeats its
  // high bits to 10000100 = 0x84; CMYK 0, 255, 255, 0 is red; the Software-tagged case reads
  // 12-bit samples, so 0x0100 becomes 0x10 and 0x0FFF ff.
  const LayoutCase cases[] = {
      {"grey 8 BlackIsZero", {8}, 1, {0, 100, 200, 255}, {}, "000000 646464|c8c8c8 ffffff|"},
      {"grey 8 WhiteIsZero", {8}, 0, {0, 100, 200, 255}, {}, "ffffff 9b9b9b|373737 000000|"},
      {"grey 4: 15 becomes 255", {4}, 1, {0x0F, 0x80}, {}, "000000 ffffff|888888 000000|"},
      {"grey 2", {2}, 1, {0x40, 0xC0}, {}, "555555 000000|ffffff 000000|"},
      {"grey 16 (little-endian)", {16}, 1, {0x00, 0x12, 0xFF, 0xFF, 0x34, 0x80, 0, 0}, {},
       "121212 ffffff|808080 000000|"},
      {"grey 16 Look@Molli: 12-bit values", {16}, 1, {0x00, 0x01, 0xFF, 0x0F, 0x10, 0x00, 0, 0x10},
       {Ascii(ttSoftware, "Look@Molli v1.1 build 7")}, "101010 ffffff|010101 ffffff|"},
      {"palette 4", {4}, 3, {0x01, 0xF0}, {Short(ttColorMap, map)}, "00f0ff 10e0ff|f000ff 00f0ff|"},
      {"RGB 8", {8, 8, 8}, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}, "010203 040506|070809 0a0b0c|"},
      {"RGB 16 takes the high bytes", {16, 16, 16}, 2,
       {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0, 11, 0xFF, 12}, {},
       "010203 040506|070809 0a0b0c|"},
      {"one 16-bit RGB sample is 5-5-5", {16}, 2, {0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0xFF, 0x7F}, {},
       "0000ff 00ff00|ff0000 ffffff|"},
      {"5-5-5 levels widen by repetition", {16}, 2, {0x10, 0x00, 0x01, 0x00, 0x00, 0x40, 0x21, 0x04}, {},
       "000084 000008|840000 080808|"},
      {"CMYK (0 = no ink)", {8, 8, 8, 8}, 5, {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 0, 255, 255, 0}, {},
       "ffffff 00ffff|000000 ff0000|"},
      {"bilevel BlackIsZero", {1}, 1, {0x80, 0x40}, {}, "ffffff 000000|000000 ffffff|", pv1g},
      {"bilevel WhiteIsZero, the inverse bits", {1}, 0, {0x7F, 0xBF}, {}, "ffffff 000000|000000 ffffff|", pv1g},
      {"bilevel labelled RGB is WhiteIsZero", {1}, 2, {0x7F, 0xBF}, {}, "ffffff 000000|000000 ffffff|", pv1g},
      {"palette 1 uses the map", {1}, 3, {0x80, 0x40},
       {Short(ttColorMap, {0, 0xFFFF, 0, 0x8000, 0, 0x4000})}, "ff8040 000000|000000 ff8040|"},
  };
  for (const LayoutCase& c : cases) {
    // Every case runs in both byte orders with the same expected pixels.
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : " little-endian"));
      // A 2 x 2 image in one uncompressed strip; case tags such as ColorMap or Software are added
      // after.
      std::vector<Tag> tags = Image(2, 2, c.bits, c.photometric);
      for (const Tag& t : c.extra) tags.push_back(t);
      // The sample bytes are given little-endian and swapped pairwise for big-endian 16-bit cases.
      // bits.size() + photometric is 3 only for the one-sample RGB (5-5-5) cases; grey 16 gives 2
      // and RGB 16 gives 5, so those are swapped.
      Bytes data = c.data;
      // The same values in the other byte order (a single 16-bit RGB sample is read
      // little-endian in both).
      if (big && c.bits[0] == 16 && c.bits.size() + c.photometric != 3)
        for (size_t i = 0; i + 1 < data.size(); i += 2) std::swap(data[i], data[i + 1]);
      Loaded l;
      Load(OneImage(big, tags, data), l);
      ASSERT_FALSE(l.aborted) << l.reason;
      EXPECT_EQ(l.image.PixelFormat(), c.format);
      EXPECT_EQ(Pixels(l.image), c.want);
      // The params record the first BitsPerSample value and the sample count as stored, not the
      // decoded pixel format.
      EXPECT_EQ(l.params.BitsPerSample, static_cast<int>(c.bits[0]));
      EXPECT_EQ(l.params.SamplesPerPixel, static_cast<int>(c.bits.size()));
      // No extra samples, so no mask.
      EXPECT_EQ(l.mask, nullptr);
    }
  }
}

TEST(TiffRead, CieLabGoesThroughTheColourHook) {
  // Four 8-bit L, a, b triples; photometric 8 marks them as CIELab.
  const Bytes lab = {255, 0, 0, 128, 0, 0, 200, 20, 236, 60, 100, 150};
  Loaded l;
  Load(OneImage(false, Image(2, 2, {8, 8, 8}, 8), lab), l);
  ASSERT_FALSE(l.aborted) << l.reason;
  uint8_t want[12];
  // The expected colours come from DefaultConvertColor itself, so the check is that the reader
  // routes CIELab through that conversion, not a fixed numeric result.
  DefaultConvertColor(lab.data(), cckCIELab, want, cckRGB, 4);
  for (int i = 0; i < 4; ++i) {
    const TPvRGB p = Px(l.image, i % 2, i / 2);
    EXPECT_EQ(Hex(p), Hex(TPvRGB{want[3 * i], want[3 * i + 1], want[3 * i + 2]})) << i;
  }
  EXPECT_EQ(l.params.TiffPhotometric, iotpCIELab);
}

TEST(TiffRead, SubsampledYCbCrBlocks) {
  // 4 x 2 pixels in two 2 x 2 blocks: Y00 Y01 Y10 Y11 Cb Cr. Neutral chroma gives grey;
  // Cr above 128 adds red.
  const Bytes data = {10, 20, 30, 40, 128, 128, 100, 100, 100, 100, 128, 228};
  // Photometric 6 with 2 x 2 subsampling: each 6-byte group covers a 2 x 2 block, four luma values
  // row by row, then Cb and Cr. The first block's luma 10 and 40 land at (0, 0) and (1, 1) as
  // 0a0a0a and 282828; the second block has luma 100, neutral Cb and Cr 228.
  std::vector<Tag> tags = Image(4, 2, {8, 8, 8}, 6);
  tags.push_back(Short(ttYCbCrSubSampling, {2, 2}));
  Loaded l;
  Load(OneImage(false, tags, data), l);
  ASSERT_FALSE(l.aborted) << l.reason;
  EXPECT_EQ(Hex(Px(l.image, 0, 0)), "0a0a0a");
  EXPECT_EQ(Hex(Px(l.image, 1, 1)), "282828");
  const TPvRGB red = Px(l.image, 3, 1);
  EXPECT_GT(red.r, 200);
  EXPECT_LT(red.g, 60);
  // With Cb neutral, blue keeps the luma value 100 exactly.
  EXPECT_EQ(red.b, 100);
}

TEST(TiffRead, AlphaSamplesBecomeTheMask) {
  // Each case is a 2 x 1 image whose last sample is alpha; alpha0 and alpha1 are the mask values
  // expected at x 0 and 1.
  struct Case {
    const char* name;
    std::vector<uint32_t> bits;
    uint32_t photometric;
    std::vector<Tag> extra;
    Bytes data;  // 2 x 1 pixels
    int alpha0, alpha1;
  } cases[] = {
      {"RGBA, unassociated", {8, 8, 8, 8}, 2, {Short(ttExtraSamples, {2})}, {1, 2, 3, 0, 4, 5, 6, 200}, 0, 200},
      {"RGBA without ExtraSamples", {8, 8, 8, 8}, 2, {}, {1, 2, 3, 10, 4, 5, 6, 255}, 10, 255},
      {"grey and alpha", {8, 8}, 1, {Short(ttExtraSamples, {2})}, {50, 0, 60, 128}, 0, 128},
      {"grey and alpha, 16-bit", {16, 16}, 1, {Short(ttExtraSamples, {2})}, {0, 50, 0, 0, 0, 60, 0, 128}, 0, 128},
      {"associated alpha is divided out", {8, 8, 8, 8}, 2, {Short(ttExtraSamples, {1})}, {1, 2, 3, 0, 50, 25, 100, 100},
       0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ExtraSamples 2 is unassociated and 1 associated alpha; the RGBA case without ExtraSamples
    // still expects its fourth sample as alpha. In the 16-bit case the little-endian alpha samples
    // 0x0000 and 0x8000 give mask values 0 and 128.
    std::vector<Tag> tags = Image(2, 1, c.bits, c.photometric);
    for (const Tag& t : c.extra) tags.push_back(t);
    Loaded l;
    Load(OneImage(false, tags, c.data), l);
    ASSERT_FALSE(l.aborted) << l.reason;
    ASSERT_NE(l.mask, nullptr);
    EXPECT_EQ(l.mask->GetPixel(0, 0), c.alpha0);
    EXPECT_EQ(l.mask->GetPixel(1, 0), c.alpha1);
    EXPECT_FALSE(l.mask->Full);
    // With NoMask no mask is made and the colours still load.
    Loaded n;
    TTiffReadOptions opt;
    // NoMask skips the mask, yet the colours, associated alpha included, must decode exactly as
    // with the mask.
    opt.NoMask = true;
    Load(OneImage(false, tags, c.data), n, opt);
    EXPECT_FALSE(n.aborted);
    EXPECT_EQ(n.mask, nullptr);
    EXPECT_EQ(Pixels(n.image), Pixels(l.image));
  }
  {
    // 50, 25, 100 multiplied by alpha 100 stand for 127, 63, 255.
    std::vector<Tag> tags = Image(1, 1, {8, 8, 8, 8}, 2);
    tags.push_back(Short(ttExtraSamples, {1}));
    Loaded l;
    // Associated alpha 100 divides out: 50 * 255 / 100 = 127.5 and 25 * 255 / 100 = 63.75 give
    // 0x7f and 0x3f, so fractions are dropped, and 100 reaches 255.
    Load(OneImage(false, tags, {50, 25, 100, 100}), l);
    EXPECT_EQ(Hex(Px(l.image, 0, 0)), "7f3fff");
  }
  // An extra sample that is not alpha (ExtraSamples 0) makes no mask.
  std::vector<Tag> tags = Image(1, 1, {8, 8, 8, 8}, 2);
  // ExtraSamples 0 marks unspecified data; the fourth sample is ignored and the colour kept
  // unchanged.
  tags.push_back(Short(ttExtraSamples, {0}));
  Loaded l;
  Load(OneImage(false, tags, {9, 8, 7, 0}), l);
  EXPECT_FALSE(l.aborted);
  EXPECT_EQ(l.mask, nullptr);
  EXPECT_EQ(Hex(Px(l.image, 0, 0)), "090807");
}

// ---- Compressions and predictors --------------------------------------------------------

TEST(TiffRead, CompressionsAndPredictorGiveTheSamePixels) {
  // 5 x 3 RGB and 16-bit grey images, in 2-row strips.
  Bytes rgb(5 * 3 * 3), grey(5 * 3 * 2);
  // Deterministic fills: 45 RGB bytes and 30 grey bytes whose neighbours differ, giving the
  // predictor real differences.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 53 + 7);
  // Applies horizontal differencing as an encoder would: each sample minus the one lanes samples
  // to its left in the same row. rows is a copy, so raw stays intact.
  auto diff = [](Bytes rows, size_t rowLen, int lanes, int bytes) {
    // Horizontal differencing of each row (16-bit samples little-endian).
    for (size_t r = 0; r < rows.size() / rowLen; ++r) {
      uint8_t* p = &rows[r * rowLen];
      const size_t n = rowLen / bytes;
      // Runs from the row's end back to index lanes so each subtraction still sees the original
      // left neighbour; the first lanes samples stay as they are. For RGB, i = 3 gives p[3] -
      // p[0].
      for (size_t i = n - 1; i >= static_cast<size_t>(lanes); --i) {
        if (bytes == 1) p[i] = static_cast<uint8_t>(p[i] - p[i - lanes]);
        else PutLE16(p + 2 * i, GetLE16(p + 2 * i) - GetLE16(p + 2 * (i - lanes)));
      }
    }
    return rows;
  };
  struct Case {
    const char* name;
    uint32_t compression;
    bool predictor;
    // Encodes one strip's bytes; each strip is compressed on its own.
    std::function<Bytes(const Bytes&)> code;
  } cases[] = {
      {"none", tcNone, false, [](const Bytes& b) { return b; }},
      {"Deflate", tcAdobeDeflate, false, Zlib},
      {"Deflate (32946) with predictor", tcDeflate, true, Zlib},
      {"LZW", tcLZW, false, Lzw},
      {"LZW with predictor", tcLZW, true, Lzw},
  };
  // Each layout is first read uncompressed in one strip; that decode is the reference every
  // compressed form must match.
  for (const bool isGrey : {false, true}) {
    const Bytes& raw = isGrey ? grey : rgb;
    // Bytes per row: 5 pixels of 3 bytes, or of one 2-byte sample.
    const size_t rowLen = isGrey ? 10 : 15;
    Loaded ref;
    Load(OneImage(false, Image(5, 3, isGrey ? std::vector<uint32_t>{16} : std::vector<uint32_t>{8, 8, 8}, isGrey ? 1 : 2), raw),
         ref);
    ASSERT_FALSE(ref.aborted);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (isGrey ? " grey 16" : " RGB 8"));
      // The predictor is applied to raw rows before compression, the reverse of the order the
      // reader undoes them.
      const Bytes src = c.predictor ? diff(raw, rowLen, isGrey ? 1 : 3, isGrey ? 2 : 1) : raw;
      Dir d{Image(5, 3, isGrey ? std::vector<uint32_t>{16} : std::vector<uint32_t>{8, 8, 8}, isGrey ? 1 : 2, c.compression)};
      d.tags.push_back(Long(ttRowsPerStrip, {2}));
      if (c.predictor) d.tags.push_back(Short(ttPredictor, {2}));
      // RowsPerStrip 2 over 3 rows: strip 0 holds rows 0 and 1 (2 * rowLen bytes), strip 1 the
      // last row only.
      d.strips = {c.code(Bytes(src.begin(), src.begin() + 2 * rowLen)), c.code(Bytes(src.begin() + 2 * rowLen, src.end()))};
      Loaded l;
      Load(Build(false, {d}), l);
      ASSERT_FALSE(l.aborted) << l.reason;
      EXPECT_EQ(Pixels(l.image), Pixels(ref.image));
    }
  }
}

TEST(TiffRead, UnknownCompressionFailsWithItsName) {
  // 34712 and 50000 are expected in the reason by name, 4242 by its number.
  for (auto [c, name] : std::vector<std::pair<uint32_t, std::string>>{{34712, "JPEG 2000"}, {50000, "Zstandard"}, {4242, "4242"}}) {
    Loaded l;
    Load(OneImage(false, Image(1, 1, {8}, 1, c), {0}), l);
    EXPECT_TRUE(l.aborted);
    EXPECT_NE(l.reason.find(name), std::string::npos) << l.reason;
    // The fields are still filled: the compression is recorded as unknown.
    EXPECT_EQ(l.params.TiffCompression, iotcUnknown);
  }
}

TEST(TiffRead, FillOrderTwoReversesTheBits) {
  // 8 x 1 bilevel in one byte; 0xA3 = 10100011 bit-reversed is 11000101 = 0xC5, so with FillOrder
  // 2 both files hold the same pixels.
  std::vector<Tag> tags = Image(8, 1, {1}, 1);
  Loaded a, b;
  Load(OneImage(false, tags, {0xA3}), a);
  tags.push_back(Short(ttFillOrder, {2}));
  Load(OneImage(false, tags, {0xC5}), b);
  ASSERT_FALSE(a.aborted || b.aborted);
  EXPECT_EQ(Pixels(a.image), Pixels(b.image));
}

// ---- Layout: strips, tiles, planes -------------------------------------------------------

TEST(TiffRead, TilesAndPlanesPlacePixelsAlike) {
  // 5 x 3 RGB, every pixel different.
  auto pix = [](int x, int y, int c) { return static_cast<uint8_t>(x * 40 + y * 7 + c * 90); };
  // Reference order: rows, then pixels, then the three samples of each pixel.
  Bytes contig;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c) contig.push_back(pix(x, y, c));
  Loaded ref;
  Load(OneImage(false, Image(5, 3, {8, 8, 8}, 2), contig), ref);
  ASSERT_FALSE(ref.aborted);
  // Tiles of 4 x 2: 2 x 2 tiles, the right and bottom ones partial.
  auto tile = [&](int tx, int ty, int plane) {
    // Builds tile (tx, ty) of 4 x 2 pixels; plane < 0 gives interleaved samples, otherwise only
    // sample plane. Pixels beyond the 5 x 3 image are 0xEE padding the reader must drop: tile (1,
    // 1) holds only x 4, y 2 as real data.
    Bytes t;
    for (int y = ty * 2; y < ty * 2 + 2; ++y)
      for (int x = tx * 4; x < tx * 4 + 4; ++x)
        for (int c = 0; c < 3; ++c)
          if (plane < 0 || plane == c) t.push_back(x < 5 && y < 3 ? pix(x, y, c) : 0xEE);
    return t;
  };
  for (const bool planar : {false, true}) {
    for (const bool tiled : {false, true}) {
      SCOPED_TRACE(std::string(planar ? "planar 2" : "planar 1") + (tiled ? " tiles" : " strips"));
      // Chunks are pushed plane by plane and row-major within a plane, which is the order the
      // offsets tag lists them.
      Dir d{Image(5, 3, {8, 8, 8}, 2)};
      if (planar) d.tags.push_back(Short(ttPlanarConfig, {2}));
      if (tiled) {
        d.tiles = true;
        d.tags.push_back(Long(ttTileWidth, {4}));
        d.tags.push_back(Long(ttTileLength, {2}));
        // For planar 2 the loop runs planes 0 to 2 with one sample each; for planar 1 it runs once
        // with p = -1 and interleaved samples, giving 4 tiles instead of 12.
        for (int p = planar ? 0 : -1; p < (planar ? 3 : 0); ++p)
          for (int ty = 0; ty < 2; ++ty)
            for (int tx = 0; tx < 2; ++tx) d.strips.push_back(tile(tx, ty, p));
      } else {
        d.tags.push_back(Long(ttRowsPerStrip, {2}));
        // Strips are not padded: strip 1 stops at row 2, the last of the 3.
        for (int p = planar ? 0 : -1; p < (planar ? 3 : 0); ++p)
          for (int s = 0; s < 2; ++s) {
            Bytes b;
            for (int y = s * 2; y < std::min(3, s * 2 + 2); ++y)
              for (int x = 0; x < 5; ++x)
                for (int c = 0; c < 3; ++c)
                  if (p < 0 || p == c) b.push_back(pix(x, y, c));
            d.strips.push_back(b);
          }
      }
      Loaded l;
      Load(Build(false, {d}), l);
      ASSERT_FALSE(l.aborted) << l.reason;
      EXPECT_EQ(Pixels(l.image), Pixels(ref.image));
    }
  }
}

TEST(TiffRead, BilevelTilesAtOddBitOffsets) {
  // 12 x 1 bilevel in tiles 5 wide: tiles start at bits 0, 5 and 10.
  Dir d{Image(12, 1, {1}, 1)};
  // Each tile row is 5 bits in its own byte, so tiles map to pixel bits 0, 5 and 10 and must be
  // shifted into place; only 2 of the last tile's 5 columns are inside the 12-pixel width.
  d.tiles = true;
  d.tags.push_back(Long(ttTileWidth, {5}));
  d.tags.push_back(Long(ttTileLength, {1}));
  d.strips = {{0xA8}, {0x50}, {0xC0}};  // 10101, 01010, 11(000)
  Loaded l;
  Load(Build(false, {d}), l);
  ASSERT_FALSE(l.aborted) << l.reason;
  std::string bits;
  // BlackIsZero, so a 1 bit is white and gives a nonzero red.
  for (int x = 0; x < 12; ++x) bits += Px(l.image, x, 0).r ? '1' : '0';
  EXPECT_EQ(bits, "101010101011");
}

// ---- Directory chain and fields ----------------------------------------------------------

TEST(TiffRead, DirectoryChain) {
  // A 1 x 1 grey page whose single byte is v.
  auto page = [](uint8_t v) { return Dir{Image(1, 1, {8}, 1), {{v}}}; };
  const Bytes three = Build(true, {page(10), page(20), page(30)});
  Loaded l;
  // TiffImageIndex counts from 0, so index 2 picks the third page, value 30 = 0x1e.
  Load(three, l, {}, [](TIOParams& p) { p.TiffImageIndex = 2; });
  ASSERT_FALSE(l.aborted) << l.reason;
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(l.params.TiffImageCount, 3);
  EXPECT_EQ(Hex(Px(l.image, 0, 0)), "1e1e1e");
  Loaded missing;
  // Index 3 is past the last page; the read aborts but still reports the three pages.
  Load(three, missing, {}, [](TIOParams& p) { p.TiffImageIndex = 3; });
  EXPECT_TRUE(missing.aborted);
  EXPECT_EQ(missing.count, 3);

  // Chains that loop end: a directory pointing at itself, and the last pointing back at
  // the first.
  for (const bool toSelf : {true, false}) {
    Bytes f = Build(false, {page(1), page(2)});
    // Offset of the first directory, from the header.
    uint32_t first = GetLE32(&f[4]);
    // The first directory's next field, after its 2-byte count and 12-byte entries, holds the
    // second directory's offset.
    uint32_t second = GetLE32(&f[first + 2 + 12 * GetLE16(&f[first]) ]);
    const uint32_t loopFrom = toSelf ? first : second;
    // Overwrites a next field with the first directory's offset: the first's own for toSelf,
    // otherwise the second's, closing a two-page loop.
    PutLE32(&f[loopFrom + 2 + 12 * GetLE16(&f[loopFrom])], toSelf ? first : first);
    Loaded c;
    Load(f, c, {}, [](TIOParams& p) { p.TiffImageIndex = 0; });
    EXPECT_FALSE(c.aborted);
    // Counting stops at the first directory seen again: one page for the self-loop, two for the
    // longer loop.
    EXPECT_EQ(c.count, toSelf ? 1 : 2);
  }
}

TEST(TiffRead, FieldsResolutionOrientationAndExif) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    // A 2 x 1 grey image whose pixels are 0 and 255.
    Dir img{Image(2, 1, {8}, 1)};
    img.strips = {{0, 255}};
    // Resolution unit 3 is centimetres; XResolution 11811 / 100 is 118.11 per cm, 299.99 per inch,
    // which the params hold as 299; YResolution 0 / 1 gives no usable value.
    img.tags.insert(img.tags.end(),
                    {Rat(ttXResolution, 11811, 100), Rat(ttYResolution, 0, 1), Short(ttResolutionUnit, {3}),
                     Short(ttOrientation, {6}), Ascii(ttMake, "Maker"), Ascii(ttModel, "M-1"),
                     Ascii(ttDocumentName, "doc"), Ascii(ttPageName, "p1"), Short(ttPageNumber, {1, 4}),
                     Rat(ttXPosition, 10, 1), Ascii(ttImageDescription, "desc")});
    // Placeholder value; ifdRef 1 makes Build write the offset of the second directory, the EXIF
    // one.
    Tag exifPtr = Long(ttExifIFD, {0});
    exifPtr.ifdRef = 1;
    img.tags.push_back(exifPtr);
    Dir exif;
    // Kept out of the page chain, so it is reachable only through the EXIF pointer and is not
    // counted as a page.
    exif.chained = false;
    // The UserComment value is an 8-byte character code padded with NULs, then the text; its
    // string is built with length 13 so the embedded NULs survive.
    exif.tags = {Rat(ttExposureTime, 1, 250), Rat(ttFNumber, 28, 10), Short(ttISOSpeedRatings, {200, 400}),
                 Undef(ttExifVersion, "0230"), Ascii(ttDateTimeOriginal, "2020:01:02 03:04:05"),
                 Undef(ttUserComment, std::string("ASCII\0\0\0hello", 13)), Short(ttFlash, {16})};
    Loaded l;
    Load(Build(big, {img, exif}), l);
    ASSERT_FALSE(l.aborted) << l.reason;
    TIOParams& p = l.params;
    EXPECT_EQ(p.DpiX, 299);               // 118.11 dots per centimetre
    EXPECT_EQ(p.DpiY, ScreenDpiY);        // 0 falls back to the screen
    EXPECT_EQ(p.ExifXResolution, 299.0);  // kept equal through SetDpiX
    EXPECT_EQ(p.TiffXPos, 25);            // 10 cm
    EXPECT_EQ(p.TiffOrientation, 6);
    EXPECT_EQ(p.ExifOrientation, 6);
    EXPECT_EQ(p.TiffDocumentName, "doc");
    EXPECT_EQ(p.TiffPageName, "p1");
    EXPECT_EQ(p.TiffImageDescription, "desc");
    EXPECT_EQ(p.TiffPageNumber, 1);
    EXPECT_EQ(p.TiffPageCount, 4);
    EXPECT_EQ(p.ExifMake, "Maker");
    EXPECT_EQ(p.ExifModel, "M-1");
    EXPECT_EQ(p.ExifResolutionUnit, 3);
    EXPECT_TRUE(p.ExifHasData);
    EXPECT_DOUBLE_EQ(p.ExifExposureTime, 0.004);
    EXPECT_DOUBLE_EQ(p.ExifFNumber, 2.8);
    EXPECT_EQ(p.ExifISOSpeedRatings[0], 200);
    EXPECT_EQ(p.ExifISOSpeedRatings[1], 400);
    EXPECT_EQ(p.ExifExifVersion, "0230");
    EXPECT_EQ(p.ExifDateTimeOriginal, "2020:01:02 03:04:05");
    EXPECT_EQ(p.ExifUserCommentCode, std::string("ASCII\0\0\0", 8));
    EXPECT_EQ(p.ExifUserComment, "hello");
    EXPECT_EQ(p.ExifFlash, 16);
    // Orientation 6 without TiffApplyOrientation leaves the pixels as stored.
    EXPECT_EQ(l.image.Width(), 2);
    // Stored order, not turned.
    EXPECT_EQ(Pixels(l.image), "000000 ffffff|");
  }
}

TEST(TiffRead, ApplyOrientationTurnsTheImageUpright) {
  // 3 x 2 image a b c / d e f stored with each orientation; upright it reads the same.
  const uint8_t v[2][3] = {{10, 20, 30}, {40, 50, 60}};
  // All eight TIFF orientations.
  for (uint32_t o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    // Orientations 5 to 8 swap axes, so the stored image is 2 wide and 3 tall.
    const bool swap = o >= 5;
    const int sw = swap ? 2 : 3, sh = swap ? 3 : 2;
    Bytes stored(static_cast<size_t>(sw * sh));
    // Stored pixel (sx, sy) for upright pixel (x, y): the inverse of the turn.
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        int sx = 0, sy = 0;
        // Each case maps an upright pixel to its stored position; for orientation 6 upright (0, 0)
        // is stored at (0, 2), the bottom-left of the 2 x 3 stored image.
        switch (o) {
          case 1: sx = x; sy = y; break;
          case 2: sx = 2 - x; sy = y; break;
          case 3: sx = 2 - x; sy = 1 - y; break;
          case 4: sx = x; sy = 1 - y; break;
          case 5: sx = y; sy = x; break;
          case 6: sx = y; sy = 2 - x; break;
          case 7: sx = 1 - y; sy = 2 - x; break;
          case 8: sx = 1 - y; sy = x; break;
        }
        stored[static_cast<size_t>(sy * sw + sx)] = v[y][x];
      }
    std::vector<Tag> tags = Image(static_cast<uint32_t>(sw), static_cast<uint32_t>(sh), {8}, 1);
    tags.push_back(Short(ttOrientation, {o}));
    Loaded l;
    // TiffApplyOrientation must be set before the read, so it goes through the setup callback.
    Load(OneImage(false, tags, stored), l, {}, [](TIOParams& p) { p.TiffApplyOrientation = true; });
    ASSERT_FALSE(l.aborted) << l.reason;
    EXPECT_EQ(Pixels(l.image), "0a0a0a 141414 1e1e1e|282828 323232 3c3c3c|");
    // Upright now: a writer records orientation 1, so nothing turns it again.
    EXPECT_EQ(l.params.TiffOrientation, 1);
    EXPECT_EQ(l.params.ExifOrientation, 1);
  }
}

TEST(TiffRead, ParamsOnlyFillsTheRecordAndLeavesTheImage) {
  // 7 x 5 RGB is 105 bytes, which the LZW strip below encodes.
  std::vector<Tag> tags = Image(7, 5, {8, 8, 8}, 2, tcLZW);
  tags.push_back(Ascii(ttPageName, "only"));
  Loaded l;
  TTiffReadOptions opt;
  opt.ParamsOnly = true;
  // ParamsOnly fills the record from the tags without decoding pixels; the image keeps pixel
  // format pvnull.
  Load(OneImage(false, tags, Lzw(Bytes(105, 1))), l, opt);
  EXPECT_FALSE(l.aborted);
  EXPECT_EQ(l.params.Width, 7);
  EXPECT_EQ(l.params.Height, 5);
  EXPECT_EQ(l.params.TiffCompression, iotcLZW);
  EXPECT_EQ(l.params.TiffPageName, "only");
  EXPECT_EQ(l.image.PixelFormat(), pvnull);

  // JPEG strips are not a compression to carry into the file written: a lossless one is.
  Loaded j;
  // The strip bytes are zeros and never decoded; only the reported compression is checked.
  Load(OneImage(false, Image(7, 5, {8, 8, 8}, 2, tcJPEG), Bytes(16, 0)), j, opt);
  EXPECT_EQ(j.params.TiffCompression, iotcLZW);
}

// ---- Malformed files --------------------------------------------------------------------

TEST(TiffRead, MalformedFilesFailOrLoadPartly) {
  // A valid 4 x 4 grey file with one 16-byte strip; the header cases corrupt copies of it.
  const Bytes good = OneImage(false, Image(4, 4, {8}, 1), Bytes(16, 7));
  struct Case {
    const char* name;
    // Builds the file to read; aborted is the outcome expected.
    std::function<Bytes()> make;
    bool aborted;
  } cases[] = {
      {"bad byte order mark", [&] { Bytes b = good; b[0] = 'X'; return b; }, true},
      {"zero first directory", [&] { Bytes b = good; PutLE32(&b[4], 0); return b; }, true},
      {"directory past the end", [&] { Bytes b = good; PutLE32(&b[4], 0x7FFFFFF0); return b; }, true},
      {"magic 43 without a BigTIFF header", [&] { Bytes b = good; PutLE16(&b[2], 43); return b; }, true},
      {"unequal BitsPerSample", [] { return OneImage(false, Image(1, 1, {8, 8, 16}, 2), Bytes(4)); }, true},
      {"no width", [] {
         std::vector<Tag> t = Image(1, 1, {8}, 1);
         // Removes ImageWidth, which Image lists first.
         t.erase(t.begin());
         return OneImage(false, t, {1});
       }, true},
      {"a huge image from a few bytes", [] { return OneImage(false, Image(100000, 100000, {8}, 1), {1}); }, true},
      {"200 million strip offsets, past the end of the file", [] {
         std::vector<Tag> t = Image(4, 4, {8}, 1);
         Bytes f = OneImage(false, t, Bytes(16, 7));
         // Make the StripOffsets count enormous.
         const uint32_t d = GetLE32(&f[4]);
         for (uint32_t i = 0; i < GetLE16(&f[d]); ++i)
           if (GetLE16(&f[d + 2 + 12 * i]) == ttStripOffsets) PutLE32(&f[d + 2 + 12 * i + 4], 200000000);
         return f;
       }, true},
      {"strip shorter than claimed", [] {
         Bytes f = OneImage(false, Image(4, 4, {8}, 1), Bytes(16, 7));
         f.resize(f.size());  // the count says 16; cut the strip by pointing it near the end
         const uint32_t d = GetLE32(&f[4]);
         // StripOffsets has one value, so its offset sits inline at entry + 8; moving it to 6
         // bytes before the end leaves 10 of the 16 counted bytes outside the file.
         for (uint32_t i = 0; i < GetLE16(&f[d]); ++i)
           if (GetLE16(&f[d + 2 + 12 * i]) == ttStripOffsets) PutLE32(&f[d + 2 + 12 * i + 8], static_cast<uint32_t>(f.size() - 6));
         return f;
       }, true},
      {"corrupt LZW", [] { return OneImage(false, Image(4, 4, {8}, 1, tcLZW), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); }, true},
      {"corrupt Deflate", [] { return OneImage(false, Image(4, 4, {8}, 1, tcAdobeDeflate), {1, 2, 3, 4, 5, 6}); }, true},
      {"predictor on 4 x 1 subsampled YCbCr (blocks shorter than the pixels)", [] {
         // 8 x 1 with 4 x 1 subsampling: two blocks of four luma plus Cb and Cr, 12 bytes in all.
         std::vector<Tag> t = Image(8, 1, {8, 8, 8}, 6, tcAdobeDeflate);
         t.push_back(Short(ttYCbCrSubSampling, {4, 1}));
         t.push_back(Short(ttPredictor, {2}));
         return OneImage(false, t, Zlib(Bytes(12, 9)));
       }, true},
      {"palette without a map", [] { return OneImage(false, Image(1, 1, {8}, 3), {0}); }, true},
      {"tile of 2^31 pixels", [] {
         // One 16-byte tile, but tile dimensions of 0x80000000 each.
         Dir d{Image(4, 4, {8}, 1), {Bytes(16)}};
         d.tiles = true;
         d.tags.push_back(Long(ttTileWidth, {0x80000000u}));
         d.tags.push_back(Long(ttTileLength, {0x80000000u}));
         return Build(false, {d});
       }, true},
  };
  // Each case expected to abort must also report a reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    Load(c.make(), l);
    EXPECT_EQ(l.aborted, c.aborted) << l.reason;
    if (c.aborted) {
      EXPECT_FALSE(l.reason.empty());
    }
  }
}

TEST(TiffRead, StripWithoutByteCountRunsToTheEnd) {
  // A 2 x 2 grey image with offsets but no StripByteCounts tag.
  Dir d{Image(2, 2, {8}, 1), {{1, 2, 3, 4}}};
  d.counts = false;
  Bytes f = Build(false, {d});
  // Move the strip to the end of the file.
  const uint32_t dir = GetLE32(&f[4]);
  // The strip's new start: the current end of the file, where 5, 6, 7, 8 are appended; the old 1,
  // 2, 3, 4 stay in the file unused.
  const size_t at = f.size();
  f.insert(f.end(), {5, 6, 7, 8});
  // The single offset sits inline at entry + 8.
  for (uint32_t i = 0; i < GetLE16(&f[dir]); ++i)
    if (GetLE16(&f[dir + 2 + 12 * i]) == ttStripOffsets) PutLE32(&f[dir + 2 + 12 * i + 8], static_cast<uint32_t>(at));
  Loaded l;
  Load(f, l);
  ASSERT_FALSE(l.aborted) << l.reason;
  // Without a byte count the strip runs to the end of the file, exactly the 4 appended bytes.
  EXPECT_EQ(Pixels(l.image), "050505 060606|070707 080808|");
}

TEST(TiffRead, ShortStripKeepsTheRowsItHolds) {
  // 2 x 3 grey, one 6-byte strip whose count of 6 is kept while the strip is moved.
  Dir d{Image(2, 3, {8}, 1), {{1, 2, 3, 4, 5, 6}}};
  Bytes f = Build(false, {d});
  const uint32_t dir = GetLE32(&f[4]);
  for (uint32_t i = 0; i < GetLE16(&f[dir]); ++i)
    if (GetLE16(&f[dir + 2 + 12 * i]) == ttStripOffsets) {
      // Point the strip at the last 3 bytes of the file: one and a half rows.
      const size_t at = f.size();
      f.insert(f.end(), {9, 9, 9});
      PutLE32(&f[dir + 2 + 12 * i + 8], static_cast<uint32_t>(at));
    }
  Loaded l;
  Load(f, l);
  // Three of the six bytes are missing, so the read aborts, but the image keeps its full height
  // and the bytes read stay: the first row's second pixel is 9.
  EXPECT_TRUE(l.aborted);
  EXPECT_EQ(l.image.Height(), 3);
  EXPECT_EQ(Hex(Px(l.image, 1, 0)), "090909");
}

// ---- Through the I/O component ----------------------------------------------------------

TEST(TiffRead, LoadFromFileTurnsAlphaIntoTheAlphaChannel) {
  // A temporary directory for the file, since LoadFromFile reads from disk.
  TTempDir tmp;
  std::vector<Tag> tags = Image(2, 1, {8, 8, 8, 8}, 2);
  tags.push_back(Short(ttExtraSamples, {2}));
  WriteFileBytes(tmp / "a.tif", OneImage(false, tags, {1, 2, 3, 0, 4, 5, 6, 99}));
  // Needed here because Load, which installs the coders, is not used.
  PvInstallLzwCoders();
  TImageIO io;
  io.LoadFromFile(tmp / "a.tif");
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(io.Params.FileType, ftTIFF);
  // Through TImageIO the ExtraSamples 2 sample becomes the image's alpha channel instead of a
  // separate mask.
  ASSERT_TRUE(io.Image()->HasAlphaChannel());
  EXPECT_EQ(io.Image()->AlphaAt(0, 0), 0);
  EXPECT_EQ(io.Image()->AlphaAt(1, 0), 99);
}

// ---- Interoperation ---------------------------------------------------------------------

// The full path of a program on PATH, or "" when there is none.
std::string Tool(const std::string& name) {
  // Runs the shell's command -v, which prints the path of a program it finds and exits non-zero
  // otherwise.
  const TProcessResult r = RunProgram({"/bin/sh", "-c", "command -v " + name});
  std::string path = r.Out;
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  // Trailing newlines and spaces are removed; a failed lookup gives an empty string whatever was
  // printed.
  return r.ExitCode == 0 ? path : "";
}

// Our decode of a file as RGBA bytes (alpha 255 without a mask).
bool DecodeRgba(const std::string& file, Bytes& out, int& w, int& h, std::string& why) {
  // Uses the same Load as the unit tests, with default options.
  Loaded l;
  const Bytes f = ReadFileBytes(file);
  Load(f, l);
  why = l.reason;
  if (l.aborted) return false;
  w = l.image.Width();
  h = l.image.Height();
  // Pre-filled with 255 so alpha is opaque where no mask was read; a mask, when present,
  // overwrites it per pixel.
  out.assign(static_cast<size_t>(w) * h * 4, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TPvRGB p = Px(l.image, x, y);
      uint8_t* q = &out[(static_cast<size_t>(y) * w + x) * 4];
      q[0] = p.r;
      q[1] = p.g;
      q[2] = p.b;
      if (l.mask) q[3] = static_cast<uint8_t>(l.mask->GetPixel(x, y));
    }
  return true;
}

int MaxDiff(const Bytes& a, const Bytes& b) {
  // Different sizes give 1000, above any byte difference, so both the exact and the within-3
  // comparisons fail.
  if (a.size() != b.size()) return 1000;
  int d = 0;
  // Bytes are promoted to int before subtracting, so the difference does not wrap.
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// TIFFs written by libtiff's tiffcp, ImageMagick and Pillow, in every compression and
// layout they offer, decode to the pixels the writing tool decodes them to (ImageMagick's
// decode for the lossy ones, the source pixels for the rest).
TEST(TiffInterop, FilesOfOtherWritersReadAsTheyDecodeThem) {
  // tiffcp and ImageMagick's convert are required; Pillow cases are added only when python3 can
  // import PIL.
  const std::string tiffcp = Tool("tiffcp"), im = Tool("convert");
  if (tiffcp.empty() || im.empty()) GTEST_SKIP() << "needs libtiff's tiffcp and ImageMagick";
  const bool pil = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  TTempDir tmp;
  // Sources: 67 x 45 RGB with gradients and noise, the same as grey, and a bilevel page.
  const int w = 67, h = 45;
  Bytes rgb, grey, bw, rgba;
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A linear congruential generator with a fixed seed, so the noise is the same on every run.
      seed = seed * 1103515245 + 12345;
      // Red follows x and green y, scaled over the image; blue is bits 16 to 23 of the generator.
      const uint8_t r = static_cast<uint8_t>(x * 255 / w), g = static_cast<uint8_t>(y * 255 / h),
                    b = static_cast<uint8_t>((seed >> 16) & 0xFF);
      rgb.insert(rgb.end(), {r, g, b});
      // Alpha x * 4 wraps from x = 64 on (64 * 4 = 256 becomes 0), matching the (x * 4) % 256 in
      // the Pillow script.
      rgba.insert(rgba.end(), {r, g, b, static_cast<uint8_t>(x * 4)});
      grey.push_back(static_cast<uint8_t>((r + g + b) / 3));
      // 0 is black and 1 white: diagonal bands where (x / 3 + y / 2) is a multiple of 3, plus
      // black dots where the generator's bits from 20 up are a multiple of 5.
      bw.push_back(((x / 3 + y / 2) % 3 == 0 || (seed >> 20) % 5 == 0) ? 0 : 1);
    }
  auto ppm = [&](const std::string& name, const char* magic, const Bytes& px) {
    // Binary PPM or PGM header with a maximum value of 255, followed by the samples as stored.
    std::string head = std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes f(head.begin(), head.end());
    f.insert(f.end(), px.begin(), px.end());
    WriteFileBytes(tmp / name, f);
  };
  ppm("rgb.ppm", "P6", rgb);
  ppm("grey.pgm", "P5", grey);
  {
    // Binary PBM has no maximum value, and its 1 bits are black.
    std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    Bytes f(head.begin(), head.end());
    // Each row is padded to whole bytes: 67 pixels take 9.
    const int rowBytes = (w + 7) / 8;
    for (int y = 0; y < h; ++y) {
      Bytes row(static_cast<size_t>(rowBytes), 0);
      for (int x = 0; x < w; ++x)
        if (bw[static_cast<size_t>(y) * w + x] == 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      f.insert(f.end(), row.begin(), row.end());
    }
    WriteFileBytes(tmp / "bw.pbm", f);
  }
  // Turns a source into the RGBA bytes DecodeRgba produces: 3 and 4 channels copy, 1 repeats the
  // grey level, and 0 maps bilevel 1 to white and 0 to black, all opaque except the 4-channel
  // source.
  auto expand = [&](const Bytes& src, int channels) {
    Bytes out;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      if (channels == 3) out.insert(out.end(), {src[3 * i], src[3 * i + 1], src[3 * i + 2], 255});
      else if (channels == 4) out.insert(out.end(), {src[4 * i], src[4 * i + 1], src[4 * i + 2], src[4 * i + 3]});
      else {
        const uint8_t v = channels == 1 ? src[i] : static_cast<uint8_t>(src[i] ? 255 : 0);
        out.insert(out.end(), {v, v, v, 255});
      }
    }
    return out;
  };
  const Bytes wantRgb = expand(rgb, 3), wantGrey = expand(grey, 1), wantBw = expand(bw, 0),
              wantRgba = expand(rgba, 4);
  // Uncompressed bases for tiffcp.
  ASSERT_EQ(std::system((im + " " + tmp / "rgb.ppm" + " -compress none " + tmp / "rgb.tif").c_str()), 0);
  ASSERT_EQ(std::system((im + " " + tmp / "grey.pgm" + " -compress none " + tmp / "grey.tif").c_str()), 0);
  ASSERT_EQ(std::system((im + " " + tmp / "bw.pbm" + " -compress none " + tmp / "bw.tif").c_str()), 0);
  // Each case is a name, a shell command and the pixels it should decode to.
  struct Case {
    std::string name;
    std::string command;  // writes OUT
    const Bytes* want;    // null: compare with ImageMagick's decode, within 3
  };
  std::vector<Case> cases;
  // Lossless tiffcp schemes, ':2' adding the horizontal predictor; each runs in five layouts (one
  // strip, planar, tiled, tiled planar, 7 rows per strip) for RGB and grey, 60 cases.
  const std::vector<std::string> lossless = {"none", "lzw", "lzw:2", "packbits", "zip", "zip:2"};
  for (const std::string& c : lossless)
    for (const std::string& layout : {std::string(""), std::string(" -p separate"), std::string(" -t"),
                                      std::string(" -t -p separate"), std::string(" -r 7")}) {
      cases.push_back({"tiffcp rgb -c " + c + layout, tiffcp + " -c " + c + layout + " " + tmp / "rgb.tif" + " OUT", &wantRgb});
      cases.push_back({"tiffcp grey -c " + c + layout, tiffcp + " -c " + c + layout + " " + tmp / "grey.tif" + " OUT", &wantGrey});
    }
  // Bilevel files in each listed scheme, each in tiffcp's default layout, in 5 rows per strip and
  // in tiles.
  for (const std::string c : {"g3", "g3:2d", "g3:2d:fill", "g4", "packbits", "lzw", "none"})
    for (const std::string& layout : {std::string(""), std::string(" -r 5"), std::string(" -t")})
      cases.push_back({std::string("tiffcp bilevel -c ") + c + layout, tiffcp + " -c " + c + layout + " " + tmp / "bw.tif" + " OUT", &wantBw});
  // JPEG is lossy, so these have no exact expectation and compare with ImageMagick's decode
  // instead.
  for (const std::string c : {"jpeg", "jpeg:r", "jpeg:90"})
    for (const std::string& layout : {std::string(" -r 32"), std::string(" -t"), std::string(" -r 16")}) {
      cases.push_back({std::string("tiffcp rgb -c ") + c + layout, tiffcp + " -c " + c + layout + " " + tmp / "rgb.tif" + " OUT", nullptr});
      cases.push_back({std::string("tiffcp grey -c ") + c + layout, tiffcp + " -c " + c + layout + " " + tmp / "grey.tif" + " OUT", nullptr});
    }
  // ImageMagick's own writer, also with big-endian output and 16-bit samples; the 16-bit cases
  // must still reduce to the 8-bit source exactly.
  for (const std::string c : {"None", "LZW", "Zip", "RLE"}) {
    cases.push_back({"ImageMagick rgb " + c, im + " " + tmp / "rgb.ppm" + " -compress " + c + " OUT", &wantRgb});
    cases.push_back({"ImageMagick grey " + c, im + " " + tmp / "grey.pgm" + " -compress " + c + " OUT", &wantGrey});
    cases.push_back({"ImageMagick big-endian rgb " + c,
                     im + " " + tmp / "rgb.ppm" + " -define tiff:endian=msb -compress " + c + " OUT", &wantRgb});
    cases.push_back({"ImageMagick 16-bit rgb " + c, im + " " + tmp / "rgb.ppm" + " -depth 16 -compress " + c + " OUT", &wantRgb});
  }
  for (const std::string c : {"Fax", "Group4", "None"})
    cases.push_back({"ImageMagick bilevel " + c, im + " " + tmp / "bw.pbm" + " -compress " + c + " OUT", &wantBw});
  cases.push_back({"ImageMagick rgb JPEG", im + " " + tmp / "rgb.ppm" + " -compress JPEG OUT", nullptr});
  // The script takes source, mode, compression and output: mode RGBA adds the x * 4 alpha, '-'
  // keeps the source mode, and compression 'raw' means none.
  if (pil) {
    const std::string script = tmp / "pil.py";
    {
      std::string py =
          "import sys\nfrom PIL import Image\n"
          "src, mode, comp, out = sys.argv[1:5]\n"
          "im = Image.open(src)\n"
          "if mode == 'RGBA':\n"
          "    a = Image.linear_gradient('L').rotate(90).resize(im.size)\n"
          "    im = im.convert('RGB'); im.putalpha(Image.frombytes('L', im.size, bytes((x * 4) % 256 for y in range(im.size[1]) for x in range(im.size[0]))))\n"
          "elif mode != '-':\n"
          "    im = im.convert(mode)\n"
          "im.save(out, compression=None if comp == 'raw' else comp)\n";
      WriteFileBytes(script, Bytes(py.begin(), py.end()));
    }
    for (const std::string c : {"raw", "tiff_lzw", "tiff_adobe_deflate", "packbits"}) {
      cases.push_back({"Pillow rgb " + c, "/usr/bin/python3 " + script + " " + tmp / "rgb.ppm" + " - " + c + " OUT", &wantRgb});
      cases.push_back({"Pillow rgba " + c, "/usr/bin/python3 " + script + " " + tmp / "rgb.ppm" + " RGBA " + c + " OUT", &wantRgba});
      cases.push_back({"Pillow grey " + c, "/usr/bin/python3 " + script + " " + tmp / "grey.pgm" + " - " + c + " OUT", &wantGrey});
    }
    for (const std::string c : {"group3", "group4", "raw", "tiff_lzw"})
      cases.push_back({"Pillow bilevel " + c, "/usr/bin/python3 " + script + " " + tmp / "bw.pbm" + " - " + c + " OUT", &wantBw});
    cases.push_back({"Pillow rgb jpeg", "/usr/bin/python3 " + script + " " + tmp / "rgb.ppm" + " - jpeg OUT", nullptr});
  }
  // Numbers the output files so each case writes its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp / ("case" + std::to_string(n++) + ".tif");
    std::string cmd = c.command;
    // Substitutes the first OUT in the command with that file's path.
    cmd.replace(cmd.find("OUT"), 3, out);
    // Writers' stderr is discarded; a non-zero exit stops the test and shows the command.
    ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
    Bytes ours;
    int ow = 0, oh = 0;
    std::string why;
    ASSERT_TRUE(DecodeRgba(out, ours, ow, oh, why)) << why;
    ASSERT_EQ(ow, w);
    ASSERT_EQ(oh, h);
    // Lossless cases must match the source exactly.
    if (c.want) {
      EXPECT_EQ(MaxDiff(ours, *c.want), 0);
    } else {
      const std::string raw = out + ".rgba";
      // ImageMagick decodes the lossy file to raw 8-bit RGBA, and ours may differ from it by at
      // most 3 per channel.
      ASSERT_EQ(std::system((im + " " + out + " -depth 8 rgba:" + raw).c_str()), 0);
      EXPECT_LE(MaxDiff(ours, ReadFileBytes(raw)), 3);
    }
  }
}

// With TiffApplyOrientation the corpus files stored turned read as their upright reference.
TEST(TiffInterop, OrientedCorpusFilesMatchTheirUprightReference) {
  // The corpus sits beside the source tree; an empty read skips the test.
  const std::string dir = std::string(PV_SOURCE_DIR) + "/../shared/corpus/tiff/";
  for (const char* name : {"qtif_indexed_orientation_8.tiff", "qtif_rgb_orientation_5.tiff"}) {
    SCOPED_TRACE(name);
    const Bytes f = ReadFileBytes(dir + name);
    if (f.empty()) GTEST_SKIP() << "no corpus";
    Loaded l;
    Load(f, l, {}, [](TIOParams& p) { p.TiffApplyOrientation = true; });
    ASSERT_FALSE(l.aborted) << l.reason;
    TImageIO ref;
    // The upright reference is a PNG in the corpus's ref folder, loaded through TImageIO.
    ref.LoadFromFile(dir + "ref/" + name + ".png");
    ASSERT_FALSE(ref.Aborted);
    ASSERT_EQ(ref.Image()->Width(), l.image.Width());
    ASSERT_EQ(ref.Image()->Height(), l.image.Height());
    EXPECT_EQ(Pixels(l.image), Pixels(*ref.Image()));
  }
}

}  // namespace

// ---- BigTIFF ----------------------------------------------------------------------------

namespace {
// A BigTIFF file: header, one directory at 16 (8-byte count, 20-byte entries, 8-byte next
// offset) whose entries hold their values inline, then data. Entries are tag, type, count,
// value; a StripOffsets value of 0 points at the data.
struct BigEntry {
  // Entries must be given in ascending tag order; BigTiff writes them exactly as listed.
  uint16_t tag, type;
  uint64_t count, value;
};
// The header is 'II' or 'MM', version 43, offset size 8, a zero reserved word and the first
// directory offset 16, all in the chosen byte order.
Bytes BigTiff(std::vector<BigEntry> entries, const Bytes& data, bool bigEndian = false) {
  Bytes b;
  // Writes v in n bytes, low byte first for little-endian, high byte first for big-endian.
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> 8 * (bigEndian ? n - 1 - i : i)));
  };
  b.push_back(bigEndian ? 'M' : 'I');
  b.push_back(bigEndian ? 'M' : 'I');
  put(43, 2), put(8, 2), put(0, 2), put(16, 8);
  // Data starts after the 16-byte header, the 8-byte entry count, 20 bytes per entry and the
  // 8-byte next offset: 9 entries put it at 16 + 8 + 180 + 8 = 212.
  const uint64_t dataAt = 16 + 8 + 20 * entries.size() + 8;
  put(entries.size(), 8);
  for (const BigEntry& e : entries) {
    put(e.tag, 2), put(e.type, 2), put(e.count, 8);
    // Only a StripOffsets value of exactly 0 is redirected, so cases that set another value keep
    // it.
    const uint64_t v = e.tag == ttStripOffsets && e.value == 0 ? dataAt : e.value;
    // A value narrower than the field sits at its start.
    const int size = static_cast<int>(TiffTypeSize(e.type) * std::min<uint64_t>(e.count, 1));
    if (size > 0 && size < 8) {
      put(v, size);
      put(0, 8 - size);
    } else {
      put(v, 8);
    }
  }
  // Next-directory offset 0: the file holds one directory.
  put(0, 8);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A w x h 8-bit grey image in one strip; StripOffsets is entry 5, which the malformed cases edit,
// and its type is selectable to test LONG offsets inside a BigTIFF.
std::vector<BigEntry> BigGrey(uint64_t w, uint64_t h, uint16_t offsetType = tftLong8) {
  return {{ttImageWidth, tftLong8, 1, w},        {ttImageLength, tftLong, 1, h},
          {ttBitsPerSample, tftShort, 1, 8},     {ttCompression, tftShort, 1, 1},
          {ttPhotometric, tftShort, 1, 1},       {ttStripOffsets, offsetType, 1, 0},
          {ttSamplesPerPixel, tftShort, 1, 1},   {ttRowsPerStrip, tftLong, 1, h},
          {ttStripByteCounts, tftLong8, 1, w * h}};
}
}  // namespace

TEST(TiffRead, BigTiffFilesAndTheirHostileForms) {
  // 3 x 2 grey pixels placed at the data offset.
  const Bytes pixels = {10, 20, 30, 40, 50, 60};
  struct Case {
    const char* name;
    Bytes file;
    bool aborted;
    // Expected Pixels() output, left empty for cases expected to abort.
    std::string want = {};
  } cases[] = {
      {"LONG8 offsets and counts", BigTiff(BigGrey(3, 2), pixels), false, "0a0a0a 141414 1e1e1e|282828 323232 3c3c3c|"},
      {"big-endian", BigTiff(BigGrey(3, 2), pixels, true), false, "0a0a0a 141414 1e1e1e|282828 323232 3c3c3c|"},
      {"LONG offsets in a BigTIFF", BigTiff(BigGrey(3, 2, tftLong), pixels), false,
       "0a0a0a 141414 1e1e1e|282828 323232 3c3c3c|"},
      {"offset size not 8", [&] { Bytes b = BigTiff(BigGrey(3, 2), pixels); b[4] = 4; return b; }(), true},
      {"first directory past the end", [&] { Bytes b = BigTiff(BigGrey(3, 2), pixels); b[15] = 0x40; return b; }(), true},
      {"2^40 entries", [&] { Bytes b = BigTiff(BigGrey(3, 2), pixels); b[21] = 1; return b; }(), true},
      {"strip offset at 2^63", [&] {
         // An offset of 2^63 lies far beyond the file.
         std::vector<BigEntry> e = BigGrey(3, 2);
         e[5].value = uint64_t{1} << 63;
         return BigTiff(e, pixels);
       }(), true},
      {"2^60 strip offsets, past the end of the file", [&] {
         std::vector<BigEntry> e = BigGrey(3, 2);
         // 2^60 offsets of 8 bytes each would take 2^63 bytes.
         e[5].count = uint64_t{1} << 60;
         e[5].value = 32;
         return BigTiff(e, pixels);
       }(), true},
      {"a count whose byte size wraps 64 bits", [&] {
         std::vector<BigEntry> e = BigGrey(3, 2);
         // (2^61 + 1) offsets of 8 bytes come to 2^64 + 8 bytes, which wraps to 8 in 64-bit
         // arithmetic.
         e[5].count = (uint64_t{1} << 61) + 1;
         e[5].value = 32;
         return BigTiff(e, pixels);
       }(), true},
      {"width above 32 bits", BigTiff(BigGrey(uint64_t{1} << 32 | 3, 2), pixels), true},
      {"cut inside the header", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 16}, true},
  };
  // Header bytes the cases edit: b[4] is the offset-size field, b[15] the top byte of the first
  // directory offset (0x40 makes it 2^62), b[21] a byte of the entry count (1 gives 2^40). The
  // width case's low 32 bits alone read as 3, and the 9-byte file ends inside the 16-byte header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    Load(c.file, l);
    EXPECT_EQ(l.aborted, c.aborted) << l.reason;
    // Pixels are checked only for reads expected to succeed.
    if (!c.aborted) {
      EXPECT_EQ(Pixels(l.image), c.want);
    }
  }
}
