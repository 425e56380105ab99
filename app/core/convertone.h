// Converting one file: load the source, change the picture, save it. The one-job run and
// every worker of a run with several jobs convert each file through ConvertOne; what
// differs between them (when the carried settings are known, how the output's name is
// decided, where the file is written first) comes in as hooks.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/colourstep.h"

class TImageIO;
class TIOParams;
class TSaveTarget;

enum TBatchFileStatus {
  fsConverted,   // loaded and saved (Truncated tells whether the source was whole)
  fsLoadFailed,  // the reader failed without raising: not saved
  fsSaveFailed,  // nothing written (no writer for the target, the writer failed, the file
                 // could not be made or put in place); an existing target is untouched
  fsError,       // a load raised an error: the run ended here (unless ErrorsEndRun is off)
  fsNotReached,  // after an error or a stop: not converted
  fsSkipped,     // the output existed and the rule says skip
  fsStopped,     // a stop came while this file was read or written: nothing written
};

struct TBatchFileResult {
  int Index = 0;  // 0-based
  int Count = 0;  // files in the run
  std::string Source;
  std::string Output;  // the output path (empty when the load failed or raised)
  TBatchFileStatus Status = fsNotReached;
  bool Existed = false;  // an existing file was found at the first output path
  bool Renamed = false;  // ... and the name was prefixed
  std::string Error;     // the raised error's text (fsError)
  std::string Reason;    // why the file was not converted (fsLoadFailed, fsSaveFailed), in English
  bool Truncated = false;  // converted, but the source ended early: the reader filled the rest
  std::string Note;  // said on the file's line after its outcome ("image 1 of 3"); may be empty
  // While SavePath names one image of a source written image by image (AllImages): its
  // index, from 0; -1 when the file has one output.
  int Part = -1;
  int64_t BytesRead = 0;     // the source file's size when its load began (0: not a regular file)
  int64_t BytesWritten = 0;  // the output's size (0: nothing written)
  int64_t Milliseconds = 0;  // loading, changing and saving the picture (not waiting or asking)
};

// One change to a loaded picture before it is saved (a turn, a resize, a flip, a colour
// conversion). Steps run in list order after the load is settled and the output's name is
// decided, right before the save; each sees what the step before it left.
//
// A step changes the image and, where it must, the record's fields that describe the
// picture (Width, Height, DpiX, DpiY): fields a load resets. It never changes a setting
// that carries over to the next file, nor the viewer's resolution: with several jobs the
// next file already started from what the load left. With several jobs the workers call
// the same step at the same time, each on its own image: a step keeps no state of its own
// between calls.
//
// Turning a photo upright by its orientation tag (the orientation rule) is not a step: the
// readers and the load frame do it while loading, where the tag and the transparency mask
// are known, when the record's TiffApplyOrientation asks (TBatchConverter sets it for the
// run's target).
struct TPictureStep {
  // What the step does, as the file's line may name it ("resize to 800x600").
  std::string Name;
  // Changes io's image. False when the picture cannot be changed so (reason says why, in
  // English): the file fails as a save does and nothing is written.
  std::function<bool(TImageIO& io, std::string& reason)> Apply;
  // Optional, called before each load of the source: may choose the JPEG decoder's
  // reduction (JpegScale) for this file alone, when the step will shrink the picture anyway.
  // ConvertOne puts JpegScale back as it was right after the load.
  std::function<void(TIOParams& params, const std::string& source)> BeforeLoad;
};
using TPictureSteps = std::vector<TPictureStep>;

// The load's outcome as the settle hook sees it.
enum TLoadSettle {
  lsGo,         // go on with this load
  lsLoadAgain,  // the settings the load started from changed: load the file again
  lsStop,       // the run is ending: the file is stopped, nothing written
};

struct TConvertOptions {
  // Applied to the parameter record before the load and again after a successful one, so
  // the user's settings win over what the file's reader left.
  std::function<void(TIOParams&)> UserSettings;
  // The picture steps, in order; may be empty.
  const TPictureSteps* Steps = nullptr;
  // What becomes of a colour profile (after the steps, by the target's format).
  TColourMode Colour = cmKeep;
  // Called after every load, raised or not (raised: the load threw). The scheduler settles
  // the carried settings here; the one-job run lets the window show the picture.
  std::function<TLoadSettle(TImageIO& io, bool raised)> Settle;
  // Decides the path to save to once the load succeeded: the output's name by the
  // existing-file rule (which may ask), or, with Uncommitted, the output's first name, which
  // only places the work file (its folder) and chooses the writer (its extension). Sets
  // r.Output as the file's line should show it. Empty: the output exists and is left
  // alone (fsSkipped), or the run began stopping while it asked (fsStopped).
  std::function<std::string(TBatchFileResult& r)> SavePath;
  // Set by a run that names its outputs after they are written (several jobs, names decided
  // in list order): the save is left uncommitted and handed over here (see
  // TImageIO::TakeUncommitted), for the caller to commit under the name it decides or to
  // drop. A file whose save finished is converted even when a stop came with the save's
  // end-of-work report; BytesWritten is then the work file's size. Not for AllImages.
  std::unique_ptr<TSaveTarget>* Uncommitted = nullptr;
  // True once the run is stopping: a load or save broken off then is "stopped", not failed.
  std::function<bool()> Stopping;
  // The target's extension (".gif"). A source of several images goes whole into a target
  // that holds several; into any other target only the image the index settings choose
  // goes, or, with AllImages, every image into a file of its own (SavePath is asked once
  // per image, with r.Part set).
  std::string Target;
  bool AllImages = false;
};

// Converts source through io (its image and parameter record) and returns the file's
// result: Status, Reason or Error, Truncated, Output as SavePath set it, the bytes read and
// written and the time taken (not counting the hooks). Index and Count are the caller's.
// A raised load error is returned in Error (fsError, or fsStopped when the run was
// stopping); a raised save error fails the file (fsSaveFailed) and nothing is written.
TBatchFileResult ConvertOne(TImageIO& io, const std::string& source, const TConvertOptions& opt);
