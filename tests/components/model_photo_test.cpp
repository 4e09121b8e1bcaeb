// Model photographs as users give them, through the engine's model loader with scripted face
// networks: JPEG files as cameras and phones write them load; damaged ones are refused with what
// is wrong; a picture too large is refused from its header, before any pixel memory is taken; a
// detector that reports a crowd costs a bounded number of landmark runs.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>

#include "components/face_engine/face_model.h"
#include "components/face_engine_fakes.h"
#include "support/costly_pictures.h"
#include "support/picture_files.h"
#include "support/picture_writers.h"
#include "support/tagged_pictures.h"

namespace velm::faceeng {
namespace {

using Data = testing::Bytes;

// A 400 x 400 photograph of one scripted face, 220 pixels across.
cv::Mat portrait() {
  cv::Mat img(400, 400, CV_8UC3, cv::Scalar(90, 90, 90));
  testing::draw_face(img, {200, 200}, 220);
  return img;
}

Data jpeg_of(const cv::Mat& img) {
  Data b;
  // Top quality: the scripted detector matches the skin colour to within 2.
  EXPECT_TRUE(cv::imencode(".jpg", img, b, {cv::IMWRITE_JPEG_QUALITY, 100}));
  return b;
}

class ModelPhoto : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Data& b) {
    const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }
  // The model loaded from `bytes` as `name`, or the reason it was refused.
  std::string load(const std::string& name, const Data& bytes, FaceNets& nets) {
    try {
      const auto m = load_face_model(write(name, bytes), nets);
      return "loaded " + std::to_string(m->picture.width) + "x" + std::to_string(m->picture.height);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  QTemporaryDir dir_;
  std::shared_ptr<testing::FakeWorld> world_ = std::make_shared<testing::FakeWorld>();
  testing::FakeFaceNets nets_{world_};
};

TEST_F(ModelPhoto, JpegFilesAsCamerasAndPhonesWriteThemLoad) {
  const Data jpg = jpeg_of(portrait());
  ASSERT_EQ(load("clean.dfm", jpg, nets_), "loaded 400x400");
  // What phones append after the end marker: their own records and a second (preview) picture.
  Data trailer = {'M', 'P', 'F', 0, 0x12, 0x34};
  trailer.resize(4096, 0x5A);
  const Data preview = jpeg_of(cv::Mat(60, 80, CV_8UC3, cv::Scalar(10, 200, 30)));
  trailer.insert(trailer.end(), preview.begin(), preview.end());
  Data cut_with_end(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(jpg.size() * 2 / 3));
  cut_with_end.insert(cut_with_end.end(), {0xFF, 0xD9});
  Data marker_in_data = jpg;
  for (std::size_t i = jpg.size() / 2; i < jpg.size() / 2 + 4; ++i) marker_in_data[i] = 0xFF;
  marker_in_data[jpg.size() / 2 + 4] = 0xD3;  // a restart marker where none belongs
  struct Case {
    const char* name;
    Data bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"jfif201.dfm", testing::with_jfif_revision(jpg, 2, 1), "loaded 400x400"},
      {"stray.dfm", testing::with_stray_bytes(jpg, 2), "loaded 400x400"},
      {"trailer.dfm", testing::with_trailer(jpg, trailer), "loaded 400x400"},
      {"all_three.dfm", testing::with_trailer(testing::with_stray_bytes(testing::with_jfif_revision(jpg, 2, 1), 2), trailer),
       "loaded 400x400"},
      {"cut.dfm", Data(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(jpg.size() * 2 / 3)),
       "truncated image: cut.dfm (Premature end of JPEG file)"},
      {"cut_end.dfm", cut_with_end, "damaged image: cut_end.dfm (Corrupt JPEG data: premature end of data segment)"},
      {"marker.dfm", marker_in_data, "damaged image: marker.dfm (Corrupt JPEG data: premature end of data segment)"},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.name, c.bytes, nets_), c.outcome);
}

