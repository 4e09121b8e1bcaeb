// Pictures and videos that used to freeze the window: a huge picture, a FIFO as the image path,
// a picture that cannot be decoded, a video with one damaged frame; Netpbm pictures shown with
// their values as the image source and the background, or refused with why.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QStatusBar>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/stat.h>
#include <vector>

#include "app/halvane.h"
#include "app/run_sources.h"
#include "components/picture_header/picture_header.h"
#include "outside/lang.h"
#include "sources/source_records.h"
#include "support/env.h"
#include "support/picture_files.h"
#include "support/tagged_pictures.h"
#include "support/window_env.h"

namespace velm {
namespace {

std::string local(const QString& p) { return QFile::encodeName(p).toStdString(); }

// A real 20000 x 20000 PNG, one bit per pixel so it is small to write (about 50 MB in memory);
// decoded as colour it would take 1.2 GB.
QString huge_png(const QTemporaryDir& dir) {
  const QString path = dir.filePath("huge.png");
  QImage img(20000, 20000, QImage::Format_Mono);
  img.fill(0);
  EXPECT_TRUE(img.save(path, "PNG"));
  return path;
}

// The header reader the picture reads go through (components/picture_header, tested there in
// full), on files as the image source meets them.
std::optional<cv::Size> picture_header_size(const QString& path) {
  const picture::Header h = picture::read_file_header(local(path));
  if (!h.sized()) return std::nullopt;
  return cv::Size(int(h.width), int(h.height));
}

TEST(PictureHeader, SizeComesFromTheHeaderOfEachFormat) {
  QTemporaryDir dir;
  cv::Mat pic(23, 37, CV_8UC3, cv::Scalar(10, 20, 30));
  for (const char* ext : {"png", "jpg", "bmp", "webp", "tiff"}) {
    const QString path = dir.filePath(QString("p.") + ext);
    ASSERT_TRUE(cv::imwrite(local(path), pic)) << ext;
    const std::optional<cv::Size> s = picture_header_size(path);
    ASSERT_TRUE(s.has_value()) << ext;
    EXPECT_EQ(*s, cv::Size(37, 23)) << ext;
  }
  // A GIF through Qt, and files without a picture header.
  QImage gif(41, 17, QImage::Format_RGB32);
  gif.fill(Qt::red);
  if (gif.save(dir.filePath("p.gif"), "GIF")) {
    EXPECT_EQ(picture_header_size(dir.filePath("p.gif")), cv::Size(41, 17));
  }
  QFile junk(dir.filePath("junk.png"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture at all");
  junk.close();
  EXPECT_FALSE(picture_header_size(junk.fileName()).has_value());
  EXPECT_FALSE(picture_header_size(dir.filePath("missing.png")).has_value());
}

TEST(PictureRead, AHugePictureIsRefusedFromItsHeader) {
  QTemporaryDir dir;
  const QString path = huge_png(dir);
  const PictureRead r = read_picture(path);
  EXPECT_EQ(r.problem, PictureProblem::too_large);
  EXPECT_EQ(r.original, cv::Size(20000, 20000));
  EXPECT_TRUE(r.image.empty());
}

QString write_bytes(const QTemporaryDir& dir, const QString& name, const std::vector<std::uint8_t>& b) {
  const QString path = dir.filePath(name);
  std::ofstream(local(path), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return path;
}

// Small files that claim a picture of 600 megapixels (the WebP canvas 268), one per format the
// decoder opens: refused from the header with the size it gives, and no pixel memory is taken
// (decoding would allocate 1.8 GB and more). Formats whose header gives no size are not decoded.
TEST(PictureRead, EveryFormatIsRefusedFromItsHeaderWithoutDecoding) {
  QTemporaryDir dir;
  std::vector<testing::ClaimedPicture> pictures = testing::pictures_claiming(30000, 20000);
  // Within 100 megapixels, beyond the memory 100 megapixels of an ordinary picture take when
  // decoded as JPEG 2000 (20 megapixels at most) or PFM (11).
  pictures.push_back({"jp2", testing::jp2_claiming(6000, 4000), 6000, 4000});
  pictures.push_back({"pfm", testing::pfm_claiming(5000, 4000), 5000, 4000});
  for (const testing::ClaimedPicture& p : pictures) {
    const QString path = write_bytes(dir, QString("big.") + p.name, p.bytes);
    testing::MatBytes pixels;
    const PictureRead r = read_picture(path);
    EXPECT_EQ(r.problem, PictureProblem::too_large) << p.name;
    EXPECT_EQ(r.original, cv::Size(int(p.width), int(p.height))) << p.name;
    EXPECT_TRUE(r.image.empty());
    EXPECT_LT(pixels.total(), 1u << 20) << p.name;
  }
  std::vector<std::uint8_t> dicom(200, 0);
  std::memcpy(&dicom[128], "DICM", 4);
  std::vector<std::uint8_t> no_width = testing::tiff_claiming(300, 300);
  no_width[10] = 0x11;  // the width entry becomes a second strip-offsets entry
  for (const auto& [name, bytes] : {std::pair{"p.dcm", dicom}, std::pair{"p.tif", no_width}}) {
    testing::MatBytes pixels;
    EXPECT_EQ(read_picture(write_bytes(dir, name, bytes)).problem, PictureProblem::unreadable) << name;
    EXPECT_EQ(pixels.total(), 0u) << name;
  }
}

// The background picture is read as the image source reads pictures: a claim of 600 megapixels
// gives a black background, without decoding; a good picture is used.
TEST(PictureRead, TheBackgroundPictureIsBoundedToo) {
  testing::WindowEnv env;
  QTemporaryDir dir;
  auto w = std::make_unique<Halvane>();
  QString bg;
  w->_get_bg_settings = [&bg] {
    BackgroundSettings s;
    s.mode = QStringLiteral("greenscreen");
    s.bg_path = bg;
    return s;
  };
  // Green on the left half: keyed out against the background picture.
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 40, 200));
  frame(cv::Rect(0, 0, 32, 48)).setTo(cv::Scalar(0, 255, 0));
  for (const testing::ClaimedPicture& p : testing::pictures_claiming(30000, 20000)) {
    bg = write_bytes(dir, QString("bg.") + p.name, p.bytes);
    testing::MatBytes pixels;
    w->statusBar()->clearMessage();
    w->_apply_bg_replace(frame);
    // The reader's answer: refused, and said so.
    ASSERT_TRUE(testing::wait_until([&] { return !w->statusBar()->currentMessage().isEmpty(); })) << p.name;
    EXPECT_TRUE(w->statusBar()->currentMessage().contains(QString("bg.") + p.name)) << p.name;
    const cv::Mat out = w->_apply_bg_replace(frame);
    EXPECT_LT(pixels.total(), 1u << 20) << p.name;
    EXPECT_TRUE(w->_bg_img_cache.empty()) << p.name;
    EXPECT_EQ(out.at<cv::Vec3b>(24, 8), cv::Vec3b(0, 0, 0)) << p.name;
  }
  bg = dir.filePath("blue.png");
  ASSERT_TRUE(cv::imwrite(local(bg), cv::Mat(30, 40, CV_8UC3, cv::Scalar(255, 0, 0))));
  w->_apply_bg_replace(frame);
  ASSERT_TRUE(testing::wait_until([&] { return !w->_bg_img_cache.empty(); }));
  const cv::Mat out = w->_apply_bg_replace(frame);
  EXPECT_EQ(out.at<cv::Vec3b>(24, 8), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(24, 56), cv::Vec3b(40, 40, 200));
}

// Netpbm pictures as the background: a PPM of MAXVAL 1000 with its colour (it was almost black),
// and a CMYK PAM refused, said in the status bar with what its samples are (it was shown as if
// cyan, magenta and yellow were red, green and blue).
TEST(PictureRead, NetpbmBackgroundsAreShownRightOrRefusedWithWhy) {
  testing::WindowEnv env;
  QTemporaryDir dir;
  auto w = std::make_unique<Halvane>();
  QString bg;
  w->_get_bg_settings = [&bg] {
    BackgroundSettings s;
    s.mode = QStringLiteral("greenscreen");
    s.bg_path = bg;
    return s;
  };
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 40, 200));
  frame(cv::Rect(0, 0, 32, 48)).setTo(cv::Scalar(0, 255, 0));
  // Red 1000, green 500, blue 0 of 1000: 255, 128, 0.
  std::vector<int> orange;
  for (int i = 0; i < 30 * 20; ++i) orange.insert(orange.end(), {1000, 500, 0});
  bg = write_bytes(dir, "bg.ppm", testing::netpbm_file(6, 30, 20, 1000, orange));
  w->_apply_bg_replace(frame);
  ASSERT_TRUE(testing::wait_until([&] { return !w->_bg_img_cache.empty(); }));
  cv::Mat out = w->_apply_bg_replace(frame);
  EXPECT_EQ(out.at<cv::Vec3b>(24, 8), cv::Vec3b(0, 128, 255));
  EXPECT_EQ(out.at<cv::Vec3b>(24, 56), cv::Vec3b(40, 40, 200));

