/*
 * Turns the run's picture options (a resize geometry, a quarter-turn rotation, a flip and a
 * resample filter) into converter steps, and checks them. PictureSteps builds a resize step and a
 * turn step, and each captures its own copy of the options. The resize step's BeforeLoad reads a
 * JPEG header so the decoder can reduce by 2, 4 or 8. Its Apply then maps the loaded size back to
 * the full frame before resampling. Geometries are measured on the picture as saved, so
 * PictureTargetSize exchanges the sides around ResizedSize for 90 and 270 degrees; turning and
 * flipping reuse orientation-tag transforms.
 */
#include "app/core/picturesteps.h"

#include <sys/stat.h>

#include <climits>
#include <exception>
#include <utility>

#include "formats/jpeg/jpeg.h"
#include "imageio/bitmap.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/orientation.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

namespace {

// The CLI names and their filters; ParseFilterName takes the first exact, case-sensitive match in
// this order.
const std::pair<const char*, TPvResampleFilter> kFilterNames[] = {
    {"lanczos", rfLanczos3}, {"bicubic", rfBicubic}, {"bilinear", rfFastLinear}, {"box", rfBox}};

}  // namespace

bool ParseFilterName(const std::string& name, TPvResampleFilter& filter) {
  for (const auto& [n, f] : kFilterNames)
    if (name == n) {
      filter = f;
      return true;
    }
  return false;
}

// Compares with the decimal text of each allowed angle, so "090", "+90" or " 90" are refused.
bool ParseRotation(const std::string& text, int32_t& degrees) {
  for (int32_t d : {0, 90, 180, 270})
    if (text == std::to_string(d)) {
      degrees = d;
      return true;
    }
  return false;
}

bool ParseFlip(const std::string& text, TPictureFlip& flip) {
  if (text.empty()) flip = pfNone;
  else if (text == "h") flip = pfHorizontal;
  else if (text == "v") flip = pfVertical;
  else return false;
  return true;
}

std::string FlipName(TPictureFlip flip) { return flip == pfHorizontal ? "h" : flip == pfVertical ? "v" : ""; }

bool TurnsUpright(TOrientationRule rule, const std::string& targetExt) {
  if (rule == orUpright) return true;
  if (rule == orKeep) return false;
  // An extension with no format record counts as a target that cannot record the orientation, so
  // under orByTarget its pictures are turned upright.
  const TFormatKind* kind = PvFindKind(targetExt);
  return !(kind && (kind->Flags & fkCarriesOrientation));
}

bool CheckPictureOptions(const TPictureOptions& o, std::string& error) {
  TResizeGeometry g;
  // The geometry is parsed only to check it; the steps parse it again when they run.
  if (!o.Resize.empty() && !ParseResizeGeometry(o.Resize, g, error)) return false;
  if (o.Rotate != 0 && o.Rotate != 90 && o.Rotate != 180 && o.Rotate != 270) {
    error = "the turn is " + std::to_string(o.Rotate) + " degrees, not 90, 180 or 270";
    return false;
  }
  // Only the four filters kFilterNames offers pass, so a value that did not come from
  // ParseFilterName is refused here.
  if (o.Filter != rfLanczos3 && o.Filter != rfBicubic && o.Filter != rfFastLinear && o.Filter != rfBox) {
    error = "not a resize filter (lanczos, bicubic, bilinear, box)";
    return false;
  }
  return true;
}

void PictureTargetSize(const TPictureOptions& o, const TResizeGeometry& g, int64_t width, int64_t height,
                       int64_t& newWidth, int64_t& newHeight) {
  // Example: "x100" with Rotate 90 on 800x600 measures on 600x800, giving 75x100; that is returned
  // as 100x75, and the turn makes it 75x100.
  const bool quarter = o.Rotate == 90 || o.Rotate == 270;
  if (quarter) std::swap(width, height);
  ResizedSize(g, width, height, newWidth, newHeight);
  if (quarter) std::swap(newWidth, newHeight);
}

