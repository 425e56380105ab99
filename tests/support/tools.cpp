/*
 * Runs the independent decoders as child processes and turns what they print into TRgbaImage
 * pictures. Pillow and ImageMagick print a "width height" line followed by RGBA bytes, which
 * ParseSizedRgba reads. Netpbm converters print a binary PNM, which ParseNetpbm reads.
 * DecodeAllWithPillow runs one Python process over many files; it leaves each result as file.rgba
 * and each failure as a file-tab-reason line on standard error, then reads both back.
 */
#include "tests/support/tools.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {
// Python: Rgba(file) opens a file with Pillow as 8-bit RGBA. Pillow turns 16-bit grey into
// 8 bits by clipping at 255; it is scaled here (v / 257) as every other decoder does.
constexpr const char* kPillowRgba =
    "def Rgba(f):\n"
    "  im = Image.open(f)\n"
    "  if im.mode in ('I', 'I;16', 'I;16L', 'I;16B', 'I;16N'):\n"
    "    im = im.convert('I').point(lambda v: v / 257).convert('L')\n"
    "  return im.convert('RGBA')\n";
}  // namespace

bool HaveProgram(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool HaveMagick() { return HaveProgram(kMagick); }

bool HavePillow() {
  // The check runs once per test program and its answer is kept. It needs both the interpreter and
  // a successful import of PIL.
  static const int have = [] {
    std::vector<uint8_t> out;
    return HaveProgram(kPython) && CaptureCommand(std::string(kPython) + " -c 'import PIL'", out);
  }();
  return have != 0;
}

// Each quote closes the word, adds an escaped quote and reopens it, so a'b becomes 'a'\''b'.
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
  // pclose gives the command's wait status, so only a normal exit with 0 counts as success.
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  return pclose(p) == 0;
}

bool RunPillow(const std::string& script, const std::vector<std::string>& args, std::string* err) {
  // With python -c, the arguments after the script become sys.argv[1:].
  std::vector<std::string> argv = {kPython, "-c", "import sys\nfrom PIL import Image\n" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  TProcessResult r = RunProgram(argv);
  if (err) *err = r.Err;
  return r.ExitCode == 0;
}

bool ParseSizedRgba(const std::vector<uint8_t>& raw, TRgbaImage& out) {
  const auto nl = std::find(raw.begin(), raw.end(), '\n');
  if (nl == raw.end()) return false;
  const std::string head(raw.begin(), nl);
  // Example: "3 2\n" followed by 24 bytes gives a 3 by 2 picture. Any other byte count, or a zero
  // or negative size, is rejected.
  if (std::sscanf(head.c_str(), "%d %d", &out.w, &out.h) != 2) return false;
  out.px.assign(nl + 1, raw.end());
  return out.w > 0 && out.h > 0 && out.px.size() == static_cast<size_t>(out.w) * out.h * 4;
}

std::vector<TRgbaImage> DecodeAllWithPillow(const std::vector<std::string>& files,
                                            std::vector<std::string>* errors) {
  std::vector<TRgbaImage> out(files.size());
  if (errors) errors->assign(files.size(), "");
  if (files.empty()) return out;
  // A file Pillow cannot read leaves no .rgba behind and its reason on one line of stderr.
  for (const std::string& f : files) std::remove((f + ".rgba").c_str());
  std::string err;
  // The script's exit status is ignored; each file's success is judged by its .rgba alone.
  RunPillow(std::string(kPillowRgba) +
                "for f in sys.argv[1:]:\n"
                "  try:\n"
                "    im = Rgba(f)\n"
                "    open(f + '.rgba', 'wb').write(b'%d %d\\n' % im.size + im.tobytes())\n"
                "  except Exception as e:\n"
                "    sys.stderr.write('%s\\t%s\\n' % (f, str(e).replace('\\n', ' ')))\n",
            files, &err);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!ParseSizedRgba(ReadFileBytes(files[i] + ".rgba"), out[i])) {
      out[i] = TRgbaImage();
      // A general reason is set first; a matching stderr line below replaces it.
      if (errors) (*errors)[i] = "Pillow cannot read it";
    }
  }
  if (errors) {
    size_t at = 0;
    // Each stderr line is split at its first tab, and the part before the tab is matched against
    // every file name. Lines without a tab are skipped.
    for (size_t nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = err.substr(at, nl - at);
      const size_t tab = line.find('\t');
      for (size_t i = 0; tab != std::string::npos && i < files.size(); ++i)
        if (files[i] == line.substr(0, tab)) (*errors)[i] = "Pillow: " + line.substr(tab + 1);
    }
  }
  return out;
}

