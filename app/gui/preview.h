// The preview pane: shows the viewer core's image on white, shrunk to fit when it is larger
// than the pane, with linear filtering; transparent parts over a checkerboard. The pixels are drawn straight from the rows of the
// viewer's platform bitmap; only a layout the painter cannot read (4 bits per pixel) goes
// through a reduced copy.
#pragma once
#include <QImage>
#include <QWidget>

#include "imageio/imageview.h"

class TPvPreview : public QWidget {
  Q_OBJECT
 public:
  explicit TPvPreview(QWidget* parent = nullptr);
  ~TPvPreview() override;

  TImageView& View() { return view_; }
  // Where the image is drawn inside the pane (empty when there is no image).
  QRect ImageRect();
  // The image as the painter reads it; a null image when there is none. The image refers
  // to the platform bitmap's rows (copied tells when it does not); flipped tells whether
  // row 0 of the QImage is the picture's bottom.
  QImage Wrap(bool& flipped, bool& copied);
  // The image with its alpha channel, row 0 at the top, for an image that has one (a
  // reduced copy of large images); a null image otherwise.
  QImage Translucent();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void ImageChanged();
  TImageView view_;
  int listener_ = 0;
  QImage reduced_;  // the reduced copy, when one is needed
  bool reducedValid_ = false;
  QImage translucent_;  // the copy with alpha, made on first paint
};
