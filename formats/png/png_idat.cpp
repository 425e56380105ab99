#include "formats/png/png_idat.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "imageio/progress.h"
#include "imageio/stream.h"

namespace {

constexpr size_t kDictBytes = size_t{32} << 10;

// The filters and the cost below run over every byte of the picture up to five times: the
// loops have no branch inside (the bytes without a left neighbour are done first), so the
// compiler turns them into vector code.

// Writes filter type f of row (prev: the row above, zeros for the first) into out[0..n).
void FilterRow(int f, const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  const size_t head = std::min(bpp, n);
  switch (f) {
    case 0: std::memcpy(out, row, n); break;
    case 1:
      std::memcpy(out, row, head);
      for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      break;
    case 3:
      for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
      for (size_t i = head; i < n; ++i)
        out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
      break;
    default:
      // Paeth: of left (a), above (b) and upper left (c), the one nearest to a + b - c, ties
      // in that order. Without a left neighbour a and c are 0 and the prediction is b.
      for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      for (size_t i = head; i < n; ++i) {
        const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int pred = (pa <= pb) & (pa <= pc) ? a : pb <= pc ? b : c;
        out[i] = static_cast<uint8_t>(row[i] - pred);
      }
      break;
  }
}

// Sum of the bytes read as signed magnitudes: small for rows a filter predicts well.
uint64_t Cost(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  // In blocks whose sum fits 32 bits (at most 128 a byte).
  constexpr size_t kBlock = size_t{1} << 20;
  for (size_t at = 0; at < n; at += kBlock) {
    const size_t end = std::min(n, at + kBlock);
    uint32_t block = 0;
    for (size_t i = at; i < end; ++i) block += static_cast<uint32_t>(std::abs(static_cast<int>(static_cast<int8_t>(p[i]))));
    s += block;
  }
  return s;
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct TSegment {
  std::vector<uint8_t> In;    // filtered rows, each with its filter byte
  std::vector<uint8_t> Dict;  // the end of the previous segment's rows
  std::vector<uint8_t> Out;   // raw Deflate data in its first OutUsed bytes
  size_t OutUsed = 0;
  uint32_t Adler = 1;         // of In alone
  bool Last = false;
  bool Done = false;
  bool Failed = false;
};

// One Deflate state per thread, reset for each segment: a fresh state per segment
// allocates and clears a few hundred KiB each time. A reset state compresses exactly as a
// new one does.
class TDeflater {
 public:
  ~TDeflater() {
    if (ready_) deflateEnd(&z_);
  }
  // The state for raw Deflate at level and strategy, ready for a new stream; null when
  // zlib cannot make one.
  z_stream* Start(int level, int strategy) {
    if (ready_ && (level != level_ || strategy != strategy_)) {
      deflateEnd(&z_);
      ready_ = false;
    }
    if (ready_) return deflateReset(&z_) == Z_OK ? &z_ : nullptr;
    z_ = z_stream{};
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return nullptr;
    ready_ = true;
    level_ = level;
    strategy_ = strategy;
    return &z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  int level_ = 0, strategy_ = 0;
};

// Compresses one segment: raw Deflate, ending with a sync flush, or the stream's end for
// the last segment. The same input always gives the same bytes.
void Compress(TSegment& s, int level, int strategy) {
  static thread_local TDeflater deflater;
  z_stream* const zp = deflater.Start(level, strategy);
  if (!zp || (!s.Dict.empty() &&
              deflateSetDictionary(zp, s.Dict.data(), static_cast<uInt>(s.Dict.size())) != Z_OK)) {
    s.Failed = true;
    return;
  }
  z_stream& z = *zp;
  // The buffer of a segment used before keeps its size: only what it lacks is zeroed.
  const size_t bound = deflateBound(&z, static_cast<uLong>(s.In.size())) + 64;
  if (s.Out.size() < bound) s.Out.resize(bound);
  z.next_in = s.In.data();
  z.avail_in = static_cast<uInt>(s.In.size());
  const int flush = s.Last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t used = 0;
  for (;;) {
    z.next_out = s.Out.data() + used;
    z.avail_out = static_cast<uInt>(s.Out.size() - used);
    const int rc = deflate(&z, flush);
    used = s.Out.size() - z.avail_out;
    if (rc == Z_STREAM_END || (rc == Z_OK && z.avail_out > 0 && z.avail_in == 0 && !s.Last)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.Failed = true;
      break;
    }
    s.Out.resize(s.Out.size() * 2);
  }
  s.OutUsed = used;
  s.Adler = static_cast<uint32_t>(adler32(1, s.In.data(), static_cast<uInt>(s.In.size())));
}

}  // namespace

struct TPngIdatWriter::TImpl {
  TStream& Stream;
  TProgressRec& Progress;
  size_t RowBytes;
  size_t Bpp;
  int Filter;
  int Level;
  int Strategy;
  size_t SegmentRows;
  unsigned Threads;
  unsigned MaxInFlight;

  std::vector<uint8_t> Prev, Cand, Best;
  bool HavePrev = false;
  std::vector<uint8_t> Tail;  // the last kDictBytes of the rows so far
  std::unique_ptr<TSegment> Current;
  // Segments written out, kept for reuse: a large picture passes through hundreds of them,
  // and fresh buffers for each cost page faults and zeroing.
  std::vector<std::unique_ptr<TSegment>> Spare;
  size_t RowsInCurrent = 0;
  bool HeaderWritten = false;
  uint32_t Adler = 1;
  bool Ok = true;

  // Segments handed out, oldest first; workers take them from Todo.
  std::deque<std::unique_ptr<TSegment>> InFlight;
  std::deque<TSegment*> Todo;
  std::mutex Mutex;
  std::condition_variable WorkCv, DoneCv;
  bool Stop = false;
  std::vector<std::thread> Workers;

  TImpl(TStream& s, TProgressRec& p, size_t rowBytes, int pixelBytes, int filter, int level,
        unsigned threads)
      : Stream(s), Progress(p), RowBytes(rowBytes), Bpp(static_cast<size_t>(std::max(pixelBytes, 1))),
        Filter(filter), Level(std::clamp(level, 0, 9)),
        // Filtered rows are mostly small numbers: the zlib strategy made for them.
        Strategy(filter == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED),
        SegmentRows(std::max<size_t>(1, kPngSegmentBytes / (rowBytes + 1))),
        Threads(std::max(threads, 1u)), MaxInFlight(Threads + 1),
        Prev(rowBytes, 0), Cand(rowBytes), Best(rowBytes) {}

  ~TImpl() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Stop = true;
    }
    WorkCv.notify_all();
    for (auto& t : Workers) t.join();
  }

