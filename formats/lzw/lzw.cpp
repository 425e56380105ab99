#include "formats/lzw/lzw.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "imageio/stream.h"

namespace {

constexpr int kMaxCodes = 4096;

// ---------------------------------------------------------------------------------------
// GIF decompression

// Codes packed least significant bit first: the low bits of a code come from the low bits
// of the earlier byte.
class TLsbBitReader {
 public:
  TLsbBitReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  // The next code of the given width, or -1 when the data holds no complete code more
  // (a last code cut off by the end of the data is dropped).
  int Read(int width) {
    while (bits_ < width) {
      if (pos_ >= n_) return -1;
      acc_ |= static_cast<uint32_t>(p_[pos_++]) << bits_;
      bits_ += 8;
    }
    int c = static_cast<int>(acc_ & ((1u << width) - 1));
    acc_ >>= width;
    bits_ -= width;
    return c;
  }
  // Every byte of the data has been taken in (what is left are padding bits).
  bool AllUsed() const { return pos_ >= n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// Places decoded indices into the image buffer, in plain or four-pass interlaced row order.
class TGifPixelSink {
 public:
  TGifPixelSink(uint8_t* pixels, int width, int height, bool interlaced)
      : pixels_(pixels), w_(width), h_(height), interlaced_(interlaced),
        done_(width <= 0 || height <= 0) {}

  // True once every row has been given its pixels: further bytes are dropped.
  bool Done() const { return done_; }
  // Room left in the current row.
  int RowRoom() const { return w_ - col_; }
  // Address of the current column of the current row (only while not Done).
  uint8_t* Cursor() { return pixels_ + static_cast<int64_t>(row_) * w_ + col_; }
  // Moves past n bytes written at Cursor (n <= RowRoom()).
  void Advance(int n) {
    col_ += n;
    if (col_ == w_) NextRow();
  }
  void Put(const uint8_t* s, int len) {
    while (len > 0 && !done_) {
      int take = std::min(len, w_ - col_);
      std::memcpy(Cursor(), s, static_cast<size_t>(take));
      s += take;
      len -= take;
      Advance(take);
    }
  }

 private:
  void NextRow() {
    col_ = 0;
    if (!interlaced_) {
      ++row_;
    } else {
      row_ += step_;
      // Passes: rows 0, 8, 16, ...; then 4, 12, ...; then 2, 6, ...; then 1, 3, ...
      while (row_ >= h_ && pass_ < 3) {
        ++pass_;
        static const int kStart[4] = {0, 4, 2, 1};
        static const int kStep[4] = {8, 8, 4, 2};
        row_ = kStart[pass_];
        step_ = kStep[pass_];
      }
    }
    if (row_ >= h_) done_ = true;
  }

  uint8_t* pixels_;
  int w_, h_;
  bool interlaced_;
  bool done_;
  int col_ = 0;
  int row_ = 0;
  int pass_ = 0;
  int step_ = 8;
};

// Gathers the data sub-blocks that follow the code size byte, up to the zero-length
// terminator or the end of the stream.
std::vector<uint8_t> GatherSubBlocks(TStream& stream) {
  std::vector<uint8_t> data;
  // The data can be no longer than what the stream still holds.
  data.reserve(static_cast<size_t>(std::clamp<int64_t>(stream.Remaining(), 0, int64_t(1) << 30)));
  for (;;) {
    uint8_t n;
    if (!stream.ReadByte(n) || n == 0) break;
    size_t old = data.size();
    data.resize(old + n);
    size_t got = stream.Read(data.data() + old, n);
    if (got < n) {
      data.resize(old + got);
      break;
    }
  }
  return data;
}

}  // namespace

void GifLzwDecompress(TStream& stream, int height, int width, uint8_t* pixels, bool interlaced) {
  const int64_t p0 = stream.Position();
  auto reject = [&] { stream.Seek(p0); };
  uint8_t m;
  if (!stream.ReadByte(m) || m < 2 || m > 9) {
    reject();
    return;
  }
  std::vector<uint8_t> data = GatherSubBlocks(stream);
  if (data.empty()) return;

  const int clearCode = 1 << m;
  const int endCode = clearCode + 1;
  // The table: each entry is a prefix code and a suffix byte; the first byte and the
  // length of each string are kept too, so that a string can be written straight into
  // its place in the row.
  uint16_t prefix[kMaxCodes];
  uint8_t suffix[kMaxCodes];
  uint8_t first[kMaxCodes];
  uint16_t length[kMaxCodes];
  for (int i = 0; i < clearCode; ++i) {
    prefix[i] = 0;
    suffix[i] = first[i] = static_cast<uint8_t>(i);
    length[i] = 1;
  }
  int codeWidth = 0, nextFree = 0, limit = 0;
  auto resetTable = [&] {
    codeWidth = m + 1;
    nextFree = clearCode + 2;
    limit = 1 << codeWidth;
  };
  resetTable();
  auto addEntry = [&](int pre, uint8_t byte) {
    if (nextFree >= kMaxCodes) return;
    prefix[nextFree] = static_cast<uint16_t>(pre);
    suffix[nextFree] = byte;
    first[nextFree] = first[pre];
    length[nextFree] = static_cast<uint16_t>(length[pre] + 1);
    ++nextFree;
    if (nextFree >= limit && codeWidth < 12) {
      ++codeWidth;
      limit <<= 1;
    }
  };

  TGifPixelSink sink(pixels, width, height, interlaced);
  uint8_t stack[kMaxCodes];
  // Writes the string of code c. A string that fits in the current row is written there
  // directly, last byte first; otherwise it goes through the stack.
  auto output = [&](int c) {
    if (sink.Done()) return;
    int len = length[c];
    if (len <= sink.RowRoom()) {
      uint8_t* d = sink.Cursor() + len;
      for (int k = c, i = 0; i < len; ++i, k = prefix[k]) *--d = suffix[k];
      sink.Advance(len);
      return;
    }
    uint8_t* top = stack + kMaxCodes;
    for (int k = c, i = 0; i < len; ++i, k = prefix[k]) *--top = suffix[k];
    sink.Put(top, len);
  };

  TLsbBitReader bits(data.data(), data.size());
  int prev = 0;
  int c = bits.Read(codeWidth);
  if (c < 0) return;
  // A first code that is not Clear is taken like the code that follows a Clear.
  bool afterClear = true;
  for (;;) {
    if (c == clearCode || afterClear) {
      if (c == clearCode) {
        resetTable();
        do {
          c = bits.Read(codeWidth);
          if (c < 0) return;
        } while (c == clearCode);
      }
      afterClear = false;
      if (c == endCode) {
        // Clear then End: an empty image is fine only when nothing follows.
        if (!bits.AllUsed()) reject();
        return;
      }
      if (c >= nextFree) c = 0;
      output(c);
      prev = c;
    } else if (c == endCode) {
      return;
    } else if (c < nextFree) {
      output(c);
      addEntry(prev, first[c]);
      prev = c;
    } else if (c == nextFree) {
      // The code being defined: the previous string plus its own first byte.
      addEntry(prev, first[prev]);
      output(c);
      prev = c;
    } else {
      reject();
      return;
    }
    // A full table may go on without a Clear: encoders are free to defer it, and the
    // codes that follow only refer to the entries already there.
    c = bits.Read(codeWidth);
    if (c < 0) return;
  }
}

// ---------------------------------------------------------------------------------------
// Compression: the hashed LZW shared by the GIF and TIFF compressors.

namespace {

constexpr int kHashSize = 5003;  // prime, a little above 4096 entries

class TLzwEncoder {
 public:
  // gif: codes least significant bit first, in sub-blocks with length bytes; otherwise
  // most significant bit first, raw pieces, early width change, clear at 4094.
  TLzwEncoder(TStream& stream, int initialWidth, bool gif)
      : stream_(stream), gif_(gif), initWidth_(initialWidth),
        clearCode_(1 << (initialWidth - 1)), endCode_(clearCode_ + 1),
        maxFree_(gif ? kMaxCodes : kMaxCodes - 2) {
    width_ = initWidth_;
    limit_ = (1 << width_) - 1;
    nextFree_ = clearCode_ + 2;
    ClearHash();
  }

