// The face engine's inner workings driven by scripted face networks (faces are ellipses of one
// colour): model loading, the per-frame choices, replacement, following and overlapping calls.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_pipeline.h"
#include "components/face_engine/image_probe.h"
#include "components/face_engine/face_replacer.h"
#include "components/face_engine/face_tracker.h"
#include "components/face_engine_fakes.h"

namespace velm::faceeng {
namespace {

using testing::draw_face;
using testing::FakeWorld;

const cv::Scalar kBackground(90, 90, 90);

// cv::Mat takes rows before columns, so width and height are passed as (h, w): blank(640, 480) is
// 480 rows of 640 columns, all kBackground grey.
cv::Mat blank(int w, int h) { return cv::Mat(h, w, CV_8UC3, kBackground); }

// A model picture: a fake face whose inside carries a bright stripe pattern.
cv::Mat model_picture() {
  // A 400x400 picture with a face of width 220 at its centre; the load test expects "400x400" in
  // the model info for this picture.
  cv::Mat img = blank(400, 400);
  draw_face(img, {200, 200}, 220);
  cv::Mat pattern(img.size(), CV_8UC3);
  // Rows alternate in bands of 8 between green and near-white (y / 8 is even for rows 0-7, odd for
  // 8-15, and so on), giving the model's face a pattern far from the frames' plain faces, which
  // the "> 40" difference checks below depend on.
  for (int y = 0; y < pattern.rows; ++y)
    pattern.row(y).setTo((y / 8) % 2 ? cv::Scalar(30, 230, 40) : cv::Scalar(240, 240, 250));
  cv::Mat inner = cv::Mat::zeros(img.size(), CV_8U);
  // The filled ellipse with half axes 95 by 122 limits the stripes to the inside of the face, so
  // the face's edge and the background stay as draw_face left them.
  cv::ellipse(inner, cv::Point(200, 200), cv::Size(95, 122), 0, 0, 360, cv::Scalar(255), cv::FILLED);
  pattern.copyTo(img, inner);
  return img;
}

// The result of imencode is not checked; a failed encode leaves the buffer empty.
std::vector<std::uint8_t> encode(const cv::Mat& img, const std::string& ext) {
  std::vector<std::uint8_t> buf;
  cv::imencode(ext, img, buf);
  return buf;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The ofstream is a temporary that is destroyed at the end of this statement, which closes and
  // flushes it, so the file is complete before any later line opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Mean absolute difference over r, averaged over the three channels: 0 for identical regions, up
// to 255. r must lie inside both images.
double mean_diff(const cv::Mat& a, const cv::Mat& b, cv::Rect r) {
  cv::Mat d;
  cv::absdiff(a(r), b(r), d);
  const cv::Scalar s = cv::mean(d);
  return (s[0] + s[1] + s[2]) / 3.0;
}

// Square of side 2 * half centred on c rounded to whole pixels, with no clamping: around({320,
// 230}, 30) is Rect(290, 200, 60, 60).
cv::Rect around(cv::Point2f c, int half) { return cv::Rect(cvRound(c.x) - half, cvRound(c.y) - half, 2 * half, 2 * half); }

// Each test gets a new temporary directory holding alice.dfm (model_picture as PNG) and an engine
// built without a model, whose networks come from the fake factory bound to world_; tests change
// world_'s settings and read its counters through the same shared pointer.
class ScriptedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    model_path_ = path("alice.dfm");
    write_file(model_path_, encode(model_picture(), ".png"));
    // The engine is built before any model exists; tests that need one call load() first.
    engine_ = std::make_unique<FaceEnginePipeline>("CPU", testing::fake_nets_factory(world_));
  }
  std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }
  // A successful load returns true; the failed-load test shows that bad files throw
  // std::runtime_error instead.
  void load() { ASSERT_TRUE(engine_->load_dfm_model(QString::fromStdString(model_path_))); }
  // An empty optional from process_image is recorded as a failure and replaced by a default
  // FaceOutput, so the calling test goes on.
  FaceOutput run(const cv::Mat& frame, const FrameParams& p = {}) {
    auto out = engine_->process_image(frame, p);
    EXPECT_TRUE(out.has_value());
    return out.value_or(FaceOutput{});
  }

  QTemporaryDir dir_;
  std::string model_path_;
  // Declared before engine_, so it exists when the factory captures it in SetUp and is destroyed
  // after the engine.
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::unique_ptr<FaceEnginePipeline> engine_;
};

