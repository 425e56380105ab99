#include "imageio/filebuffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imageio/bitmap.h"
#include "imageio/stream.h"

namespace {
bool MakeDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) {
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    i = j + 1;
  }
  return true;
}
}  // namespace

std::string TPvFileBuffer::TempFolder() {
  std::string folder = PvTempFolder;
  if (folder.empty()) {
    const char* t = std::getenv("TMPDIR");
    folder = (t && *t) ? t : "/tmp";
  }
  return folder;
}

TPvFileBuffer::~TPvFileBuffer() { Close(); }

bool TPvFileBuffer::Create(int64_t size, int32_t rowLen) {
  Close();
  std::string folder = TempFolder();
  if (folder.empty()) throw EPvError("Cannot Create Directory");
  if (!MakeDirs(folder)) return false;
  std::string templ = folder;
  if (templ.back() != '/') templ += '/';
  templ += "pvtXXXXXX";
  std::unique_ptr<char[]> name(new char[templ.size() + 1]);
  std::memcpy(name.get(), templ.c_str(), templ.size() + 1);
  int fd = ::mkostemp(name.get(), O_CLOEXEC);
  if (fd < 0) return false;
  // The file is unlinked at once: it lives exactly as long as this storage, and no
  // temporary file outlives the program even when it is killed.
  ::unlink(name.get());
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = size;
  rowLen_ = rowLen;
  row_.reset(new uint8_t[static_cast<size_t>(rowLen > 0 ? rowLen : 1)]);
  mappedRow_ = -1;
  return true;
}

void TPvFileBuffer::Close() {
  if (fd_ < 0) return;
  ReleaseRow();
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  row_.reset();
}

void TPvFileBuffer::ReleaseRow() {
  if (mappedRow_ >= 0 && (mappedAccess_ & iaWrite)) {
    int64_t off = static_cast<int64_t>(rowLen_) * mappedRow_;
    size_t done = 0;
    while (done < static_cast<size_t>(rowLen_)) {
      ssize_t w = ::pwrite(fd_, row_.get() + done, rowLen_ - done, off + static_cast<int64_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
  mappedRow_ = -1;
}

uint8_t* TPvFileBuffer::MapRow(int32_t y, int access) {
  ReleaseRow();
  if (access & iaRead) {
    int64_t off = static_cast<int64_t>(rowLen_) * y;
    size_t done = 0;
    while (done < static_cast<size_t>(rowLen_)) {
      ssize_t r = ::pread(fd_, row_.get() + done, rowLen_ - done, off + static_cast<int64_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    if (done < static_cast<size_t>(rowLen_)) std::memset(row_.get() + done, 0, rowLen_ - done);
  }
  mappedRow_ = y;
  mappedAccess_ = access;
  return row_.get();
}

bool TPvFileBuffer::CopyFrom(TPvFileBuffer& src) {
  ReleaseRow();
  src.ReleaseRow();
  if (fd_ < 0 || src.fd_ < 0) return false;
  int64_t n = std::min(size_, src.size_);
  loff_t in = 0, out = 0;
  while (n > 0) {
    ssize_t c = ::copy_file_range(src.fd_, &in, fd_, &out, static_cast<size_t>(n), 0);
    if (c < 0 && errno == EINTR) continue;
    if (c <= 0) break;
    n -= c;
  }
  if (n == 0) return true;
  // Fall back to a plain copy through a 1 MiB buffer.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[1 << 20]);
  while (n > 0) {
    ssize_t r = ::pread(src.fd_, buf.get(), static_cast<size_t>(std::min<int64_t>(n, 1 << 20)), in);
    if (r <= 0) return false;
    if (::pwrite(fd_, buf.get(), static_cast<size_t>(r), out) != r) return false;
    in += r;
    out += r;
    n -= r;
  }
  return true;
}
