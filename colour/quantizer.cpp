// Colour reduction to a palette of at most N entries.
//
// Four strategies, tried in this order: a grey ramp for all-grey images asked for 256
// colours, the exact list of colours when the image has no more than N of them, a box split
// of the 5-bit colour cube for N < 128, and a self-organising neural network (Kohonen-style,
// integer arithmetic) for N >= 128. The box split and the network are deterministic: the same
// image always gives the same palette, so their arithmetic below is kept exactly as it is
// (rounding halves to even, strict comparisons, the sampling order).
//
// Images are read top-down through Scanline, one row at a time: file-backed images keep only
// the last row handed out. The network's sampling walks the image in a prime stride; its
// samples are gathered beforehand in one pass over the rows into a packed array (see
// GatherSamples), so no row pointer is held across Scanline calls.
#include "colour/quantizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "imageio/bitmap.h"

namespace {

// Hands out the rows of an image as 3-byte pixels (blue, green, red). A pv24RGB row is
// returned in place; other formats are converted into a buffer. The pointer is valid until
// the next call.
class TRowReader {
 public:
  explicit TRowReader(TPvBitmap& img)
      : img_(img),
        access_(img, iaRead),
        width_(std::max(img.Width(), 0)),
        height_(std::max(img.Height(), 0)),
        pf_(img.PixelFormat()),
        buf_(static_cast<size_t>(width_)) {
    if (pf_ == pvnull) width_ = height_ = 0;
  }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int64_t Pixels() const { return static_cast<int64_t>(width_) * height_; }
  bool IsRGB() const { return pf_ == pv24RGB; }

  const uint8_t* Row(int32_t y) {
    uint8_t* row = img_.Scanline(y);
    if (row && pf_ == pv24RGB) return row;
    if (row)
      RowToRGB(row, pf_, width_, img_.Palette(), buf_.data());
    else
      std::fill(buf_.begin(), buf_.end(), TPvRGB{});
    return reinterpret_cast<const uint8_t*>(buf_.data());
  }

 private:
  TPvBitmap& img_;
  TPvAccessScope access_;
  int32_t width_;
  int32_t height_;
  TPvPixelFormat pf_;
  std::vector<TPvRGB> buf_;
};

inline uint32_t Pack(uint8_t b, uint8_t g, uint8_t r) {
  return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}
inline uint32_t Pack(TPvRGB c) { return Pack(c.b, c.g, c.r); }

// ---------------------------------------------------------------------------------------
// Exact list: the distinct colours in order of first appearance, with an open-addressing
// hash from colour to list position. The list holds distinct colours, so the position found
// is the one a front-to-back search would find.

class TExactList {
 public:
  explicit TExactList(int capacity) : capacity_(capacity) {
    slots_.fill(-1);
    colours_.reserve(static_cast<size_t>(capacity));
  }

  int Find(uint32_t key) const {
    for (uint32_t h = Hash(key);; h = (h + 1) & kMask) {
      int s = slots_[h];
      if (s < 0) return -1;
      if (keys_[s] == key) return s;
    }
  }

  // Adds a colour known to be absent; false when the list is already full.
  bool Add(uint32_t key, TPvRGB c) {
    if (static_cast<int>(colours_.size()) >= capacity_) return false;
    uint32_t h = Hash(key);
    while (slots_[h] >= 0) h = (h + 1) & kMask;
    slots_[h] = static_cast<int16_t>(colours_.size());
    keys_[colours_.size()] = key;
    colours_.push_back(c);
    return true;
  }

  const std::vector<TPvRGB>& Colours() const { return colours_; }

 private:
  static constexpr uint32_t kSlots = 1024;  // at least four slots per colour
  static constexpr uint32_t kMask = kSlots - 1;
  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 22; }

  int capacity_;
  std::array<int16_t, kSlots> slots_;
  std::array<uint32_t, 256> keys_{};
  std::vector<TPvRGB> colours_;
};