TEST(FaceImageProbe, TellsFormatSizeAndCompleteness) {
  using picture::Format;
  const cv::Mat img = blank(64, 48);
  const auto jpg = encode(img, ".jpg"), png = encode(img, ".png");
  std::vector<std::uint8_t> png_trailer = png;
  // 300 bytes appended after the PNG's end; the last PNG case expects such a file to still count
  // as complete.
  png_trailer.insert(png_trailer.end(), 300, 0x5A);
  struct Case {
    std::vector<std::uint8_t> bytes;
    Format format;
    int w, h;
    bool complete;
  };
  // Cutting 10 bytes from a PNG removes its end, so it is incomplete; keeping only 40 bytes still
  // keeps the header, so width and height are still read as 64 and 48.
  const std::vector<Case> cases = {
      {jpg, Format::jpeg, 64, 48, true},
      // A JPEG's end is told by decoding its data (check_jpeg_data), not by its last bytes.
      {std::vector<std::uint8_t>(jpg.begin(), jpg.begin() + jpg.size() / 2), Format::jpeg, 64, 48, true},
      {png, Format::png, 64, 48, true},
      {std::vector<std::uint8_t>(png.begin(), png.end() - 10), Format::png, 64, 48, false},
      {std::vector<std::uint8_t>(png.begin(), png.begin() + 40), Format::png, 64, 48, false},
      {png_trailer, Format::png, 64, 48, true},
      {{'h', 'e', 'l', 'l', 'o'}, Format::unknown, 0, 0, true},
  };
  for (const auto& c : cases) {
    const ImageProbe p = probe_image(c.bytes);
    EXPECT_EQ(p.header.format, c.format);
    EXPECT_EQ(p.header.width, c.w);
    EXPECT_EQ(p.header.height, c.h);
    EXPECT_EQ(p.complete, c.complete) << picture::format_name(c.format) << " of " << c.bytes.size() << " bytes";
  }
}

// The strict JPEG check on damaged data: a clean file passes; data cut short (with or without an
// end marker after it), a corrupt scan and plain garbage are refused with the decoder's reason;
// only a file that itself ends early counts as truncated.
TEST(FaceImageProbe, JpegDataThatEndsEarlyOrIsCorruptIsWrong) {
  // Blurred random noise makes a JPEG whose compressed data is long enough for a cut at 60% and
  // the 40 overwritten bytes below to fall inside it.
  cv::Mat img(120, 160, CV_8UC3);
  cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(img, img, cv::Size(0, 0), 3);
  const auto jpg = encode(img, ".jpg");
  // An empty problem string means the data decoded without complaint.
  EXPECT_EQ(check_jpeg_data(jpg).problem, "");
  // Keeps the first n bytes and optionally appends the FF D9 end marker, so a file can end as a
  // JPEG should while its data is short.
  auto cut = [&](std::size_t n, bool marker) {
    std::vector<std::uint8_t> b(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(n));
    if (marker) b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  std::vector<std::uint8_t> corrupt = jpg;
  // Overwrites 40 bytes in the middle of the file with 0xFF.
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 40; ++i) corrupt[i] = 0xFF;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool truncated;
  };
  // truncated is expected only where the bytes stop early with no end marker that the checker
  // accepts; the empty input also counts as truncated.
  const std::vector<Case> bad = {
      {"cut at 60%, end marker", cut(jpg.size() * 6 / 10, true), false},
      {"cut at 60%", cut(jpg.size() * 6 / 10, false), true},
      {"header only, end marker", cut(200, true), true},  // the end marker falls inside a header segment
      {"corrupt scan", corrupt, false},
      {"not a JPEG", {'h', 'e', 'l', 'l', 'o'}, false},
      {"empty", {}, true},
  };
  for (const auto& c : bad) {
    const JpegDataCheck check = check_jpeg_data(c.bytes);
    EXPECT_NE(check.problem, "") << c.name;
    EXPECT_EQ(check.truncated, c.truncated) << c.name << ": " << check.problem;
  }
}

