// Committing a saved file. A save writes a new file next to its target and renames it over
// the target only when the writer succeeded: a refused, failed or stopped save leaves the
// target as it was and no partial file behind, and converting a file onto itself cannot
// lose it. The new file gets the mode any new file gets (0666 less the umask), also when it
// replaces an existing one.
#pragma once
#include <string>

class TFileStream;

class TSaveTarget {
 public:
  // Creates the empty work file beside target; a folder that cannot take it raises the
  // error a failed create gives, naming the target.
  explicit TSaveTarget(const std::string& target);
  // Removes the work file unless it was committed.
  ~TSaveTarget();
  TSaveTarget(const TSaveTarget&) = delete;
  TSaveTarget& operator=(const TSaveTarget&) = delete;

  // The work file the writer writes.
  const std::string& Temp() const { return temp_; }
  // Closes the save: when the writer succeeded (aborted false) and its stream (null when
  // the writer created the file itself) flushes, the work file takes the target's place.
  // Otherwise aborted is set and reason says why in the system's words, when it can.
  void Finish(TFileStream* stream, bool& aborted, std::string& reason);

 private:
  std::string target_;
  std::string temp_;
};

// Why a write into the target's folder failed, in the system's words (err, or when it is
// 0 what the folder shows: gone, full); empty when nothing can be said.
std::string WriteFailure(const std::string& target, int err);
