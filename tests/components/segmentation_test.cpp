// The person segmentation component on a real photograph.
#include <QPluginLoader>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/segmentation/selfie_segmenter.h"
#include "outside/segmentation.h"

namespace velm::segmentation {
namespace {

// Reads the test photograph and converts it from OpenCV's BGR order to RGB, the order process() is
// given here. If the file cannot be read, the result is an empty Mat, which callers assert
// against.
cv::Mat astronaut_rgb() {
  const cv::Mat bgr = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg");
  cv::Mat rgb;
  if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Hand-drawn on the 512x512 photograph: head and suit, and two background corners.
const cv::Rect kPerson(150, 40, 150, 360);
// The two background squares are 64x64 at x=0 and x=448, so the right one ends exactly at the
// 512-pixel edge.
const cv::Rect kTopLeft(0, 0, 64, 64), kTopRight(448, 0, 64, 64);

// Averages channel 0 inside r; on the one-channel float mask this is the mean foreground value of
// that region.
double mean_in(const cv::Mat& mask, cv::Rect r) { return cv::mean(mask(r))[0]; }

// The path is the component directory, then the segmentation name, then ".so". A failed load is
// logged as a non-fatal failure carrying the loader's reason and returns nullptr. The caller keeps
// the loader and stops with ASSERT_NE.
outside::SegmentationModule* load_component(QPluginLoader& loader) {
  loader.setFileName(QStringLiteral(VELM_COMPONENT_DIR "/") + outside::kSegmentationName + ".so");
  QObject* o = loader.instance();
  EXPECT_NE(o, nullptr) << loader.errorString().toStdString();
  return o ? qobject_cast<outside::SegmentationModule*>(o) : nullptr;
}

TEST(SelfieSegmentation, ComponentCutsThePersonOutOfThePhotograph) {
  QPluginLoader loader;
  outside::SegmentationModule* module = load_component(loader);
  ASSERT_NE(module, nullptr);
  const cv::Mat rgb = astronaut_rgb();
  ASSERT_FALSE(rgb.empty());
  // Selections 1 and 0 go through the same checks. SCOPED_TRACE tags each failure with the
  // selection that caused it.
  for (int selection : {1, 0}) {
    SCOPED_TRACE(selection);
    std::unique_ptr<outside::PersonSegmenter> seg = module->create(selection);
    ASSERT_NE(seg, nullptr);
    const cv::Mat mask = seg->process(rgb);
    ASSERT_EQ(mask.type(), CV_32F);
    ASSERT_EQ(mask.size(), rgb.size());
    double lo, hi;
    cv::minMaxLoc(mask, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
    // The person box must average at least 0.8, and each background corner at most 0.1.
    EXPECT_GE(mean_in(mask, kPerson), 0.8);
    EXPECT_LE(mean_in(mask, kTopLeft), 0.1);
    EXPECT_LE(mean_in(mask, kTopRight), 0.1);
    // Other frame sizes get a mask of their own size; an empty frame gets none.
    cv::Mat wide;
    // 1280x720 has a different aspect from the 512x512 photo, so the mask has to follow the
    // frame's own size, not the model's.
    cv::resize(rgb, wide, cv::Size(1280, 720));
    EXPECT_EQ(seg->process(wide).size(), cv::Size(1280, 720));
    EXPECT_TRUE(seg->process(cv::Mat()).empty());
  }
  // A selection of 2 is not one of the two values exercised above and must throw.
  EXPECT_THROW(module->create(2), std::exception);
}

TEST(SelfieSegmentation, MissingOrCorruptModelFailsCreationWithAReason) {
  QTemporaryDir dir;
  // Names a file that does not exist yet in an empty temporary folder. The same path is filled
  // with half of the real model further down.
  const std::string missing = dir.filePath("selfie_segmentation_landscape.tflite").toStdString();
  try {
    SelfieSegmenter s(missing);
    FAIL() << "created a segmenter without a model";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open model file"), std::string::npos) << e.what();
  }
  // The first half of the real file.
  QFile real(QStringLiteral(VELM_MODEL_DIR "/selfie_segmentation_landscape.tflite"));
  ASSERT_TRUE(real.open(QIODevice::ReadOnly));
  const QByteArray bytes = real.readAll();
  QFile cut(QString::fromStdString(missing));
  ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
  // Writes only the first bytes.size()/2 bytes, so the file exists but cannot hold a complete
  // model.
  cut.write(bytes.left(bytes.size() / 2));
  cut.close();
  try {
    SelfieSegmenter s(missing);
    FAIL() << "created a segmenter from a truncated model";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
  }
  // A model of another kind.
  try {
    // A real model file of another kind must be rejected with its own reason, not just any
    // failure.
    SelfieSegmenter s(VELM_MODEL_DIR "/face_detection_short_range.tflite");
    FAIL() << "took a face detector for a segmentation model";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("not a segmentation model"), std::string::npos) << e.what();
  }
}

TEST(SelfieSegmentation, StagesMakeUpProcess) {
  SelfieSegmenter seg(VELM_MODEL_DIR "/selfie_segmentation_landscape.tflite");
  // input_size is width by height, so 256x144 here matches the 1x3x144x256 blob checked below.
  EXPECT_EQ(seg.input_size(), cv::Size(256, 144));
  const cv::Mat rgb = astronaut_rgb();
  const cv::Mat blob = seg.preprocess(rgb);
  ASSERT_EQ(blob.dims, 4);
  // The blob is laid out as batch, channel, height, width: one picture, three planes, 144 rows of
  // 256.
  EXPECT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 3, 144, 256}));
  double lo, hi;
  // The 4-D blob is reshaped to one row so minMaxLoc can scan every value.
  cv::minMaxLoc(blob.reshape(1, 1), &lo, &hi);
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 1.0);
  const cv::Mat small = seg.run_network(blob);
  EXPECT_EQ(small.size(), cv::Size(256, 144));
  const cv::Mat full = SelfieSegmenter::upscale(small, rgb.size());
  cv::Mat diff;
  // Running the three stages by hand must match process() to within 1e-6 at every pixel. This
  // means process is preprocess, then run_network, then upscale, with nothing extra.
  cv::absdiff(full, seg.process(rgb), diff);
  EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1e-6);
  // A one-channel 8-bit picture is refused at preprocess with invalid_argument.
  EXPECT_THROW(seg.preprocess(cv::Mat(10, 10, CV_8UC1)), std::invalid_argument);
}

}  // namespace
}  // namespace velm::segmentation
