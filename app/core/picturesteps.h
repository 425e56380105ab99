// The user's picture changes of a run (resize, turn, flip) as the converter's picture steps,
// shared by pictavert-cli and the window.
#pragma once
#include <cstdint>
#include <string>

#include "app/core/convertone.h"
#include "app/core/geometry.h"
#include "imageio/resample.h"

class TImageIO;
class TIOParams;

// Which way the picture is mirrored after turning.
enum TPictureFlip : uint8_t { pfNone = 0, pfHorizontal, pfVertical };

// When a picture stored turned (an orientation tag of 2..8) is turned upright: by default
// only for targets that cannot record the orientation, always (--auto-orient), or never
// (--keep-orientation: the stored pixels, and the tag where the target holds one). The
// values are the options dialog's item order, which the settings file stores.
enum TOrientationRule : uint8_t { orByTarget = 0, orUpright = 1, orKeep = 2 };

// Whether pictures converted to targetExt (".png") are turned upright under the rule: the
// target's format record says whether its writer records an orientation.
bool TurnsUpright(TOrientationRule rule, const std::string& targetExt);

struct TPictureOptions {
  std::string Resize;  // a geometry (geometry.h); empty: the size stays
  TPvResampleFilter Filter = rfLanczos3;
  int32_t Rotate = 0;  // clockwise: 0, 90, 180 or 270
  TPictureFlip Flip = pfNone;
  bool Any() const { return !Resize.empty() || Rotate != 0 || Flip != pfNone; }
};

// Filter names as the CLI spells them: lanczos, bicubic, bilinear, box.
bool ParseFilterName(const std::string& name, TPvResampleFilter& filter);
// "90", "180", "270" (and "0"); "h" or "v" (and "" for none).
bool ParseRotation(const std::string& text, int32_t& degrees);
bool ParseFlip(const std::string& text, TPictureFlip& flip);
std::string FlipName(TPictureFlip flip);

// The options checked: false with an English reason when the geometry, the turn or the filter
// is not one of the choices.
bool CheckPictureOptions(const TPictureOptions& o, std::string& error);

// The size the picture gets from a picture of width x height as loaded (before turning):
// the geometry applies to the picture as it is saved, so a quarter turn exchanges the sides
// it is measured on. Returns the size before turning.
void PictureTargetSize(const TPictureOptions& o, const TResizeGeometry& g, int64_t width, int64_t height,
                       int64_t& newWidth, int64_t& newHeight);

// Before loading source: when it is a JPEG file that the resize shrinks by half or more on
// both sides, sets the decoder's DCT reduction (JpegScale) so that the decoded picture is
// still at least the target size; the filter does the rest. Otherwise JpegScale is iojsFull.
// The caller puts JpegScale back after the load (it is carried from file to file).
void PrepareJpegReduction(const TPictureOptions& o, const std::string& source, TIOParams& params);

// The steps on a loaded picture: resize (with the picture's alpha), then turn, then flip.
// io's record gives the picture's full size when the JPEG decoder reduced it. False with a
// reason when the resized picture would be too large to hold.
bool ResizePicture(const TPictureOptions& o, TImageIO& io, std::string& reason);
void TurnPicture(const TPictureOptions& o, TImageIO& io);

// The converter's picture steps for the options (none when they change nothing): the resize
// (with the JPEG reduction before the load), then the turn and the flip.
TPictureSteps PictureSteps(const TPictureOptions& o);
