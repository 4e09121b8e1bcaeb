#include "app/source_opener.h"

#include <QMutexLocker>

#include "app/run_sources.h"

namespace velm {

// ---- PrimedCapture -----------------------------------------------------------------------------

// The copy shares the back-end with `opened`; destroying `opened` afterwards only drops its share.
PrimedCapture::PrimedCapture(const cv::VideoCapture& opened, cv::Mat first)
    : cv::VideoCapture(opened), _first(std::move(first)) {}

bool PrimedCapture::read(cv::OutputArray image) {
  if (!_first.empty()) {
    image.assign(_first);
    _first.release();
    _first_grabbed = false;
    return true;
  }
  return cv::VideoCapture::read(image);
}

cv::VideoCapture& PrimedCapture::operator>>(cv::Mat& image) {
  if (!read(image)) image.release();
  return *this;
}

bool PrimedCapture::grab() {
  if (!_first.empty()) {
    if (!_first_grabbed) {
      _first_grabbed = true;
      return true;
    }
    _first.release();  // a second grab moves past the kept frame
    _first_grabbed = false;
  }
  return cv::VideoCapture::grab();
}

bool PrimedCapture::retrieve(cv::OutputArray image, int flag) {
  if (_first_grabbed && !_first.empty()) {
    image.assign(_first);
    _first.release();
    _first_grabbed = false;
    return true;
  }
  return cv::VideoCapture::retrieve(image, flag);
}

bool PrimedCapture::set(int prop, double value) {
  if (prop == cv::CAP_PROP_POS_FRAMES || prop == cv::CAP_PROP_POS_MSEC || prop == cv::CAP_PROP_POS_AVI_RATIO) {
    _first.release();
    _first_grabbed = false;
  }
  return cv::VideoCapture::set(prop, value);
}

double PrimedCapture::get(int prop) const {
  const double v = cv::VideoCapture::get(prop);
  if (prop == cv::CAP_PROP_POS_FRAMES && !_first.empty()) return v > 0 ? v - 1 : v;
  return v;
}

void PrimedCapture::release() {
  _first.release();
  _first_grabbed = false;
  cv::VideoCapture::release();
}

// ---- opening -----------------------------------------------------------------------------------

CaptureFactory& capture_factory_hook() {
  static CaptureFactory hook;
  return hook;
}

namespace {

std::unique_ptr<cv::VideoCapture> construct_capture(const SourceOpenRequest& req) {
  if (const CaptureFactory& hook = capture_factory_hook()) return hook(req);
  if (req.kind == QLatin1String("camera")) return open_camera_capture(req.camera_index, req.api);
  return open_video_file(req.path);
}

}  // namespace

OpenedSource open_run_source(const SourceOpenRequest& req) {
  OpenedSource out;
  std::unique_ptr<cv::VideoCapture> cap = construct_capture(req);
  const bool camera = req.kind == QLatin1String("camera");
  if (camera && cap) {
    if (req.width > 0) {
      cap->set(cv::CAP_PROP_FRAME_WIDTH, req.width);
      cap->set(cv::CAP_PROP_FRAME_HEIGHT, req.height);
    }
    if (req.fps > 0) cap->set(cv::CAP_PROP_FPS, req.fps);
  }
  if (!camera) {
    out.total = (cap && cap->isOpened()) ? int(cap->get(cv::CAP_PROP_FRAME_COUNT)) : 0;
    if (cap && req.target_width > 0) cap->set(cv::CAP_PROP_FRAME_WIDTH, req.target_width);
  }
  if (cap && cap->isOpened()) {
    cv::Mat first;
    if (cap->read(first) && !first.empty()) {
      // The first read may hand out a view of the back-end's buffer; the kept frame owns its pixels.
      cap = std::make_unique<PrimedCapture>(*cap, first.clone());
    } else if (!camera) {
      // Nothing readable: back to the start, so the run meets the same failed read as before.
      cap->set(cv::CAP_PROP_POS_FRAMES, 0);
    }
  }
  out.cap = std::move(cap);
  return out;
}

// ---- SourceOpener ------------------------------------------------------------------------------

SourceOpener::SourceOpener(SourceOpenRequest req) : QThread(nullptr), _req(std::move(req)) {}

SourceOpener::~SourceOpener() {
  if (_out.cap) _out.cap->release();
}

void SourceOpener::run() {
  OpenedSource got;
  try {
    got = open_run_source(_req);
  } catch (...) {
    // A capture that cannot be constructed is a capture that did not open.
    got = OpenedSource{};
  }
  {
    QMutexLocker lock(&_mutex);
    if (!_abandoned.load()) {
      _out = std::move(got);
      got = OpenedSource{};
    }
  }
  if (got.cap) {
    // Abandoned while opening: released here, off the GUI thread.
    got.cap->release();
    got.cap.reset();
    return;
  }
  if (!_abandoned.load()) emit opened();
}

OpenedSource SourceOpener::take() {
  QMutexLocker lock(&_mutex);
  OpenedSource out = std::move(_out);
  _out = OpenedSource{};
  return out;
}

void SourceOpener::abandon() {
  OpenedSource drop;
  {
    QMutexLocker lock(&_mutex);
    _abandoned = true;
    drop = std::move(_out);
    _out = OpenedSource{};
  }
  if (drop.cap) drop.cap->release();
}

}  // namespace velm
