// The progress and abort record handed to every reader and writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class TStream;

using TProgressEvent = std::function<void(void* sender, int percent)>;

struct TProgressRec {
  TProgressEvent OnProgress;
  void* Sender = nullptr;
  int32_t Current = 0;
  int32_t Total = 0;
  double Scale = 0;
  double Scale2 = 0;
  bool* AbortedRef = nullptr;
  // Set by a reader whose data ended before the image did (the rest is left as filled):
  // the load counts as done, and the user is told the source was cut short.
  bool* TruncatedRef = nullptr;
  // Where a writer that refuses a picture says why (the save context's FailReason).
  std::string* ReasonRef = nullptr;

  bool Aborted() const { return AbortedRef && *AbortedRef; }
  void NoteTruncated() { if (TruncatedRef) *TruncatedRef = true; }
  void Abort() { if (AbortedRef) *AbortedRef = true; }
  // Stops the save and says why: "a .pcx file cannot hold ...". The first reason stays.
  void Refuse(const std::string& why) {
    Abort();
    if (ReasonRef && ReasonRef->empty()) *ReasonRef = why;
  }
  void Report(int percent) { if (OnProgress) OnProgress(Sender, percent); }
  // Reports trunc(step x Scale) percent.
  void Step(int64_t step) { if (OnProgress) OnProgress(Sender, static_cast<int>(step * Scale)); }
};

// Writes count bytes; a short write sets the abort flag. Returns true when all were written.
bool WriteStream(TStream& stream, const void* buf, size_t count, TProgressRec& progress);
