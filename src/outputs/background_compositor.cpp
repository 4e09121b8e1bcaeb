#include "outputs/background_compositor.h"

#include <QFileInfo>
#include <QStatusBar>
#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "app/halvane.h"
#include "app/handout_ops.h"
#include "app/process_worker.h"
#include "app/run_sources.h"
#include "common/cv_threads.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/segmentation.h"

namespace velm {

cv::Mat greenscreen_composite(const cv::Mat& frame, const cv::Mat& bg) {
  // Tens of milliseconds at 1080p, on the window's thread: on it alone, which then never waits in
  // OpenCV's pool for threads a busy machine has put aside.
  CvSerialScope serial;
  cv::Mat hsv, mask;
  cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(35, 40, 40), cv::Scalar(85, 255, 255), mask);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
  cv::morphologyEx(mask, mask, cv::MORPH_DILATE, kernel);
  cv::GaussianBlur(mask, mask, cv::Size(7, 7), 0);
  return blend_by_mask(frame, bg, mask);
}

cv::Mat blend_by_mask(const cv::Mat& frame, const cv::Mat& bg, const cv::Mat& mask) {
  // bg * m/255 + frame * (1 - m/255) in single precision, a pixel at a time, back to 8 bits by
  // dropping the fraction (the values stay within 0..255; OpenCV's own conversions round to the
  // nearest instead). Worked row by row into the output alone: the same sums as whole-frame float
  // planes, without the seven frame-sized float temporaries (175 MB at 1080p, freshly faulted in
  // on the first frame) on the window's thread.
  CV_Assert(frame.type() == CV_8UC3 && bg.type() == CV_8UC3 && mask.type() == CV_8UC1);
  CV_Assert(bg.size() == frame.size() && mask.size() == frame.size());
  const float scale = static_cast<float>(1.0 / 255.0);
  cv::Mat out(frame.size(), CV_8UC3);
  for (int y = 0; y < frame.rows; ++y) {
    const uchar* f = frame.ptr<uchar>(y);
    const uchar* b = bg.ptr<uchar>(y);
    const uchar* m = mask.ptr<uchar>(y);
    uchar* o = out.ptr<uchar>(y);
    for (int x = 0; x < frame.cols; ++x) {
      const float a = static_cast<float>(m[x]) * scale;
      const float inv = 1.0f - a;
      for (int c = 0; c < 3; ++c) {
        const float v = static_cast<float>(b[3 * x + c]) * a + static_cast<float>(f[3 * x + c]) * inv;
        o[3 * x + c] = static_cast<uchar>(std::min(255.0f, std::max(0.0f, v)));
      }
    }
  }
  return out;
}

cv::Mat segmentation_composite(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& bg, double precision) {
  cv::Mat mask_f;
  cv::GaussianBlur(mask, mask_f, cv::Size(7, 7), 0);
  const cv::Mat cond = mask_f > precision;  // 255 where person (strictly above the precision)
  cv::Mat out = bg.clone();
  frame.copyTo(out, cond);
  return out;
}

namespace {
std::atomic<long long> g_cut_with_own_mask{0};
std::atomic<long long> g_cut_with_selection{0};
}  // namespace

long long frames_cut_with_own_masks() { return g_cut_with_own_mask.load(); }
long long frames_cut_with_worker_selection() { return g_cut_with_selection.load(); }

cv::Mat person_mask_8u(const cv::Mat& mask, cv::Size frame_size, double precision) {
  // The 7x7 blur (sigma 1.4) at the frame's size is a blur of sigma 1.4 * mask/frame at the
  // mask's size; OpenCV picks the kernel for that sigma.
  const double sx = 1.4 * mask.cols / std::max(frame_size.width, 1);
  const double sy = 1.4 * mask.rows / std::max(frame_size.height, 1);
  cv::Mat blurred;
  cv::GaussianBlur(mask, blurred, cv::Size(0, 0), sx, sy);
  // Linear scaling keeps the threshold where it is under the bilinear scale-up: m > precision
  // exactly where 128 + 127 (m - precision) > 128. Masks stay within 0..1, so nothing clips.
  cv::Mat m8;
  blurred.convertTo(m8, CV_8U, 127.0, 128.0 - 127.0 * precision);
  return m8;
}