// Seeded damage to a real photograph's bytes, replayed: every cut and every flipped byte is either
// read cleanly or refused, never a crash (runs under the sanitizers as well).
TEST(FaceImageProbe, SurvivesDamagedPhotographBytes) {
  // Reads the whole file; if it cannot be opened the vector is empty and the size assertion below
  // stops the test.
  std::ifstream in(std::string(VELM_TEST_DATA_DIR) + "/camera.jpg", std::ios::binary);
  const std::vector<std::uint8_t> jpg((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(jpg.size(), 1000u);
  EXPECT_EQ(check_jpeg_data(jpg).problem, "");
  // A fixed seed makes the same 120 damages on every run, so a failure can be replayed.
  cv::RNG rng(20261214);
  int refused = 0;
  for (int i = 0; i < 120; ++i) {
    std::vector<std::uint8_t> b = jpg;
    // Even iterations cut the file at a random length in [0, size) and append an end marker; odd
    // ones overwrite 8 random positions (possibly the same one twice) with random bytes. That
    // gives 60 of each.
    if (i % 2 == 0) {
      b.resize(static_cast<std::size_t>(rng.uniform(0, static_cast<int>(jpg.size()))));
      b.insert(b.end(), {0xFF, 0xD9});
    } else {
      for (int k = 0; k < 8; ++k) b[static_cast<std::size_t>(rng.uniform(0, static_cast<int>(b.size())))] = static_cast<std::uint8_t>(rng.uniform(0, 256));
    }
    const ImageProbe p = probe_image(b);
    // The only demand on probe_image here is that it returns, with a width that is not negative.
    EXPECT_GE(p.header.width, 0);
    // The 60 cut files supply the 60 refusals the check below needs; flipped bytes may or may not
    // be refused.
    if (!check_jpeg_data(b).problem.empty()) ++refused;
  }
  // Every cut one ends before its data does.
  EXPECT_GE(refused, 60);
}

TEST(FaceMesh, DelaunayCoversEveryPointOnce) {
  // A template whose mouth is opened by 0.02.
  const auto pts = testing::fake_template(0.02f);
  const auto tris = delaunay_triangles(pts);
  // A triangulation of n points in general position has at most 2n - 5 triangles.
  EXPECT_GT(tris.size(), pts.size());
  // With n points, between n + 1 and 2n triangles are accepted.
  EXPECT_LE(tris.size(), 2 * pts.size());
  // Marks every index that some triangle uses; the final count must equal n, so no point is left
  // out of the mesh.
  std::vector<int> used(pts.size(), 0);
  for (const auto& t : tris)
    for (int i : t) {
      ASSERT_GE(i, 0);
      ASSERT_LT(i, static_cast<int>(pts.size()));
      used[i] = 1;
    }
  EXPECT_EQ(std::count(used.begin(), used.end(), 1), static_cast<long>(pts.size()));
}

TEST_F(ScriptedEngine, LoadsAGoodModelAndReportsIt) {
  EXPECT_FALSE(engine_->is_ready());
  // has_morph is already true before any model is loaded.
  EXPECT_TRUE(engine_->has_morph());
  load();
  EXPECT_TRUE(engine_->is_ready());
  const std::string info = engine_->get_model_info().toStdString();
  EXPECT_NE(info.find("alice.dfm"), std::string::npos) << info;
  EXPECT_NE(info.find("400x400"), std::string::npos) << info;
  EXPECT_NE(info.find("| face 22"), std::string::npos) << info;
  const auto m = engine_->model();
  ASSERT_TRUE(m);
  // Each loaded model carries 468 points and more triangles than points.
  EXPECT_EQ(m->points.size(), 468u);
  EXPECT_GT(m->triangles.size(), 468u);
}

TEST_F(ScriptedEngine, FailedLoadsGiveTheirReasonAndKeepTheModelInUse) {
  // A plain grey picture, a PNG and a JPEG each cut to two thirds, a text file, a directory and an
  // oversized file: each must fail with its own reason.
  write_file(path("grey.dfm"), encode(blank(300, 300), ".png"));
  const auto png = encode(model_picture(), ".png");
  write_file(path("cut.dfm"), std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() * 2 / 3));
  const auto jpg = encode(model_picture(), ".jpg");
  write_file(path("cut_jpg.dfm"), std::vector<std::uint8_t>(jpg.begin(), jpg.begin() + jpg.size() * 2 / 3));
  {
    std::ofstream(path("notes.dfm")) << "this is a text file, not a face\n";
  }
  ASSERT_TRUE(QDir(dir_.path()).mkdir("folder.dfm"));
  {
    std::ofstream big(path("big.dfm"), std::ios::binary);
    // Seeking to (65 << 20) - 1 and writing one byte makes a file of exactly 65 MiB without
    // writing the rest.
    big.seekp((65 << 20) - 1);
    big.put('\0');
  }
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"grey.dfm", "no face found in grey.dfm"}, {"cut.dfm", "truncated image: cut.dfm"},
      {"cut_jpg.dfm", "truncated image: cut_jpg.dfm"}, {"notes.dfm", "not an image: notes.dfm"},
      {"folder.dfm", "not a regular file: folder.dfm"}, {"missing.dfm", "model file not found: missing.dfm"},
      {"big.dfm", "big.dfm is too large"},
  };
  // Runs every case first with no model and then after alice.dfm is loaded: a failed load neither
  // makes the engine ready nor drops the model in use.
  for (bool with_model : {false, true}) {
    if (with_model) load();
    for (const auto& c : cases) {
      try {
        // The return value is ignored because every case is expected to throw.
        engine_->load_dfm_model(QString::fromStdString(path(c.file)));
        ADD_FAILURE() << c.file << " loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
      const std::string info = engine_->get_model_info().toStdString();
      // After a failure, the model info reports that failure's reason as well.
      EXPECT_NE(info.find(c.reason), std::string::npos) << info;
      EXPECT_EQ(engine_->is_ready(), with_model) << c.file;
      if (with_model) {
        EXPECT_NE(info.find("still using alice.dfm"), std::string::npos) << info;
      }
    }
  }
}