  std::vector<int> cmyk;
  for (int i = 0; i < 30 * 20; ++i) cmyk.insert(cmyk.end(), {0, 255, 255, 0});  // red ink
  bg = write_bytes(dir, "bg.pam", testing::pam_file(30, 20, 4, 255, "CMYK", cmyk));
  w->statusBar()->clearMessage();
  w->_apply_bg_replace(frame);
  const QString refusal = tf("status_bg_picture_refused", "bg.pam",
                             "its PAM tuple type CMYK is not one read here (BLACKANDWHITE, GRAYSCALE or RGB, "
                             "each also with _ALPHA)");
  ASSERT_TRUE(testing::wait_until([&] { return !w->statusBar()->currentMessage().isEmpty(); }));
  EXPECT_EQ(w->statusBar()->currentMessage(), refusal);
  out = w->_apply_bg_replace(frame);
  EXPECT_TRUE(w->_bg_img_cache.empty());
  EXPECT_EQ(out.at<cv::Vec3b>(24, 8), cv::Vec3b(0, 0, 0));
}

TEST(PictureRead, ALargePictureIsScaledDownOnceToTheLargestFrame) {
  QTemporaryDir dir;
  struct Case {
    cv::Size size;
    const char* ext;
    cv::Size expected;
  };
  const std::vector<Case> cases = {
      {{8000, 4000}, "jpg", {3840, 1920}},  // decoded at a reduced scale, then fitted
      {{1200, 4320}, "png", {600, 2160}},
      {{1920, 1080}, "png", {1920, 1080}},  // within the limits: unchanged
  };
  for (const Case& c : cases) {
    const QString path = dir.filePath(QString("big.") + c.ext);
    cv::Mat pic(c.size, CV_8UC3, cv::Scalar(40, 80, 120));
    cv::circle(pic, {c.size.width / 2, c.size.height / 2}, c.size.height / 4, cv::Scalar(200, 10, 10), -1);
    ASSERT_TRUE(cv::imwrite(local(path), pic));
    const PictureRead r = read_picture(path);
    EXPECT_EQ(r.problem, PictureProblem::none) << c.ext;
    EXPECT_EQ(r.original, c.size) << c.ext;
    EXPECT_EQ(r.image.size(), c.expected) << c.ext;
    EXPECT_EQ(r.image.type(), CV_8UC3);
    // The picture is the same picture: its centre keeps the circle's colour.
    const cv::Vec3b centre = r.image.at<cv::Vec3b>(r.image.rows / 2, r.image.cols / 2);
    EXPECT_NEAR(centre[0], 200, 12) << c.ext;
  }
}

// A camera's upright photograph stored on its side, with an orientation tag: the decoder turns it,
// and the picture keeps its shape when fitted (it used to be squeezed into the stored shape). So
// it does converted to PNG (an eXIf chunk, as `convert photo.jpg photo.png` writes) or to WebP (an
// EXIF chunk): both were shown on their side.
TEST(PictureRead, ATurnedPhotographKeepsItsShape) {
  QTemporaryDir dir;
  cv::Mat stored(4000, 8000, CV_8UC3, cv::Scalar(200, 10, 10));  // stored: blue left, red right
  stored(cv::Rect(4000, 0, 4000, 4000)).setTo(cv::Scalar(10, 10, 200));
  std::vector<std::uint8_t> jpg, png, webp;
  ASSERT_TRUE(cv::imencode(".jpg", stored, jpg));
  ASSERT_TRUE(cv::imencode(".png", stored, png, {cv::IMWRITE_PNG_COMPRESSION, 1}));
  ASSERT_TRUE(cv::imencode(".webp", stored, webp, {cv::IMWRITE_WEBP_QUALITY, 90}));
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"turned.jpg", testing::with_orientation(jpg, 6)},
      {"turned.png", testing::png_with_chunk(png, "eXIf", testing::exif_record(6, true))},
      {"turned.webp", testing::webp_with_exif(webp, testing::exif_record(6), 8000, 4000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PictureRead r = read_picture(write_bytes(dir, c.name, c.bytes));
    EXPECT_EQ(r.problem, PictureProblem::none);
    EXPECT_EQ(r.original, cv::Size(4000, 8000));
    ASSERT_EQ(r.image.size(), cv::Size(1080, 2160));
    // Turned a quarter clockwise: the stored left half is the top half.
    EXPECT_NEAR(r.image.at<cv::Vec3b>(400, 540)[0], 200, 12);
    EXPECT_NEAR(r.image.at<cv::Vec3b>(1760, 540)[2], 200, 12);
  }
}

TEST(PictureRead, OnlyRegularFilesAreRead) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath("pic.png");
  ASSERT_EQ(::mkfifo(local(fifo).c_str(), 0600), 0);
  // Nobody writes into the FIFO: a read would block for ever.
  EXPECT_EQ(read_picture(fifo).problem, PictureProblem::not_regular);
  EXPECT_EQ(read_picture(dir.filePath("missing.png")).problem, PictureProblem::not_regular);
  EXPECT_EQ(read_picture(dir.path()).problem, PictureProblem::not_regular);
  EXPECT_EQ(read_picture("/dev/zero").problem, PictureProblem::not_regular);
}

