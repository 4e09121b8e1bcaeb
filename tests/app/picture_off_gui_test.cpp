// A picture that takes long to read never holds the window: the image source's pictures and the
// background picture are read off the window's thread, the window goes on with the picture it had
// until the new one is there, Prev and Next answer at once, and stepping through the pictures
// shows them in the order of the steps, never an earlier one after a later one. Reads are made
// slow by holding them (the read hook) until the test lets them go; a watchdog lets them go when
// one call on the window's thread has run for 3 s, and the test then fails.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <thread>

#include "app/halvane.h"
#include "app/run_sources.h"
#include "common/records.h"
#include "sources/source_records.h"
#include "support/env.h"
#include "support/gui_watchdog.h"
#include "support/window_env.h"

namespace velm {
namespace {

using testing::kEventWaitMs;
using testing::wait_until;

// Holds every read of a held path until it is let go; records where the reads ran.
class HeldReads final {
 public:
  HeldReads() {
    picture_read_hook() = [this](const QString& path) {
      std::unique_lock<std::mutex> lock(m_);
      if (std::this_thread::get_id() == gui_) read_on_gui_ = true;
      reads_.push_back(path);
      if (!held_.count(path)) return;
      ++reading_;
      released_.wait(lock, [&] { return !held_.count(path); });
      --reading_;
    };
  }
  ~HeldReads() {
    let_all_go();
    picture_read_hook() = nullptr;
  }
  void hold(const QString& path) {
    std::lock_guard<std::mutex> lock(m_);
    held_.insert(path);
  }
  void let_go(const QString& path) {
    {
      std::lock_guard<std::mutex> lock(m_);
      held_.erase(path);
    }
    released_.notify_all();
  }
  void let_all_go() {
    {
      std::lock_guard<std::mutex> lock(m_);
      held_.clear();
    }
    released_.notify_all();
  }
  // A held read is waiting now.
  bool reading() {
    std::lock_guard<std::mutex> lock(m_);
    return reading_ > 0;
  }
  bool read_on_gui() {
    std::lock_guard<std::mutex> lock(m_);
    return read_on_gui_;
  }
  QStringList reads() {
    std::lock_guard<std::mutex> lock(m_);
    return reads_;
  }

 private:
  const std::thread::id gui_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable released_;
  std::set<QString> held_;
  QStringList reads_;
  int reading_ = 0;
  bool read_on_gui_ = false;
};

// Counts the window thread's timer ticks that come while a held read waits.
struct TicksWhileReading {
  explicit TicksWhileReading(HeldReads& reads) {
    QObject::connect(&timer, &QTimer::timeout, [this, &reads] { count += reads.reading() ? 1 : 0; });
    timer.start(5);
  }
  QTimer timer;
  int count = 0;
};

QString write_picture(const QTemporaryDir& dir, const QString& name, int w, cv::Scalar colour) {
  const QString path = dir.filePath(name);
  EXPECT_TRUE(cv::imwrite(path.toStdString(), cv::Mat(30, w, CV_8UC3, colour)));
  return path;
}

struct SlowPictures : ::testing::Test {
  testing::WindowEnv env;
  QTemporaryDir dir;
  HeldReads reads;
  // Lets every held read go when one call on the window's thread has run for its limit.
  testing::GuiWatchdog watchdog{[this] { reads.let_all_go(); }};
  std::unique_ptr<Halvane> w = std::make_unique<Halvane>();