// ---------------------------------------------------------------------------------------
// Box split over a 32 x 32 x 32 histogram of 5-bit cells. Axis 0 is red, 1 green, 2 blue.

class TBoxSplit {
 public:
  TBoxSplit(TRowReader& rows, int n) : n_(n), hist_(kCells, 0), boxes_(256) {
    total_ = static_cast<double>(rows.Pixels());
    for (int32_t y = 0; y < rows.Height(); ++y) {
      const uint8_t* p = rows.Row(y);
      for (int32_t x = 0; x < rows.Width(); ++x, p += 3) ++hist_[Cell(p[2], p[1], p[0])];
    }
    Box& b0 = boxes_[0];
    for (int a = 0; a < 3; ++a) {
      b0.lo[a] = 0;
      b0.hi[a] = 32;
    }
    for (int r = 0; r < 32; ++r)
      for (int g = 0; g < 32; ++g)
        for (int b = 0; b < 32; ++b) {
          uint64_t v = hist_[r * 1024 + g * 32 + b];
          b0.hist[0][r] += v;
          b0.hist[1][g] += v;
          b0.hist[2][b] += v;
        }
    b0.count = static_cast<uint64_t>(rows.Pixels());
    Statistics(b0);

    int i = 1;
    while (i < n_) {
      int pick = -1;
      double worst = 0;
      for (int k = 0; k < i; ++k)
        if (boxes_[k].error > worst) {
          worst = boxes_[k].error;
          pick = k;
        }
      if (pick < 0) break;
      if (Split(pick, i)) ++i;
    }
    made_ = i;

    inverse_.fill(0);
    for (int k = 0; k < made_; ++k) {
      const Box& b = boxes_[k];
      for (int r = b.lo[0]; r < b.hi[0]; ++r)
        for (int g = b.lo[1]; g < b.hi[1]; ++g)
          for (int bl = b.lo[2]; bl < b.hi[2]; ++bl)
            inverse_[r * 1024 + g * 32 + bl] = static_cast<uint8_t>(k);
    }
  }

  int Boxes() const { return made_; }

  void WritePalette(TPvRGB* palette) const {
    for (int k = 0; k < made_; ++k) {
      const Box& b = boxes_[k];
      palette[k].r = static_cast<uint8_t>(static_cast<int>(std::nearbyint(b.mean[0])) * 8);
      palette[k].g = static_cast<uint8_t>(static_cast<int>(std::nearbyint(b.mean[1])) * 8);
      palette[k].b = static_cast<uint8_t>(static_cast<int>(std::nearbyint(b.mean[2])) * 8);
    }
  }

  int IndexOf(TPvRGB c) const { return inverse_[Cell(c.r, c.g, c.b)]; }

 private:
  static constexpr int kCells = 32 * 32 * 32;

  struct Box {
    double error = 0;
    double mean[3] = {0, 0, 0};
    uint64_t count = 0;
    uint64_t hist[3][32] = {};
    int lo[3] = {0, 0, 0};  // inclusive
    int hi[3] = {0, 0, 0};  // exclusive
  };

  static int Cell(uint8_t r, uint8_t g, uint8_t b) { return (r >> 3) * 1024 + (g >> 3) * 32 + (b >> 3); }

  // Error = sum over the axes of the squared deviation from the mean, over the pixel total.
  void Statistics(Box& b) const {
    b.error = 0;
    if (b.count == 0) return;
    const double C = static_cast<double>(b.count);
    for (int a = 0; a < 3; ++a) {
      double s1 = 0, s2 = 0;
      for (int j = b.lo[a]; j < b.hi[a]; ++j) {
        double h = static_cast<double>(b.hist[a][j]);
        s1 += j * h;
        s2 += static_cast<double>(j * j) * h;
      }
      b.mean[a] = s1 / C;
      b.error += s2 - b.mean[a] * b.mean[a] * C;
    }
    b.error = b.error / total_;
  }

