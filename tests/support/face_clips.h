#pragma once
// Clips for the face engine's tests and benchmark: made by the real ffmpeg (a child given its
// arguments one by one) from the test portraits, each looped as a still at 15 frames per second,
// and read back whole; and Debian's sample videos (opencv-doc, installed by scripts/install-deps).
#include <QProcess>
#include <QStringList>
#include <climits>
#include <cstdio>
#include <functional>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

namespace velm::testing {

// Where the opencv-doc package puts its sample videos (`dpkg -L opencv-doc`): a street scene seen
// from above (vtest.avi) and an animated film clip with hard cuts (Megamind.avi).
inline const std::string kSampleVideoDir = "/usr/share/doc/opencv-doc/examples/data";

// Hands every frame of a video file (at most `max_frames`) to `fn` with its number, one at a
// time (a whole clip at 720p would hold hundreds of megabytes); gives the number of frames read.
inline int each_frame(const std::string& file, const std::function<void(int, const cv::Mat&)>& fn,
                      int max_frames = INT_MAX) {
  cv::VideoCapture cap(file);
  cv::Mat f;
  int n = 0;
  while (n < max_frames && cap.read(f)) fn(n++, f);
  return n;
}

// Every frame of a short video file (at most `max_frames`).
inline std::vector<cv::Mat> read_video(const std::string& file, int max_frames = INT_MAX) {
  std::vector<cv::Mat> frames;
  each_frame(file, [&](int, const cv::Mat& f) { frames.push_back(f.clone()); }, max_frames);
  return frames;
}

// Makes `out` (motion JPEG) from `inputs` with the filter graph `filter`, `frames` frames long. On
// failure: false, and ffmpeg's message in `error`.
inline bool make_clip(const std::string& out, const std::vector<std::string>& inputs, const std::string& filter,
                      int frames, std::string* error = nullptr) {
  QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
  for (const auto& in : inputs) args << "-loop" << "1" << "-framerate" << "15" << "-i" << QString::fromStdString(in);
  args << "-filter_complex" << QString::fromStdString(filter) << "-frames:v" << QString::number(frames) << "-c:v"
       << "mjpeg" << "-q:v" << "2" << QString::fromStdString(out);
  QProcess ff;
  ff.start("ffmpeg", args);
  const bool done = ff.waitForFinished(120000);
  if (!done || ff.exitStatus() != QProcess::NormalExit || ff.exitCode() != 0) {
    if (error) *error = "ffmpeg failed: " + ff.readAllStandardError().toStdString() + ff.errorString().toStdString();
    return false;
  }
  return true;
}

// make_clip, read back whole (for short clips).
inline std::vector<cv::Mat> ffmpeg_clip(const std::string& out, const std::vector<std::string>& inputs,
                                        const std::string& filter, int frames, std::string* error = nullptr) {
  if (!make_clip(out, inputs, filter, frames, error)) return {};
  return read_video(out);
}

// A face going out of focus as a defocused webcam shows it: the first input (a portrait) scaled to
// `side` pixels on a grey 1280x720 frame, its Gaussian blur rising from nothing to `sigma` pixels
// over `ramp` frames and staying there, then sensor noise of strength `noise` (new on every frame,
// from a fixed seed).
inline std::string blur_ramp_filter(int side, int x, int y, double sigma, int ramp, int noise, int seed) {
  std::string cmds;
  char buf[96];
  for (int i = 1; i <= ramp; ++i) {
    const double s = sigma * i / ramp;
    std::snprintf(buf, sizeof buf, "%.4f gblur sigma %.3f, gblur sigmaV %.3f;", (i - 0.5) / 15.0, s, s);
    cmds += buf;
  }
  std::snprintf(buf, sizeof buf, "[0:v]scale=%d:%d,sendcmd=c='", side, side);
  std::string f = buf + cmds;
  std::snprintf(buf, sizeof buf, "',gblur=sigma=0.01[f];color=c=gray:s=1280x720:r=15[bg];[bg][f]overlay=x=%d:y=%d:", x, y);
  f += buf;
  std::snprintf(buf, sizeof buf, "shortest=1,noise=alls=%d:allf=t:all_seed=%d", noise, seed);
  return f + buf;
}

}  // namespace velm::testing