  int ClearCode() const { return clearCode_; }

  // Starts the code stream: empty hash, a Clear code.
  void Start() {
    ClearHash();
    Emit(clearCode_);
  }

  // Feeds one symbol.
  void Add(int k) {
    if (!hasPrefix_) {
      prefix_ = k;
      hasPrefix_ = true;
      return;
    }
    const int32_t key = (static_cast<int32_t>(k) << 12) + prefix_;
    int i = (k << 4) ^ prefix_;
    if (htab_[i] == key) {
      prefix_ = codetab_[i];
      return;
    }
    if (htab_[i] >= 0) {
      // Double hashing: probe backwards by a step that depends on the first slot.
      const int disp = i == 0 ? 1 : kHashSize - i;
      do {
        i -= disp;
        if (i < 0) i += kHashSize;
        if (htab_[i] == key) {
          prefix_ = codetab_[i];
          return;
        }
      } while (htab_[i] > 0);
    }
    Emit(prefix_);
    if (nextFree_ < maxFree_) {
      codetab_[i] = static_cast<uint16_t>(nextFree_++);
      htab_[i] = key;
    } else {
      ClearHash();
      nextFree_ = clearCode_ + 2;
      clearPending_ = true;
      Emit(clearCode_);
    }
    prefix_ = k;
  }

