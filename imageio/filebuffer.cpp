#include "imageio/filebuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imageio/bitmap.h"
#include "imageio/stream.h"

bool PvForceDirectories(const std::string& path) {
  if (path.empty()) throw EPvError("Cannot Create Directory");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string cur = path.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TPvFileBuffer::TempFolder() {
  if (!PvTempFolder.empty()) return PvTempFolder;
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

TPvFileBuffer::~TPvFileBuffer() { Close(); }

bool TPvFileBuffer::Create(int64_t size, int32_t rowLen) {
  Close();
  std::string folder = TempFolder();
  if (!PvForceDirectories(folder)) return false;
  std::string templ = folder;
  if (templ.back() != '/') templ += '/';
  templ += kPrefix;
  templ += "XXXXXX";
  std::unique_ptr<char[]> name(new char[templ.size() + 1]);
  std::memcpy(name.get(), templ.c_str(), templ.size() + 1);
  int fd = ::mkostemp(name.get(), O_CLOEXEC);
  if (fd < 0) return false;
  // The name is removed at once: the file lives exactly as long as this storage (closing
  // it deletes it), and none survives the program, however the program ends.
  ::unlink(name.get());
  // Reserve the blocks now, so that a disk without room for the image is found here (and
  // the image goes to memory) rather than by a failing row write later. File systems
  // without block reservation get a sparse file of the right length.
  int rc = size > 0 ? ::fallocate(fd, 0, 0, size) : 0;
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) rc = ::ftruncate(fd, size);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = size;
  rowLen_ = rowLen;
  mappedRow_ = -1;
  return true;
}

void TPvFileBuffer::Close() {
  if (fd_ < 0) return;
  row_.reset();
  mappedRow_ = -1;
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void TPvFileBuffer::ReleaseRow() {
  if (mappedRow_ >= 0 && (mappedAccess_ & iaWrite)) {
    ++rowWrites_;
    if (PvPwriteAll(fd_, row_.get(), static_cast<size_t>(rowLen_), static_cast<int64_t>(rowLen_) * mappedRow_) !=
        static_cast<size_t>(rowLen_))
      throw EPvError(std::string("Cannot write the temporary file. ") + std::strerror(errno));
  }
  row_.reset();
  mappedRow_ = -1;
}

uint8_t* TPvFileBuffer::MapRow(int32_t y, int access) {
  ReleaseRow();
  row_.reset(new uint8_t[static_cast<size_t>(rowLen_ > 0 ? rowLen_ : 1)]);
  if (access & iaRead) {
    ++rowReads_;
    // A row the temporary file cannot give back fails the operation, as a failed write
    // does: carrying on would turn the row black under a conversion reported as done.
    errno = 0;
    if (PvPreadAll(fd_, row_.get(), static_cast<size_t>(rowLen_), static_cast<int64_t>(rowLen_) * y) !=
        static_cast<size_t>(rowLen_)) {
      const int err = errno;
      row_.reset();
      mappedRow_ = -1;
      throw EPvError(std::string("Cannot read the temporary file. ") +
                     (err ? std::strerror(err) : "It is shorter than the image."));
    }
  }
  mappedRow_ = y;
  mappedAccess_ = access;
  return row_.get();
}

bool TPvFileBuffer::CopyFrom(TPvFileBuffer& src) {
  ReleaseRow();
  src.ReleaseRow();
  if (fd_ < 0 || src.fd_ < 0 || size_ != src.size_) return false;
  int64_t n = size_;
  loff_t in = 0, out = 0;
  // The kernel copies (or shares) the blocks without bringing them through user space.
  while (n > 0) {
    ssize_t c = ::copy_file_range(src.fd_, &in, fd_, &out, static_cast<size_t>(n), 0);
    if (c < 0 && errno == EINTR) continue;
    if (c <= 0) break;
    n -= c;
  }
  if (n > 0) {
    // Where the kernel cannot, through a 1 MiB buffer from where it stopped.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[1 << 20]);
    while (n > 0) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(n, 1 << 20));
      if (PvPreadAll(src.fd_, buf.get(), chunk, in) != chunk || PvPwriteAll(fd_, buf.get(), chunk, out) != chunk)
        return false;
      in += static_cast<loff_t>(chunk);
      out += static_cast<loff_t>(chunk);
      n -= static_cast<int64_t>(chunk);
    }
  }
  ++wholeCopies_;
  return true;
}
