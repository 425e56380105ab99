// The headless viewer core: holds the one image the program works on, stored in the
// viewer's own 24-bit platform bitmap, creates its I/O component on first use, keeps the
// display resolution and background colour, and tells listeners when the image changed.
// The Qt preview draws the platform bitmap in place; the CLI uses the core without a window.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "imageio/bitmap.h"
#include "imageio/platform_bitmap.h"
#include "imageio/viewer.h"

class TImageIO;

class TImageView : public IPvViewer {
 public:
  TImageView();
  ~TImageView() override;
  TImageView(const TImageView&) = delete;
  TImageView& operator=(const TImageView&) = delete;

  // The image: platform-bitmap storage over ViewBitmap(), except while it holds 16-bit
  // colour (pv48RGB), which that bitmap has no layout for: then it lives in memory (or a
  // file) and UpdateViewer puts an 8-bit copy into ViewBitmap().
  TPvBitmap& Bitmap() { return *bitmap_; }
  // The I/O component bound to this viewer's image, created on first use.
  TImageIO& IO();

  // The platform bitmap the image lives in, for drawing without a copy: BitCount() 1, 8
  // or 24, RowLen() bytes per row, rows bottom-up from Bits() (Scanline(0) is the top row),
  // 24-bit pixels in blue, green, red order, Palette() for 1 and 8 bits. Call UpdateViewer
  // (or Refresh) after changing the image so the palette there is current.
  const TPvPlatformBitmap& ViewBitmap() const { return *platform_; }

  void SetViewerDpi(int32_t dpiX, int32_t dpiY) override;
  void ViewerDpi(int32_t& dpiX, int32_t& dpiY) const override;
  // Refresh: brings the platform bitmap up to date with the image (palette) and fires the
  // image-changed notification.
  void UpdateViewer() override;
  void Refresh() { UpdateViewer(); }
  TColor Background() const override { return background_; }
  void SetBackground(TColor c) { background_ = c; }

  // Image-changed notification; returns a handle for RemoveImageChangedListener.
  int AddImageChangedListener(std::function<void()> f);
  void RemoveImageChangedListener(int handle);

 private:
  // Destroyed in reverse order: the component, then the image, then its bitmap.
  std::unique_ptr<TPvPlatformBitmap> platform_;
  std::unique_ptr<TPvBitmap> bitmap_;
  std::unique_ptr<TImageIO> io_;
  int32_t dpiX_ = 96;
  int32_t dpiY_ = 96;
  TColor background_ = 0xFFFFFF;  // white
  std::map<int, std::function<void()>> listeners_;
  int nextHandle_ = 1;
};
