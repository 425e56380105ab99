// Times the JPEG reader and writer on their own, for bench/jpeg.sh:
//   pvjpegbench decode IN.jpg           load through the I/O component, nothing written
//   pvjpegbench floordecode IN.jpg      the same decode with bare codec calls (stdio source)
//                                       into an image of the same kind: the floor for our glue
//   pvjpegbench encode IN.ppm OUT.jpg   read a binary PPM, save it through the component
//   pvjpegbench floor IN.ppm OUT.jpg    read the PPM the same way, then encode the image rows
//                                       with bare codec calls (stdio destination): the floor
//                                       that our writer's glue is measured against
// The PPM reading is part of both encode times, as it is for the codec's own cjpeg.
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "formats/formats.h"
#include "imageio/rgb.h"
#include "imageio/imageio.h"

namespace {

bool ReadPpm(const char* path, TPvBitmap& image) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  char magic[3] = {};
  int w = 0, h = 0, maxval = 0;
  bool ok = std::fscanf(f, "%2s %d %d %d", magic, &w, &h, &maxval) == 4 &&
            std::strcmp(magic, "P6") == 0 && maxval == 255 && w > 0 && h > 0 &&
            std::fgetc(f) != EOF;
  if (ok) {
    image.Allocate(w, h, pv24RGB);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    for (int y = 0; ok && y < h; ++y) {
      ok = std::fread(row.data(), 1, row.size(), f) == row.size();
      auto* out = reinterpret_cast<TPvRGB*>(image.Scanline(y));
      for (int x = 0; x < w; ++x) {
        out[x].r = row[x * 3];
        out[x].g = row[x * 3 + 1];
        out[x].b = row[x * 3 + 2];
      }
    }
  }
  std::fclose(f);
  return ok;
}

// The same settings as our writer's defaults: YCbCr, quality 80, accurate DCT, 96 dpi.
bool EncodeBare(TPvBitmap& image, const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(image.Width());
  c.image_height = static_cast<JDIMENSION>(image.Height());
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  c.density_unit = 1;
  c.X_density = c.Y_density = 96;
  jpeg_set_quality(&c, 80, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = image.Scanline(static_cast<int32_t>(c.next_scanline));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

bool DecodeBare(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  jpeg_decompress_struct d{};
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  TPvBitmap image;
  image.Allocate(static_cast<int32_t>(d.output_width), static_cast<int32_t>(d.output_height),
                 pv24RGB);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = image.Scanline(static_cast<int32_t>(d.output_scanline));
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  PvInstallFormats();
  const bool decode = argc == 3 && std::strcmp(argv[1], "decode") == 0;
  const bool encode = argc == 4 && std::strcmp(argv[1], "encode") == 0;
  const bool floor = argc == 4 && std::strcmp(argv[1], "floor") == 0;
  if (argc == 3 && std::strcmp(argv[1], "floordecode") == 0) return DecodeBare(argv[2]) ? 0 : 1;
  if (!decode && !encode && !floor) {
    std::fprintf(stderr,
                 "usage: pvjpegbench decode IN.jpg | floordecode IN.jpg | encode IN.ppm OUT.jpg"
                 " | floor IN.ppm OUT.jpg\n");
    return 2;
  }
  try {
    TImageIO io;
    if (decode) {
      io.LoadFromFile(argv[2]);
      if (io.Aborted) {
        std::fprintf(stderr, "pvjpegbench: cannot read %s\n", argv[2]);
        return 1;
      }
      return 0;
    }
    if (!ReadPpm(argv[2], *io.Image())) {
      std::fprintf(stderr, "pvjpegbench: cannot read %s\n", argv[2]);
      return 1;
    }
    if (floor) return EncodeBare(*io.Image(), argv[3]) ? 0 : 1;
    io.SaveToFile(argv[3]);
    if (io.Aborted) {
      std::fprintf(stderr, "pvjpegbench: cannot write %s\n", argv[3]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pvjpegbench: %s\n", e.what());
    return 1;
  }
  return 0;
}