// Small files that claim a picture of 600 megapixels (the WebP canvas 268): refused with the size
// their header gives, and no pixel memory is taken (decoding would take 1.8 GB and more). Formats
// decoded through a wider picture of their own are held to the memory 50 megapixels take.
TEST_F(ModelPhoto, APictureTooLargeIsRefusedFromItsHeaderWithoutDecoding) {
  const std::map<std::string, std::string> limits = {{"webp", "25 megapixels for a WebP picture"},
                                                     {"hdr", "12 megapixels for a Radiance HDR picture"},
                                                     {"j2k", "10 megapixels for a JPEG 2000 picture"},
                                                     {"jp2", "10 megapixels for a JPEG 2000 picture"},
                                                     {"exr", "12 megapixels for an OpenEXR picture"},
                                                     {"pfm", "5 megapixels for a PFM picture"},
                                                     {"progressive", "25 megapixels for a progressive JPEG picture"}};
  auto limit = [&](const std::string& n) { return limits.count(n) ? limits.at(n) : "50 megapixels"; };
  std::vector<testing::ClaimedPicture> pictures = testing::pictures_claiming(30000, 20000);
  // Within 50 megapixels, beyond what a JPEG 2000, PFM or progressive JPEG picture may have.
  pictures.push_back({"jp2", testing::jp2_claiming(4000, 3000), 4000, 3000});
  pictures.push_back({"pfm", testing::pfm_claiming(3000, 3000), 3000, 3000});
  pictures.push_back({"progressive", testing::jpeg_claiming(7000, 4000, true), 7000, 4000});
  for (const testing::ClaimedPicture& p : pictures) {
    const std::string name = std::string(p.name) + ".dfm";
    testing::MatBytes pixels;
    const std::string outcome = load(name, p.bytes, nets_);
    EXPECT_EQ(outcome, name + " is too large (" + std::to_string(p.width) + "x" + std::to_string(p.height) +
                           " pixels; at most " + limit(p.name) + ")");
    EXPECT_LT(pixels.total(), 1u << 20) << name;
  }
  // A format whose header gives no size is not decoded either.
  Data dicom(200, 0);
  std::memcpy(&dicom[128], "DICM", 4);
  Data no_width = testing::tiff_claiming(300, 300);
  no_width[10] = 0x11;  // the width entry becomes a second strip-offsets entry
  for (const auto& [name, bytes, why] :
       {std::tuple{"dicom.dfm", dicom, "DICOM"}, std::tuple{"no_width.dfm", no_width, "TIFF"}}) {
    testing::MatBytes pixels;
    EXPECT_EQ(load(name, bytes, nets_), std::string("not an image: ") + name + " (its " + why +
                                            " header gives no picture size)");
    EXPECT_EQ(pixels.total(), 0u) << name;
  }
  EXPECT_EQ(world_->detect_calls.load(), 0);
}