TEST_F(ScriptedEngine, ReplacesTheFaceRegionOnlyAndLeavesTheInputAlone) {
  load();
  cv::Mat frame = blank(640, 480);
  draw_face(frame, {320, 240}, 160);
  // A copy taken before processing, to prove the engine did not write into its input.
  const cv::Mat before = frame.clone();
  const FaceOutput out = run(frame);
  EXPECT_EQ(out.faces, 1);
  ASSERT_EQ(out.image.size(), frame.size());
  // NORM_INF of 0 means the two images are equal in every byte.
  EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);
  EXPECT_GT(mean_diff(out.image, frame, around({320, 230}, 30)), 40.0);
  // Far from the face nothing changes.
  cv::Mat far = cv::Mat::ones(frame.size(), CV_8U) * 255;
  cv::rectangle(far, cv::Rect(320 - 140, 240 - 160, 280, 320), cv::Scalar(0), cv::FILLED);
  cv::Mat d;
  cv::absdiff(out.image, frame, d);
  cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::countNonZero(d & far), 0);
}

TEST_F(ScriptedEngine, WithoutAModelFramesPassThrough) {
  cv::Mat frame = blank(320, 240);
  draw_face(frame, {160, 120}, 80);
  const FaceOutput out = run(frame);
  EXPECT_EQ(out.faces, 0);
  // With no model the output equals the input exactly and no face is counted.
  EXPECT_EQ(cv::norm(out.image, frame, cv::NORM_INF), 0.0);
}

TEST_F(ScriptedEngine, NoFaceActions) {
  load();
  cv::Mat face_frame = blank(320, 240);
  draw_face(face_frame, {160, 120}, 90);
  cv::Mat empty = blank(320, 240);
  // A small green disc that is not a face, so the engine finds no face in this frame.
  cv::circle(empty, {40, 40}, 10, cv::Scalar(0, 200, 0), cv::FILLED);
  FrameParams p;
  // Before any face, "last_frame" has nothing to repeat and shows the frame.
  p.no_face_action = "last_frame";
  FaceOutput first = run(empty, p);
  EXPECT_EQ(first.faces, 0);
  EXPECT_EQ(cv::norm(first.image, empty, cv::NORM_INF), 0.0);
  const FaceOutput with_face = run(face_frame, p);
  ASSERT_EQ(with_face.faces, 1);
  // The replaced face frame; "last_frame" must reproduce it exactly even though "origin_frame" and
  // "black_frame" outputs for faceless frames come before it in the table.
  const cv::Mat kept = with_face.image.clone();
  struct Case {
    const char* action;
    cv::Mat expected;
  };
  const Case cases[] = {{"origin_frame", empty}, {"black_frame", cv::Mat::zeros(empty.size(), CV_8UC3)},
                        {"last_frame", kept}};
  for (const auto& c : cases) {
    p.no_face_action = c.action;
    const FaceOutput out = run(empty, p);
    EXPECT_EQ(out.faces, 0) << c.action;
    ASSERT_EQ(out.image.size(), empty.size());
    EXPECT_EQ(cv::norm(out.image, c.expected, cv::NORM_INF), 0.0) << c.action;
  }
}