  // Cuts box p along axis a into a lower half A and an upper half B.
  bool Cut(const Box& p, int a, Box& A, Box& B) const {
    const int lo = p.lo[a], hi = p.hi[a];
    if (lo + 1 == hi) return false;
    const uint64_t* h = p.hist[a];
    const double m = p.mean[a];
    const uint64_t C = p.count;
    const int s = static_cast<int>(std::nearbyint((lo + m) * 0.5));
    const int e = static_cast<int>(std::nearbyint((m + hi) * 0.5));
    uint64_t c = 0;
    for (int j = lo; j < s; ++j) c += h[j];
    int best = s;
    uint64_t bestc = C;
    double t = 0, bestscore = -1;
    // The running sum reaches C by hi - 1 at the latest, so j stays inside the box.
    for (int j = s; j <= e && j < hi; ++j) {
      c += h[j];
      if (c == C) break;
      t = t + static_cast<double>(h[j]) * j / static_cast<double>(C);
      double score = (static_cast<double>(c) / static_cast<double>(C - c)) * ((m - t) * (m - t));
      if (score > bestscore) {
        bestscore = score;
        best = j;
        bestc = c;
      }
    }
    const int cut = best + 1;
    A = p;
    B = p;
    A.count = bestc;
    B.count = C - bestc;
    if (A.count == 0 || B.count == 0) return false;
    A.hi[a] = cut;
    B.lo[a] = cut;
    std::memset(A.hist, 0, sizeof A.hist);
    for (int r = A.lo[0]; r < A.hi[0]; ++r)
      for (int g = A.lo[1]; g < A.hi[1]; ++g)
        for (int bl = A.lo[2]; bl < A.hi[2]; ++bl) {
          uint64_t v = hist_[r * 1024 + g * 32 + bl];
          if (!v) continue;
          A.hist[0][r] += v;
          A.hist[1][g] += v;
          A.hist[2][bl] += v;
          B.hist[0][r] -= v;
          B.hist[1][g] -= v;
          B.hist[2][bl] -= v;
        }
    Tighten(A);
    Tighten(B);
    Statistics(A);
    Statistics(B);
    return true;
  }

  static void Tighten(Box& b) {
    for (int a = 0; a < 3; ++a) {
      int first = -1, last = -1;
      for (int j = 0; j < 32; ++j)
        if (b.hist[a][j]) {
          if (first < 0) first = j;
          last = j;
        }
      if (first < 0) continue;
      b.lo[a] = first;
      b.hi[a] = last + 1;
    }
  }

  // Splits box p along the axis whose halves have the smallest summed error; the lower half
  // stays in p, the upper half becomes box i.
  bool Split(int p, int i) {
    Box bestA, bestB, A, B;
    int bestAxis = -1;
    double bestScore = 0;
    for (int a = 0; a < 3; ++a) {
      if (!Cut(boxes_[p], a, A, B)) continue;
      double score = A.error + B.error;
      if (bestAxis < 0 || score < bestScore) {
        bestAxis = a;
        bestScore = score;
        bestA = A;
        bestB = B;
      }
    }
    if (bestAxis < 0) {
      boxes_[p].error = 0;
      return false;
    }
    boxes_[p] = bestA;
    boxes_[i] = bestB;
    return true;
  }

  int n_;
  int made_ = 1;
  double total_ = 0;
  std::vector<uint64_t> hist_;
  std::vector<Box> boxes_;
  std::array<uint8_t, kCells> inverse_;
};

// ---------------------------------------------------------------------------------------
// Neural net: N neurons with components scaled by 16 during learning.

