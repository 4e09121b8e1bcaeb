#pragma once
// The X11 screen grabber: monitors from XRandR, desktop regions through MIT-SHM (XGetImage when
// the extension is missing or unusable), windows by copying their frame window the same way. Every
// X error inside a call becomes that call's GrabError; none ends the process.
#include <memory>

#include "sources/screen_grabber.h"

namespace velm {

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  enum class Shm { Auto, Off };
  // `display_name` empty: the DISPLAY of the environment.
  explicit X11ScreenGrabber(Shm shm = Shm::Auto, QString display_name = QString());
  ~X11ScreenGrabber() override;
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  void open() override;
  void close() noexcept override;
  std::vector<PixelRect> monitors() override;
  cv::Mat grab_region(const PixelRect& region) override;
  cv::Mat grab_window(unsigned long window) override;

  // Whether desktop regions go through shared memory (after open).
  bool uses_shm() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace velm