namespace {

// out may be frame itself: then runs of person pixels are not written at all.
void select_rows(const cv::Mat& frame, const cv::Mat& sel, const cv::Mat& bg, cv::Mat& out, int y0, int y1) {
  const bool black = bg.empty(), in_place = out.data == frame.data;
  for (int y = y0; y < y1; ++y) {
    const uchar* f = frame.ptr<uchar>(y);
    const uchar* b = black ? nullptr : bg.ptr<uchar>(y);
    const uchar* m = sel.ptr<uchar>(y);
    uchar* o = out.ptr<uchar>(y);
    int x = 0;
#if CV_SIMD
    // A vector of pixels at a time: the three planes apart, each chosen by the mask, together again.
    const int step = cv::v_uint8::nlanes;
    const cv::v_uint8 half = cv::vx_setall_u8(128);
    for (; x + step <= frame.cols; x += step) {
      const cv::v_uint8 keep = cv::vx_load(m + x) > half;
      if (in_place && cv::v_check_all(keep)) continue;
      cv::v_uint8 f0, f1, f2;
      cv::v_load_deinterleave(f + 3 * x, f0, f1, f2);
      if (black) {
        cv::v_store_interleave(o + 3 * x, f0 & keep, f1 & keep, f2 & keep);
      } else {
        cv::v_uint8 b0, b1, b2;
        cv::v_load_deinterleave(b + 3 * x, b0, b1, b2);
        cv::v_store_interleave(o + 3 * x, cv::v_select(keep, f0, b0), cv::v_select(keep, f1, b1),
                               cv::v_select(keep, f2, b2));
      }
    }
#endif
    for (; x < frame.cols; ++x) {
      const bool person = m[x] > 128;
      for (int c = 0; c < 3; ++c) o[3 * x + c] = person ? f[3 * x + c] : (black ? 0 : b[3 * x + c]);
    }
  }
}

// Rows per band of the selecting pass: enough that a band's work outweighs handing it out.
constexpr int kMinSelectRows = 64;

void select_into(const cv::Mat& frame, const cv::Mat& sel, const cv::Mat& bg, cv::Mat& out, int threads) {
  const int bands = std::max(1, std::min(threads, frame.rows / kMinSelectRows));
  if (bands <= 1) {
    select_rows(frame, sel, bg, out, 0, frame.rows);
    return;
  }
  const int h = (frame.rows + bands - 1) / bands;
  run_on_threads(bands, bands, [&](int b) {
    select_rows(frame, sel, bg, out, b * h, std::min(frame.rows, (b + 1) * h));
  });
}

}  // namespace

cv::Mat person_selection(const cv::Mat& mask, cv::Size frame_size, double precision) {
  cv::Mat sel;
  cv::resize(person_mask_8u(mask, frame_size, precision), sel, frame_size, 0, 0, cv::INTER_LINEAR);
  return sel;
}

cv::Mat select_by_mask(const cv::Mat& frame, const cv::Mat& sel, const cv::Mat& bg, int threads) {
  cv::Mat out(frame.size(), CV_8UC3);
  select_into(frame, sel, bg, out, threads);
  return out;
}

void select_by_mask_in_place(cv::Mat& frame, const cv::Mat& sel, const cv::Mat& bg, int threads) {
  select_into(frame, sel, bg, frame, threads);
}

cv::Mat segmentation_cut(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& bg, double precision) {
  if (mask.size() == frame.size())
    return segmentation_composite(frame, mask, bg.empty() ? cv::Mat(cv::Mat::zeros(frame.size(), frame.type())) : bg,
                                  precision);
  // A few milliseconds of work at most: on the calling thread alone, which then never waits in
  // OpenCV's pool for (or runs) other threads' work.
  CvSerialScope serial;
  return select_by_mask(frame, person_selection(mask, frame.size(), precision), bg);
}