constexpr int kNetBiasShift = 4;              // components carry 4 fractional bits
constexpr int kIntBiasShift = 16;             // bias and freq carry 16 fractional bits
constexpr int kBetaShift = 10;                // beta = 1/1024
constexpr int kBeta = (1 << kIntBiasShift) >> kBetaShift;
constexpr int kBetaGamma = 1 << kIntBiasShift;  // beta * gamma, gamma = 1024
constexpr int kInitAlpha = 1024;
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusDec = 30;
constexpr int kRadBias = 256;
constexpr int kAlphaRadBias = 1 << 18;
constexpr int kCycles = 100;

int64_t ModInverse(int64_t a, int64_t m) {
  // Extended Euclid; a and m coprime, m >= 1.
  int64_t old_r = a % m, r = m, old_s = 1, s = 0;
  while (r != 0) {
    int64_t q = old_r / r;
    int64_t t = old_r - q * r;
    old_r = r;
    r = t;
    t = old_s - q * s;
    old_s = s;
    s = t;
  }
  int64_t inv = old_s % m;
  return inv < 0 ? inv + m : inv;
}

// Sample k of the learning walk is the pixel at (k * step) mod P. Rather than jumping between
// rows, every pixel p is visited once in row order and copied to each slot k with
// k * step = p (mod P), k < count. With g = gcd(step, P), only multiples of g are reached:
// p = t * g belongs to k = t * inv (mod P / g), inv the inverse of step / g, and to every
// k + j * (P / g) below count.
std::vector<uint8_t> GatherSamples(TRowReader& rows, int step, int64_t count) {
  std::vector<uint8_t> out(static_cast<size_t>(count) * 3);
  const int64_t P = rows.Pixels();
  if (count <= 0 || P <= 0) return out;
  const int64_t W = rows.Width();
  const int64_t g = std::gcd(static_cast<int64_t>(step), P);
  const int64_t period = P / g;
  const int64_t inv = period == 1 ? 0 : ModInverse((step / g) % period, period);
  int64_t k0 = 0;
  for (int32_t y = 0; y < rows.Height(); ++y) {
    const int64_t rowStart = y * W;
    const int64_t rowEnd = rowStart + W;
    int64_t p = (rowStart + g - 1) / g * g;
    if (p >= rowEnd) continue;
    const uint8_t* row = rows.Row(y);
    for (; p < rowEnd; p += g) {
      for (int64_t k = k0; k < count; k += period)
        std::memcpy(&out[static_cast<size_t>(k) * 3], row + 3 * (p - rowStart), 3);
      k0 += inv;
      if (k0 >= period) k0 -= period;
    }
  }
  return out;
}

class TNeuralNet {
 public:
  TNeuralNet(TRowReader& rows, int n, int quality, TPvRGB* palette)
      : n_(n), net_(static_cast<size_t>(n)), bias_(static_cast<size_t>(n)),
        freq_(static_cast<size_t>(n)), radpower_(static_cast<size_t>(n >> 3)) {
    for (int i = 0; i < n_; ++i) {
      int v = (i << (kNetBiasShift + 8)) / n_;
      net_[i] = {v, v, v, 0};
      freq_[i] = (1 << kIntBiasShift) / n_;
      bias_[i] = 0;
    }
    Learn(rows, quality);
    for (int i = 0; i < n_; ++i) {
      for (int c = 0; c < 3; ++c) net_[i][c] /= 1 << kNetBiasShift;
      net_[i][3] = i;
      palette[i] = TPvRGB{static_cast<uint8_t>(net_[i][0]), static_cast<uint8_t>(net_[i][1]),
                          static_cast<uint8_t>(net_[i][2])};
    }
    BuildIndex();
  }

