// The run's report for scripts and schedulers: one JSON object per file, one object a line
// (JSON Lines), each line written whole as its file finishes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// s as a JSON string, quotes included. Control characters are escaped; bytes that are not
// valid UTF-8 (file names are bytes, not text) become U+FFFD, so the result is always
// valid JSON and valid UTF-8.
std::string JsonString(std::string_view s);

struct TReportLine {
  int64_t Index = 0;        // the file's position in the whole list, from 0
  std::string Source;
  std::string Output;       // empty: none (the file could not be read)
  const char* Outcome = "";  // converted, truncated, skipped or failed
  std::string Reason;       // empty: nothing to say
  int64_t BytesRead = 0;
  int64_t BytesWritten = 0;
  int64_t Milliseconds = 0;
};

std::string ReportJson(const TReportLine& line);

class TRunReport {
 public:
  TRunReport() = default;
  TRunReport(const TRunReport&) = delete;
  TRunReport& operator=(const TRunReport&) = delete;
  ~TRunReport();
  // Opens path for appending ("-": standard output); false with the system's reason.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return fd_ >= 0; }
  // Writes the line and its newline at the end of the file in one piece. False when the
  // report could not be written (a full disk): the line is then missing as a whole.
  bool Add(const TReportLine& line);

 private:
  int fd_ = -1;
  bool own_ = false;
};
