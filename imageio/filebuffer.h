// Rows of a large image kept in a temporary file, one row in memory at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

// Creates a folder with every missing parent. Throws "Cannot Create Directory" for an empty
// path; false when the folder cannot be made.
bool PvForceDirectories(const std::string& path);

class TPvFileBuffer {
 public:
  TPvFileBuffer() = default;
  ~TPvFileBuffer();
  TPvFileBuffer(const TPvFileBuffer&) = delete;
  TPvFileBuffer& operator=(const TPvFileBuffer&) = delete;

  // Creates the temporary file with the given size; false when that fails in any way.
  // Throws "Cannot Create Directory" when the temporary folder path is empty.
  bool Create(int64_t size, int32_t rowLen);
  // Closes (and so deletes) the file; a row still mapped is dropped, not written back.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Size() const { return size_; }

  // Writes back the mapped row if it was mapped for writing, then frees it.
  void ReleaseRow();
  // Maps row y into a fresh heap block, read from the file when access includes read.
  // The previous row's block is released first, so its address is no longer valid.
  uint8_t* MapRow(int32_t y, int access);

  // Copies the whole file of another buffer of the same size; false when that failed.
  bool CopyFrom(TPvFileBuffer& src);

  // The folder temporary files go to: PvTempFolder, else the system's.
  static std::string TempFolder();
  // Prefix of the temporary file names.
  static constexpr const char* kPrefix = "pvt";

  // Row transfers done so far: reads from and writes to the file, and whole-file copies
  // received.
  int64_t RowReads() const { return rowReads_; }
  int64_t RowWrites() const { return rowWrites_; }
  int64_t WholeCopies() const { return wholeCopies_; }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  int32_t rowLen_ = 0;
  std::unique_ptr<uint8_t[]> row_;
  int32_t mappedRow_ = -1;
  int mappedAccess_ = 0;
  int64_t rowReads_ = 0;
  int64_t rowWrites_ = 0;
  int64_t wholeCopies_ = 0;
};