cv::Mat Halvane::_apply_bg_replace(cv::Mat frame, PersonMask ready, const MaskFit& shown_fit) {
  const BackgroundSettings s = _get_bg_settings ? _get_bg_settings() : BackgroundSettings{};
  const QString mode = s.mode;
  // The worker segments its results only while this mode asks for it; masks made for earlier
  // pictures are not kept for a later return to it.
  if (mode != "ai") {
    if (_worker) _worker->set_mask_source(nullptr);
    if (_mp_seg) _mp_seg->forget();
  }
  if (mode != "greenscreen" && mode != "ai") return frame;
  const int h = frame.rows, w = frame.cols;
  const QString bp = s.bg_path.value_or(QString());
  if (!bp.isEmpty() && bp != _bg_img_path_cache) {
    // Read off this thread, as the image source reads pictures (regular files only, bounded
    // before and while decoding, a large picture reduced to the largest frame size), and
    // stretched there to this frame's size. Until it is there the frames keep the background
    // they had; an unreadable picture gives black, and is not tried again until another is chosen.
    _bg_img_path_cache = bp;
    _picture_reader()->request(
        PictureLoader::kBackground, bp, this,
        [this, bp](const PictureRead& r) {
          if (bp != _bg_img_path_cache) return;  // another picture was chosen meanwhile
          _bg_img_cache = r.image;
          const QString name = QFileInfo(bp).fileName();
          if (r.problem == PictureProblem::too_large)
            statusBar()->showMessage(tf("status_bg_picture_too_large", name, r.original.width, r.original.height,
                                        r.max_pixels / 1000000));
          else if ((r.problem == PictureProblem::costly || r.problem == PictureProblem::refused))
            statusBar()->showMessage(tf("status_bg_picture_refused", name, r.reason));
        },
        cv::Size(w, h));
  }
  const double precision = s.precision.value_or(0.25);
  const bool preview = s.preview.value_or(false);

  if (mode == "greenscreen") {
    cv::Mat bg;
    if (_bg_img_cache.empty()) {
      bg = cv::Mat::zeros(frame.size(), frame.type());
    } else if (_bg_img_cache.size() == frame.size()) {
      bg = _bg_img_cache.clone();
    } else {
      cv::resize(_bg_img_cache, bg, cv::Size(w, h));
    }
    cv::Mat out = greenscreen_composite(frame, bg);
    if (preview && _set_bg_preview) _set_bg_preview(out);
    return out;
  }
  // A segmentation that cannot run (the component missing, its model refused, here or on the
  // worker's or the segmentation thread) is said in the status bar once for each run of failures,
  // when this frame has been handled; the frames pass uncut meanwhile.
  struct SayFailure {
    Halvane* w;
    ~SayFailure() {
      const SegmentationFailure failure = segmentation_failure();
      if (failure.run == w->_seg_failure_shown) return;
      w->_seg_failure_shown = failure.run;
      w->statusBar()->showMessage(tf("status_bg_ai_unavailable", QString::fromStdString(failure.why)));
    }
  } say_failure{this};
  try {
    outside::SegmentationModule* module = nullptr;
    try {
      module = outside::Registry::instance().bind<outside::SegmentationModule>(outside::kSegmentationName);
    } catch (const std::exception& e) {
      note_segmentation_failure(e.what());
      throw;
    }
    MaskFit fit = shown_fit;
    fit.precision = precision;
    // The worker segments only while its masks fit what is shown (not for split views or the raw
    // frame).
    if (_worker) _worker->set_mask_source(fit.known() ? module : nullptr, fit);
    // The worker's mask for this frame when the hand-out has one, with its selection when the
    // worker made it for this very fit.
    const bool selected = !ready.select.empty() && fit.known() && ready.fit == fit && ready.select.size() == frame.size();
    cv::Mat mask;
    if (!selected && !ready.empty()) mask = rotate_by_index(ready.mask, fit.rotation);
    if (!selected && mask.empty()) {
      // Else the window's own segmentation thread gets the frame, and the frame is cut with the
      // newest mask that thread has made for frames of its size (one or more frames behind), or
      // passes uncut until there is one: this thread never builds or runs the network, nor waits.
      if (!_mp_seg) _mp_seg.reset(SegmentationThread::start_new());
      _mp_seg->offer(module, frame);
      mask = _mp_seg->newest_mask(frame.size());
      if (mask.empty()) return frame;
      ++g_cut_with_own_mask;
    } else if (_mp_seg) {
      // That thread's masks serve only the run of frames it is given: none is kept for a later
      // return to it (the compare button pressed minutes on).
      _mp_seg->forget();
    }
    // The background is read in place: the cached picture when it has the frame's size, else
    // stretched to it; black is no picture at all.
    cv::Mat bg;
    if (!_bg_img_cache.empty()) {
      if (_bg_img_cache.size() == frame.size()) bg = _bg_img_cache;
      else cv::resize(_bg_img_cache, bg, cv::Size(w, h));
    }
    // With the worker's selection only the copying pass is left, shared with the sharpening's
    // threads; a frame nobody else holds (the hand-out's own sharpened picture) is cut where it lies.
    cv::Mat out;
    if (selected) {
      ++g_cut_with_selection;
      if (frame.u && frame.u->refcount == 1 && frame.type() == CV_8UC3) {
        select_by_mask_in_place(frame, ready.select, bg, sharpen_threads());
        out = frame;
      } else {
        out = select_by_mask(frame, ready.select, bg, sharpen_threads());
      }
    } else {
      out = segmentation_cut(frame, mask, bg, precision);
    }
    if (preview && _set_bg_preview) _set_bg_preview(out);
    return out;
  } catch (...) {
    return frame;
  }
}

}  // namespace velm