  // Compresses the first waiting segment; the lock is held on entry and on return.
  void CompressNext(std::unique_lock<std::mutex>& lock) {
    TSegment* s = Todo.front();
    Todo.pop_front();
    lock.unlock();
    Compress(*s, Level, Strategy);
    lock.lock();
    s->Done = true;
    DoneCv.notify_all();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(Mutex);
    for (;;) {
      WorkCv.wait(lock, [this] { return Stop || !Todo.empty(); });
      if (Stop) return;
      CompressNext(lock);
    }
  }

  bool WriteChunk(const char* type, const uint8_t* data, size_t n) {
    if (n > 0x7FFFFFFFu) return false;
    uint8_t head[8];
    PutBe32(head, static_cast<uint32_t>(n));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (n) crc = crc32(crc, data, static_cast<uInt>(n));
    uint8_t tail[4];
    PutBe32(tail, static_cast<uint32_t>(crc));
    return WriteStream(Stream, head, 8, Progress) && (n == 0 || WriteStream(Stream, data, n, Progress)) &&
           WriteStream(Stream, tail, 4, Progress);
  }

  // Writes the oldest segment as one IDAT chunk, once it is compressed.
  bool WriteOldest() {
    std::unique_ptr<TSegment> s;
    {
      std::unique_lock<std::mutex> lock(Mutex);
      // Help with the waiting segments rather than wait idle.
      while (!InFlight.front()->Done) {
        if (!Todo.empty()) CompressNext(lock);
        else DoneCv.wait(lock);
      }
      s = std::move(InFlight.front());
      InFlight.pop_front();
    }
    if (s->Failed) return false;
    Adler = static_cast<uint32_t>(adler32_combine(Adler, s->Adler, static_cast<z_off_t>(s->In.size())));
    std::vector<uint8_t> data;
    data.reserve(s->OutUsed + 6);
    if (!HeaderWritten) {
      // zlib header: Deflate with a 32 KiB window; the level hint as zlib writes it.
      const int hint = Level < 2 ? 0 : Level < 6 ? 1 : Level == 6 ? 2 : 3;
      const unsigned cmf = 0x78, flg0 = static_cast<unsigned>(hint) << 6;
      data.push_back(static_cast<uint8_t>(cmf));
      data.push_back(static_cast<uint8_t>(flg0 + 31 - (cmf * 256 + flg0) % 31));
      HeaderWritten = true;
    }
    data.insert(data.end(), s->Out.data(), s->Out.data() + s->OutUsed);
    if (s->Last) {
      uint8_t a[4];
      PutBe32(a, Adler);
      data.insert(data.end(), a, a + 4);
    }
    const bool written = WriteChunk("IDAT", data.data(), data.size());
    Spare.push_back(std::move(s));
    return written;
  }

