// The shared picture decoder: JPEG and PNG files, which it decodes itself, come out exactly as
// OpenCV's decoder gives them, in every variant a user may have; PNG and WebP pictures are turned
// as their Exif orientation says; the bounds hold (scans, the compressed data after a PNG's rows,
// the picture's data) while metadata of any length is stepped over; progressive scripts that send
// fewer bits by design are whole, a file cut between its scans is not; float pictures come out as
// they look; RGB PAM files keep their colours, and a PAM whose samples are not grey or RGB is
// refused; PGM and PPM samples are scaled by their MAXVAL; formats OpenCV does not read are named.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "components/picture_header/picture_decoder.h"
#include "support/costly_pictures.h"
#include "support/picture_files.h"
#include "support/picture_writers.h"
#include "support/tagged_pictures.h"

namespace velm::picture {
namespace {

using Data = testing::Bytes;

Decoded decoded(const Data& b, bool whole_data = false, cv::Size fit = {}) {
  DecodeRules rules;
  rules.max_pixels = 100'000'000;
  rules.whole_data = whole_data;
  rules.fit = fit;
  return decode(b.data(), b.size(), rules);
}

// The same read from a file, as the image source and the background read pictures.
Decoded decoded_file(const Data& b) {
  const std::string path = ::testing::TempDir() + "velm_picture_decoder_" + std::to_string(::getpid()) + ".bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  DecodeRules rules;
  rules.max_pixels = 100'000'000;
  const Decoded d = decode_file(path, rules);
  std::remove(path.c_str());
  return d;
}

// The same picture as OpenCV's own decoder makes of it, byte for byte.
void expect_as_opencv(const Data& b, const std::string& what) {
  SCOPED_TRACE(what);
  const Decoded d = decoded(b);
  ASSERT_EQ(d.problem, Problem::none) << d.why;
  const cv::Mat ref = cv::imdecode(b, cv::IMREAD_COLOR);
  ASSERT_FALSE(ref.empty());
  ASSERT_EQ(d.image.size(), ref.size());
  ASSERT_EQ(d.image.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(d.image, ref, cv::NORM_INF), 0.0);
  EXPECT_EQ(d.original, ref.size());
}

cv::Mat noise(int w, int h, int type) {
  cv::Mat m(h, w, type);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::GaussianBlur(m, m, cv::Size(5, 5), 0);  // smooth enough to compress like a photograph
  return m;
}

// BGR to the RGB order libjpeg's writer takes.
cv::Mat rgb(const cv::Mat& bgr) {
  cv::Mat out;
  cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
  return out;
}

// Progressive scan scripts that send fewer bits than libjpeg's own, by design, as cjpeg -scans
// takes them: every component's DC, and then the coefficients 40 to 63 never; or every last
// refinement left at Al=1.
std::vector<std::pair<std::string, std::vector<jpeg_scan_info>>> short_scripts() {
  using testing::scan;
  return {
      {"script without AC 40-63",
       {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 9, 0, 0), scan({0}, 10, 39, 0, 0), scan({1}, 1, 39, 0, 0),
        scan({2}, 1, 39, 0, 0)}},
      {"script ending at Al=1",
       {scan({0, 1, 2}, 0, 0, 0, 1), scan({0}, 1, 5, 0, 2), scan({2}, 1, 63, 0, 1), scan({1}, 1, 63, 0, 1),
        scan({0}, 6, 63, 0, 2), scan({0}, 1, 63, 2, 1)}},
  };
}

TEST(PictureDecoder, JpegsComeOutAsOpenCvDecodesThem) {
  const cv::Mat colour = noise(123, 77, CV_8UC3), grey = noise(123, 77, CV_8UC1), cmyk = noise(123, 77, CV_8UC4);
  auto encoded = [](const cv::Mat& m, std::vector<int> params) {
    Data b;
    EXPECT_TRUE(cv::imencode(".jpg", m, b, params));
    return b;
  };
  expect_as_opencv(encoded(colour, {}), "colour, 4:2:0");
  expect_as_opencv(encoded(colour, {cv::IMWRITE_JPEG_QUALITY, 100}), "colour, quality 100");
  expect_as_opencv(encoded(grey, {}), "grey");
  expect_as_opencv(encoded(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), "progressive");
  expect_as_opencv(encoded(grey, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), "grey progressive");
  expect_as_opencv(encoded(colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 3}), "restart markers");
  expect_as_opencv(testing::jpeg_written(cmyk), "CMYK");
  expect_as_opencv(testing::jpeg_written(cmyk, {true, false, 95, {}}), "YCCK with an Adobe marker");
  expect_as_opencv(testing::jpeg_written(colour, {false, true, 95, {}}), "arithmetic coding");
  for (const auto& [what, script] : short_scripts()) {
    testing::JpegOptions o;
    o.scans = script;
    expect_as_opencv(testing::jpeg_written(rgb(colour), o), what);
  }
  // Every orientation a camera writes, on a picture that is not square.
  const Data plain = encoded(colour, {});
  for (int o = 1; o <= 8; ++o) expect_as_opencv(testing::with_orientation(plain, o), "orientation " + std::to_string(o));
  // What phones and cameras add: a later JFIF revision, stray bytes, a trailer.
  expect_as_opencv(testing::with_trailer(testing::with_stray_bytes(testing::with_jfif_revision(plain, 2, 1), 2), Data(5000, 0x5A)),
                   "JFIF 2.01, stray bytes, trailer");
}