  // Nearest neuron in city-block distance. The defining search walks outwards from
  // netindex[green] over the green-sorted neurons, alternately one step up (examined first)
  // and one step down, keeps a neuron only when it is strictly closer than the best so far,
  // and stops a direction once the green difference alone reaches the best distance. Its
  // answer is therefore the closest neuron that comes first in that visiting order: a neuron
  // cut off by a stop can at most tie with one already seen. Visiting order is a zigzag
  // ranking of the offset from the entry point (up k -> 2k, down k + 1 -> 2k + 1), so the
  // same answer comes from minimising distance * 512 + rank, branch-free, over the neurons
  // that can be closest: those whose green is within the distance of the entry neuron.
  int IndexOf(TPvRGB c) const {
    const int b0 = c.b, b1 = c.g, b2 = c.r;
    const int entry = netindex_[b1];
    const int32_t* c0 = c0_.data();
    const int32_t* c1 = c1_.data();
    const int32_t* c2 = c2_.data();
    const int g = guess_[((b2 >> 4) << 8) | ((b1 >> 4) << 4) | (b0 >> 4)];
    const int bound = std::abs(c0[g] - b0) + std::abs(c1[g] - b1) + std::abs(c2[g] - b2);
    const int lo = firstGreen_[std::max(b1 - bound, 0)];
    const int hi = firstGreen_[std::min(b1 + bound + 1, 256)];
    // Whole blocks of kLanes neurons (the arrays are padded with neurons that never win):
    // a fixed-width inner loop that compilers turn into vector code.
    int32_t lanes[kLanes];
    std::fill(lanes, lanes + kLanes, INT32_MAX);
    for (int base = lo & ~(kLanes - 1); base < hi; base += kLanes) {
      for (int k = 0; k < kLanes; ++k) {
        const int i = base + k;
        const int32_t d = std::abs(c0[i] - b0) + std::abs(c1[i] - b1) + std::abs(c2[i] - b2);
        const int32_t offset = i - entry;
        const int32_t rank = (offset * 2) ^ (offset >> 31);
        lanes[k] = std::min(lanes[k], (d << 9) | rank);
      }
    }
    const int32_t best = *std::min_element(lanes, lanes + kLanes);
    const int rank = best & 511;
    const int pos = (rank & 1) ? entry - 1 - (rank >> 1) : entry + (rank >> 1);
    return index_[pos];
  }

 private:
  using Neuron = std::array<int32_t, 4>;
  static constexpr int kLanes = 8;
  static constexpr int32_t kFar = 4096;  // component of a padding neuron