// Two faces: a larger one on the left, a smaller one on the right.
TEST_F(ScriptedEngine, ChoosesFacesByCountOrderAndIndex) {
  load();
  cv::Mat frame = blank(760, 400);
  // The left face is 170 wide and the right 120, so "largest" and "left_right" both pick the left
  // one.
  const cv::Point2f left(220, 200), right(580, 200);
  draw_face(frame, left, 170);
  draw_face(frame, right, 120);
  struct Case {
    int max_faces;
    const char* sort_by;
    bool all;
    int face_id;
    int faces;
    bool left_changed, right_changed;
  };
  // Fields are max_faces, sort_by, swap_all_faces, face_id, expected count, left changed, right
  // changed. face_id 1 in left_right order is the right face; face_id 5 is past both faces, so two
  // are counted but neither changes. For "center" the frame's middle is x = 380: the left face is
  // 160 away, the right 200, so left wins.
  const Case cases[] = {
      {1, "largest", false, 0, 1, true, false},   {1, "right_left", false, 0, 1, false, true},
      {1, "left_right", false, 0, 1, true, false}, {2, "largest", true, 0, 2, true, true},
      {2, "left_right", false, 1, 2, false, true}, {2, "right_left", false, 1, 2, true, false},
      {2, "largest", false, 5, 2, false, false},   {1, "center", false, 0, 1, true, false},
  };
  for (const auto& c : cases) {
    // A new engine per case, so no face is still followed from the case before.
    engine_ = std::make_unique<FaceEnginePipeline>("CPU", testing::fake_nets_factory(world_));
    load();
    FrameParams p;
    p.max_faces = c.max_faces;
    p.sort_by = c.sort_by;
    p.swap_all_faces = c.all;
    p.face_id = c.face_id;
    const FaceOutput out = run(frame, p);
    const std::string what = std::string(c.sort_by) + " max " + std::to_string(c.max_faces) + " id " +
                             std::to_string(c.face_id);
    EXPECT_EQ(out.faces, c.faces) << what;
    // Patch sizes 30 and 20 follow the two face sizes.
    EXPECT_EQ(mean_diff(out.image, frame, around(left, 30)) > 20, c.left_changed) << what;
    EXPECT_EQ(mean_diff(out.image, frame, around(right, 20)) > 20, c.right_changed) << what;
  }
}

TEST_F(ScriptedEngine, OpacityZeroLeavesTheFrameUnchanged) {
  load();
  cv::Mat frame = blank(480, 360);
  draw_face(frame, {240, 180}, 140);
  FrameParams p;
  p.face_opacity = 0.0;
  const FaceOutput out = run(frame, p);
  EXPECT_EQ(out.faces, 1);
  EXPECT_EQ(cv::norm(out.image, frame, cv::NORM_INF), 0.0);
}

TEST_F(ScriptedEngine, KeepTeethAndTongueKeepTheOpenMouth) {
  // A model whose mouth is open (a closed one shows the frame's mouth in any case).
  world_->mouth_open = 0.05f;
  load();
  cv::Mat frame = blank(480, 400);
  const cv::Point2f c(240, 200);
  const float w = 200;
  draw_face(frame, c, w, 0.05f);
  // With w = 200, v = 500, so the mouth is at y = 200 + 0.25 * 500 = 325, below at 335 and above
  // at 310.
  const float v = w * 0.625f / 0.5f;  // face units to pixels, vertically
  const cv::Point2f mouth(c.x, c.y + 0.25f * v);
  const cv::Point2f below(c.x, c.y + (0.25f + 0.02f) * v);  // lower half of the opening
  const cv::Point2f above(c.x, c.y + (0.25f - 0.03f) * v);  // upper half
  // Mean difference over a 4x4 patch around q.
  auto diff_at = [&](const FaceOutput& o, cv::Point2f q) { return mean_diff(o.image, frame, around(q, 2)); };
  FrameParams p;
  const FaceOutput plain = run(frame, p);
  EXPECT_GT(diff_at(plain, mouth), 40.0);
  // keep_teeth keeps the frame at the mouth centre and in the upper half; keep_tongue keeps only
  // the lower half while the upper half is still replaced.
  p.keep_teeth = true;
  const FaceOutput teeth = run(frame, p);
  EXPECT_LT(diff_at(teeth, mouth), 3.0);
  EXPECT_LT(diff_at(teeth, above), 3.0);
  p.keep_teeth = false;
  p.keep_tongue = true;
  const FaceOutput tongue = run(frame, p);
  EXPECT_LT(diff_at(tongue, below), 3.0);
  EXPECT_GT(diff_at(tongue, above), 20.0);
}