TEST(PictureDecoder, PngsComeOutAsOpenCvDecodesThem) {
  struct Case {
    const char* what;
    int type, depth;
    bool interlaced;
  };
  const Case cases[] = {
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false},        {"grey 2", PNG_COLOR_TYPE_GRAY, 2, false},
      {"grey 4", PNG_COLOR_TYPE_GRAY, 4, true},         {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false},      {"grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {"grey alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true}, {"RGB 8", PNG_COLOR_TYPE_RGB, 8, false},
      {"RGB 8 interlaced", PNG_COLOR_TYPE_RGB, 8, true}, {"RGB 16", PNG_COLOR_TYPE_RGB, 16, false},
      {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},   {"RGBA 16 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true},
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false},  {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, true},
      {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, false},
  };
  cv::RNG rng(41);
  for (const Case& c : cases) {
    for (const cv::Size size : {cv::Size(37, 23), cv::Size(1, 1), cv::Size(1, 9), cv::Size(9, 1)}) {
      const int channels = c.type == PNG_COLOR_TYPE_GRAY ? 1 : c.type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                           : c.type == PNG_COLOR_TYPE_RGB ? 3 : c.type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 1;
      const std::size_t row_bytes = (std::size_t(size.width) * channels * c.depth + 7) / 8;
      std::vector<std::vector<png_byte>> rows(std::size_t(size.height), std::vector<png_byte>(row_bytes));
      for (auto& r : rows)
        for (auto& v : r) v = static_cast<png_byte>(rng.uniform(0, 256));
      testing::PngOptions o;
      o.color_type = c.type;
      o.bit_depth = c.depth;
      o.interlaced = c.interlaced;
      if (c.type == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < (1 << c.depth); ++i)
          o.palette.push_back({static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3)});
        o.palette_alpha = {0, 128};
      }
      if (c.type == PNG_COLOR_TYPE_GRAY && c.depth == 8) o.grey_transparent = true;
      expect_as_opencv(testing::png_written(size.width, size.height, rows, o),
                       std::string(c.what) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
    }
  }
}

// libjpeg's progressive script makes 10 scans in colour; empty scans are added up to the bound and
// one past it.
TEST(PictureDecoder, AJpegOfMoreScansThanTheBoundIsRefused) {
  for (const int extra : {kMaxJpegScans - 10, kMaxJpegScans - 9}) {
    const Data j = testing::jpeg_with_empty_scans(2048, 1024, extra);
    ASSERT_EQ(testing::jpeg_scans(j).starts.size(), std::size_t(10 + extra));
    for (const bool whole : {false, true}) {
      const Decoded d = decoded(j, whole);
      if (10 + extra <= kMaxJpegScans) {
        EXPECT_EQ(d.problem, Problem::none) << d.why;
        EXPECT_EQ(d.image.size(), cv::Size(2048, 1024));
      } else {
        EXPECT_EQ(d.problem, Problem::costly);
        EXPECT_EQ(d.why, "more than 100 scans");
        EXPECT_TRUE(d.image.empty());
      }
    }
  }
}