  // Emits the pending prefix and End, pads the last byte and writes what is buffered.
  void Finish() {
    if (hasPrefix_) Emit(prefix_);
    hasPrefix_ = false;
    Emit(endCode_);
    if (accBits_ > 0) {
      if (gif_) {
        Out(static_cast<uint8_t>(acc_ & 0xFF));
      } else {
        Out(static_cast<uint8_t>((acc_ << (8 - accBits_)) & 0xFF));
      }
      acc_ = 0;
      accBits_ = 0;
    }
    FlushBlock();
  }

 private:
  void ClearHash() { std::fill(std::begin(htab_), std::end(htab_), -1); }

  void Emit(int code) {
    if (gif_) {
      acc_ |= static_cast<uint32_t>(code) << accBits_;
      accBits_ += width_;
      while (accBits_ >= 8) {
        Out(static_cast<uint8_t>(acc_ & 0xFF));
        acc_ >>= 8;
        accBits_ -= 8;
      }
    } else {
      acc_ = (acc_ << width_) | static_cast<uint32_t>(code);
      accBits_ += width_;
      while (accBits_ >= 8) {
        Out(static_cast<uint8_t>((acc_ >> (accBits_ - 8)) & 0xFF));
        accBits_ -= 8;
      }
      acc_ &= (1u << accBits_) - 1;
    }
    if (clearPending_) {
      width_ = initWidth_;
      limit_ = (1 << width_) - 1;
      clearPending_ = false;
    } else if (gif_ ? nextFree_ > limit_ : nextFree_ >= limit_) {
      ++width_;
      if (width_ >= 12) {
        width_ = 12;
        limit_ = gif_ ? kMaxCodes : kMaxCodes - 1;
      } else {
        limit_ = (1 << width_) - 1;
      }
    }
  }

  void Out(uint8_t b) {
    block_[blockLen_++] = b;
    if (blockLen_ == 254) FlushBlock();
  }

  void FlushBlock() {
    if (blockLen_ == 0) return;
    if (gif_) {
      uint8_t buf[255];
      buf[0] = static_cast<uint8_t>(blockLen_);
      std::memcpy(buf + 1, block_, static_cast<size_t>(blockLen_));
      stream_.Write(buf, static_cast<size_t>(blockLen_) + 1);
    } else {
      stream_.Write(block_, static_cast<size_t>(blockLen_));
    }
    blockLen_ = 0;
  }

  TStream& stream_;
  const bool gif_;
  const int initWidth_;
  const int clearCode_;
  const int endCode_;
  const int maxFree_;
  int width_;
  int limit_;
  int nextFree_;
  bool clearPending_ = false;
  bool hasPrefix_ = false;
  int prefix_ = 0;
  uint32_t acc_ = 0;
  int accBits_ = 0;
  uint8_t block_[254];
  int blockLen_ = 0;
  int32_t htab_[kHashSize];
  uint16_t codetab_[kHashSize];
};

}  // namespace

void GifLzwCompress(TStream& stream, int height, int width, int bitsPerPixel,
                    const uint8_t* pixels, bool interlaced) {
  const int b = std::clamp(bitsPerPixel, 2, 8);
  const uint8_t sizeByte = static_cast<uint8_t>(b);
  stream.Write(&sizeByte, 1);
  auto enc = std::make_unique<TLzwEncoder>(stream, b + 1, true);
  enc->Start();
  const int mask = (1 << b) - 1;
  auto addRow = [&](int y) {
    const uint8_t* p = pixels + static_cast<int64_t>(y) * width;
    for (int x = 0; x < width; ++x) enc->Add(p[x] & mask);
  };
  if (width > 0 && height > 0) {
    if (!interlaced) {
      for (int y = 0; y < height; ++y) addRow(y);
    } else {
      static const int kStart[4] = {0, 4, 2, 1};
      static const int kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass]) addRow(y);
    }
  }
  enc->Finish();
  const uint8_t terminator = 0;
  stream.Write(&terminator, 1);
}

