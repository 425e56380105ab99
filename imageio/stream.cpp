/*
 * Provides byte streams: TFileStream reads and writes a descriptor with pread and pwrite at a
 * position it keeps itself, sharing one buffer between a read window and a pending write block,
 * while TMemoryStream keeps its bytes in a vector. A read first flushes any pending write and a
 * write first drops the read window, so the buffer never holds both at once. A write failure is
 * sticky and keeps the first error number.
 */
#include "imageio/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imageio/byteorder.h"

namespace {
// Requests of at least this many bytes bypass the buffer and go straight to the file.
constexpr size_t kBufSize = 64 * 1024;

// Relative names get the working folder in front so messages show where the file was; if getcwd
// fails the name is kept as given.
std::string FullPath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return name;
  std::string p(cwd);
  if (p.empty() || p.back() != '/') p += '/';
  return p + name;
}

}  // namespace

// Loops over short reads and EINTR until n bytes, end of file or an error, and returns the count
// actually read, which callers compare with n.
size_t PvPreadAll(int fd, uint8_t* p, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// A result below n means the write stopped on an error or a zero-byte write.
size_t PvPwriteAll(int fd, const uint8_t* p, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// On a short read v is left unchanged.
bool TStream::ReadU16LE(uint16_t& v) {
  uint8_t b[2];
  if (Read(b, 2) != 2) return false;
  v = GetLE16(b);
  return true;
}
bool TStream::ReadU32LE(uint32_t& v) {
  uint8_t b[4];
  if (Read(b, 4) != 4) return false;
  v = GetLE32(b);
  return true;
}
bool TStream::ReadU16BE(uint16_t& v) {
  uint8_t b[2];
  if (Read(b, 2) != 2) return false;
  v = GetBE16(b);
  return true;
}
bool TStream::ReadU32BE(uint32_t& v) {
  uint8_t b[4];
  if (Read(b, 4) != 4) return false;
  v = GetBE32(b);
  return true;
}
// Refuses negative counts and counts past the end, so a skip never moves beyond the data.
bool TStream::Skip(int64_t n) {
  if (n < 0 || n > Remaining()) return false;
  Seek(Position() + n);
  return true;
}

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) : fileName_(fileName) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
  }
  fd_ = ::open(fileName.c_str(), flags, 0666);
  if (fd_ >= 0) {
    struct stat st;
    // Opening a folder read-only succeeds, so it is turned into an EISDIR failure here instead of
    // failing later on reads.
    if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EISDIR;
    }
  }
  if (fd_ < 0) {
    // Create failures use the wording shared with CreateErrorText; every other mode reports a
    // failed open, and both throw EPvError.
    if (mode == fmCreate) ThrowCreateError(fileName, errno);
    std::string msg = "Cannot open file \"%s\". %s";
    msg.replace(msg.find("%s"), 2, FullPath(fileName));
    msg.replace(msg.find("%s"), 2, std::strerror(errno));
    throw EPvError(msg);
  }
  buf_.resize(kBufSize);
  // The file was just truncated, so its size is known without asking fstat.
  if (mode == fmCreate) size_ = 0;
}

std::string TFileStream::CreateErrorText(const std::string& fileName, int err) {
  std::string msg = "Cannot create file \"%s\". %s";
  msg.replace(msg.find("%s"), 2, FullPath(fileName));
  msg.replace(msg.find("%s"), 2, std::strerror(err));
  return msg;
}

void TFileStream::ThrowCreateError(const std::string& fileName, int err) {
  throw EPvError(CreateErrorText(fileName, err));
}

// A failed flush here only sets the failure flag; nothing reports it.
TFileStream::~TFileStream() {
  if (fd_ >= 0) {
    Flush();
    ::close(fd_);
  }
}

// Writes the pending block at its own start offset; once any write has failed it returns false
// even when nothing is pending.
bool TFileStream::Flush() {
  if (wbLen_ == 0) return !writeFailed_;
  size_t w = PvPwriteAll(fd_, buf_.data(), wbLen_, wbStart_);
  if (w != wbLen_) NoteWriteFailure();
  wbLen_ = 0;
  return !writeFailed_;
}

void TFileStream::NoteWriteFailure() {
  // Keeps the first error number; EIO stands in when errno is 0.
  if (!writeFailed_) writeErrno_ = errno ? errno : EIO;
  writeFailed_ = true;
}

void TFileStream::DropReadBuffer() { rbLen_ = 0; }

int64_t TFileStream::Size() const {
  if (size_ < 0) {
    struct stat st;
    size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
  }
  int64_t s = size_;
  // When size_ was not yet known, writes do not raise it, so the pending block's end is added
  // here: size_ 100, block at 90 of 20 bytes gives 110.
  if (wbLen_ && wbStart_ + static_cast<int64_t>(wbLen_) > s) s = wbStart_ + static_cast<int64_t>(wbLen_);
  return s;
}