  void TearDown() override {
    reads.let_all_go();
    if (w && w->_running) w->_on_stop();
    w.reset();
    EXPECT_FALSE(watchdog.rescued()) << "a call held the window's thread";
    EXPECT_FALSE(reads.read_on_gui()) << "a picture was read on the window's thread";
  }
};

// Pictures of widths 40, 50, 60 and 70: their size fields tell them apart.
TEST_F(SlowPictures, TheImageSourceStepsAtOnceAndShowsThePicturesInOrder) {
  QStringList paths;
  for (int i = 0; i < 4; ++i)
    paths << write_picture(dir, QString("p%1.png").arg(i), 40 + 10 * i, cv::Scalar(10 * i, 100, 200));
  QStringList sizes_shown;
  QObject::connect(w->_img_size_lbl.data(), &QLineEdit::textChanged, [&](const QString& t) { sizes_shown << t; });
  TicksWhileReading ticks(reads);
  for (const QString& p : paths) reads.hold(p);

  // The start returns with the first picture still being read; the window's timer keeps firing.
  w->_get_src = [this] {
    SourceChoice s;
    s.kind = QStringLiteral("image");
    s.value = dir.path();
    return s;
  };
  watchdog.run([&] { w->_on_start(); });
  ASSERT_TRUE(w->_running);
  EXPECT_TRUE(w->_img_frame.empty());
  EXPECT_EQ(w->_img_file_lbl->text(), "p0.png");
  ASSERT_TRUE(wait_until([&] { return ticks.count >= 5; }));
  watchdog.run([&] { w->_tick(); });
  EXPECT_TRUE(w->_img_frame.empty());  // the run waits for its picture

  // Next while p0 is read: the labels follow at once; p0, when it comes, is not shown (p1 was
  // asked for after it); p1 is read next and held in its turn.
  watchdog.run([&] { w->_on_next_img(); });
  EXPECT_EQ(w->_img_idx_lbl->text(), "ImageIndex  1/3");
  EXPECT_EQ(w->_img_file_lbl->text(), "p1.png");
  reads.let_go(paths[0]);
  ASSERT_TRUE(wait_until([&] { return reads.reads().contains(paths[1]) && reads.reading(); }));
  EXPECT_TRUE(w->_img_frame.empty());
  // Two more steps while p1 is read: p2's request gives way to p3's.
  watchdog.run([&] { w->_on_next_img(); });
  watchdog.run([&] { w->_on_next_img(); });
  EXPECT_EQ(w->_img_idx_lbl->text(), "ImageIndex  3/3");
  EXPECT_EQ(w->_img_file_lbl->text(), "p3.png");
  reads.let_go(paths[1]);
  reads.let_go(paths[3]);
  ASSERT_TRUE(wait_until([&] { return w->_img_frame.cols == 70; }));
  EXPECT_FALSE(reads.reads().contains(paths[2]));
  // Back again, one step at a time, nothing held: each picture in turn.
  reads.let_all_go();
  for (int i : {2, 1, 0}) {
    watchdog.run([&] { w->_on_prev_img(); });
    ASSERT_TRUE(wait_until([&] { return w->_img_frame.cols == 40 + 10 * i; })) << i;
  }
  EXPECT_EQ(sizes_shown, (QStringList{"70*30 px", "60*30 px", "50*30 px", "40*30 px"}));
  // The run hands over the picture it shows.
  watchdog.run([&] { w->_tick(); });
  EXPECT_EQ(w->_orig_frame.cols, 40);
}

TEST_F(SlowPictures, TheBackgroundTakesEffectWhenItsPictureIsThere) {
  const QString blue = write_picture(dir, "blue.png", 40, cv::Scalar(255, 0, 0));
  const QString red = write_picture(dir, "red.png", 40, cv::Scalar(0, 0, 255));
  QString chosen = blue;
  w->_get_bg_settings = [&chosen] {
    BackgroundSettings s;
    s.mode = QStringLiteral("greenscreen");
    s.bg_path = chosen;
    return s;
  };
  // Green on the left half: keyed out against the background.
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 40, 200));
  frame(cv::Rect(0, 0, 32, 48)).setTo(cv::Scalar(0, 255, 0));
  auto background_now = [&] {
    cv::Mat out;
    watchdog.run([&] { out = w->_apply_bg_replace(frame); });
    return out.at<cv::Vec3b>(24, 8);
  };
  TicksWhileReading ticks(reads);
  reads.hold(blue);
  // Frames pass against black while the picture is read, the window's timer firing meanwhile.
  EXPECT_EQ(background_now(), cv::Vec3b(0, 0, 0));
  ASSERT_TRUE(wait_until([&] { return ticks.count >= 5; }));
  EXPECT_EQ(background_now(), cv::Vec3b(0, 0, 0));
  reads.let_go(blue);
  ASSERT_TRUE(wait_until([&] { return background_now() == cv::Vec3b(255, 0, 0); }));
  // Another picture: the frames keep the blue one until the red one is there.
  reads.hold(red);
  chosen = red;
  EXPECT_EQ(background_now(), cv::Vec3b(255, 0, 0));
  ASSERT_TRUE(wait_until([&] { return reads.reading(); }));
  const int before = ticks.count;
  ASSERT_TRUE(wait_until([&] { return ticks.count >= before + 5; }));
  EXPECT_EQ(background_now(), cv::Vec3b(255, 0, 0));
  reads.let_go(red);
  ASSERT_TRUE(wait_until([&] { return background_now() == cv::Vec3b(0, 0, 255); }));
  // Each picture was read once.
  EXPECT_EQ(reads.reads(), (QStringList{blue, red}));
}

}  // namespace
}  // namespace velm
