#include "imageio/savetarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imageio/stream.h"

TSaveTarget::TSaveTarget(const std::string& target) : target_(target) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The name ends like the target's (writers may look at the extension) and stays
  // within the file system's name length.
  if (base.size() > 180) base.erase(0, base.size() - 180);
  for (int attempt = 0;; ++attempt) {
    temp_ = folder + ".pictavert-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + base;
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (errno != EEXIST || attempt >= 100) {
      createError_ = errno;
      temp_.clear();
      return;
    }
  }
}

TSaveTarget::~TSaveTarget() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::string WriteFailure(const std::string& target, int err) {
  if (err == 0) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    struct statvfs fs;
    if (::statvfs(folder.c_str(), &fs) != 0) err = errno;
    else if (fs.f_bavail == 0) err = ENOSPC;
  }
  return err ? std::strerror(err) : std::string();
}

void TSaveTarget::Finish(TFileStream* stream, bool& aborted, std::string& reason, bool commit) {
  int err = 0;
  if (stream) {
    if (!stream->Flush()) aborted = true;
    err = stream->WriteError();
  }
  if (aborted) {
    // A writer that said why it refused keeps its reason; otherwise the system may know.
    if (reason.empty()) reason = WriteFailure(target_, err);
    return;
  }
  // Written, but it may not be able to take the target's place (a folder of that name, the
  // folder gone or made read-only meanwhile).
  if (commit && !Commit(target_, reason)) aborted = true;
}

bool TSaveTarget::Commit(const std::string& name, std::string& reason) {
  int err = createError_;
  if (!err) {
    if (::rename(temp_.c_str(), name.c_str()) == 0) {
      temp_.clear();  // committed: nothing left to remove
      return true;
    }
    err = errno;
  }
  reason = TFileStream::CreateErrorText(name, err);
  return false;
}

int64_t TSaveTarget::Size() const {
  struct stat st;
  return !temp_.empty() && ::stat(temp_.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}
