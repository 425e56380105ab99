// Rows of a large image kept in a temporary file, one row in memory at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class TPvFileBuffer {
 public:
  TPvFileBuffer() = default;
  ~TPvFileBuffer();
  TPvFileBuffer(const TPvFileBuffer&) = delete;
  TPvFileBuffer& operator=(const TPvFileBuffer&) = delete;

  // Creates the temporary file with the given size; false when that fails in any way.
  // Throws "Cannot Create Directory" when the temporary folder path is empty.
  bool Create(int64_t size, int32_t rowLen);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Size() const { return size_; }

  // Writes back the mapped row if it was mapped for writing, then forgets it.
  void ReleaseRow();
  // Maps row y: reads it from the file when access includes read.
  uint8_t* MapRow(int32_t y, int access);

  // Copies a whole file of the same size from another buffer.
  bool CopyFrom(TPvFileBuffer& src);

  // The folder temporary files go to (created when missing).
  static std::string TempFolder();

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  int32_t rowLen_ = 0;
  std::unique_ptr<uint8_t[]> row_;
  int32_t mappedRow_ = -1;
  int mappedAccess_ = 0;
};