TEST(PictureRead, AFailureIsRememberedUntilThePictureChanges) {
  QTemporaryDir dir;
  const QString path = dir.filePath("pic.png");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("no picture in here, whatever the name says");
  }
  PictureFailureMemo memo;
  const PictureRead first = read_picture(path, &memo);
  EXPECT_EQ(first.problem, PictureProblem::unreadable);
  EXPECT_FALSE(first.repeated);
  const PictureRead again = read_picture(path, &memo);
  EXPECT_EQ(again.problem, PictureProblem::unreadable);
  EXPECT_TRUE(again.repeated);
  // Replaced by a good picture: read again, and a success leaves nothing remembered.
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(cv::imwrite(local(path), cv::Mat(10, 12, CV_8UC3, cv::Scalar::all(5))));
  const PictureRead fixed = read_picture(path, &memo);
  EXPECT_EQ(fixed.problem, PictureProblem::none);
  EXPECT_EQ(fixed.image.size(), cv::Size(12, 10));
  EXPECT_FALSE(memo.valid);
}

struct ImageRun : ::testing::Test {
  testing::WindowEnv env;
  std::unique_ptr<Halvane> w = std::make_unique<Halvane>();
  void start_image_run(const QString& path) {
    w->_get_src = [path] {
      SourceChoice s;
      s.kind = QStringLiteral("image");
      s.value = path;
      return s;
    };
    w->_on_start();
  }
};

