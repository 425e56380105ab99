/*
 * Parses and names the two colour modes, and applies one to a loaded picture's ICC profile before
 * saving. A profile the target can hold is kept under keep. Otherwise a profile that is not sRGB
 * has its non-CMYK pixels converted to sRGB, and the profile is dropped.
 */
#include "app/core/colourstep.h"

#include "colour/cms.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"

bool ParseColourMode(const std::string& text, TColourMode& mode) {
  if (text == "keep") mode = cmKeep;
  else if (text == "srgb") mode = cmSrgb;
  else return false;
  return true;
}

std::string ColourModeName(TColourMode mode) { return mode == cmSrgb ? "srgb" : "keep"; }

void ManageColour(TImageIO& io, TColourMode mode, const std::string& targetPath, std::string& note) {
  std::vector<uint8_t>& icc = io.Params.IccProfile;
  if (icc.empty()) return;
  if (!CmsProfileSound(icc)) {
    icc.clear();
    note = "damaged colour profile ignored";
    return;
  }
  // An extension no format kind claims leaves kind null, so holds is false and the profile is
  // never kept.
  const TFormatKind* kind = PvFindKind(FileExtension(targetPath));
  const bool holds = kind && (kind->SaveFlags & srHoldsProfile);
  if (holds && mode == cmKeep) return;
  // The CMYK readers made their pixels sRGB already: their profile only told them how.
  TPvBitmap* image = io.Image();
  if (CmsProfileSpace(icc) != csCMYK && image && !CmsIsSrgb(icc) && CmsConvertToSrgb(*image, icc))
    io.Params.PixelsChanged();
  icc.clear();
}
