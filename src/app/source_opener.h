#pragma once
// Opening a run's camera or video file away from the GUI thread: constructing the capture, its
// property sets, the frame count and the first frame, which can take seconds together. The run
// start hands a request to a SourceOpener and goes on when the opener reports back; a stop or
// another start meanwhile abandons it, and the capture it opened is released.
#include <QMutex>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace velm {

// What a run start asks to open.
struct SourceOpenRequest {
  QString kind;           // "camera" or "file"
  int camera_index = -1;  // camera: index (negative opens nothing)
  int api = 0;            // camera: capture back-end
  int width = 0;          // camera: wanted width (0: the device's own), with height
  int height = 0;
  int fps = 0;            // camera: wanted rate (0: left alone)
  QString path;           // file: the video file
  int target_width = 0;   // file: width asked of the capture (0: none)
};

// What an opening gave: the capture (null when none could be constructed; it may be closed) and,
// for a file, its frame count.
struct OpenedSource {
  std::unique_ptr<cv::VideoCapture> cap;
  int total = 0;
};

// A capture that has already read its first frame and gives it on the first read. A seek before
// that read drops the kept frame; until then the reported position is that of the kept frame.
class PrimedCapture final : public cv::VideoCapture {
 public:
  // Takes over the back-end of `opened` (which may then be destroyed) and keeps `first`.
  PrimedCapture(const cv::VideoCapture& opened, cv::Mat first);
  bool read(cv::OutputArray image) override;
  cv::VideoCapture& operator>>(cv::Mat& image) override;
  bool grab() override;
  bool retrieve(cv::OutputArray image, int flag = 0) override;
  bool set(int prop, double value) override;
  double get(int prop) const override;
  void release() override;
  bool holds_first_frame() const { return !_first.empty(); }

 private:
  cv::Mat _first;
  bool _first_grabbed = false;
};

// Opens what `req` names on the calling thread: the capture, its property sets (camera: width,
// then height, then rate; file: target width), the frame count of a file, and the first frame,
// kept in a PrimedCapture when it could be read.
OpenedSource open_run_source(const SourceOpenRequest& req);

// How a capture is constructed for a request; tests put a slow or counting one here. Empty: the
// run's own camera and file openers.
using CaptureFactory = std::function<std::unique_ptr<cv::VideoCapture>(const SourceOpenRequest&)>;
CaptureFactory& capture_factory_hook();

// One opening on a thread of its own. Created without a parent; it deletes itself once its thread
// has finished (connect finished -> deleteLater). `opened` is emitted from the opening thread
// unless the opening was abandoned first.
class SourceOpener final : public QThread {
  Q_OBJECT

 public:
  explicit SourceOpener(SourceOpenRequest req);
  ~SourceOpener() override;
  SourceOpener(const SourceOpener&) = delete;
  SourceOpener& operator=(const SourceOpener&) = delete;

  const SourceOpenRequest& request() const { return _req; }
  // The outcome, once `opened` was emitted; empty afterwards and after an abandon.
  OpenedSource take();
  // Drops the outcome: a capture opened already is released now, one still opening is released
  // on the opening thread as soon as its construction returns.
  void abandon();
  bool abandoned() const { return _abandoned.load(); }

 signals:
  void opened();

 protected:
  void run() override;

 private:
  const SourceOpenRequest _req;
  QMutex _mutex;
  OpenedSource _out;
  std::atomic<bool> _abandoned{false};
};

}  // namespace velm
