/*
 * Paints the image held by the widget's own TImageView. Each paint fills the pane with the view's
 * background colour, asks Wrap for a QImage over the view's platform bitmap, places it with
 * ImageRect and draws it, turned upside down when the bitmap's rows run bottom first. When the
 * loaded image has an alpha channel, Translucent's reduced ARGB copy is drawn over a checkerboard
 * instead. The two copies, reduced_ and translucent_, are kept between paints and dropped by
 * ImageChanged, which the constructor registers as the view's image-changed listener and the
 * destructor unregisters.
 */
#include "preview.h"

#include <QPainter>

#include "imageio/imageio.h"
#include <algorithm>
#include <vector>

// Every paint fills the whole rect before drawing, so the widget can be marked opaque and Qt need
// not clear the background first.
TPvPreview::TPvPreview(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  view_.SetBackground(0xFFFFFF);
  // The returned id is kept only so the destructor can unregister this same listener.
  listener_ = view_.AddImageChangedListener([this] { ImageChanged(); });
}

TPvPreview::~TPvPreview() { view_.RemoveImageChangedListener(listener_); }

// Both cached copies belong to the previous bitmap: clearing them makes the next paint rebuild
// them, and update() schedules that paint.
void TPvPreview::ImageChanged() {
  reducedValid_ = false;
  reduced_ = QImage();
  translucent_ = QImage();
  update();
}

// A cached copy is returned as long as ImageChanged has not cleared it. The result is null when
// there is no image, no alpha channel, or an alpha channel whose size differs from the view
// bitmap's, and the pane then paints opaquely.
QImage TPvPreview::Translucent() {
  TPvBitmap* image = view_.IO().Image();
  if (!image || !image->HasAlphaChannel()) return {};
  if (!translucent_.isNull()) return translucent_;
  const TPvPlatformBitmap& pb = view_.ViewBitmap();
  TPvBitmap* alpha = image->AlphaChannel();
  const int w = pb.Width(), h = pb.Height();
  if (w <= 0 || h <= 0 || !pb.HasPixels() || alpha->Width() != w || alpha->Height() != h) return {};
  // A reduced copy with the alpha channel, at most 2048 pixels on the long side.
  const int step = std::max(1, (std::max(w, h) + 2047) / 2048);
  // Worked example: 5000x3000 gives step (5000+2047)/2048 = 3, so rw = 1667 and rh = 1000, keeping
  // every third pixel of every third row.
  const int rw = (w + step - 1) / step, rh = (h + step - 1) / step;
  QImage out(rw, rh, QImage::Format_ARGB32);
  // PlatformRowToRGB converts all w pixels of a row, so the buffer holds a full row even though
  // only every step-th pixel is kept.
  std::vector<TPvRGB> row(static_cast<size_t>(w));
  for (int y = 0; y < rh; ++y) {
    PlatformRowToRGB(pb.Scanline(y * step), pb.PixelFormat(), w, pb.Palette(), row.data());
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < rw; ++x) {
      const TPvRGB& c = row[static_cast<size_t>(x) * step];
      // Colour and alpha are sampled at the same source pixel (x*step, y*step), so they stay
      // aligned after reduction.
      line[x] = qRgba(c.r, c.g, c.b, image->AlphaAt(x * step, y * step));
    }
  }
  translucent_ = out;
  return translucent_;
}

