#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// The length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}
}  // namespace

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string ReportJson(const TReportLine& l) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, ",\"bytes_read\":%lld,\"bytes_written\":%lld,\"milliseconds\":%lld}",
                static_cast<long long>(l.BytesRead), static_cast<long long>(l.BytesWritten),
                static_cast<long long>(l.Milliseconds));
  // The index first: merged reports sort by it with sort -t: -k2,2n.
  return "{\"index\":" + std::to_string(l.Index) + ",\"source\":" + JsonString(l.Source) +
         ",\"output\":" + (l.Output.empty() ? std::string("null") : JsonString(l.Output)) +
         ",\"outcome\":" + JsonString(l.Outcome) +
         ",\"reason\":" + (l.Reason.empty() ? std::string("null") : JsonString(l.Reason)) + numbers;
}

TRunReport::~TRunReport() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

bool TRunReport::Open(const std::string& path, std::string& error) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    own_ = false;
    return true;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  own_ = true;
  return true;
}

bool TRunReport::Add(const TReportLine& line) {
  if (fd_ < 0) return false;
  const std::string text = ReportJson(line) + "\n";
  // One write for the whole line: the file ends at a whole line whenever the program is
  // killed. A signal or a short write only continues it.
  const off_t start = ::lseek(fd_, 0, SEEK_END);  // -1 on a pipe
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A part of a line is taken back, so the report still ends at a whole line.
      if (done > 0 && start >= 0) {
        const int kept = ::ftruncate(fd_, start);
        (void)kept;  // nothing more to do when even that fails
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