TEST_F(ImageRun, AHugePictureIsRefusedWithAMessageAndNotReadAgainEachTick) {
  QTemporaryDir dir;
  const QString path = huge_png(dir);
  start_image_run(path);
  ASSERT_TRUE(w->_running);
  EXPECT_TRUE(w->_img_frame.empty());
  // The refusal comes from the picture reader, after the start's own message.
  const QString refusal = tf("status_image_too_large", "huge.png", 20000, 20000, 100);
  EXPECT_TRUE(testing::wait_until([&] { return w->statusBar()->currentMessage() == refusal; }));
  EXPECT_EQ(w->_img_size_lbl->text(), "0*0 px");
  // Ticks ask again and get the remembered refusal, which is not said again; the window keeps
  // answering events.
  w->statusBar()->clearMessage();
  for (int i = 0; i < 5; ++i) {
    w->_tick();
    testing::pump_events(20);
  }
  EXPECT_TRUE(w->_img_frame.empty());
  EXPECT_EQ(w->statusBar()->currentMessage(), "");
  w->_on_stop();
}

// Netpbm pictures as the image source: a PGM of MAXVAL 15 and a PPM of MAXVAL 1000 shown with
// their values (they were dark and almost black), a PAM whose depth is not its tuple type's
// refused with why in the status bar.
TEST_F(ImageRun, NetpbmPicturesAreShownRightOrRefusedWithWhy) {
  QTemporaryDir dir;
  const struct {
    const char* name;
    testing::Bytes bytes;
    cv::Vec3b want;
  } shown[] = {
      {"grey.pgm", testing::netpbm_file(5, 3, 2, 15, {7, 7, 7, 7, 7, 7}), {119, 119, 119}},
      {"orange.ppm", testing::netpbm_file(6, 2, 1, 1000, {1000, 500, 0, 1000, 500, 0}), {0, 128, 255}},
  };
  for (const auto& c : shown) {
    SCOPED_TRACE(c.name);
    start_image_run(write_bytes(dir, c.name, c.bytes));
    ASSERT_TRUE(w->_running);
    ASSERT_TRUE(testing::wait_until([&] { return !w->_img_frame.empty(); }));
    EXPECT_EQ(w->_img_frame.at<cv::Vec3b>(0, 0), c.want);
    EXPECT_EQ(w->_img_frame.at<cv::Vec3b>(0, 1), c.want);
    w->_on_stop();
  }
  start_image_run(write_bytes(dir, "deep.pam", testing::pam_file(2, 1, 3, 255, "GRAYSCALE", {10, 20, 30, 40, 50, 60})));
  ASSERT_TRUE(w->_running);
  const QString refusal =
      tf("status_image_refused", "deep.pam", "its PAM tuple type GRAYSCALE has 1 sample a pixel, but its DEPTH says 3");
  EXPECT_TRUE(testing::wait_until([&] { return w->statusBar()->currentMessage() == refusal; }))
      << local(w->statusBar()->currentMessage());
  EXPECT_TRUE(w->_img_frame.empty());
  EXPECT_EQ(w->_img_size_lbl->text(), "0*0 px");
  w->_on_stop();
}

