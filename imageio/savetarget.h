// Committing a saved file. A save writes a new file next to its target and renames it over
// the target only when the writer succeeded: a refused, failed or stopped save leaves the
// target as it was and no partial file behind, and converting a file onto itself cannot
// lose it. The new file gets the mode any new file gets (0666 less the umask), also when it
// replaces an existing one.
//
// A save may also be left uncommitted (TImageIO::CommitSaves false): the finished work file
// then waits beside its target for a name decided later, and Commit puts it in place under
// that name with the same checks and messages, or the object's end removes it.
#pragma once
#include <cstdint>
#include <string>

class TFileStream;

class TSaveTarget {
 public:
  // Creates the empty work file beside target. A folder that cannot take it leaves no work
  // file and CreateError says why.
  explicit TSaveTarget(const std::string& target);
  // Removes the work file unless it was committed.
  ~TSaveTarget();
  TSaveTarget(const TSaveTarget&) = delete;
  TSaveTarget& operator=(const TSaveTarget&) = delete;

  // The system's error number when the work file could not be created, else 0.
  int CreateError() const { return createError_; }
  // The work file the writer writes.
  const std::string& Temp() const { return temp_; }
  // Closes the save: when the writer succeeded (aborted false) and its stream (null when
  // the writer created the file itself) flushes, the work file is finished and, with
  // commit, takes the target's place. Otherwise aborted is set and reason says why in the
  // system's words, when it can.
  void Finish(TFileStream* stream, bool& aborted, std::string& reason, bool commit = true);
  // Puts the finished work file in place as name (in the target's folder). False, and
  // reason as a failed create words it for name, when it cannot be (a folder of that name,
  // the folder gone or read-only), or when the work file could not be created at all.
  bool Commit(const std::string& name, std::string& reason);
  // The work file's size in bytes (0 when there is none).
  int64_t Size() const;

 private:
  std::string target_;
  std::string temp_;
  int createError_ = 0;
};

// Why a write into the target's folder failed, in the system's words (err, or when it is
// 0 what the folder shows: gone, full); empty when nothing can be said.
std::string WriteFailure(const std::string& target, int err);
