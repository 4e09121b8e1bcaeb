#pragma once
// A scriptable screen grabber for tests: a fixed monitor list, region grabs filled with a colour
// (or failing), windows by id with their size (or failing), and a record of every call.
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sources/screen_grabber.h"

namespace velm::testing {

class FakeScreenGrabber final : public ScreenGrabber {
 public:
  struct FakeWindow {
    int width = 0;
    int height = 0;
    std::optional<std::string> error;  // thrown as GrabError when set
  };

  std::vector<PixelRect> monitor_list{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  std::optional<std::string> open_error, monitors_error, region_error;
  std::map<unsigned long, FakeWindow> windows;
  cv::Scalar colour{10, 20, 30};

  // Records; `journal`, when set, also receives "open" and "close" (it outlives the grabber).
  int open_calls = 0, close_calls = 0;
  std::shared_ptr<std::vector<std::string>> journal;
  std::vector<PixelRect> regions;
  std::vector<unsigned long> window_grabs;

  void open() override {
    ++open_calls;
    if (journal) journal->push_back("open");
    if (open_error) throw GrabError(*open_error);
  }
  void close() noexcept override {
    ++close_calls;
    if (journal) journal->push_back("close");
  }
  std::vector<PixelRect> monitors() override {
    if (monitors_error) throw GrabError(*monitors_error);
    return monitor_list;
  }
  cv::Mat grab_region(const PixelRect& r) override {
    regions.push_back(r);
    if (region_error) throw GrabError(*region_error);
    return cv::Mat(r.height, r.width, CV_8UC3, colour);
  }
  // A window image whose pixel (x, y) holds (x % 256, y % 256, 7), so a cut can be located.
  cv::Mat grab_window(unsigned long id) override {
    window_grabs.push_back(id);
    auto it = windows.find(id);
    if (it == windows.end()) throw GrabError("BadWindow (invalid Window parameter)");
    if (it->second.error) throw GrabError(*it->second.error);
    if (it->second.width <= 0 || it->second.height <= 0) return cv::Mat();
    cv::Mat img(it->second.height, it->second.width, CV_8UC3);
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x)
        img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x % 256),
                                            static_cast<uchar>(y % 256), 7);
    return img;
  }
};

}  // namespace velm::testing