// ---------------------------------------------------------------------------------------
// TIFF decompression

namespace {

constexpr int kTiffClear = 256;
constexpr int kTiffEnd = 257;
constexpr int kTiffFirstFree = 258;
constexpr size_t kCopyChunk = 16;

// Eight bytes read from memory as a big-endian number.
inline uint64_t ByteSwapToBig(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

// One strip's decoder. A code's string always sits in the output already: an entry is the
// string of the code before it plus the first byte of the string after it, and those two
// are next to each other in the output. So an entry is a place in the output and a length,
// and writing a code out is one copy from earlier output. The output since the last Clear
// stays in the buffer; bytes handed out before it are dropped.
struct TTiffLzwDecoder {
  TTiffLzwDecoder(const uint8_t* d, int64_t n, int bpr)
      : data(d), size(n < 0 ? 0 : n), bytesPerRequest(bpr < 1 ? 1 : bpr) {
    Reserve(kOutputStart + static_cast<size_t>(std::max(50 * bytesPerRequest, bytesPerRequest + 4096)));
    // The single-byte strings live at the start of the buffer, so that every code below
    // the next entry is copied the same way.
    for (int i = 0; i < 256; ++i) {
      buf[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
      entry[i] = TEntry{static_cast<size_t>(i), 1};
    }
    head = end = clearAt = prevAt = kOutputStart;
  }

  // Room for n more bytes at the end of the output.
  void Reserve(size_t n) {
    if (end + n <= cap) return;
    size_t c = std::max<size_t>(cap * 2, end + n);
    // Zeroed: the short-string copies below read a few bytes past the output's end.
    std::unique_ptr<uint8_t[]> grown(new uint8_t[c]());
    if (end > 0) std::memcpy(grown.get(), buf.get(), end);
    buf = std::move(grown);
    cap = c;
  }

  // Drops the bytes that are handed out and that no entry refers to, once they are at
  // least half the buffer.
  void Compact() {
    const size_t drop = std::min(head, clearAt) - kOutputStart;
    if (drop == 0 || drop < (end - kOutputStart) / 2) return;
    std::memmove(buf.get() + kOutputStart, buf.get() + kOutputStart + drop, end - kOutputStart - drop);
    end -= drop;
    head -= drop;
    clearAt -= drop;
    prevAt -= drop;
    for (int i = kTiffFirstFree; i < count; ++i) entry[i].offset -= drop;
  }

  // Decodes codes until `want` bytes wait to be handed out, the data ends or it is wrong.
  // Codes come most significant bit first, from any bit position; the state lives in
  // locals while the loop runs.
  void DecodeUntil(size_t want) {
    uint64_t b = bits;
    int nb = nbits;
    int64_t p = pos;
    int cnt = count, w = width, pv = prev;
    size_t pvAt = prevAt;
    size_t e = end;
    uint8_t* o = buf.get();
    while (e - head < want) {
      // One code's string is at most one byte longer than the table has entries; short
      // strings are copied kCopyChunk bytes at a time, so that much more must be there.
      if (e + kMaxCodes + 1 + kCopyChunk > cap) {
        end = e;
        Reserve(kMaxCodes + 1 + kCopyChunk);
        o = buf.get();
      }
      if (p + 8 <= size) {
        // Eight bytes at once: take in whole bytes up to 56 or more bits. The bits below
        // the new count are the data's next bits too, so taking them in again later is
        // harmless.
        uint64_t v;
        std::memcpy(&v, data + p, 8);
        b |= ByteSwapToBig(v) >> nb;
        p += (63 - nb) >> 3;
        nb |= 56;
      } else {
        while (nb <= 56 && p < size) {
          b |= static_cast<uint64_t>(data[p++]) << (56 - nb);
          nb += 8;
        }
        if (nb < w) {
          ended = true;
          break;
        }
      }
      const int c = static_cast<int>(b >> (64 - w));
      b <<= w;
      nb -= w;
      if (c == kTiffEnd) {
        ended = true;
        break;
      }
      if (c == kTiffClear) {
        // The next code starts afresh, as the first code of a strip does.
        cnt = kTiffFirstFree;
        w = 9;
        pv = -1;
        clearAt = e;
        continue;
      }
      const size_t at = e;
      if (pv < 0) {
        if (c >= cnt) {
          error = true;  // the first code after Clear must be a byte
          break;
        }
        o[e++] = static_cast<uint8_t>(c);
      } else {
        if (c > cnt || cnt >= kMaxCodes) {
          error = true;  // a code beyond the next entry, or a full table
          break;
        }
        if (c < cnt) {
          const TEntry& en = entry[c];
          const uint8_t* src = o + en.offset;
          uint8_t* dst = o + e;
          if (en.length <= kCopyChunk) {
            // The string ends at or before dst, but the chunk may reach into it: load the
            // whole chunk first. The bytes past the string are overwritten later.
            uint8_t chunk[kCopyChunk];
            std::memcpy(chunk, src, kCopyChunk);
            std::memcpy(dst, chunk, kCopyChunk);
          } else {
            std::memcpy(dst, src, en.length);
          }
          e += en.length;
        } else {
          // The entry being made: the previous string and its own first byte.
          const uint32_t len = entry[pv].length;
          std::memcpy(o + e, o + pvAt, len);
          o[e + len] = o[pvAt];
          e += len + 1;
        }
        // The new entry: the previous string and the first byte of this one, which follows
        // it in the output.
        entry[cnt] = TEntry{pvAt, entry[pv].length + 1};
        ++cnt;
        if (cnt == 511) w = 10;
        else if (cnt == 1023) w = 11;
        else if (cnt == 2047) w = 12;
        if (cnt > 4095) {
          error = true;
          break;
        }
      }
      pv = c;
      pvAt = at;
    }
    end = e;
    bits = b;
    nbits = nb;
    pos = p;
    count = cnt;
    width = w;
    prev = pv;
    prevAt = pvAt;
  }

  const uint8_t* Request() {
    if (error) return nullptr;
    // Drop the bytes handed out by the previous request, keeping any excess.
    head += std::min(lastRequest, end - head);
    lastRequest = 0;
    Compact();
    const size_t want = static_cast<size_t>(bytesPerRequest);
    if (!ended) DecodeUntil(want);
    if (error) return nullptr;
    if (end == head) return nullptr;  // nothing more in this strip
    if (end - head < want) {
      // The data ended: the rest of the request reads as zeros.
      Reserve(head + want - end);
      std::memset(buf.get() + end, 0, head + want - end);
      end = head + want;
    }
    lastRequest = want;
    return buf.get() + head;
  }

  const uint8_t* data;
  int64_t size;
  int64_t pos = 0;
  uint64_t bits = 0;  // the next bits, first at the top
  int nbits = 0;
  int bytesPerRequest;
  int width = 9;
  int count = kTiffFirstFree;
  int prev = -1;
  // The buffer: the 256 single-byte strings and padding, then the output.
  static constexpr size_t kOutputStart = 256 + kCopyChunk;
  size_t prevAt = 0;   // where the previous code's string starts in the buffer
  size_t clearAt = 0;  // where the output since the last Clear starts
  struct TEntry {
    size_t offset;    // where the string starts in the buffer
    uint32_t length;
  };
  TEntry entry[kMaxCodes] = {};
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  size_t head = 0, end = 0;  // the bytes not yet handed out
  size_t lastRequest = 0;
  bool error = false;
  bool ended = false;
};

struct TTiffLzwEncoderState {
  explicit TTiffLzwEncoderState(TStream& s) : enc(s, 9, false) {}
  TLzwEncoder enc;
};

}  // namespace

const uint8_t* TiffLzwDecompress(const uint8_t* data, int64_t dataLen, int bytesPerRequest,
                                 void** state) {
  if (!state) return nullptr;
  if (!data) {
    delete static_cast<TTiffLzwDecoder*>(*state);
    *state = nullptr;
    return nullptr;
  }
  if (!*state) *state = new TTiffLzwDecoder(data, dataLen, bytesPerRequest);
  return static_cast<TTiffLzwDecoder*>(*state)->Request();
}

void TiffLzwCompress(const uint8_t* data, int count, TStream& stream, void** state) {
  if (!state) return;
  auto* s = static_cast<TTiffLzwEncoderState*>(*state);
  if (!data) {
    if (s) {
      s->enc.Finish();
      delete s;
      *state = nullptr;
    }
    return;
  }
  if (!s) {
    s = new TTiffLzwEncoderState(stream);
    *state = s;
    s->enc.Start();
  }
  for (int i = 0; i < count; ++i) s->enc.Add(data[i]);
}

void PvInstallLzwCoders() {
  GifLzwDecompressHook = GifLzwDecompress;
  GifLzwCompressHook = GifLzwCompress;
  TiffLzwDecompressHook = TiffLzwDecompress;
  TiffLzwCompressHook = TiffLzwCompress;
}