  void Learn(TRowReader& rows, int quality) {
    const int64_t pixels = rows.Pixels();
    const int64_t lengthcount = pixels * 3;
    const int samplefac = PvNeuralSampleFactor(pixels, quality);
    const int alphadec = 30 + (samplefac - 1) / 3;
    const int64_t samplepixels = lengthcount / (3 * samplefac);
    const int64_t delta = std::max<int64_t>(samplepixels / kCycles, 1);
    int alpha = kInitAlpha;
    int radius = (n_ >> 3) << kRadiusBiasShift;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    SetRadPower(rad, alpha);

    const std::vector<uint8_t> samples = GatherSamples(rows, PvNeuralStep(pixels), samplepixels);
    const uint8_t* s = samples.data();
    for (int64_t i = 0; i < samplepixels; s += 3) {
      const int b0 = s[0] << kNetBiasShift, b1 = s[1] << kNetBiasShift, b2 = s[2] << kNetBiasShift;
      const int j = Contest(b0, b1, b2);
      AlterSingle(alpha, j, b0, b1, b2);
      if (rad) AlterNeighbours(rad, j, b0, b1, b2);
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        SetRadPower(rad, alpha);
      }
    }
  }

  void SetRadPower(int rad, int alpha) {
    for (int k = 0; k < rad; ++k)
      radpower_[k] = alpha * (((rad * rad - k * k) * kRadBias) / (rad * rad));
  }

  // Finds the closest neuron, biased against neurons that win often, and updates the
  // frequencies and biases of all of them.
  int Contest(int b0, int b1, int b2) {
    int bestd = INT_MAX, bestbiasd = INT_MAX, bestpos = -1, bestbiaspos = -1;
    for (int i = 0; i < n_; ++i) {
      const Neuron& p = net_[i];
      const int dist = std::abs(p[0] - b0) + std::abs(p[1] - b1) + std::abs(p[2] - b2);
      if (dist < bestd) {
        bestd = dist;
        bestpos = i;
      }
      const int biasdist = dist - (bias_[i] >> (kIntBiasShift - kNetBiasShift));
      if (biasdist < bestbiasd) {
        bestbiasd = biasdist;
        bestbiaspos = i;
      }
      const int betafreq = freq_[i] >> kBetaShift;
      freq_[i] -= betafreq;
      bias_[i] += betafreq << 10;
    }
    freq_[bestpos] += kBeta;
    bias_[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  void AlterSingle(int alpha, int j, int b0, int b1, int b2) {
    Neuron& p = net_[j];
    p[0] -= (alpha * (p[0] - b0)) / kInitAlpha;
    p[1] -= (alpha * (p[1] - b1)) / kInitAlpha;
    p[2] -= (alpha * (p[2] - b2)) / kInitAlpha;
  }

  void AlterNeighbours(int rad, int j, int b0, int b1, int b2) {
    const int lo = std::max(j - rad, -1);
    const int hi = std::min(j + rad, n_);
    int m = j + 1, k = j - 1, q = 1;
    while (m < hi || k > lo) {
      const int64_t a = radpower_[q++];
      if (m < hi) {
        Neuron& p = net_[m++];
        p[0] -= static_cast<int>((a * (p[0] - b0)) / kAlphaRadBias);
        p[1] -= static_cast<int>((a * (p[1] - b1)) / kAlphaRadBias);
        p[2] -= static_cast<int>((a * (p[2] - b2)) / kAlphaRadBias);
      }
      if (k > lo) {
        Neuron& p = net_[k--];
        p[0] -= static_cast<int>((a * (p[0] - b0)) / kAlphaRadBias);
        p[1] -= static_cast<int>((a * (p[1] - b1)) / kAlphaRadBias);
        p[2] -= static_cast<int>((a * (p[2] - b2)) / kAlphaRadBias);
      }
    }
  }

  // Sorts the neurons by green (selection sort, first smallest wins) and records for each
  // green value where the search starts.
  void BuildIndex() {
    int previous = 0, start = 0;
    for (int i = 0; i < n_; ++i) {
      int smallpos = i;
      int smallval = net_[i][1];
      for (int j = i + 1; j < n_; ++j)
        if (net_[j][1] < smallval) {
          smallpos = j;
          smallval = net_[j][1];
        }
      if (smallpos != i) std::swap(net_[i], net_[smallpos]);
      if (smallval != previous) {
        netindex_[previous] = (start + i) >> 1;
        for (int x = previous + 1; x < smallval; ++x) netindex_[x] = i;
        previous = smallval;
        start = i;
      }
    }
    netindex_[previous] = (start + n_ - 1) >> 1;
    for (int x = previous + 1; x < 256; ++x) netindex_[x] = n_ - 1;
    for (const Neuron& p : net_) {
      c0_.push_back(p[0]);
      c1_.push_back(p[1]);
      c2_.push_back(p[2]);
      index_.push_back(p[3]);
    }
    // A neuron near the centre of each 16-level cell: its distance bounds the search.
    for (int cell = 0; cell < 4096; ++cell) {
      const int r = ((cell >> 8) << 4) + 8, gr = (((cell >> 4) & 15) << 4) + 8, bl = ((cell & 15) << 4) + 8;
      int bestd = INT_MAX;
      for (int i = 0; i < n_; ++i) {
        const int d = std::abs(c0_[i] - bl) + std::abs(c1_[i] - gr) + std::abs(c2_[i] - r);
        if (d < bestd) {
          bestd = d;
          guess_[cell] = static_cast<uint8_t>(i);
        }
      }
    }
    for (int v = 0, i = 0; v <= 256; ++v) {
      while (i < n_ && c1_[i] < v) ++i;
      firstGreen_[v] = i;
    }
    while (c0_.size() % kLanes) {
      c0_.push_back(kFar);
      c1_.push_back(kFar);
      c2_.push_back(kFar);
    }
  }

  int n_;
  std::vector<Neuron> net_;
  std::vector<int32_t> bias_;
  std::vector<int32_t> freq_;
  std::vector<int32_t> radpower_;
  std::array<int32_t, 256> netindex_{};
  // The sorted neurons again, one array per component, for the mapping.
  std::vector<int32_t> c0_, c1_, c2_, index_;
  // firstGreen_[v]: first sorted position whose green is v or more (n when none).
  std::array<int32_t, 257> firstGreen_{};
  // guess_[cell]: sorted position of a neuron close to the cell's centre.
  std::array<uint8_t, 4096> guess_{};
};

}  // namespace

