// Byte streams used by every reader and writer.
#pragma once
#include <cstdint>
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// An error raised by the platform (a file that cannot be opened or created, ...).
class EPvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to n bytes; returns how many were read (short at the end, never throws).
  virtual size_t Read(void* buf, size_t n) = 0;
  // Writes up to n bytes; returns how many were written.
  virtual size_t Write(const void* buf, size_t n) = 0;
  // Moves to an absolute position; returns the new position.
  virtual int64_t Seek(int64_t pos) = 0;
  virtual int64_t Position() const = 0;
  virtual int64_t Size() const = 0;

  // Helpers for readers.
  int64_t Remaining() const { return Size() - Position(); }
  bool ReadExact(void* buf, size_t n) { return Read(buf, n) == n; }
  bool ReadByte(uint8_t& v) { return Read(&v, 1) == 1; }
  bool ReadU16LE(uint16_t& v);
  bool ReadU32LE(uint32_t& v);
  bool ReadU16BE(uint16_t& v);
  bool ReadU32BE(uint32_t& v);
  bool Skip(int64_t n);
};

enum TFileMode { fmOpenRead, fmCreate, fmOpenReadWrite };

// A buffered file stream: large reads and writes go straight to the file, small ones
// are served from a 64 KiB buffer, so readers may read a byte at a time cheaply.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& fileName, TFileMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  size_t Read(void* buf, size_t n) override;
  size_t Write(const void* buf, size_t n) override;
  int64_t Seek(int64_t pos) override;
  int64_t Position() const override;
  int64_t Size() const override;
  // Writes out what is buffered; returns false when the file took fewer bytes.
  bool Flush();
  // Sets the file's length (used by file-backed image storage).
  bool SetSize(int64_t size);
  const std::string& FileName() const { return fileName_; }
  int Handle() const { return fd_; }
  // Raises the error a file that cannot be created gives: "Cannot create file "%s". %s".
  [[noreturn]] static void ThrowCreateError(const std::string& fileName, int err);
  // The text ThrowCreateError raises.
  static std::string CreateErrorText(const std::string& fileName, int err);
  // The system's error number of the first write the file refused (0: none refused).
  int WriteError() const { return writeErrno_; }

 private:
  void NoteWriteFailure();
  bool FillBuffer();
  void DropReadBuffer();

  std::string fileName_;
  int fd_ = -1;
  int64_t pos_ = 0;            // logical position
  std::vector<uint8_t> buf_;
  // Read buffer: bytes [rbStart, rbStart + rbLen) of the file are in buf_.
  int64_t rbStart_ = 0;
  size_t rbLen_ = 0;
  // Write buffer: wbLen bytes waiting to be written at wbStart.
  int64_t wbStart_ = 0;
  size_t wbLen_ = 0;
  mutable int64_t size_ = -1;  // cached file size, -1 when unknown
  bool writeFailed_ = false;
  int writeErrno_ = 0;
};

// A growable stream in memory, or a read-only view of someone else's bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(const void* data, size_t n);  // copies the bytes
  size_t Read(void* buf, size_t n) override;
  size_t Write(const void* buf, size_t n) override;
  int64_t Seek(int64_t pos) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  std::vector<uint8_t>& Data() { return data_; }
  const std::vector<uint8_t>& Data() const { return data_; }
  void Clear() { data_.clear(); pos_ = 0; }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// Positioned reads and writes of n bytes that retry on interruption and short transfers;
// they return how many bytes were transferred (fewer only at the end of the file or on error).
size_t PvPreadAll(int fd, uint8_t* p, size_t n, int64_t off);
size_t PvPwriteAll(int fd, const uint8_t* p, size_t n, int64_t off);

// Reads a whole file into memory (for tests and small tools).
std::vector<uint8_t> ReadWholeFile(const std::string& fileName);
// Reads the stream from its position to its end into memory (for codecs that parse a
// whole file from memory); shorter when the stream ends early.
std::vector<uint8_t> ReadRestOfStream(TStream& stream);