  // An empty segment, one written out before when there is one.
  std::unique_ptr<TSegment> NewSegment() {
    if (Spare.empty()) return std::make_unique<TSegment>();
    std::unique_ptr<TSegment> s = std::move(Spare.back());
    Spare.pop_back();
    s->In.clear();
    s->Dict.clear();
    s->OutUsed = 0;
    s->Adler = 1;
    s->Last = s->Done = s->Failed = false;
    return s;
  }

  // Hands the current segment to the workers (or compresses it here without workers).
  bool Submit(bool last) {
    if (!Current) Current = NewSegment();
    TSegment* s = Current.get();
    s->Last = last;
    // The next segment's dictionary: the end of all rows up to here.
    const size_t keep = std::min(kDictBytes, s->In.size());
    if (keep == kDictBytes) {
      Tail.assign(s->In.end() - static_cast<std::ptrdiff_t>(keep), s->In.end());
    } else {
      Tail.insert(Tail.end(), s->In.begin(), s->In.end());
      if (Tail.size() > kDictBytes) Tail.erase(Tail.begin(), Tail.end() - static_cast<std::ptrdiff_t>(kDictBytes));
    }
    // Threads only for pictures of more than one segment.
    if (!last && Workers.empty())
      for (unsigned i = 1; i < Threads; ++i) Workers.emplace_back([this] { Work(); });
    {
      std::lock_guard<std::mutex> lock(Mutex);
      InFlight.push_back(std::move(Current));
      if (!Workers.empty()) Todo.push_back(s);
    }
    if (Workers.empty()) {
      Compress(*s, Level, Strategy);
      s->Done = true;
    } else {
      WorkCv.notify_one();
    }
    Current = NewSegment();
    Current->Dict = Tail;
    RowsInCurrent = 0;
    while (InFlight.size() >= MaxInFlight || (last && !InFlight.empty()))
      if (!WriteOldest()) return false;
    return true;
  }

  bool AddRow(const uint8_t* row) {
    if (!Ok) return false;
    if (!Current) Current = NewSegment();
    std::vector<uint8_t>& in = Current->In;
    if (in.empty()) in.reserve(SegmentRows * (RowBytes + 1));
    int f = Filter;
    if (f == kPngAdaptive) {
      // Rows with no row above gain nothing from Up, Average or Paeth over Sub.
      f = 0;
      FilterRow(0, row, Prev.data(), RowBytes, Bpp, Best.data());
      uint64_t best = Cost(Best.data(), RowBytes);
      for (int t = 1; t <= 4; ++t) {
        if (!HavePrev && t >= 2) break;
        FilterRow(t, row, Prev.data(), RowBytes, Bpp, Cand.data());
        const uint64_t c = Cost(Cand.data(), RowBytes);
        if (c < best) {
          best = c;
          f = t;
          Best.swap(Cand);
        }
      }
      in.push_back(static_cast<uint8_t>(f));
      in.insert(in.end(), Best.begin(), Best.end());
    } else {
      in.push_back(static_cast<uint8_t>(f));
      const size_t at = in.size();
      in.resize(at + RowBytes);
      FilterRow(f, row, Prev.data(), RowBytes, Bpp, in.data() + at);
    }
    std::memcpy(Prev.data(), row, RowBytes);
    HavePrev = true;
    if (++RowsInCurrent == SegmentRows) Ok = Submit(false);
    return Ok;
  }

  bool Finish() {
    if (!Ok) return false;
    Ok = Submit(true) && WriteChunk("IEND", nullptr, 0);
    return Ok;
  }
};

TPngIdatWriter::TPngIdatWriter(TStream& stream, TProgressRec& progress, size_t rowBytes,
                               int pixelBytes, int filter, int level, unsigned threads)
    : impl_(std::make_unique<TImpl>(stream, progress, rowBytes, pixelBytes, filter, level, threads)) {}

TPngIdatWriter::~TPngIdatWriter() = default;

bool TPngIdatWriter::AddRow(const uint8_t* row) { return impl_->AddRow(row); }

bool TPngIdatWriter::Finish() { return impl_->Finish(); }
