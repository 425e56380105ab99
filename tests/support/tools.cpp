#include "tests/support/tools.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

const char kMagickConvert[] = "/usr/bin/convert";
const char kPython[] = "/usr/bin/python3";

bool HaveExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool HaveMagick() { return HaveExecutable(kMagickConvert) && HaveExecutable("/usr/bin/identify"); }

bool HavePillow() {
  static const int have = [] {
    std::vector<uint8_t> out;
    return HaveExecutable(kPython) && CaptureCommand(std::string(kPython) + " -c 'import PIL'", out);
  }();
  return have != 0;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

bool CaptureCommand(const std::string& cmd, std::vector<uint8_t>& out) {
  out.clear();
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  return pclose(p) == 0;
}

namespace {
// "width height\n" followed by the samples.
bool SplitSized(const std::vector<uint8_t>& raw, TRgba& out) {
  const auto nl = std::find(raw.begin(), raw.end(), '\n');
  if (nl == raw.end()) return false;
  const std::string head(raw.begin(), nl);
  if (std::sscanf(head.c_str(), "%d %d", &out.Width, &out.Height) != 2) return false;
  out.Px.assign(nl + 1, raw.end());
  return out.Width > 0 && out.Height > 0 &&
         out.Px.size() == static_cast<size_t>(out.Width) * out.Height * 4;
}
}  // namespace

bool DecodeWithMagick(const std::string& file, TRgba& out, int frame) {
  if (!HaveMagick()) return false;
  const std::string source = ShellQuote(file + "[" + std::to_string(frame) + "]");
  std::vector<uint8_t> dims, rgba;
  if (!CaptureCommand("/usr/bin/identify -format '%w %h\\n' " + source, dims)) return false;
  if (!CaptureCommand(std::string(kMagickConvert) + " " + source + " -depth 8 rgba:-", rgba))
    return false;
  dims.insert(dims.end(), rgba.begin(), rgba.end());
  return SplitSized(dims, out);
}

bool DecodeWithPillow(const std::string& file, TRgba& out) {
  if (!HavePillow()) return false;
  std::vector<uint8_t> raw;
  const std::string script =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
      "sys.stdout.buffer.write(b'%d %d\\n' % im.size + im.tobytes())\n";
  if (!CaptureCommand(std::string(kPython) + " -c " + ShellQuote(script) + " " + ShellQuote(file),
                      raw))
    return false;
  return SplitSized(raw, out);
}
