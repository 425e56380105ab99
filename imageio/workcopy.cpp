#include "imageio/workcopy.h"

TPvWorkingCopy::TPvWorkingCopy(TPvBitmap& image, TPvPixelFormat pf) : src_(&image) {
  if (image.PixelFormat() == pf || image.PixelFormat() == pvnull) return;
  copy_ = std::make_unique<TPvBitmap>();
  copy_->ConvertToBWMethod = image.ConvertToBWMethod;
  copy_->AssignImage(image);
  copy_->SetPixelFormat(pf);
  src_ = copy_.get();
}
