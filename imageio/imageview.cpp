#include "imageio/imageview.h"

#include "imageio/imageio.h"
#include "imageio/params.h"

TImageView::TImageView()
    : platform_(std::make_unique<TPvPlatformBitmap>(0, 0, pf24bit)),
      bitmap_(std::make_unique<TPvBitmap>()) {
  bitmap_->EncapsulatePlatformBitmap(platform_.get(), true);
  dpiX_ = ScreenDpiX;
  dpiY_ = ScreenDpiY;
}

TImageView::~TImageView() = default;

TImageIO& TImageView::IO() {
  if (!io_) io_ = std::make_unique<TImageIO>(bitmap_.get(), this);
  return *io_;
}

void TImageView::SetViewerDpi(int32_t dpiX, int32_t dpiY) {
  if (dpiX != 0) dpiX_ = dpiX;
  if (dpiY != 0) dpiY_ = dpiY;
}

void TImageView::ViewerDpi(int32_t& dpiX, int32_t& dpiY) const {
  dpiX = dpiX_;
  dpiY = dpiY_;
}

void TImageView::UpdateViewer() {
  bitmap_->PixelFormat();  // picks up changes made to the bitmap directly
  bitmap_->PushPaletteToPlatform();
  // An image with 16-bit colour lives outside the platform bitmap: the view gets an 8-bit
  // copy.
  if (!bitmap_->EncapsulatesPlatformBitmap() && bitmap_->HasPixels()) bitmap_->CopyToPlatformBitmap(*platform_);
  // Copy first: a listener may remove itself.
  auto ls = listeners_;
  for (auto& [h, f] : ls) f();
}

int TImageView::AddImageChangedListener(std::function<void()> f) {
  int h = nextHandle_++;
  listeners_[h] = std::move(f);
  return h;
}

void TImageView::RemoveImageChangedListener(int handle) { listeners_.erase(handle); }