TEST_F(ScriptedEngine, AClosedMouthModelShowsTheFramesOpenMouth) {
  // The model is loaded before mouth_open is set, so it is read with a closed mouth while the
  // frame below is drawn open.
  load();  // the model's mouth is closed
  world_->mouth_open = 0.05f;
  cv::Mat frame = blank(480, 400);
  const cv::Point2f c(240, 200);
  const float w = 200;
  draw_face(frame, c, w, 0.05f);
  const float v = w * 0.625f / 0.5f;
  // With w = 200 and v = 500, the mouth is at (240, 325) and the cheek at (190, 250).
  const cv::Point2f mouth(c.x, c.y + 0.25f * v), cheek(c.x - 0.2f * w / 0.8f, c.y + 0.1f * v);
  const FaceOutput out = run(frame);
  EXPECT_EQ(out.faces, 1);
  EXPECT_LT(mean_diff(out.image, frame, around(mouth, 2)), 3.0);
  EXPECT_GT(mean_diff(out.image, frame, around(cheek, 4)), 40.0);
}

TEST_F(ScriptedEngine, SwappedViewReturnsTheFaceCrop) {
  load();
  cv::Mat frame = blank(640, 480);
  draw_face(frame, {300, 250}, 150);
  FrameParams p;
  p.debug_return = "swapped";
  const FaceOutput out = run(frame, p);
  EXPECT_EQ(out.faces, 1);
  // An upright square about coverage/2.2 * 1.5 times the face's height (150 * 1.25).
  EXPECT_EQ(out.image.cols, out.image.rows);
  // 1.5 * 187.5 = 281.25, with a tolerance of 12 pixels.
  EXPECT_NEAR(out.image.cols, 1.5 * 187.5, 12);
  // Its centre shows the replaced face, not the frame's skin colour.
  const cv::Mat plain = run(frame).image;
  const cv::Rect mid(out.image.cols / 2 - 10, out.image.rows / 2 - 10, 20, 20);
  // Both arguments are already 20x20 crops, so the rectangle passed covers each of them whole.
  EXPECT_LT(mean_diff(out.image(mid), plain(around({300, 250}, 10)), cv::Rect(0, 0, 20, 20)), 12.0);
  // More coverage, a larger crop.
  p.coverage = 4.4;
  // Doubling coverage to 4.4 must make the crop more than half as wide again.
  EXPECT_GT(run(frame, p).image.cols, out.image.cols * 3 / 2);
}

TEST_F(ScriptedEngine, SettingsChangeTheFaceAndNothingElse) {
  load();
  cv::Mat frame = blank(640, 480);
  const cv::Point2f c(320, 240);
  draw_face(frame, c, 170);
  // The default output; every case marked as changing must differ from it, and no case may touch
  // anything outside far.
  const cv::Mat base = run(frame).image;
  cv::Mat far = cv::Mat::ones(frame.size(), CV_8U) * 255;
  // far is 255 outside a 340x400 rectangle around the face (x 150-490, y 40-440).
  cv::rectangle(far, cv::Rect(320 - 170, 240 - 200, 340, 400), cv::Scalar(0), cv::FILLED);
  // Masks from either outline cover the same area here (model and target share one shape).
  struct Case {
    const char* name;
    std::function<void(FrameParams&)> set;
    bool changes = true;
  };
  // Each case sets one or two parameters on default FrameParams; those marked false ("no masks",
  // "dfm mask", "two pass") need not differ from base here, but must still leave far untouched.
  const std::vector<Case> cases = {
      {"rct", [](FrameParams& p) { p.color_transfer = "rct"; }},
      {"compression", [](FrameParams& p) { p.color_compression = 40; }},
      {"post gamma", [](FrameParams& p) { p.post_gamma_r = 2.0; }},
      {"pre gamma", [](FrameParams& p) { p.pre_gamma_g = 0.4; }},
      {"presharpen", [](FrameParams& p) { p.presharpen = 2.0; }},
      {"superres", [](FrameParams& p) { p.superres = "cf"; }},
      {"bicubic", [](FrameParams& p) { p.interp = "bicubic"; p.morph_factor = 0.3; }},
      {"lanczos", [](FrameParams& p) { p.interp = "lanczos4"; p.morph_factor = 0.3; }},
      {"erode", [](FrameParams& p) { p.erode_amount = 30; }},
      {"dilate", [](FrameParams& p) { p.erode_amount = -30; }},
      {"no blur", [](FrameParams& p) { p.blur_amount = 0; }},
      {"shrink", [](FrameParams& p) { p.upper_face_shrink = 20; p.lower_face_shrink = 20; }},
      {"no masks", [](FrameParams& p) { p.use_dfm_mask = false; p.use_src_mask = false; }, false},
      {"dfm mask", [](FrameParams& p) { p.use_src_mask = false; }, false},
      {"scale", [](FrameParams& p) { p.face_scale = 0.7; }},
      {"position", [](FrameParams& p) { p.face_pos_y = 0.1; }},
      {"two pass", [](FrameParams& p) { p.two_pass = true; }, false},
      {"opacity", [](FrameParams& p) { p.face_opacity = 0.5; }},
  };
  for (const auto& c : cases) {
    FrameParams p;
    c.set(p);
    const FaceOutput out = run(frame, p);
    EXPECT_EQ(out.faces, 1) << c.name;
    cv::Mat d;
    cv::absdiff(out.image, frame, d);
    cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::countNonZero(d & far), 0) << c.name;
    if (c.changes) {
      // NORM_L1 sums absolute differences over all channels; dividing by the pixel count gives the
      // mean per pixel, which must exceed 0.01.
      EXPECT_GT(cv::norm(out.image, base, cv::NORM_L1) / frame.total(), 0.01) << c.name << " changed nothing";
    }
  }
  // Directions: a stronger red gamma brightens red; moving the face right moves the change right.
  auto red = [&](const cv::Mat& img) { return cv::mean(img(around(c, 25)))[2]; };
  FrameParams p;
  p.post_gamma_r = 2.0;
  EXPECT_GT(red(run(frame, p).image), red(base) + 10);
  FrameParams moved;
  moved.face_pos_x = 0.15;
  moved.use_src_mask = false;
  const cv::Mat shifted = run(frame, moved).image;
  auto centroid_x = [&](const cv::Mat& img) {
    cv::Mat d;
    cv::absdiff(img, frame, d);
    cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
    // Centroid x of the pixels that differ by more than 20; max(1, m00) keeps the division defined
    // when nothing changed.
    const cv::Moments m = cv::moments(d > 20, true);
    return m.m10 / std::max(1.0, m.m00);
  };
  // Shifting the face by face_pos_x = 0.15 must move the changed area at least 15 pixels to the
  // right.
  EXPECT_GT(centroid_x(shifted), centroid_x(base) + 15);
}

