// The shared picture decoder: JPEG and PNG files, which it decodes itself, come out exactly as
// OpenCV's decoder gives them, in every variant a user may have; the bounds hold (scans, the
// compressed data after a PNG's rows, the file's length); float pictures come out as they look;
// formats OpenCV does not read are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "components/picture_header/picture_decoder.h"
#include "support/costly_pictures.h"
#include "support/picture_files.h"
#include "support/picture_writers.h"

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
  expect_as_opencv(testing::jpeg_written(cmyk, {true}), "YCCK with an Adobe marker");
  expect_as_opencv(testing::jpeg_written(colour, {false, true}), "arithmetic coding");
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

TEST(PictureDecoder, AFileFarLongerThanItsPictureIsRefused) {
  Data png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3)), png));
  const std::size_t bound = max_file_bytes(read_header(png.data(), png.size()));
  EXPECT_EQ(bound, 16u * 256 + (16u << 20));
  Data within = testing::with_trailer(png, Data(bound - png.size(), 0));
  EXPECT_EQ(decoded(within).problem, Problem::none);
  within.push_back(0);
  const Decoded d = decoded(within);
  EXPECT_EQ(d.problem, Problem::costly);
  EXPECT_EQ(d.why, "a file of 16 MB for a picture of 16x16");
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