// For every pixel format with a matching QImage format, the QImage is built on pb.Bits() itself,
// which Qt does not copy. Such an image stays valid only while the view bitmap's buffer does. Any
// other format goes through the cached RGB copy.
QImage TPvPreview::Wrap(bool& flipped, bool& copied) {
  flipped = false;
  copied = false;
  const TPvPlatformBitmap& pb = view_.ViewBitmap();
  const int w = pb.Width(), h = pb.Height();
  // A null image makes paintEvent draw the background alone.
  if (w <= 0 || h <= 0 || !pb.HasPixels()) return {};

  QImage::Format qf = QImage::Format_Invalid;
  switch (pb.PixelFormat()) {
    case pf1bit: qf = QImage::Format_Mono; break;
    case pf8bit: qf = QImage::Format_Indexed8; break;
    case pf15bit: qf = QImage::Format_RGB555; break;
    case pf16bit: qf = QImage::Format_RGB16; break;
    // Format_BGR888 reads three bytes per pixel in blue, green, red order.
    case pf24bit: qf = QImage::Format_BGR888; break;
    case pf32bit: qf = QImage::Format_RGB32; break;
    default: break;
  }
  if (qf != QImage::Format_Invalid) {
    // The rows are one block, bottom row first: the painter reads them in place and draws
    // them upside down.
    QImage img(pb.Bits(), w, h, static_cast<qsizetype>(pb.RowLen()), qf);
    // A single row reads the same either way up, so only taller bitmaps need the flip.
    flipped = h > 1;
    // Indexed and 1-bit pixels are indices, so the bitmap's palette becomes the QImage's colour
    // table to give them their colours.
    if (pb.PaletteCount() > 0) {
      QList<QRgb> table(pb.PaletteCount());
      for (int i = 0; i < pb.PaletteCount(); ++i) {
        const TPvPaletteEntry e = pb.PaletteEntry(i);
        table[i] = qRgb(e.r, e.g, e.b);
      }
      img.setColorTable(table);
    }
    return img;
  }

  // A layout the painter cannot read (4 bits per pixel): a reduced copy, at most 2048
  // pixels on the long side.
  copied = true;
  // Built once per image: ImageChanged clears reducedValid_, so later paints reuse reduced_.
  if (!reducedValid_) {
    // Same reduction as Translucent: long side at most 2048, sampling every step-th pixel and row.
    const int step = std::max(1, (std::max(w, h) + 2047) / 2048);
    const int rw = (w + step - 1) / step, rh = (h + step - 1) / step;
    reduced_ = QImage(rw, rh, QImage::Format_RGB888);
    std::vector<TPvRGB> row(w);
    for (int y = 0; y < rh; ++y) {
      PlatformRowToRGB(pb.Scanline(y * step), pb.PixelFormat(), w, pb.Palette(), row.data());
      // Format_RGB888 stores red, green, blue bytes in that order, hence the three writes.
      uchar* out = reduced_.scanLine(y);
      for (int x = 0; x < rw; ++x) {
        const TPvRGB& p = row[static_cast<size_t>(x) * step];
        out[3 * x] = p.r;
        out[3 * x + 1] = p.g;
        out[3 * x + 2] = p.b;
      }
    }
    reducedValid_ = true;
  }
  return reduced_;
}

// The image keeps its own size when it fits and is otherwise shrunk with its aspect ratio kept,
// then centred. Example: 1200x900 in a 400x200 pane scales to 266x200 at (67, 0); 20x10 in the
// same pane stays 20x10 at (190, 95).
QRect TPvPreview::ImageRect() {
  const TPvPlatformBitmap& pb = view_.ViewBitmap();
  const int w = pb.Width(), h = pb.Height();
  if (w <= 0 || h <= 0 || !pb.HasPixels()) return {};
  QSize size(w, h);
  // The max(1, ...) keeps the scale target non-empty when the pane has zero width or height.
  if (w > width() || h > height()) size.scale(std::max(1, width()), std::max(1, height()), Qt::KeepAspectRatio);
  // Extreme aspect ratios can scale one side to 0; this keeps at least one pixel.
  size = size.expandedTo(QSize(1, 1));
  return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

// Wrap runs first: when it returns null there is nothing to place, and only the background is
// painted.
void TPvPreview::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const TColor bg = view_.Background();
  // TColor holds red in its low byte, then green, then blue.
  p.fillRect(rect(), QColor(bg & 0xFF, (bg >> 8) & 0xFF, (bg >> 16) & 0xFF));
  bool flipped = false, copied = false;
  QImage img = Wrap(flipped, copied);
  if (img.isNull()) return;
  const QRect target = ImageRect();
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QImage translucent = Translucent();
  if (!translucent.isNull()) {
    // Transparent parts show as a grey checkerboard, as image editors show them.
    p.save();
    p.setClipRect(target);
    // Cells alternate by their offset from the target's corner: the first cell is white, and the
    // cell 8 pixels to its right ((1 + 0) % 2 = 1) is grey.
    const int cell = 8;
    for (int y = target.top(); y <= target.bottom(); y += cell)
      for (int x = target.left(); x <= target.right(); x += cell)
        p.fillRect(x, y, cell, cell, ((x - target.left()) / cell + (y - target.top()) / cell) % 2 ? QColor(204, 204, 204) : QColor(255, 255, 255));
    p.restore();
    // The translucent copy has row 0 at the top and is scaled into the target as is; returning
    // here skips the opaque drawing below.
    p.drawImage(QRectF(target), translucent);
    return;
  }
  if (flipped) {
    // Row 0 of the block is the picture's bottom row: draw it upside down.
    p.translate(target.left(), target.top() + target.height());
    p.scale(1, -1);
    p.drawImage(QRectF(0, 0, target.width(), target.height()), img);
  } else {
    p.drawImage(QRectF(target), img);
  }
}