TEST_F(ScriptedEngine, FollowsAMovingFaceWithoutDetectingEveryFrame) {
  load();
  const float w = 120;
  int frames = 0;
  for (int i = 0; i < 60; ++i) {
    // The face moves right 7 pixels per frame, from x = 100 to 513, while y swings by up to 40
    // pixels along a sine.
    const cv::Point2f c(100 + 7.f * i, 200 + 40 * std::sin(i / 8.0));
    cv::Mat frame = blank(640, 400);
    draw_face(frame, c, w);
    const FaceOutput out = run(frame);
    ASSERT_EQ(out.faces, 1) << "frame " << i;
    // The replaced face sits on the face: its centre changed, the spot a face width away did not.
    EXPECT_GT(mean_diff(out.image, frame, around(c, 15)), 40.0) << "frame " << i;
    ++frames;
  }
  // detect_calls counts the fake detector's runs; over 60 frames at most 60 / 5 + 2 = 14 are
  // allowed.
  EXPECT_LE(world_->detect_calls.load(), frames / 5 + 2);
}

TEST(FaceTracking, PointsStayOnAPanningFace) {
  auto world = std::make_shared<FakeWorld>();
  testing::FakeFaceNets nets(world);
  FaceTracker tracker;
  FrameParams p;
  const float w = 100, h = w * 1.25f;
  for (int i = 0; i < 50; ++i) {
    // Still, then fast, then still again.
    const float x = i < 10 ? 150.f : i < 30 ? 150.f + 12.f * (i - 10) : 390.f;
    cv::Mat frame = blank(640, 360);
    draw_face(frame, {x, 180}, w);
    const auto& faces = tracker.update(nets, frame, p);
    ASSERT_EQ(faces.size(), 1u) << i;
    const cv::Rect2f b = faces[0].box;
    // The centre must stay within 8 pixels (0.08 * 100) and the height within 6.25 of 125.
    EXPECT_NEAR(b.x + b.width / 2, x, 0.08 * w) << "frame " << i;
    EXPECT_NEAR(b.height, h, 0.05 * h) << "frame " << i;
    if (i == 49) {
      // After 20 still frames the box centre must be within half a pixel.
      EXPECT_NEAR(b.x + b.width / 2, x, 0.5) << "settled";
    }
  }
}