// Photographs in formats the decoder does not read are refused with the format named (they were
// "not an image"); float pictures (PFM, OpenEXR), which the decoder gave black ("no face found"),
// load as they look; a progressive JPEG whose scans end early is refused as truncated.
TEST_F(ModelPhoto, FormatsAreReadOrNamed) {
  Data gif = {'G', 'I', 'F', '8', '9', 'a', 0x90, 1, 0x90, 1, 0x80, 0, 0};
  gif.resize(200, 0);
  Data heic = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  heic.resize(200, 0);
  // The portrait as linear light, as a float picture holds it.
  cv::Mat linear;
  portrait().convertTo(linear, CV_32F, 1.0 / 255);
  linear.forEach<cv::Vec3f>([](cv::Vec3f& p, const int*) {
    for (int c = 0; c < 3; ++c) p[c] = p[c] <= 0.04045f ? p[c] / 12.92f : std::pow((p[c] + 0.055f) / 1.055f, 2.4f);
  });
  Data pfm, exr, progressive;
  ASSERT_TRUE(cv::imencode(".pfm", linear, pfm));
  ASSERT_TRUE(cv::imencode(".exr", linear, exr, {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT}));
  ASSERT_TRUE(cv::imencode(".jpg", portrait(), progressive, {cv::IMWRITE_JPEG_QUALITY, 100, cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  struct Case {
    const char* name;
    Data bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"anim.dfm", gif, "unsupported format: anim.dfm (a GIF picture)"},
      {"phone.dfm", heic, "unsupported format: phone.dfm (a HEIF picture)"},
      {"float.dfm", pfm, "loaded 400x400"},
      {"film.dfm", exr, "loaded 400x400"},
      {"progressive.dfm", progressive, "loaded 400x400"},
      {"early.dfm", testing::jpeg_cut_after_scans(progressive, 2),
       "truncated image: early.dfm (its progressive scans end before the picture is complete)"},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.name, c.bytes, nets_), c.outcome);
}

// Progressive photographs whose scan script sends fewer bits by design, as cjpeg -scans writes
// them (the coefficients 40 to 63 never, or every last refinement left at Al=1), load; a
// progressive photograph cut after 2 of its 10 scans is refused, whether its file ends there or
// an end marker was added.
TEST_F(ModelPhoto, ShortScanScriptsLoadAndCutFilesDoNot) {
  using testing::scan;
  cv::Mat rgb;
  cv::cvtColor(portrait(), rgb, cv::COLOR_BGR2RGB);
  auto written = [&](std::vector<jpeg_scan_info> script) {
    testing::JpegOptions o;
    o.quality = 100;
    o.scans = std::move(script);
    return testing::jpeg_written(rgb, o);
  };
  Data progressive;
  ASSERT_TRUE(cv::imencode(".jpg", portrait(), progressive, {cv::IMWRITE_JPEG_QUALITY, 100, cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  const std::size_t third_scan = testing::jpeg_scans(progressive).starts.at(2);
  struct Case {
    const char* name;
    Data bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {"no_high_frequencies.dfm",
       written({scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 9, 0, 0), scan({0}, 10, 39, 0, 0), scan({1}, 1, 39, 0, 0),
                scan({2}, 1, 39, 0, 0)}),
       "loaded 400x400"},
      {"last_bit_left_out.dfm",
       written({scan({0, 1, 2}, 0, 0, 0, 1), scan({0}, 1, 5, 0, 2), scan({2}, 1, 63, 0, 1), scan({1}, 1, 63, 0, 1),
                scan({0}, 6, 63, 0, 2), scan({0}, 1, 63, 2, 1)}),
       "loaded 400x400"},
      {"cut.dfm", Data(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(third_scan)),
       "truncated image: cut.dfm (Premature end of JPEG file)"},
      {"cut_with_end.dfm", testing::jpeg_cut_after_scans(progressive, 2),
       "truncated image: cut_with_end.dfm (its progressive scans end before the picture is complete)"},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.name, c.bytes, nets_), c.outcome);
}

// Metadata of any length beside the photograph is stepped over, not counted against the file's
// bound: a PNG with a 20 MB XMP chunk (the bound for 400 x 400 is 18.4 MB) and a JPEG with 9 MB of
// extended XMP before its frame header (whose size was not found, "not an image") load.
TEST_F(ModelPhoto, MetadataOfAnyLengthIsSteppedOver) {
  Data png;
  ASSERT_TRUE(cv::imencode(".png", portrait(), png));
  EXPECT_EQ(load("xmp.dfm", testing::png_with_chunk(png, "iTXt", testing::xmp_itxt(20u << 20)), nets_), "loaded 400x400");
  EXPECT_EQ(load("depth.dfm", testing::jpeg_with_xmp(jpeg_of(portrait()), 9u << 20), nets_), "loaded 400x400");
}

// Scripted networks whose detector also reports a crowd of faces that are not there, each a box
// of `side` pixels on a grid over the picture.
class CrowdNets final : public FaceNets {
 public:
  CrowdNets(testing::FakeFaceNets& real, int count, float side) : real_(real), count_(count), side_(side) {}
  std::vector<FoundFace> detect(const cv::Mat& bgr, float threshold) override {
    std::vector<FoundFace> out = real_.detect(bgr, threshold);
    for (int i = 0; i < count_; ++i) {
      FoundFace f;
      const float x = static_cast<float>((i * 37) % std::max(1, bgr.cols - 20)), y = static_cast<float>((i * 53) % std::max(1, bgr.rows - 20));
      f.box = cv::Rect2f(x, y, side_, side_);
      const cv::Point2f c(x + side_ / 2, y + side_ / 2);
      f.keypoints = {c - cv::Point2f(side_ / 4, 0), c + cv::Point2f(side_ / 4, 0), c, c, c, c};
      f.score = 0.9f;
      out.push_back(f);
    }
    return out;
  }
  FacePoints landmarks(const cv::Mat& bgr, const FaceCrop& crop) override {
    ++landmark_calls;
    return real_.landmarks(bgr, crop);
  }
  int landmark_calls = 0;

 private:
  testing::FakeFaceNets& real_;
  int count_;
  float side_;
};

TEST_F(ModelPhoto, ADetectorThatReportsACrowdCostsBoundedLandmarkRuns) {
  cv::Mat empty(400, 400, CV_8UC3, cv::Scalar(90, 90, 90));
  std::vector<std::uint8_t> with_face, without_face;
  cv::imencode(".png", portrait(), with_face);
  cv::imencode(".png", empty, without_face);
  // Each of the four turns tries at most 8 detections (kMaxStillCandidates), with at most two
  // landmark runs each.
  const int bound = 4 * 8 * 2;
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& bytes;
    int crowd;
    float side;
    std::string outcome;
  };
  const Case cases[] = {
      {"face_small_crowd.dfm", with_face, 1000, 14.f, "loaded 400x400"},
      {"no_face_small_crowd.dfm", without_face, 1000, 14.f, "no face found in no_face_small_crowd.dfm"},
      {"no_face_large_crowd.dfm", without_face, 1000, 120.f, "no face found in no_face_large_crowd.dfm"},
  };
  for (const Case& c : cases) {
    CrowdNets nets(nets_, c.crowd, c.side);
    EXPECT_EQ(load(c.name, c.bytes, nets), c.outcome);
    EXPECT_LE(nets.landmark_calls, bound) << c.name;
  }
}

}  // namespace
}  // namespace velm::faceeng