namespace {
// Reads a binary PAM/PPM/PGM/PBM (P4..P7, maxval 255 or 1) into RGBA.
bool ParseNetpbm(const std::string& data, TRgbaImage& out) {
  size_t pos = 0;
  // Skips whitespace and '#' comments up to the end of their line, then returns the next run of
  // non-space characters. It returns an empty string at the end of the data.
  auto token = [&]() {
    std::string t;
    while (pos < data.size()) {
      char c = data[pos];
      if (c == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos;
      } else {
        break;
      }
    }
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) t += data[pos++];
    return t;
  };
  std::string magic = token();
  int w = 0, h = 0, depth = 0, maxval = 1;
  if (magic == "P7") {
    // P7 headers are keyword and value pairs up to ENDHDR. TUPLTYPE's value is skipped, and
    // running out of data also ends the loop.
    for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
      if (t == "WIDTH") w = std::atoi(token().c_str());
      else if (t == "HEIGHT") h = std::atoi(token().c_str());
      else if (t == "DEPTH") depth = std::atoi(token().c_str());
      else if (t == "MAXVAL") maxval = std::atoi(token().c_str());
      else if (t == "TUPLTYPE") token();
    }
  } else if (magic == "P4" || magic == "P5" || magic == "P6") {
    w = std::atoi(token().c_str());
    h = std::atoi(token().c_str());
    if (magic != "P4") maxval = std::atoi(token().c_str());
    depth = magic == "P6" ? 3 : 1;
  } else {
    return false;
  }
  // The last header token stops at a whitespace character; stepping over that one byte lands on
  // the first raster byte.
  ++pos;  // the single whitespace before the raster
  // Only maxval 255 is accepted, or 1 for P4, so a P7 with MAXVAL 1 is rejected.
  if (w <= 0 || h <= 0 || maxval != (magic == "P4" ? 1 : 255)) return false;
  out.w = w;
  out.h = h;
  out.px.assign(static_cast<size_t>(w) * h * 4, 255);
  // P4 rows are packed 8 pixels to a byte, so width 9 takes (9+7)/8 = 2 bytes.
  const size_t rowBytes = magic == "P4" ? (w + 7) / 8 : static_cast<size_t>(w) * depth;
  if (data.size() < pos + rowBytes * h) return false;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(data.data() + pos + rowBytes * y);
    for (int x = 0; x < w; ++x) {
      uint8_t* p = out.At(x, y);
      if (magic == "P4") {
        // Bits run from the high bit down, and a set bit is black. For example, x = 9 reads byte
        // 1, bit 7 - 1 = 6.
        p[0] = p[1] = p[2] = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 255;
      } else if (depth < 3) {
        p[0] = p[1] = p[2] = row[x * depth];
        if (depth == 2) p[3] = row[x * 2 + 1];
      } else {
        std::memcpy(p, row + x * depth, 3);
        if (depth == 4) p[3] = row[x * 4 + 3];
      }
    }
  }
  return true;
}
}  // namespace

bool ExternalDecode(const std::string& decoder, const std::string& file, TRgbaImage& out,
                    std::string* err, int frame) {
  TProcessResult r;
  // Any name other than pillow or magick is run as a netpbm converter path, with the file as its
  // only argument.
  const bool netpbm = decoder != "pillow" && decoder != "magick";
  if (decoder == "pillow") {
    r = RunProgram({kPython, "-c",
                    std::string("import sys\nfrom PIL import Image\n") + kPillowRgba +
                        "im = Rgba(sys.argv[1])\nsys.stdout.buffer.write(b'%d %d\\n' % im.size + im.tobytes())\n",
                    file});
  } else if (decoder == "magick") {
    // -print writes the frame's size ahead of the samples.
    r = RunProgram({kMagick, file + "[" + std::to_string(frame) + "]", "-depth", "8", "-print",
                    "%w %h\\n", "rgba:-"});
  } else {
    r = RunProgram({decoder, file});
  }
  if (r.ExitCode != 0) {
    if (err) *err = decoder + " failed: " + r.Err;
    return false;
  }
  const bool parsed = netpbm ? ParseNetpbm(r.Out, out)
                             : ParseSizedRgba(std::vector<uint8_t>(r.Out.begin(), r.Out.end()), out);
  if (!parsed) {
    if (err) *err = decoder + ": output not understood";
    return false;
  }
  return true;
}
