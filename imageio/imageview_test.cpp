#include "imageio/imageview.h"

#include <gtest/gtest.h>

#include "imageio/imageio.h"
#include "imageio/params.h"

namespace {

TEST(ImageView, ImageLivesInTheViewersBitmap) {
  TImageView view;
  TPvBitmap& img = view.Bitmap();
  const TPvPlatformBitmap& bmp = view.ViewBitmap();
  EXPECT_EQ(img.Location(), pvPlatformBitmap);
  EXPECT_TRUE(img.EncapsulatesPlatformBitmap());
  EXPECT_EQ(bmp.BitCount(), 24);

  img.Allocate(5, 4, pv24RGB);
  img.Scanline(3)[3] = 200;  // blue of pixel (1, 3)
  EXPECT_EQ(bmp.Width(), 5);
  EXPECT_EQ(bmp.Scanline(3), img.Scanline(3));  // drawn in place, no copy
  EXPECT_EQ(bmp.Bits(), bmp.Scanline(3));       // bottom-up rows
  EXPECT_EQ(bmp.PixelRGB(1, 3).b, 200);

  // A reader's palette reaches the bitmap on refresh.
  img.Allocate(2, 2, pv8p);
  img.Palette()[1] = TPvRGB{1, 2, 3};
  img.Scanline(0)[0] = 1;
  view.UpdateViewer();
  EXPECT_EQ(&view.ViewBitmap(), &bmp);
  EXPECT_EQ(bmp.BitCount(), 8);
  EXPECT_EQ(bmp.PixelRGB(0, 0), (TPvRGB{1, 2, 3}));

  // Conversions and resizes keep the same bitmap object.
  img.SetPixelFormat(pv24RGB);
  img.SetWidth(7);
  EXPECT_EQ(bmp.BitCount(), 24);
  EXPECT_EQ(bmp.Width(), 7);
  EXPECT_EQ(bmp.PixelRGB(0, 0), (TPvRGB{1, 2, 3}));
}

// The viewer's bitmap has no 16-bit layout: a picture of 16-bit colour lives beside it
// (alpha kept), the view shows it rounded to 8 bits, and the next picture of another format
// is back in the bitmap.
TEST(ImageView, SixteenBitColourBesideTheBitmap) {
  TImageView view;
  TPvBitmap& img = view.Bitmap();
  const TPvPlatformBitmap& bmp = view.ViewBitmap();
  img.Allocate(3, 2, pv24RGB);
  img.AlphaChannel()->Scanline(1)[2] = 7;
  img.Allocate(3, 2, pv48RGB);
  ASSERT_EQ(img.PixelFormat(), pv48RGB);
  EXPECT_FALSE(img.EncapsulatesPlatformBitmap());
  ASSERT_TRUE(img.HasAlphaChannel());
  EXPECT_EQ(img.AlphaAt(2, 1), 7);
  uint16_t* s = Samples48(img.Scanline(1));
  s[0] = 4754;  // blue of pixel (0, 1): 18.498 levels, rounds to 18
  s[1] = 4755;  // green: 18.502, rounds to 19
  s[2] = 65535;
  view.UpdateViewer();
  EXPECT_EQ(bmp.BitCount(), 24);
  EXPECT_EQ(bmp.PixelRGB(0, 1), (TPvRGB{18, 19, 255}));

  img.Allocate(4, 4, pv24RGB);
  EXPECT_TRUE(img.EncapsulatesPlatformBitmap());
  EXPECT_EQ(bmp.Width(), 4);
  EXPECT_EQ(bmp.Scanline(2), img.Scanline(2));
}

TEST(ImageView, ComponentDpiBackgroundAndNotification) {
  TImageView view;
  TImageIO& io = view.IO();
  EXPECT_EQ(&view.IO(), &io);
  EXPECT_EQ(io.Image(), &view.Bitmap());
  EXPECT_FALSE(io.OwnsImage());
  EXPECT_EQ(io.AttachedView(), &view);

  EXPECT_EQ(view.Background(), 0xFFFFFFu);
  io.SetBackground(0x0000FF);  // no effect while bound
  EXPECT_EQ(io.Background(), 0xFFFFFFu);

  int32_t x = 0, y = 0;
  view.ViewerDpi(x, y);
  EXPECT_EQ(x, ScreenDpiX);
  view.SetViewerDpi(300, 0);
  view.SetViewerDpi(0, 150);
  view.ViewerDpi(x, y);
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 150);

  int a = 0, b = 0;
  view.AddImageChangedListener([&] { ++a; });
  int hb = view.AddImageChangedListener([&] { ++b; });
  view.Refresh();
  view.RemoveImageChangedListener(hb);
  view.UpdateViewer();
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
}

}  // namespace
