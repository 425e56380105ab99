// Shared by the tests of the readers of HEIF-based files (AVIF, HEIC): loads through the I/O
// component's frame, and the damaged and hostile variants of a good file.
#pragma once
#include <functional>
#include <initializer_list>
#include <string>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "tests/support/files.h"
#include "tests/support/tools.h"

// Loads a file from memory through the I/O component's frame, as a file load does: a mask
// the reader leaves becomes the alpha channel.
struct TFrameLoad {
  TPvBitmap Image;
  TImageIO IO{&Image};
  bool Load(const TBytes& file, TLoadRowProc reader);
  TRgbaImage Picture();
};

// True when every program is there, and Pillow.
bool HaveToolsAndPillow(std::initializer_list<const char*> programs);
// Runs a shell command; true when it exits with 0.
bool RunShell(const std::string& cmd);

// The file with the width and height of every image-size property ('ispe') set to side.
TBytes WithImageSizes(const TBytes& file, uint32_t side);

// What a reader must refuse, each a variant of a good file: cuts at its start, inside its
// boxes and one byte short of its end, its boxes' bodies overwritten, and every image size
// made 16000 x 16000 (within the libraries' own limits) and 60000 x 60000. read returns
// true when the variant was read; huge sizes must also leave the image unallocated.
void ExpectDamagedVariantsRefused(const TBytes& good,
                                  const std::function<bool(const TBytes&, TPvBitmap&)>& read);