// ---------------------------------------------------------------------------------------

int PvNeuralSampleFactor(int64_t pixels, int quality) {
  int f;
  if (quality < 0) {
    if (pixels < 2000) return 1;
    double v = static_cast<double>(pixels - 2000) * 13 / 148000 + 2;
    f = static_cast<int>(std::nearbyint(std::min(v, 30.0)));
  } else {
    const int q = std::min(quality, 100);
    f = static_cast<int>(std::trunc((100 - q) / 100.0 * 29)) + 1;
  }
  return std::clamp(f, 1, 30);
}

int PvNeuralStep(int64_t pixels) {
  const int64_t lengthcount = pixels * 3;
  if (lengthcount % 499 != 0) return 499;
  if (lengthcount % 491 != 0) return 491;
  if (lengthcount % 487 != 0) return 487;
  return 503;
}

// Remembers the network's answers: photographs repeat colours far more often than
// neighbouring pixels alone show, and a lookup here costs a fraction of a search. Direct
// mapped on a hash of the colour; the full colour is stored and compared, so an answer is
// always the network's own.
class TNeuralCache {
 public:
  TNeuralCache() : keys_(kSize, kEmpty), values_(kSize) {}
  template <class F>
  int Find(uint32_t key, F search) {
    const size_t slot = (key * 2654435761u) >> (32 - kBits);
    if (keys_[slot] == key) return values_[slot];
    const int v = search();
    keys_[slot] = key;
    values_[slot] = static_cast<uint8_t>(v);
    return v;
  }

 private:
  static constexpr int kBits = 16;
  static constexpr size_t kSize = size_t{1} << kBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // never a packed 24-bit colour
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
};

struct TPvQuantizer::Impl {
  TPvQuantizerMode mode = TPvQuantizerMode::ExactList;
  int size = 0;
  std::unique_ptr<TExactList> exact;
  std::unique_ptr<TBoxSplit> box;
  std::unique_ptr<TNeuralNet> net;
  std::unique_ptr<TNeuralCache> netCache;
};

namespace {

bool AllGrey(TRowReader& rows) {
  for (int32_t y = 0; y < rows.Height(); ++y) {
    const uint8_t* p = rows.Row(y);
    for (int32_t x = 0; x < rows.Width(); ++x, p += 3)
      if (p[0] != p[1] || p[1] != p[2]) return false;
  }
  return true;
}

// The distinct colours of the image, or null when there are more than n.
std::unique_ptr<TExactList> ListColours(TRowReader& rows, int n) {
  auto list = std::make_unique<TExactList>(n);
  uint32_t last = 0xFFFFFFFFu;  // no colour packs to this
  for (int32_t y = 0; y < rows.Height(); ++y) {
    const uint8_t* p = rows.Row(y);
    for (int32_t x = 0; x < rows.Width(); ++x, p += 3) {
      const uint32_t key = Pack(p[0], p[1], p[2]);
      if (key == last) continue;
      last = key;
      if (list->Find(key) < 0 && !list->Add(key, TPvRGB{p[0], p[1], p[2]})) return nullptr;
    }
  }
  return list;
}

}  // namespace

