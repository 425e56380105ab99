// The headless viewer core: holds the one image the program works on, creates its I/O
// component on first use, keeps the display resolution and background colour, and tells
// listeners when the image changed. The Qt preview draws its bitmap; the CLI uses it
// without any window.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "imageio/bitmap.h"
#include "imageio/viewer.h"

class TImageIO;

class TImageView : public IPvViewer {
 public:
  TImageView();
  ~TImageView() override;
  TImageView(const TImageView&) = delete;
  TImageView& operator=(const TImageView&) = delete;

  TPvBitmap& Bitmap() { return *bitmap_; }
  // The I/O component bound to this viewer's image, created on first use.
  TImageIO& IO();

  void SetViewerDpi(int32_t dpiX, int32_t dpiY) override;
  void ViewerDpi(int32_t& dpiX, int32_t& dpiY) const override;
  void UpdateViewer() override;
  TColor Background() const override { return background_; }
  void SetBackground(TColor c) { background_ = c; }

  // Image-changed notification; returns a handle for RemoveImageChangedListener.
  int AddImageChangedListener(std::function<void()> f);
  void RemoveImageChangedListener(int handle);

 private:
  std::unique_ptr<TPvBitmap> bitmap_;
  std::unique_ptr<TImageIO> io_;
  int32_t dpiX_ = 96;
  int32_t dpiY_ = 96;
  TColor background_ = 0xFFFFFF;  // white
  std::map<int, std::function<void()>> listeners_;
  int nextHandle_ = 1;
};
