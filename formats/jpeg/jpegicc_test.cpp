// The ICC profile in a JPEG's APP2 chunks: split on writing, joined in sequence order on
// reading, and left out when the chunks do not add up.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "tests/support/files.h"

namespace {

// Little CMS's sRGB profile padded to size bytes (still sound: its tags stay where they are).
std::vector<uint8_t> PaddedProfile(size_t size) {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  bytes.resize(size, 0);
  PutBE32(bytes.data(), static_cast<uint32_t>(size));
  return bytes;
}

// Where each APP2 profile chunk of the file starts (its marker) and how long it is.
struct TChunk {
  size_t At, Length;
};
std::vector<TChunk> IccChunks(const TBytes& file) {
  const std::string tag("ICC_PROFILE\0", 12);
  std::vector<TChunk> chunks;
  for (auto it = file.begin(); (it = std::search(it, file.end(), tag.begin(), tag.end())) != file.end(); ++it) {
    const size_t at = static_cast<size_t>(it - file.begin()) - 4;
    chunks.push_back({at, 2 + size_t{GetBE16(file.data() + at + 2)}});
  }
  return chunks;
}

std::vector<uint8_t> ProfileRead(const TTempDir& t, const TBytes& file) {
  WriteFileBytes(t / "in.jpg", file);
  TImageIO io;
  io.LoadFromFile(t / "in.jpg");
  EXPECT_FALSE(io.Aborted);
  return io.Params.IccProfile;
}

}  // namespace

TEST(JpegProfile, ChunksJoinedInOrderAndCheckedCounts) {
  TTempDir t;
  const std::vector<uint8_t> icc = PaddedProfile(150000);  // three chunks
  {
    TImageIO io;
    io.Image()->Allocate(16, 8, pv24RGB);
    io.Image()->Fill(0x80);
    io.Params.IccProfile = icc;
    io.SaveToFile(t / "a.jpg");
    ASSERT_FALSE(io.Aborted);
  }
  const TBytes file = ReadFileBytes(t / "a.jpg");
  const std::vector<TChunk> chunks = IccChunks(file);
  ASSERT_EQ(chunks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(file[chunks[i].At + 1], 0xE2);
    EXPECT_EQ(file[chunks[i].At + 16], i + 1);  // sequence number
    EXPECT_EQ(file[chunks[i].At + 17], 3);      // count
    EXPECT_LE(chunks[i].Length - 4 - 14, 65519u);
  }
  // The chunks rearranged: moved, dropped, numbered twice, counted differently.
  auto rebuilt = [&](const std::vector<int>& order, int seqOf = -1, int seq = 0, int countOf = -1) {
    TBytes out(file.begin(), file.begin() + static_cast<ptrdiff_t>(chunks[0].At));
    for (int i : order) {
      const TChunk& c = chunks[static_cast<size_t>(i)];
      const size_t from = out.size();
      out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(c.At),
                 file.begin() + static_cast<ptrdiff_t>(c.At + c.Length));
      if (i == seqOf) out[from + 16] = static_cast<uint8_t>(seq);
      if (i == countOf) out[from + 17] = 4;
    }
    const TChunk& last = chunks.back();
    out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(last.At + last.Length), file.end());
    return out;
  };
  const struct {
    const char* what;
    TBytes file;
    bool whole;
  } cases[] = {
      {"as written", file, true},
      {"in reverse order", rebuilt({2, 1, 0}), true},
      {"a chunk missing", rebuilt({0, 2}), false},
      {"a number twice", rebuilt({0, 1, 2}, 2, 1), false},
      {"number 0", rebuilt({0, 1, 2}, 0, 0), false},
      {"counts that disagree", rebuilt({0, 1, 2}, -1, 0, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileRead(t, c.file), c.whole ? icc : std::vector<uint8_t>()) << c.what;

  // Written again, the source's chunks give way to the record's profile: one set of chunks.
  TImageIO io;
  io.LoadFromFile(t / "a.jpg");
  io.Params.IccProfile = PaddedProfile(1000);
  io.SaveToFile(t / "b.jpg");
  const TBytes again = ReadFileBytes(t / "b.jpg");
  EXPECT_EQ(IccChunks(again).size(), 1u);
  EXPECT_EQ(ProfileRead(t, again), PaddedProfile(1000));
}