int64_t TFileStream::Position() const { return pos_; }

// Positions past the end are allowed; the buffers are rechecked against pos_ on the next read or
// write.
int64_t TFileStream::Seek(int64_t pos) {
  if (pos < 0) pos = 0;
  pos_ = pos;
  return pos_;
}

bool TFileStream::FillBuffer() {
  rbStart_ = pos_;
  rbLen_ = PvPreadAll(fd_, buf_.data(), buf_.size(), pos_);
  return rbLen_ > 0;
}

size_t TFileStream::Read(void* out, size_t n) {
  if (n == 0) return 0;
  // Flushing first makes pending bytes visible to pread and frees the shared buffer for reading.
  if (wbLen_ && !Flush()) { /* a failed write leaves the read to report what is there */ }
  uint8_t* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    if (rbLen_ && pos_ >= rbStart_ && pos_ < rbStart_ + static_cast<int64_t>(rbLen_)) {
      size_t off = static_cast<size_t>(pos_ - rbStart_);
      size_t take = std::min(n - done, rbLen_ - off);
      std::memcpy(dst + done, buf_.data() + off, take);
      done += take;
      pos_ += static_cast<int64_t>(take);
      continue;
    }
    size_t left = n - done;
    // Example: 70000 bytes left is at least 65536, so they are read directly into out and the loop
    // ends with whatever count arrived.
    if (left >= buf_.size()) {
      size_t r = PvPreadAll(fd_, dst + done, left, pos_);
      done += r;
      pos_ += static_cast<int64_t>(r);
      break;
    }
    if (!FillBuffer()) break;
  }
  return done;
}

size_t TFileStream::Write(const void* in, size_t n) {
  if (n == 0) return 0;
  if (writeFailed_) return 0;
  DropReadBuffer();
  const uint8_t* src = static_cast<const uint8_t*>(in);
  // Append to the pending block when contiguous, otherwise flush it first.
  if (wbLen_ && wbStart_ + static_cast<int64_t>(wbLen_) != pos_) {
    if (!Flush()) return 0;
  }
  // Example: 60000 bytes pending plus 10000 overflows, so the block is flushed and the 10000 bytes
  // start a new block at pos_.
  if (wbLen_ + n > buf_.size()) {
    if (!Flush()) return 0;
    if (n >= buf_.size()) {
      size_t w = PvPwriteAll(fd_, src, n, pos_);
      if (w != n) NoteWriteFailure();
      pos_ += static_cast<int64_t>(w);
      if (size_ >= 0 && pos_ > size_) size_ = pos_;
      return w;
    }
  }
  if (wbLen_ == 0) wbStart_ = pos_;
  std::memcpy(buf_.data() + wbLen_, src, n);
  wbLen_ += n;
  pos_ += static_cast<int64_t>(n);
  if (size_ >= 0 && pos_ > size_) size_ = pos_;
  return n;
}

bool TFileStream::SetSize(int64_t size) {
  Flush();
  DropReadBuffer();
  // On failure size_ keeps its old value.
  if (::ftruncate(fd_, size) != 0) return false;
  size_ = size;
  return true;
}

TMemoryStream::TMemoryStream(const void* data, size_t n)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n) {}

size_t TMemoryStream::Read(void* buf, size_t n) {
  int64_t avail = Size() - pos_;
  if (avail <= 0 || n == 0) return 0;
  size_t take = std::min(n, static_cast<size_t>(avail));
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += static_cast<int64_t>(take);
  return take;
}

size_t TMemoryStream::Write(const void* buf, size_t n) {
  if (n == 0) return 0;
  size_t end = static_cast<size_t>(pos_) + n;
  // Writing past the end grows the vector, zero-filling any gap.
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + pos_, buf, n);
  pos_ = static_cast<int64_t>(end);
  return n;
}

int64_t TMemoryStream::Seek(int64_t pos) {
  if (pos < 0) pos = 0;
  pos_ = pos;
  return pos_;
}

std::vector<uint8_t> ReadRestOfStream(TStream& stream) {
  // Sizes the vector from Size minus Position, then trims it to what Read actually delivered.
  const int64_t left = std::max<int64_t>(0, stream.Size() - stream.Position());
  std::vector<uint8_t> data(static_cast<size_t>(left));
  data.resize(stream.Read(data.data(), data.size()));
  return data;
}

std::vector<uint8_t> ReadWholeFile(const std::string& fileName) {
  // Throws EPvError when the file cannot be opened.
  TFileStream s(fileName, fmOpenRead);
  std::vector<uint8_t> v(static_cast<size_t>(s.Size()));
  v.resize(s.Read(v.data(), v.size()));
  return v;
}