void PrepareJpegReduction(const TPictureOptions& o, const std::string& source, TIOParams& params) {
  // Reset first because JpegScale is carried from file to file; every early return below leaves a
  // full decode.
  params.JpegScale = iojsFull;
  TResizeGeometry g;
  std::string error;
  // A bad geometry is left to ResizePicture, which reports it.
  if (o.Resize.empty() || !ParseResizeGeometry(o.Resize, g, error)) return;
  // Only regular files: a pipe's bytes read here would be missing from the load.
  struct stat st;
  if (stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  TIOParams header;
  try {
    // Only the header: the frame's size. Anything that is not a readable JPEG is left to the
    // load, which reports it.
    TFileStream stream(source, fmOpenRead);
    if (FindJpegStart(stream) < 0) return;
    TPvBitmap scratch;
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    ReadJpegStream(stream, nullptr, scratch, 0, true, progress, header);
    // A stop during the header read leaves the full decode.
    if (aborted) return;
  } catch (const std::exception&) {
    return;
  }
  const int64_t fw = header.JpegFrameWidth, fh = header.JpegFrameHeight;
  if (fw <= 0 || fh <= 0) return;
  // The target for the picture as stored; with the orientation rule the reader may turn it
  // a quarter, and the decoded size must then be enough for that target too.
  int64_t tw, th;
  PictureTargetSize(o, g, fw, fh, tw, th);
  if (params.TiffApplyOrientation) {
    int64_t sw, sh;
    // The target for the turned picture; its height bounds the stored width and its width the
    // stored height.
    PictureTargetSize(o, g, fh, fw, sw, sh);
    tw = std::max(tw, sh);
    th = std::max(th, sw);
  }
  // Tried from the largest reduction down, and the first that still covers the target wins. For
  // 800x600: "100x" wants 100x75 and 800/8, 600/8 give 100x75, so one eighth; "101x" wants 101x76,
  // so one quarter (200x150). "60%" fits none and stays full.
  const std::pair<int64_t, TIOJpegScale> reductions[] = {{8, iojsEighth}, {4, iojsQuarter}, {2, iojsHalf}};
  for (const auto& [f, scale] : reductions) {
    // The decoder rounds a reduced side up.
    if ((fw + f - 1) / f >= tw && (fh + f - 1) / f >= th) {
      params.JpegScale = scale;
      return;
    }
  }
}

bool ResizePicture(const TPictureOptions& o, TImageIO& io, std::string& reason) {
  TResizeGeometry g;
  // Without a geometry the picture is left as loaded.
  if (o.Resize.empty()) return true;
  if (!ParseResizeGeometry(o.Resize, g, reason)) return false;
  TPvBitmap& image = *io.Image();
  int64_t w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return true;
  TIOParams& p = io.Params;
  // The denominator the decoder used; 1 when it did not reduce.
  const int64_t f = p.JpegScaleUsed;
  if (f > 1 && p.JpegFrameWidth > 0 && p.JpegFrameHeight > 0) {
    // Decoded at 1/f: the geometry applies to the full picture, turned as the reader turned
    // it (its sides exchanged when the reduced sides come out exchanged).
    const int64_t rw = (p.JpegFrameWidth + f - 1) / f, rh = (p.JpegFrameHeight + f - 1) / f;
    // Example: a frame of 800x600 at 1/8 gives rw 100 and rh 75; a loaded 75x100 means the reader
    // turned it, so the geometry is measured on 600x800. Square reduced sides count as not turned.
    const bool turned = !(w == rw && h == rh) && w == rh && h == rw;
    w = turned ? p.JpegFrameHeight : p.JpegFrameWidth;
    h = turned ? p.JpegFrameWidth : p.JpegFrameHeight;
  }
  int64_t nw, nh, bytes;
  PictureTargetSize(o, g, w, h, nw, nh);
  // The bitmap takes int32 sides, and PvImageBytes must accept the size at 32 bits per pixel.
  if (nw > INT32_MAX || nh > INT32_MAX || !PvImageBytes(nw, nh, 32, bytes)) {
    reason = "the resized picture (" + std::to_string(nw) + "x" + std::to_string(nh) + ") is too large";
    return false;
  }
  // Compared with the bitmap as it is, so a reduced decode that already has the target size is not
  // resampled.
  if (nw == image.Width() && nh == image.Height()) return true;
  PvResampleImage(image, static_cast<int32_t>(nw), static_cast<int32_t>(nh), o.Filter);
  p.Width = static_cast<int32_t>(nw);
  p.Height = static_cast<int32_t>(nh);
  return true;
}

void TurnPicture(const TPictureOptions& o, TImageIO& io) {
  TPvBitmap& image = *io.Image();
  // As orientation tags say it: 6 is a quarter turn clockwise, 3 a half turn, 8 three
  // quarters; 2 mirrors left and right, 4 top and bottom.
  const uint32_t turn = o.Rotate == 90 ? 6 : o.Rotate == 180 ? 3 : o.Rotate == 270 ? 8 : 1;
  PvApplyOrientation(image, nullptr, turn);
  // The mirror is a second pass after the turn, so "h" mirrors along the turned picture's axes.
  PvApplyOrientation(image, nullptr, o.Flip == pfHorizontal ? 2 : o.Flip == pfVertical ? 4 : 1);
  // The record takes the turned size; a quarter turn exchanges the sides.
  io.Params.Width = image.Width();
  io.Params.Height = image.Height();
}

TPictureSteps PictureSteps(const TPictureOptions& o) {
  TPictureSteps steps;
  if (!o.Resize.empty()) {
    TPictureStep resize;
    resize.Name = "resize to " + o.Resize;
    resize.BeforeLoad = [o](TIOParams& params, const std::string& source) { PrepareJpegReduction(o, source, params); };
    resize.Apply = [o](TImageIO& io, std::string& reason) { return ResizePicture(o, io, reason); };
    steps.push_back(std::move(resize));
  }
  if (o.Rotate != 0 || o.Flip != pfNone) {
    TPictureStep turn;
    // With both a turn and a flip, the name shows only the turn.
    turn.Name = o.Rotate ? "rotate " + std::to_string(o.Rotate) : "flip " + FlipName(o.Flip);
    turn.Apply = [o](TImageIO& io, std::string&) {
      TurnPicture(o, io);
      return true;
    };
    steps.push_back(std::move(turn));
  }
  return steps;
}
