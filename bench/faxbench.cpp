// G4 (T.6) coding of a bilevel page through our fax codecs, file to file, for bench/fax.sh:
//   pvfaxbench encode PAGE.pbm OUT.g4 [PAGES]   (a binary PBM in, one T.6 strip per page out)
//   pvfaxbench decode IN.g4 WIDTH HEIGHT OUT.raw [PAGES]   (packed rows out, a set bit black)
// PAGES codes the page that many times, as tiffcp does with a file of that many pages.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/fax/fax.h"

namespace {
std::vector<uint8_t> ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteAll(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int Encode(const char* pbm, const char* outPath, int pages) {
  const std::vector<uint8_t> f = ReadAll(pbm);
  int width = 0, height = 0, used = 0;
  const std::string head(f.begin(), f.begin() + std::min<size_t>(f.size(), 64));
  if (std::sscanf(head.c_str(), "P4 %d %d%n", &width, &height, &used) != 2 || width <= 0 ||
      height <= 0)
    return 1;
  const size_t rowBytes = static_cast<size_t>((width + 7) / 8), start = static_cast<size_t>(used) + 1;
  if (f.size() < start + rowBytes * static_cast<size_t>(height)) return 1;
  std::vector<uint8_t> out;
  TFaxEncoder enc;
  enc.Out = &out;
  for (int page = 0; page < pages; ++page) {
    for (int y = 0; y < height; ++y) FaxEncodeT6Row(f.data() + start + y * rowBytes, width, enc);
    FaxEncodeT6Row(nullptr, width, enc);
  }
  return WriteAll(outPath, out) ? 0 : 1;
}

int Decode(const char* inPath, int width, int height, const char* outPath, int pages) {
  const std::vector<uint8_t> data = ReadAll(inPath);
  if (width <= 0 || height <= 0) return 1;
  const size_t rowBytes = static_cast<size_t>((width + 7) / 8);
  const size_t pageBytes = rowBytes * static_cast<size_t>(height);
  std::vector<uint8_t> out(pageBytes * static_cast<size_t>(pages));
  std::vector<uint8_t> ref(rowBytes);
  for (int page = 0; page < pages; ++page) {
    std::fill(ref.begin(), ref.end(), 0xFF);
    int64_t pos = 0;
    for (int y = 0; y < height; ++y) {
      uint8_t* row = out.data() + page * pageBytes + y * rowBytes;
      pos = FaxDecode2D(row, data.data(), static_cast<int64_t>(data.size()), false, 1, pos,
                        ref.data(), width);
      for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    }
  }
  return WriteAll(outPath, out) ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "encode") == 0)
    return Encode(argv[2], argv[3], argc == 5 ? std::max(1, std::atoi(argv[4])) : 1);
  if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "decode") == 0)
    return Decode(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5],
                  argc == 7 ? std::max(1, std::atoi(argv[6])) : 1);
  std::fprintf(stderr, "usage: pvfaxbench encode PAGE.pbm OUT.g4 [PAGES] | decode IN.g4 W H OUT.raw [PAGES]\n");
  return 2;
}