// A JPEG whose data ends early: a viewer shows what there is (as OpenCV does), a model photograph
// is refused; a progressive one cut between scans the same way.
TEST(PictureDecoder, JpegDataThatEndsEarlyIsShownOrRefusedAsAsked) {
  const cv::Mat pic = noise(320, 240, CV_8UC3);
  Data baseline, progressive;
  ASSERT_TRUE(cv::imencode(".jpg", pic, baseline));
  ASSERT_TRUE(cv::imencode(".jpg", pic, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  Data cut(baseline.begin(), baseline.begin() + static_cast<std::ptrdiff_t>(baseline.size() / 2));
  Data cut_with_end = cut;
  cut_with_end.insert(cut_with_end.end(), {0xFF, 0xD9});
  struct Case {
    const char* what;
    Data bytes;
    Problem strict;
  };
  const Case cases[] = {
      {"cut", cut, Problem::truncated},
      {"cut, end marker added", cut_with_end, Problem::damaged},
      {"progressive, 2 of 10 scans", testing::jpeg_cut_after_scans(progressive, 2), Problem::truncated},
      {"progressive, 9 of 10 scans", testing::jpeg_cut_after_scans(progressive, 9), Problem::truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded lenient = decoded(c.bytes);
    EXPECT_EQ(lenient.problem, Problem::none) << lenient.why;
    EXPECT_EQ(lenient.image.size(), pic.size());
    EXPECT_EQ(decoded(c.bytes, true).problem, c.strict);
    EXPECT_FALSE(check_jpeg(c.bytes.data(), c.bytes.size()).problem.empty());
  }
  EXPECT_EQ(decoded(progressive, true).problem, Problem::none);
  EXPECT_EQ(check_jpeg(progressive.data(), progressive.size()).problem, "");
}

// A progressive file is whole when its script ends by design, whatever bits it leaves out, as
// long as every component's DC came; one cut between its scans is not: its file ends, or the
// tables of the scan cut off stand before the end marker added, or a component's DC never came.
TEST(PictureDecoder, ProgressiveScriptsThatSendFewerBitsAreWholeAndCutFilesAreNot) {
  const cv::Mat pic = noise(320, 240, CV_8UC3);
  for (const auto& [what, script] : short_scripts()) {
    SCOPED_TRACE(what);
    testing::JpegOptions o;
    o.scans = script;
    const Data j = testing::jpeg_written(rgb(pic), o);
    ASSERT_EQ(testing::jpeg_scans(j).starts.size(), script.size());
    const Decoded d = decoded(j, true);
    ASSERT_EQ(d.problem, Problem::none) << d.why;
    EXPECT_EQ(cv::norm(d.image, cv::imdecode(j, cv::IMREAD_COLOR), cv::NORM_INF), 0.0);
    EXPECT_EQ(check_jpeg(j.data(), j.size()).problem, "");
  }
  Data progressive;
  ASSERT_TRUE(cv::imencode(".jpg", pic, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  const testing::JpegScans scans = testing::jpeg_scans(progressive);
  // DC scans one component at a time, cut after the first with its end marker and no table left:
  // the other components never get their DC.
  testing::JpegOptions one_by_one;
  using testing::scan;
  one_by_one.scans = {scan({0}, 0, 0, 0, 0), scan({1}, 0, 0, 0, 0), scan({2}, 0, 0, 0, 0),
                      scan({0}, 1, 63, 0, 0), scan({1}, 1, 63, 0, 0), scan({2}, 1, 63, 0, 0)};
  const Data separate = testing::jpeg_written(rgb(pic), one_by_one);
  const testing::JpegScans separate_scans = testing::jpeg_scans(separate);
  // Up to the end of the first scan's data (its next marker is the table of the second scan).
  std::size_t end = separate_scans.starts[0] + 2 + ((std::size_t(separate[separate_scans.starts[0] + 2]) << 8) |
                                                    separate[separate_scans.starts[0] + 3]);
  while (!(separate[end] == 0xFF && separate[end + 1] != 0 && !(separate[end + 1] >= 0xD0 && separate[end + 1] <= 0xD7)))
    ++end;
  const Data dc_of_one(separate.begin(), separate.begin() + static_cast<std::ptrdiff_t>(end));
  struct Case {
    const char* what;
    Data bytes;
  };
  const Case cut[] = {
      {"2 of 10 scans, end marker added", testing::jpeg_cut_after_scans(progressive, 2)},
      {"2 of 10 scans, the file ends there",
       Data(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(scans.starts[2]))},
      {"6 of 10 scans, the file ends there",
       Data(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(scans.starts[6]))},
      {"one component's DC of three, end marker added", testing::with_trailer(dc_of_one, {0xFF, 0xD9})},
  };
  for (const Case& c : cut) {
    SCOPED_TRACE(c.what);
    const Decoded d = decoded(c.bytes, true);
    EXPECT_EQ(d.problem, Problem::truncated) << d.why;
    EXPECT_TRUE(d.image.empty());
    EXPECT_FALSE(check_jpeg(c.bytes.data(), c.bytes.size()).problem.empty());
    // Shown as a picture all the same.
    EXPECT_EQ(decoded(c.bytes).problem, Problem::none);
  }
}

// A PNG whose zlib stream goes on for 256 MiB after its rows: decoded, and only its rows are
// inflated (the rest is never handed to zlib: the bytes after the picture's are left as they are
// here, so a decoder that read on would find them and fail on the broken stream).
TEST(PictureDecoder, APngIsReadOnlyToItsLastRow) {
  Data png = testing::png_with_long_zlib(16, 16, 256u << 20);
  // Spoil every IDAT byte past the first 64 KB piece with a pattern that is not deflate.
  std::size_t spoiled = 0;
  for (std::size_t at = 8 + 25 + 65536 + 8 + 8192; at + 12 < png.size() - 12; at += 97) png[at] ^= 0xA5, ++spoiled;
  ASSERT_GT(spoiled, 1000u);
  const Decoded d = decoded(png);
  EXPECT_EQ(d.problem, Problem::none) << d.why;
  EXPECT_EQ(d.image.size(), cv::Size(16, 16));
  EXPECT_EQ(cv::countNonZero(d.image.reshape(1)), 0);
  // OpenCV's decoder reads on into them and gives nothing.
  EXPECT_TRUE(cv::imdecode(png, cv::IMREAD_COLOR).empty());
}

// Phone photographs converted to PNG (an eXIf chunk) or WebP (an EXIF chunk) are turned as a
// JPEG's orientation turns it: as OpenCV's decoder turns a PNG (it follows eXIf), for every
// orientation, before or after the picture's data, in either byte order, with or without the
// "Exif" name before the record; an eXIf chunk whose CRC is wrong is dropped, as libpng drops it.
TEST(PictureDecoder, PngAndWebpPicturesAreTurnedAsTheirExifSays) {
  const cv::Mat pic = noise(37, 23, CV_8UC3);
  Data png, webp;
  ASSERT_TRUE(cv::imencode(".png", pic, png));
  ASSERT_TRUE(cv::imencode(".webp", pic, webp, {cv::IMWRITE_WEBP_QUALITY, 101}));  // lossless
  auto named = [](Data exif) {
    Data b = {'E', 'x', 'i', 'f', 0, 0};
    b.insert(b.end(), exif.begin(), exif.end());
    return b;
  };
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const Data tagged = testing::png_with_chunk(png, "eXIf", testing::exif_record(o));
    const cv::Mat want = cv::imdecode(tagged, cv::IMREAD_COLOR);
    ASSERT_EQ(want.size(), o >= 5 ? cv::Size(23, 37) : cv::Size(37, 23));
    struct Case {
      const char* what;
      Data bytes;
    };
    const Case cases[] = {
        {"PNG, eXIf before the data", tagged},
        {"PNG, eXIf after the data", testing::png_with_chunk(png, "eXIf", testing::exif_record(o), false)},
        {"PNG, big-endian eXIf", testing::png_with_chunk(png, "eXIf", testing::exif_record(o, true))},
        {"PNG, eXIf named Exif", testing::png_with_chunk(png, "eXIf", named(testing::exif_record(o)))},
        {"WebP", testing::webp_with_exif(webp, testing::exif_record(o), 37, 23)},
        {"WebP, EXIF named Exif", testing::webp_with_exif(webp, named(testing::exif_record(o, true)), 37, 23)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (const Decoded& d : {decoded(c.bytes), decoded(c.bytes, true), decoded_file(c.bytes)}) {
        ASSERT_EQ(d.problem, Problem::none) << d.why;
        ASSERT_EQ(d.image.size(), want.size());
        EXPECT_EQ(cv::norm(d.image, want, cv::NORM_INF), 0.0);
        EXPECT_EQ(d.original, want.size());
      }
    }
  }
  Data broken = testing::png_with_chunk(png, "eXIf", testing::exif_record(6));
  broken[8 + 25 + 8 + 10] ^= 0x01;  // the orientation's value, under a CRC that no longer holds
  ASSERT_EQ(cv::norm(cv::imdecode(broken, cv::IMREAD_COLOR), pic, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(decoded(broken).image, pic, cv::NORM_INF), 0.0);
}

// The bound is on the picture's data, what its decoder reads: metadata of any length that the
// reader steps over (data after the picture, an XMP chunk, extended XMP before a JPEG's frame
// header, a TIFF's later pages) does not count; data the decoder has to go through does, and so
// does the whole file of a format whose decoder takes it in whole.
TEST(PictureDecoder, TheBoundIsOnThePictureDataTheDecoderReads) {
  const cv::Mat pic = noise(16, 16, CV_8UC3);
  Data png, jpg, webp;
  ASSERT_TRUE(cv::imencode(".png", pic, png));
  ASSERT_TRUE(cv::imencode(".jpg", pic, jpg));
  ASSERT_TRUE(cv::imencode(".webp", pic, webp));
  const std::size_t bound = max_data_bytes(read_header(png.data(), png.size()));
  EXPECT_EQ(bound, 16u * 256 + (16u << 20));
  const std::size_t over = bound + 1;
  // Three pages: the picture, then two of 1600 x 1800, uncompressed (17 MB in all).
  const std::string pages_path = ::testing::TempDir() + "velm_pages_" + std::to_string(::getpid()) + ".tif";
  ASSERT_TRUE(cv::imwritemulti(pages_path, std::vector<cv::Mat>{pic, noise(1600, 1800, CV_8UC3), noise(1600, 1800, CV_8UC3)},
                               {cv::IMWRITE_TIFF_COMPRESSION, 1}));
  std::ifstream pages_file(pages_path, std::ios::binary);
  const Data pages((std::istreambuf_iterator<char>(pages_file)), std::istreambuf_iterator<char>());
  std::remove(pages_path.c_str());
  ASSERT_GT(pages.size(), over);
  const Data long_strip = testing::tiff_with_strip(16, 16, over);
  const std::string per_picture = " for a picture of 16x16";
  struct Case {
    const char* what;
    Data bytes;
    Problem want;
    std::string why;
  };
  const Case cases[] = {
      {"PNG, data after its end", testing::with_trailer(png, Data(over, 0)), Problem::none, ""},
      {"PNG, an XMP chunk", testing::png_with_chunk(png, "iTXt", testing::xmp_itxt(over)), Problem::none, ""},
      {"PNG, empty zlib blocks before its rows", testing::png_with_empty_blocks_first(16, 16, over), Problem::costly,
       "more than 16 MB of data" + per_picture},
      {"JPEG, extended XMP before its frame header", testing::jpeg_with_xmp(jpg, over), Problem::none, ""},
      {"JPEG, fill bytes before its scan", testing::jpeg_with_fill_after_frame(jpg, over), Problem::costly,
       "more than 16 MB of data" + per_picture},
      {"TIFF, pages after the first", pages, Problem::none, ""},
      {"TIFF, a first page longer than the bound", long_strip, Problem::costly,
       "a first page of " + std::to_string(long_strip.size() >> 20) + " MB" + per_picture},
      {"WebP, data after its end", testing::with_trailer(webp, Data(over, 0)), Problem::costly,
       "a file of 16 MB" + per_picture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Decoded& d : {decoded(c.bytes), decoded(c.bytes, true), decoded_file(c.bytes)}) {
      EXPECT_EQ(d.problem, c.want) << d.why;
      if (c.want != Problem::none) {
        EXPECT_EQ(d.why, c.why);
        continue;
      }
      ASSERT_EQ(d.image.size(), pic.size());
      EXPECT_LE(cv::norm(d.image, pic, cv::NORM_INF), c.what[0] == 'J' ? 40.0 : 0.0);
    }
  }
}

// An RGB PAM comes out with its colours (OpenCV's decoder swaps its red and blue), as the same
// picture does in a PPM; so do the other kinds of PAM, their samples brought from 0..MAXVAL to
// 0..255.
TEST(PictureDecoder, PamPicturesKeepTheirColours) {
  const cv::Mat pic = noise(5, 3, CV_8UC3), colour = rgb(pic);
  cv::Mat grey;
  cv::cvtColor(pic, grey, cv::COLOR_BGR2GRAY);
  auto pam = [](int depth, int maxval, const char* tuple, const std::vector<std::uint8_t>& samples) {
    Data b;
    testing::put_text(b, "P7\nWIDTH 5\nHEIGHT 3\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                             "\n" + (tuple[0] ? std::string("TUPLTYPE ") + tuple + "\n" : "") + "ENDHDR\n");
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
  };
  const std::vector<std::uint8_t> rgb8(colour.data, colour.data + colour.total() * 3);
  std::vector<std::uint8_t> rgb16, rgba, grey8(grey.data, grey.data + grey.total());
  for (std::size_t i = 0; i < rgb8.size(); ++i) rgb16.insert(rgb16.end(), {rgb8[i], rgb8[i]});
  for (std::size_t i = 0; i < rgb8.size(); i += 3) rgba.insert(rgba.end(), {rgb8[i], rgb8[i + 1], rgb8[i + 2], 255});
  cv::Mat grey_bgr;
  cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
  // MAXVAL 51: each sample a fifth of the 8-bit one (shown five times brighter); MAXVAL 1: black
  // and white, a sample a byte.
  std::vector<std::uint8_t> fifths, bits;
  for (std::uint8_t v : rgb8) fifths.push_back(v / 5);
  for (std::uint8_t v : grey8) bits.push_back(v >= 128);
  cv::Mat pic_fifths = pic.clone(), black_white;
  pic_fifths.forEach<cv::Vec3b>([](cv::Vec3b& px, const int*) {
    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(px[c] / 5 * 5);
  });
  cv::threshold(grey_bgr, black_white, 127, 255, cv::THRESH_BINARY);
  Data ppm;
  ASSERT_TRUE(cv::imencode(".ppm", pic, ppm));
  ASSERT_EQ(cv::norm(cv::imdecode(ppm, cv::IMREAD_COLOR), pic, cv::NORM_INF), 0.0);
  struct Case {
    const char* what;
    Data bytes;
    cv::Mat want;
  };
  const Case cases[] = {
      {"RGB", pam(3, 255, "RGB", rgb8), pic},
      {"depth 3, no tuple type", pam(3, 255, "", rgb8), pic},
      {"RGB, 16 bits", pam(3, 65535, "RGB", rgb16), pic},
      {"RGB_ALPHA", pam(4, 255, "RGB_ALPHA", rgba), pic},
      {"GRAYSCALE", pam(1, 255, "GRAYSCALE", grey8), grey_bgr},
      {"RGB, MAXVAL 51", pam(3, 51, "RGB", fifths), pic_fifths},
      {"BLACKANDWHITE", pam(1, 1, "BLACKANDWHITE", bits), black_white},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Decoded& d : {decoded(c.bytes), decoded_file(c.bytes)}) {
      ASSERT_EQ(d.problem, Problem::none) << d.why;
      EXPECT_EQ(cv::norm(d.image, c.want, cv::NORM_INF), 0.0);
    }
  }
}

// A PAM whose samples are not grey or RGB is refused with what they are: CMYK as ImageMagick
// writes it, a type of some program's own, one of netpbm's types with a depth not its own, no
// type and more samples than RGB with alpha. (They came out as if their first samples were red,
// green and blue.) The known types with their own depth, and a PAM without a type of 1 to 4
// samples, read as before.
TEST(PictureDecoder, PamSamplesThatAreNotGreyOrRgbAreRefusedWithWhatTheyAre) {
  const std::string not_read = " is not one read here (BLACKANDWHITE, GRAYSCALE or RGB, each also with _ALPHA)";
  const struct {
    const char* tuple;
    int depth;
    std::string why;
  } refused[] = {
      {"CMYK", 4, "its PAM tuple type CMYK" + not_read},
      {"CMYK_ALPHA", 5, "its PAM tuple type CMYK_ALPHA" + not_read},
      {"YCbCr", 3, "its PAM tuple type YCbCr" + not_read},
      {"rgb", 3, "its PAM tuple type rgb" + not_read},
      {"GRAYSCALE", 3, "its PAM tuple type GRAYSCALE has 1 sample a pixel, but its DEPTH says 3"},
      {"RGB", 1, "its PAM tuple type RGB has 3 samples a pixel, but its DEPTH says 1"},
      {"RGB_ALPHA", 3, "its PAM tuple type RGB_ALPHA has 4 samples a pixel, but its DEPTH says 3"},
      {"BLACKANDWHITE", 2, "its PAM tuple type BLACKANDWHITE has 1 sample a pixel, but its DEPTH says 2"},
      {"", 5, "a PAM of 5 samples a pixel that does not say what they are (no TUPLTYPE)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.tuple) + ", DEPTH " + std::to_string(c.depth));
    std::vector<int> samples;
    for (int i = 0; i < 2 * 2 * c.depth; ++i) samples.push_back(i * 37 % 256);
    const Data b = testing::pam_file(2, 2, c.depth, 255, c.tuple, samples);
    for (const Decoded& d : {decoded(b), decoded(b, true), decoded_file(b)}) {
      EXPECT_EQ(d.problem, Problem::unknown_samples);
      EXPECT_EQ(d.why, c.why);
      EXPECT_TRUE(d.image.empty());
    }
  }
  // Two pixels each: grey 200 then 50, or red 10 green 20 blue 30 then 40 50 60.
  const std::vector<cv::Vec3b> grey = {{200, 200, 200}, {50, 50, 50}}, colour = {{30, 20, 10}, {60, 50, 40}};
  const struct {
    const char* tuple;
    int depth, maxval;
    std::vector<int> samples;
    std::vector<cv::Vec3b> want;
  } read[] = {
      {"GRAYSCALE_ALPHA", 2, 255, {200, 0, 50, 255}, grey},
      {"BLACKANDWHITE_ALPHA", 2, 1, {1, 0, 0, 1}, {{255, 255, 255}, {0, 0, 0}}},
      {"RGB_ALPHA", 4, 255, {10, 20, 30, 0, 40, 50, 60, 255}, colour},
      {"", 1, 255, {200, 50}, grey},
      {"", 2, 255, {200, 0, 50, 255}, grey},
      {"", 3, 255, {10, 20, 30, 40, 50, 60}, colour},
      {"", 4, 255, {10, 20, 30, 0, 40, 50, 60, 255}, colour},
  };
  for (const auto& c : read) {
    SCOPED_TRACE(std::string(c.tuple) + ", DEPTH " + std::to_string(c.depth));
    const Data b = testing::pam_file(2, 1, c.depth, c.maxval, c.tuple, c.samples);
    for (const Decoded& d : {decoded(b), decoded(b, true), decoded_file(b)}) {
      ASSERT_EQ(d.problem, Problem::none) << d.why;
      ASSERT_EQ(d.image.size(), cv::Size(2, 1));
      EXPECT_EQ(d.image.at<cv::Vec3b>(0, 0), c.want[0]);
      EXPECT_EQ(d.image.at<cv::Vec3b>(0, 1), c.want[1]);
    }
  }
}

// PGM and PPM samples are brought from 0..MAXVAL to 0..255 as a PAM's are, to the nearest level
// (a half up; MAXVAL 65535 by the high byte, as every 16-bit picture is read), whether written in
// bytes (P5, P6) or as text (P2, P3): the same samples come out the same in each, and in a PAM.
// (OpenCV's decoder took the bytes' samples as they were, so MAXVAL 1000 was almost black and
// MAXVAL 15 dark; the text's it scaled only up to MAXVAL 255, rounding down.) PBM stays as it was.
TEST(PictureDecoder, NetpbmSamplesAreScaledByTheirMaxval) {
  const struct {
    int maxval;
    std::vector<int> samples, want;
  } cases[] = {
      {1, {0, 1, 1, 0, 1, 0}, {0, 255, 255, 0, 255, 0}},
      {15, {0, 1, 7, 8, 14, 15}, {0, 17, 119, 136, 238, 255}},
      {100, {0, 1, 49, 50, 99, 100}, {0, 3, 125, 128, 252, 255}},
      {255, {0, 1, 127, 128, 254, 255}, {0, 1, 127, 128, 254, 255}},
      {1000, {0, 1, 2, 500, 998, 1000}, {0, 0, 1, 128, 254, 255}},
      {65535, {0, 255, 256, 32768, 65280, 65535}, {0, 0, 1, 128, 255, 255}},
  };
  // Kind 7 is a PAM (GRAYSCALE or RGB).
  for (const int kind : {5, 6, 2, 3, 7}) {
    for (const bool in_colour : {false, true}) {
      if ((kind == 5 || kind == 2) && in_colour) continue;
      if ((kind == 6 || kind == 3) && !in_colour) continue;
      for (const auto& c : cases) {
        SCOPED_TRACE("P" + std::to_string(kind) + (in_colour ? " colour" : " grey") + ", MAXVAL " + std::to_string(c.maxval));
        const int w = in_colour ? 2 : 6;
        const Data b = kind == 7 ? testing::pam_file(w, 1, in_colour ? 3 : 1, c.maxval, in_colour ? "RGB" : "GRAYSCALE", c.samples)
                                 : testing::netpbm_file(kind, w, 1, c.maxval, c.samples);
        for (const Decoded& d : {decoded(b), decoded(b, true), decoded_file(b)}) {
          ASSERT_EQ(d.problem, Problem::none) << d.why;
          ASSERT_EQ(d.image.size(), cv::Size(w, 1));
          std::vector<int> got;
          for (int x = 0; x < w; ++x) {
            const cv::Vec3b px = d.image.at<cv::Vec3b>(0, x);
            if (in_colour) {
              got.insert(got.end(), {px[2], px[1], px[0]});
            } else {
              got.push_back(px[0]);
              EXPECT_TRUE(px[1] == px[0] && px[2] == px[0]);
            }
          }
          EXPECT_EQ(got, c.want);
        }
      }
    }
  }
  // PBM, as text and packed in bytes: 1 is black.
  for (const int kind : {1, 4}) {
    SCOPED_TRACE("P" + std::to_string(kind));
    const Data b = testing::netpbm_file(kind, 10, 2, 1, {1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const Decoded d = decoded(b);
    ASSERT_EQ(d.problem, Problem::none) << d.why;
    ASSERT_EQ(d.image.size(), cv::Size(10, 2));
    EXPECT_EQ(d.image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(d.image.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(d.image.at<cv::Vec3b>(0, 7), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(d.image.at<cv::Vec3b>(0, 8), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(d.image.at<cv::Vec3b>(1, 8), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(d.image.at<cv::Vec3b>(1, 9), cv::Vec3b(0, 0, 0));
  }
}

// A PGM, PPM or PAM whose data is far shorter than its picture is refused before the picture is
// allocated: a file of a few bytes claiming 9000x9000 took 243 MB of pixels before OpenCV's decoder
// found its data missing. As text, a sample takes at least a digit and a blank.
TEST(PictureDecoder, NetpbmDataShorterThanItsPictureIsRefusedBeforeThePictureIsAllocated) {
  const struct {
    const char* what;
    std::string head;
    std::size_t data;  // bytes of samples after the header
  } cases[] = {
      {"P2", "P2\n9000 9000\n255\n", 40},
      {"P3", "P3\n9000 9000\n1000\n", 40},
      {"P5", "P5\n9000 9000\n255\n", 40},
      {"P6", "P6\n9000 9000\n65535\n", 40},
      {"P7", "P7\nWIDTH 9000\nHEIGHT 9000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 40},
      // One sample short: 3x2 grey as text needs 11 bytes at least.
      {"P2, one sample short", "P2\n3 2\n255\n", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Data b;
    testing::put_text(b, c.head);
    for (std::size_t i = 0; i < c.data; ++i) b.push_back(i % 2 ? ' ' : '7');
    testing::MatBytes pixels;
    for (const Decoded& d : {decoded(b), decoded(b, true), decoded_file(b)}) {
      EXPECT_EQ(d.problem, Problem::truncated);
      EXPECT_EQ(d.why, "the data ends before the picture does");
    }
    EXPECT_LT(pixels.total(), 1u << 20);
  }
}

// Linear-light float pictures come out as an sRGB screen shows them (OpenCV's decoder gave black).
TEST(PictureDecoder, FloatPicturesComeOutAsTheyLook) {
  auto srgb = [](double v) {
    const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(std::clamp(s, 0.0, 1.0) * 255));
  };
  cv::Mat f(20, 30, CV_32FC3, cv::Scalar(0.05, 0.5, 0.9));
  f(cv::Rect(0, 0, 10, 20)).setTo(cv::Scalar(2.0, -1.0, std::nan("")));  // clipped; not a number is black
  for (const char* ext : {".pfm", ".exr"}) {
    SCOPED_TRACE(ext);
    Data b;
    ASSERT_TRUE(cv::imencode(ext, f, b));
    const Decoded d = decoded(b);
    ASSERT_EQ(d.problem, Problem::none) << d.why;
    ASSERT_EQ(d.image.size(), cv::Size(30, 20));
    EXPECT_EQ(d.image.at<cv::Vec3b>(10, 20), cv::Vec3b(srgb(0.05), srgb(0.5), srgb(0.9)));
    EXPECT_EQ(d.image.at<cv::Vec3b>(10, 5), cv::Vec3b(255, 0, 0));
    // What OpenCV's decoder gave: (0, 0, 1).
    EXPECT_LE(cv::imdecode(b, cv::IMREAD_COLOR).at<cv::Vec3b>(10, 20)[2], 1);
  }
}

TEST(PictureDecoder, FormatsTheDecoderDoesNotReadAreNamed) {
  Data gif = {'G', 'I', 'F', '8', '9', 'a', 40, 0, 30, 0, 0x80, 0, 0};
  gif.resize(64, 0);
  auto iso = [](const char* brand) {
    Data b = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
    testing::put_text(b, brand);
    testing::put_be(b, 0, 4);
    testing::put_text(b, "mif1");
    testing::put_text(b, brand);
    b.resize(64, 0);
    return b;
  };
  struct Case {
    Data bytes;
    Format format;
    const char* name;
  };
  const Case cases[] = {{gif, Format::gif, "GIF"},
                        {iso("heic"), Format::heif, "HEIF"},
                        {iso("mif1"), Format::heif, "HEIF"},
                        {iso("avif"), Format::avif, "AVIF"}};
  for (const Case& c : cases) {
    const Decoded d = decoded(c.bytes);
    EXPECT_EQ(d.problem, Problem::unsupported) << c.name;
    EXPECT_EQ(d.header.format, c.format);
    EXPECT_STREQ(format_name(d.header.format), c.name);
  }
  // An ISO media file of another brand (a video) is no picture.
  EXPECT_EQ(decoded(iso("isom")).problem, Problem::not_a_picture);
}

}  // namespace
}  // namespace velm::picture