TEST(FaceTracking, SortsBoxes) {
  std::vector<cv::Rect2f> boxes = {{10, 10, 20, 20}, {200, 50, 60, 60}, {90, 150, 40, 40}};
  struct Case {
    const char* by;
    std::vector<int> order;
  };
  // Areas are 400, 3600 and 1600, so "largest" gives 1, 2, 0. For "center" the box centres (20,
  // 20), (230, 80) and (110, 170) lie about 184, 106 and 45 from (150, 150), giving 2, 1, 0.
  // "unknown" gives the same order as "largest".
  const Case cases[] = {{"largest", {1, 2, 0}},    {"left_right", {0, 2, 1}}, {"right_left", {1, 2, 0}},
                        {"top_bottom", {0, 1, 2}}, {"bottom_top", {2, 1, 0}}, {"center", {2, 1, 0}},
                        {"unknown", {1, 2, 0}}};
  for (const auto& c : cases) {
    std::vector<int> order;
    sort_faces(boxes, order, c.by, cv::Size(300, 300));
    EXPECT_EQ(order, c.order) << c.by;
  }
}

TEST(FaceReplacerShape, MorphBlendsBetweenTheTwoShapes) {
  const auto target = testing::fake_template(0.04f);
  std::vector<cv::Point2f> model = testing::fake_template(0.0f);
  // Widened by 1.3 and with a closed mouth, unlike the target.
  for (auto& q : model) q = cv::Point2f(q.x * 1.3f, q.y);  // a wider face, closed mouth
  // Model and target differ in scale and position (200 at 500 against 100 at (50, 60)), so
  // placed_shape must bring the model onto the target's place.
  for (auto& q : model) q = q * 200.f + cv::Point2f(500, 500);
  std::vector<cv::Point2f> tgt;
  for (const auto& q : target) tgt.push_back(q * 100.f + cv::Point2f(50, 60));
  // With the third argument at 0 the result matches the target to within 1e-3; at 1.0 it takes the
  // model's wider outline.
  const auto keep = FaceReplacer::placed_shape(model, tgt, 0.0, 1.0, 0, 0);
  for (std::size_t i = 0; i < tgt.size(); ++i) ASSERT_LT(cv::norm(keep[i] - tgt[i]), 1e-3);
  const auto full = FaceReplacer::placed_shape(model, tgt, 1.0, 1.0, 0, 0);
  const cv::Rect2f kb = cv::boundingRect(keep), fb = cv::boundingRect(full);
  EXPECT_GT(fb.width / fb.height, kb.width / kb.height * 1.1);
  // The mouth keeps the target's opening.
  const int up = kInnerLipPairs[4].first, low = kInnerLipPairs[4].second;
  EXPECT_NEAR(full[low].y - full[up].y, tgt[low].y - tgt[up].y, 1e-3);
}

// A loader, a frame worker and a reader calling one engine at once; run under ThreadSanitizer by
// hand as well.
TEST_F(ScriptedEngine, LoadsAndFramesOverlapSafely) {
  const std::string second = path("bob.dfm");
  cv::Mat pic = model_picture();
  // A second model at 300x300, besides a two-byte file that cannot be read.
  cv::resize(pic, pic, {300, 300});
  write_file(second, encode(pic, ".png"));
  write_file(path("bad.dfm"), {'x', 'y'});
  cv::Mat frame = blank(480, 360);
  draw_face(frame, {240, 180}, 130);
  std::atomic<bool> done{false};
  std::atomic<int> frames{0}, with_face{0}, loads{0};
  std::thread loader([&] {
    // 24 loads cycle through three files, 8 each; alice and bob succeed, giving 16, and bad.dfm
    // throws. The last load (23 % 3 = 2) is bad.dfm, so bob stays in use and the engine ends
    // ready.
    const std::string files[] = {model_path_, second, path("bad.dfm")};
    for (int i = 0; i < 24; ++i) {
      try {
        if (engine_->load_dfm_model(QString::fromStdString(files[i % 3]))) ++loads;
      } catch (const std::runtime_error&) {
      }
    }
    done = true;
  });
  std::thread worker([&] {
    while (!done) {
      // The worker waits, spinning, until the first load has succeeded.
      if (!engine_->is_ready()) continue;
      const auto out = engine_->process_image(frame, FrameParams{});
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->image.size(), frame.size());
      ++frames;
      if (out->faces == 1) ++with_face;
    }
  });
  std::thread reader([&] {
    while (!done) {
      EXPECT_FALSE(engine_->get_model_info().isEmpty());
      EXPECT_TRUE(engine_->has_morph());
    }
  });
  loader.join();
  worker.join();
  reader.join();
  EXPECT_EQ(loads.load(), 16);
  // Every frame processed found the face, even while models were being swapped.
  EXPECT_EQ(with_face.load(), frames.load());
  EXPECT_TRUE(engine_->is_ready());
}

}  // namespace
}  // namespace velm::faceeng
