// Why a format's inner step stopped. Row decoders, header parsers and chunk walkers return
// one of these; only the format's entry point turns a failure into the abort flag, once.
#pragma once
#include "imageio/progress.h"

enum TPvStatus : uint8_t {
  psOk = 0,         // finished
  psTruncated = 1,  // the data ended early: what was decoded is kept, the rest left as filled
  psBadData = 2,    // the data contradicts itself or the format
  psUnsupported = 3 // a valid variant this reader does not decode
};

// The worse of two outcomes (the first failure wins over later ones).
inline TPvStatus PvWorse(TPvStatus a, TPvStatus b) { return a != psOk ? a : b; }

// The one place where an inner step's outcome becomes the abort flag.
inline void PvFinish(TProgressRec& progress, TPvStatus status) {
  if (status == psTruncated) progress.NoteTruncated();
  if (status != psOk) progress.Abort();
}
