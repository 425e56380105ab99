/*
 * Reads a resize geometry (WxH, Wx, xH or N%, then any of the flags ^ ! > <) and computes the size
 * a picture gets from it. ParseResizeGeometry fills in either Percent or the sides, never both,
 * and ResizedSize branches on which one is set.
 */
#include "app/core/geometry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

// The digits at text[i...] as a number, held at a billion (larger than any picture side).
bool Number(const std::string& text, size_t& i, int64_t& out) {
  const size_t from = i;
  out = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    out = std::min<int64_t>(out * 10 + (text[i++] - '0'), 1000000000);
  return i > from;
}

// Rounds half up and never below 1: 2.5 gives 3, and 0.3 gives 1.
int64_t Rounded(double v) { return std::max<int64_t>(static_cast<int64_t>(std::floor(v + 0.5)), 1); }

}  // namespace

bool ParseResizeGeometry(const std::string& text, TResizeGeometry& g, std::string& error) {
  g = TResizeGeometry{};
  size_t i = 0;
  const size_t percent = text.find('%');
  if (percent != std::string::npos) {
    // "N%", N a plain or decimal number.
    const std::string n = text.substr(0, percent);
    char* end = nullptr;
    // The character check rejects the signs, exponents and spaces strtod would accept; "", "." and
    // "0" all give p == 0 and fail.
    const double p = n.empty() || n.find_first_not_of("0123456789.") != std::string::npos
                         ? 0 : std::strtod(n.c_str(), &end);
    if (!(p > 0) || *end != '\0' || p > 1e6) {
      error = "the percentage in \"" + text + "\" is not a positive number";
      return false;
    }
    g.Percent = p;
    // Everything after the first '%' is read as flags, so a second '%' is reported as unexpected.
    i = percent + 1;
  } else {
    // "W", "Wx", "xH" or "WxH".
    const bool hasWidth = Number(text, i, g.Width);
    bool hasHeight = false;
    if (i < text.size() && text[i] == 'x') {
      ++i;
      hasHeight = Number(text, i, g.Height);
    }
    if (!hasWidth && !hasHeight) {
      error = "\"" + text + "\" is not a size (WxH, Wx, xH or N%)";
      return false;
    }
    // "x0" and "0x5" fail here, but a missing side (as in "800x") stays 0 and means the aspect
    // decides it.
    if ((hasWidth && g.Width == 0) || (hasHeight && g.Height == 0)) {
      error = "a side of 0 in \"" + text + "\"";
      return false;
    }
  }
  for (; i < text.size(); ++i) {
    bool* flag = nullptr;
    switch (text[i]) {
      case '^': flag = &g.Fill; break;
      case '!': flag = &g.Exact; break;
      case '>': flag = &g.OnlyShrink; break;
      case '<': flag = &g.OnlyEnlarge; break;
      default: break;
    }
    // A character that is no flag leaves flag null; a flag already true is a repeat.
    if (!flag || *flag) {
      error = flag ? "\"" + std::string(1, text[i]) + "\" given twice in \"" + text + "\""
                   : "unexpected \"" + std::string(1, text[i]) + "\" in \"" + text + "\" (flags: ^ ! > <)";
      return false;
    }
    *flag = true;
  }
  if (g.OnlyShrink && g.OnlyEnlarge) {
    error = "\"" + text + "\" asks to only shrink and only enlarge";
    return false;
  }
  return true;
}

void ResizedSize(const TResizeGeometry& g, int64_t width, int64_t height, int64_t& newWidth,
                 int64_t& newHeight) {
  int64_t w = width, h = height;
  // 50% of 801x600 gives 401x300; width and height become that size, so the aspect step below is
  // skipped and > or < compare with it.
  if (g.Percent > 0) {
    // The percentage gives the size itself: the aspect and the limits below compare with it.
    width = w = Rounded(g.Percent * static_cast<double>(width) / 100.0);
    height = h = Rounded(g.Percent * static_cast<double>(height) / 100.0);
  } else {
    if (g.Width > 0) w = g.Width;
    if (g.Height > 0) h = g.Height;
  }
  // For "800x" on 1600x1200, sx is 0.5 and the result is 800x600. With ^, the scale becomes
  // max(0.5, 800/1200), which gives 1067x800, so the shorter side reaches 800.
  if (!g.Exact && (w != width || h != height) && width > 0 && height > 0) {
    // Keep the aspect: one scale for both sides, the one that fits the box (or covers it).
    const double sx = static_cast<double>(w) / width, sy = static_cast<double>(h) / height;
    double s;
    if (g.Width > 0 && g.Height > 0) {
      // For an 800x800 box on 1600x1200, min(0.5, 0.667) gives 800x600 (fit), while ^ takes 0.667
      // and gives 1067x800 (cover).
      s = g.Fill ? std::max(sx, sy) : std::min(sx, sy);
    } else if (g.Width > 0) {
      s = sx;
      if (g.Fill) s = std::max(s, static_cast<double>(w) / height);
    } else {
      s = sy;
      if (g.Fill) s = std::max(s, static_cast<double>(h) / width);
    }
    w = Rounded(s * static_cast<double>(width));
    h = Rounded(s * static_cast<double>(height));
  }
  // The limits hold each side separately after scaling, so the aspect may not survive them when
  // one side is held.
  if (g.OnlyShrink) {
    w = std::min(w, width);
    h = std::min(h, height);
  }
  if (g.OnlyEnlarge) {
    w = std::max(w, width);
    h = std::max(h, height);
  }
  // Keeps a picture with a side of 0 from giving a 0 side.
  newWidth = std::max<int64_t>(w, 1);
  newHeight = std::max<int64_t>(h, 1);
}