TEST_F(ImageRun, AFifoAsTheImagePathDoesNotBlockTheStart) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath("pic.png");
  ASSERT_EQ(::mkfifo(local(fifo).c_str(), 0600), 0);
  start_image_run(fifo);
  EXPECT_TRUE(w->_img_frame.empty());
  ASSERT_TRUE(testing::wait_until([&] { return w->_img_asking.isEmpty(); }));
  EXPECT_EQ(w->_img_size_lbl->text(), "0*0 px");
  w->_tick();
  w->_on_stop();
}

// An MJPEG video whose frame `bad` has its picture data overwritten: the decoder fails on that
// frame only.
QString damaged_video(const QTemporaryDir& dir, int frames, int bad) {
  const QString path = dir.filePath("clip.avi");
  {
    cv::VideoWriter vw(local(path), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(64, 48));
    for (int i = 0; i < frames; ++i) vw.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 4, 255 - i * 4, 100)));
  }
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadWrite));
  QByteArray data = f.readAll();
  int at = -1;
  for (int k = 0; k <= bad; ++k) at = data.indexOf(QByteArray("\xFF\xD8\xFF", 3), at + 1);
  // The frame's Huffman tables: with them gone the frame cannot be decoded at all.
  const int dht = data.indexOf(QByteArray("\xFF\xC4", 2), at);
  EXPECT_GT(dht, at);
  for (int i = dht + 4; i < dht + 104 && i < data.size(); ++i) data[i] = char(0xFF);
  f.seek(0);
  f.write(data);
  return path;
}

TEST(VideoRead, ADamagedFrameIsSkippedAndEveryLaterFramePlays) {
  QTemporaryDir dir;
  const QString path = damaged_video(dir, 60, 29);
  cv::VideoCapture plain(local(path), cv::CAP_FFMPEG);
  ASSERT_TRUE(plain.isOpened());
  // The fault itself: a plain read fails in the middle of the file.
  int plain_ok = 0;
  cv::Mat f;
  while (plain.read(f)) ++plain_ok;
  ASSERT_LT(plain_ok, 59);

  cv::VideoCapture cap(local(path), cv::CAP_FFMPEG);
  std::vector<int> blue;
  while (read_video_frame(cap, f)) blue.push_back(f.at<cv::Vec3b>(24, 32)[0]);
  ASSERT_EQ(blue.size(), 59u);  // all but the damaged one, up to the real end
  EXPECT_NEAR(blue.back(), 59 * 4, 8);  // the last frame of the file
  EXPECT_FALSE(read_video_frame(cap, f));  // the end stays the end
  EXPECT_TRUE(f.empty());
}

}  // namespace
}  // namespace velm