TPvQuantizer::TPvQuantizer(TPvBitmap& image, TPvRGB* palette, int colourCount, int quality)
    : impl_(std::make_unique<Impl>()) {
  Impl& q = *impl_;
  const int n = std::clamp(colourCount, 1, 256);
  TRowReader rows(image);

  if (n == 256 && rows.IsRGB() && AllGrey(rows)) {
    q.mode = TPvQuantizerMode::GreyRamp;
    q.size = 256;
    for (int i = 0; i < 256; ++i) {
      const uint8_t v = static_cast<uint8_t>(i);
      palette[i] = TPvRGB{v, v, v};
    }
    return;
  }
  if (rows.IsRGB()) {
    if (auto list = ListColours(rows, n)) {
      q.mode = TPvQuantizerMode::ExactList;
      const auto& colours = list->Colours();
      q.size = static_cast<int>(colours.size());
      std::copy(colours.begin(), colours.end(), palette);
      q.exact = std::move(list);
      return;
    }
  }
  if (n < 128) {
    q.mode = TPvQuantizerMode::BoxSplit;
    q.box = std::make_unique<TBoxSplit>(rows, n);
    q.size = q.box->Boxes();
    q.box->WritePalette(palette);
  } else {
    q.mode = TPvQuantizerMode::NeuralNet;
    q.net = std::make_unique<TNeuralNet>(rows, n, quality, palette);
    q.size = n;
  }
}

TPvQuantizer::~TPvQuantizer() = default;

int TPvQuantizer::PaletteIndexOf(TPvRGB c) {
  Impl& q = *impl_;
  switch (q.mode) {
    case TPvQuantizerMode::GreyRamp: return c.r;
    case TPvQuantizerMode::ExactList: return q.exact->Find(Pack(c));
    case TPvQuantizerMode::BoxSplit: return q.box->IndexOf(c);
    case TPvQuantizerMode::NeuralNet:
      if (!q.netCache) q.netCache = std::make_unique<TNeuralCache>();
      return q.netCache->Find(Pack(c), [&] { return q.net->IndexOf(c); });
  }
  return -1;
}

TPvQuantizerMode TPvQuantizer::Mode() const { return impl_->mode; }
int TPvQuantizer::PaletteSize() const { return impl_->size; }

void PvQuantizeRGBToPalette(TPvBitmap& src, TPvBitmap& dst) {
  TPvRGB* palette = dst.Palette();
  if (!palette) return;
  TPvQuantizer quantizer(src, palette, 256);
  const int32_t w = std::max(std::min(src.Width(), dst.Width()), 0);
  const int32_t h = std::max(std::min(src.Height(), dst.Height()), 0);
  const TPvPixelFormat pf = src.PixelFormat();
  std::vector<TPvRGB> line(static_cast<size_t>(w));
  TPvAccessScope readSrc(src, iaRead);
  TPvAccessScope writeDst(dst, iaWrite);
  for (int32_t y = 0; y < h; ++y) {
    // Copy the source row out before asking for the destination row: one row per image.
    const uint8_t* s = src.Scanline(y);
    if (!s) continue;
    RowToRGB(s, pf, w, src.Palette(), line.data());
    uint8_t* d = dst.Scanline(y);
    if (!d) continue;
    uint32_t lastKey = 0xFFFFFFFFu;
    uint8_t lastIndex = 0;
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t key = Pack(line[x]);
      if (key != lastKey) {
        lastKey = key;
        lastIndex = static_cast<uint8_t>(std::max(quantizer.PaletteIndexOf(line[x]), 0));
      }
      d[x] = lastIndex;
    }
  }
}

void PvInstallQuantizer() { PvQuantizeToPalette = PvQuantizeRGBToPalette; }
