#include "preview.h"

#include <QPainter>
#include <algorithm>
#include <vector>

TPvPreview::TPvPreview(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  view_.SetBackground(0xFFFFFF);
  listener_ = view_.AddImageChangedListener([this] { ImageChanged(); });
}

TPvPreview::~TPvPreview() { view_.RemoveImageChangedListener(listener_); }

void TPvPreview::ImageChanged() {
  reducedValid_ = false;
  reduced_ = QImage();
  update();
}

QImage TPvPreview::Wrap(bool& flipped, bool& copied) {
  flipped = false;
  copied = false;
  TPvBitmap& bmp = view_.Bitmap();
  const int w = bmp.Width(), h = bmp.Height();
  const TPvPixelFormat pf = bmp.PixelFormat();
  if (w <= 0 || h <= 0 || pf == pvnull) return {};

  QImage::Format qf = QImage::Format_Invalid;
  switch (pf) {
    case pv1g: qf = QImage::Format_Mono; break;
    case pv8p: qf = QImage::Format_Indexed8; break;
    case pv8g: qf = QImage::Format_Grayscale8; break;
    case pv24RGB: qf = QImage::Format_BGR888; break;
    default: break;
  }
  const int64_t rowLen = bmp.RowLen();
  if (qf != QImage::Format_Invalid && !bmp.IsFileBacked()) {
    // Rows in one block, top-down or bottom-up: the painter reads them in place.
    uint8_t* top = bmp.Scanline(0);
    uint8_t* bottom = bmp.Scanline(h - 1);
    uint8_t* base = nullptr;
    if (bottom == top + rowLen * (h - 1)) {
      base = top;
    } else if (top == bottom + rowLen * (h - 1)) {
      base = bottom;
      flipped = h > 1;
    }
    if (base) {
      QImage img(base, w, h, static_cast<qsizetype>(rowLen), qf);
      if (pf == pv1g) {
        img.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
      } else if (pf == pv8p) {
        QList<QRgb> table(256, qRgb(0, 0, 0));
        const TPvRGB* pal = bmp.Palette();
        for (int i = 0; pal && i < std::min(256, bmp.PaletteCount()); ++i)
          table[i] = qRgb(pal[i].r, pal[i].g, pal[i].b);
        img.setColorTable(table);
      }
      return img;
    }
  }

  // A reduced copy, read one row at a time (file-backed rows hand out one address at a
  // time), at most 2048 pixels on the long side.
  copied = true;
  if (!reducedValid_) {
    const int step = std::max(1, (std::max(w, h) + 2047) / 2048);
    const int rw = (w + step - 1) / step, rh = (h + step - 1) / step;
    reduced_ = QImage(rw, rh, QImage::Format_RGB888);
    std::vector<TPvRGB> row(w);
    for (int y = 0; y < rh; ++y) {
      RowToRGB(bmp.Scanline(y * step), pf, w, bmp.Palette(), row.data());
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

QRect TPvPreview::ImageRect() {
  TPvBitmap& bmp = view_.Bitmap();
  const int w = bmp.Width(), h = bmp.Height();
  if (w <= 0 || h <= 0 || bmp.PixelFormat() == pvnull) return {};
  QSize size(w, h);
  if (w > width() || h > height()) size.scale(std::max(1, width()), std::max(1, height()), Qt::KeepAspectRatio);
  size = size.expandedTo(QSize(1, 1));
  return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void TPvPreview::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const TColor bg = view_.Background();
  p.fillRect(rect(), QColor(bg & 0xFF, (bg >> 8) & 0xFF, (bg >> 16) & 0xFF));
  bool flipped = false, copied = false;
  QImage img = Wrap(flipped, copied);
  if (img.isNull()) return;
  const QRect target = ImageRect();
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  if (flipped) {
    // Row 0 of the block is the picture's bottom row: draw it upside down.
    p.translate(target.left(), target.top() + target.height());
    p.scale(1, -1);
    p.drawImage(QRectF(0, 0, target.width(), target.height()), img);
  } else {
    p.drawImage(QRectF(target), img);
  }
}
