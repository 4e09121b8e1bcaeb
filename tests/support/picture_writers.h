#pragma once
// Picture files OpenCV's encoders do not write, written with libjpeg and libpng themselves: CMYK
// and YCCK JPEGs, arithmetic-coded JPEGs, progressive JPEGs of a scan script of one's own (as
// cjpeg -scans writes them), and PNGs of every colour type, bit depth and interlace.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <vector>
// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>

#include "support/picture_files.h"

namespace velm::testing {

struct JpegOptions {
  bool ycck = false;        // a 4-channel picture stored as YCCK (with an Adobe marker) rather than CMYK
  bool arithmetic = false;  // arithmetic coding instead of Huffman
  int quality = 95;
  // A progressive scan script: (components, first and last coefficient, Ah, Al) a scan, as in
  // cjpeg's -scans files. Empty: a sequential file.
  std::vector<jpeg_scan_info> scans;
};

// One scan of a script: "0,1,2: 0-0, 0, 1;" is scan({0, 1, 2}, 0, 0, 0, 1).
inline jpeg_scan_info scan(std::vector<int> components, int ss, int se, int ah, int al) {
  jpeg_scan_info s{};
  s.comps_in_scan = static_cast<int>(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) s.component_index[i] = components[i];
  s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
  return s;
}

// `pic`: 8-bit, 1, 3 (RGB order) or 4 (CMYK) channels.
inline Bytes jpeg_written(const cv::Mat& pic, const JpegOptions& o = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(pic.cols);
  c.image_height = static_cast<JDIMENSION>(pic.rows);
  c.input_components = pic.channels();
  c.in_color_space = pic.channels() == 1 ? JCS_GRAYSCALE : pic.channels() == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  if (pic.channels() == 4) jpeg_set_colorspace(&c, o.ycck ? JCS_YCCK : JCS_CMYK);
  jpeg_set_quality(&c, o.quality, TRUE);
  c.arith_code = o.arithmetic ? TRUE : FALSE;
  if (!o.scans.empty()) {
    c.scan_info = o.scans.data();
    c.num_scans = static_cast<int>(o.scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pic.ptr<JSAMPLE>(static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes b(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return b;
}

struct PngOptions {
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;       // PNG_COLOR_TYPE_PALETTE
  std::vector<png_byte> palette_alpha;  // a tRNS chunk for a palette
  bool grey_transparent = false;        // a tRNS chunk for a grey or RGB picture (value 0)
};

// A PNG of w x h whose samples (one byte each, or two big-endian bytes at depth 16; sub-byte
// depths packed, rows padded as PNG wants) are `rows`, one vector a row.
inline Bytes png_written(int w, int h, const std::vector<std::vector<png_byte>>& rows, const PngOptions& o) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png_written: libpng refused the picture");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* b = static_cast<Bytes*>(png_get_io_ptr(p));
        b->insert(b->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), o.bit_depth, o.color_type,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!o.palette.empty()) png_set_PLTE(png, info, o.palette.data(), static_cast<int>(o.palette.size()));
  png_color_16 transparent{};
  if (!o.palette_alpha.empty())
    png_set_tRNS(png, info, o.palette_alpha.data(), static_cast<int>(o.palette_alpha.size()), nullptr);
  else if (o.grey_transparent)
    png_set_tRNS(png, info, nullptr, 0, &transparent);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(rows[static_cast<std::size_t>(y)].data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace velm::testing
