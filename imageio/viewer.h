// What the I/O component needs from the viewer that holds its image.
#pragma once
#include <cstdint>

#include "imageio/rgb.h"

class IPvViewer {
 public:
  virtual ~IPvViewer() = default;
  // A zero value leaves that axis unchanged.
  virtual void SetViewerDpi(int32_t dpiX, int32_t dpiY) = 0;
  virtual void ViewerDpi(int32_t& dpiX, int32_t& dpiY) const = 0;
  // Refreshes the view and fires the image-changed notification.
  virtual void UpdateViewer() = 0;
  virtual TColor Background() const = 0;
};
