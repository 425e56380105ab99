// The images of a multi-image source as a writer of several images takes them: one at a
// time, loaded when the writer asks, so a file of hundreds of pages never sits in memory
// whole.
#pragma once
#include <cstdint>
#include <string>

class TPvBitmap;
class TIOParams;

class TPvImageSource {
 public:
  virtual ~TPvImageSource() = default;
  // How many images the writer gets.
  virtual int32_t Count() const = 0;
  // Image i (from 0, asked in ascending order): its picture (pv24RGB or pv1g, with an alpha
  // channel when it has transparency) and the record its reader filled. Both stay valid
  // until the next call. False when the image cannot be had (reason says why, in English):
  // the writer gives up and the save fails.
  virtual bool Load(int32_t i, TPvBitmap*& image, TIOParams*& params, std::string& reason) = 0;
};
