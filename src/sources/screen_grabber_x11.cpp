// The X11 screen grabber.
#include "sources/screen_grabber_x11.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "sources/x11_common.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace velm {
namespace {

// A std::string twin of the rectangle text, for GrabError messages built without Qt.
std::string rect_text(const PixelRect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + " at (" +
         std::to_string(r.left) + ", " + std::to_string(r.top) + ")";
}

// One shared-memory image of a fixed size, attached to the X server while it lives.
class ShmImage final {
 public:
  // The steps must come in this order: image header, segment sized from bytes_per_line, local
  // attach, then server attach. A constructor that throws never runs the destructor, so each
  // failure calls cleanup() itself first.
  ShmImage(Display* d, Visual* visual, int depth, int width, int height) : d_(d) {
    img_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_,
                           static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!img_) throw GrabError("XShmCreateImage failed");
    const size_t bytes = static_cast<size_t>(img_->bytes_per_line) * static_cast<size_t>(height);
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      // errno is saved before cleanup(), whose system calls could overwrite it.
      const int err = errno;
      cleanup();
      throw GrabError(std::string("shmget: ") + std::strerror(err));
    }
    void* addr = shmat(info_.shmid, nullptr, 0);
    // shmat reports failure as (void*)-1, not null.
    if (addr == reinterpret_cast<void*>(-1)) {
      const int err = errno;
      cleanup();
      throw GrabError(std::string("shmat: ") + std::strerror(err));
    }
    // The XImage and the segment info point at the same memory, so the server's writes land in the
    // image's pixels.
    info_.shmaddr = img_->data = static_cast<char*>(addr);
    info_.readOnly = False;
    {
      x11::ErrorTrap trap(d);
      const Bool ok = XShmAttach(d, &info_);
      QString text;
      // An X error arrives asynchronously, so the trap catches it as well as a False return.
      // Either one fails the attach.
      if (trap.take_error("XShmAttach", &text) || !ok) {
        cleanup();
        throw GrabError(text.isEmpty() ? std::string("XShmAttach failed") : text.toStdString());
      }
    }
    // Set only once the attach has succeeded, so cleanup() detaches only a segment the server
    // really holds.
    attached_ = true;
    // Marked for removal now: the segment goes with the last detach, even after a crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    removed_ = true;
  }
  ~ShmImage() { cleanup(); }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* image() const { return img_; }
  int width() const { return img_->width; }
  int height() const { return img_->height; }

 private:
  // Undoes whatever the constructor got as far as doing. Each step clears its field, so a second
  // call does nothing. The server detaches and XSync waits for it before the memory is detached
  // locally.
  void cleanup() noexcept {
    if (attached_) {
      x11::ErrorTrap trap(d_);
      XShmDetach(d_, &info_);
      XSync(d_, False);
      attached_ = false;
    }
    if (img_) {
      XDestroyImage(img_);  // frees the structure only: the pixels are the segment's
      img_ = nullptr;
    }
    // Skips an address that was never set and the failure value of shmat.
    if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) {
      shmdt(info_.shmaddr);
      info_.shmaddr = nullptr;
    }
    if (info_.shmid >= 0 && !removed_) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      removed_ = true;
    }
  }

  Display* d_;
  XImage* img_ = nullptr;
  // shmid starts at -1, so cleanup() skips segment removal when shmget never ran.
  XShmSegmentInfo info_{0, -1, nullptr, False};
  bool attached_ = false;
  bool removed_ = false;
};

// Entry 0 is always the desktop. XRRGetMonitors needs RandR 1.5 or newer, and its True argument
// asks for active monitors only. Monitors without area are skipped.
std::vector<PixelRect> query_monitors(Display* d, Window root, const PixelRect& desktop) {
  std::vector<PixelRect> list{desktop};
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &count);
    if (mons) {
      for (int i = 0; i < count; ++i)
        if (mons[i].width > 0 && mons[i].height > 0)
          list.push_back({mons[i].x, mons[i].y, mons[i].width, mons[i].height});
      XRRFreeMonitors(mons);
    }
  }
  // A display without monitor information is one monitor the size of the screen.
  if (list.size() == 1) list.push_back(desktop);
  return list;
}

}  // namespace

// All the state of one connection. open() fills it and close() empties it.
struct X11ScreenGrabber::Impl {
  Shm shm_mode;
  QString display_name;
  x11::DisplayPtr display;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  PixelRect desktop;
  std::vector<PixelRect> monitors;
  // Decided in open() by the probe. False means grab_plain is used for everything.
  bool shm = false;
  // Shared images reused while the size (and for windows the visual) stays the same.
  std::unique_ptr<ShmImage> region_image;
  std::unique_ptr<ShmImage> window_image;
  // The visual the window image was made for. A different visual drops that image.
  Visual* window_visual = nullptr;

  // Also called only for its check by monitors() and grab_region(), so that a closed grabber
  // throws.
  Display* dpy() const {
    if (!display) throw GrabError("the grabber is not open");
    return display.get();
  }

  // Copies `r` of `drawable` (a viewable window or the root) into `slot`'s shared image.
  cv::Mat grab_shm(std::unique_ptr<ShmImage>& slot, Drawable drawable, Visual* vis, int dep,
                   const PixelRect& r) {
    // A new segment is made only when the size or depth changes, so a steady crop reuses one
    // segment tick after tick.
    if (!slot || slot->width() != r.width || slot->height() != r.height ||
        slot->image()->depth != dep) {
      // The old segment is released before the new one is made, so two are never held at once.
      slot.reset();
      slot = std::make_unique<ShmImage>(dpy(), vis, dep, r.width, r.height);
    }
    x11::ErrorTrap trap(dpy());
    const Bool ok = XShmGetImage(dpy(), drawable, slot->image(), r.left, r.top, AllPlanes);
    // Turns an X error caught during the copy into a GrabError, before the return value is looked
    // at.
    trap.check("XShmGetImage");
    if (!ok) throw GrabError("XShmGetImage failed for " + rect_text(r));
    return x11::image_to_bgr(slot->image());
  }

  // Without shared memory, each call asks the server for a fresh image, and ImagePtr frees it.
  cv::Mat grab_plain(Drawable drawable, const PixelRect& r) {
    x11::ErrorTrap trap(dpy());
    x11::ImagePtr img(XGetImage(dpy(), drawable, r.left, r.top, static_cast<unsigned>(r.width),
                                static_cast<unsigned>(r.height), AllPlanes, ZPixmap));
    trap.check("XGetImage");
    if (!img) throw GrabError("XGetImage failed for " + rect_text(r));
    return x11::image_to_bgr(img.get());
  }
};

// Only stores the settings. Nothing touches the display until open().
X11ScreenGrabber::X11ScreenGrabber(Shm shm, QString display_name) : d_(std::make_unique<Impl>()) {
  d_->shm_mode = shm;
  d_->display_name = std::move(display_name);
}

X11ScreenGrabber::~X11ScreenGrabber() { close(); }

// Calling close() first makes a second open() start from scratch.
void X11ScreenGrabber::open() {
  close();
  x11::DisplayPtr display = x11::open_display(d_->display_name);
  if (!display) {
    const QString name =
        d_->display_name.isEmpty() ? QString::fromLocal8Bit(qgetenv("DISPLAY")) : d_->display_name;
    throw GrabError("cannot open X display \"" + name.toStdString() + "\"");
  }
  Display* d = display.get();
  const int screen = DefaultScreen(d);
  d_->root = RootWindow(d, screen);
  d_->visual = DefaultVisual(d, screen);
  d_->depth = DefaultDepth(d, screen);
  // The screen's full size at origin (0, 0). grab_window clips windows to this rectangle.
  d_->desktop = {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
  {
    x11::ErrorTrap trap(d);
    d_->monitors = query_monitors(d, d_->root, d_->desktop);
    trap.check("XRRGetMonitors");
  }
  // Stored only after the monitor query succeeded. On a throw the local pointer drops the
  // connection, and the grabber stays closed.
  d_->display = std::move(display);
  d_->shm = false;
  if (d_->shm_mode == Shm::Auto && XShmQueryExtension(d)) {
    // The extension can be present but unusable (a remote display): try one small segment.
    try {
      // The 1×1 probe is built and destroyed at once. Only whether it could attach matters.
      ShmImage probe(d, d_->visual, d_->depth, 1, 1);
      d_->shm = true;
    } catch (const GrabError&) {
      d_->shm = false;
    }
  }
}

void X11ScreenGrabber::close() noexcept {
  // The images go before the display because their cleanup() detaches through that display.
  d_->region_image.reset();
  d_->window_image.reset();
  d_->window_visual = nullptr;
  d_->display.reset();
  d_->monitors.clear();
  d_->shm = false;
}

bool X11ScreenGrabber::uses_shm() const { return d_->shm; }

std::vector<PixelRect> X11ScreenGrabber::monitors() {
  d_->dpy();
  return d_->monitors;
}

cv::Mat X11ScreenGrabber::grab_region(const PixelRect& region) {
  d_->dpy();
  if (region.width <= 0 || region.height <= 0)
    throw GrabError("capture region " + rect_text(region) + " has no pixels");
  // Desktop regions are read from the root window with the screen's default visual and depth.
  return d_->shm ? d_->grab_shm(d_->region_image, d_->root, d_->visual, d_->depth, region)
                 : d_->grab_plain(d_->root, region);
}

cv::Mat X11ScreenGrabber::grab_window(unsigned long window) {
  Display* d = d_->dpy();
  x11::ErrorTrap trap(d);
  // The window manager's frame (or the window itself without one): the whole window with its
  // title bar and borders.
  const Window frame = x11::top_level_of(d, static_cast<Window>(window));
  // Any X error from the frame lookup fails the grab with that call's name.
  trap.check("XQueryTree");
  XWindowAttributes attrs;
  // Zeroed so that no field is left unset if the call fails.
  std::memset(&attrs, 0, sizeof attrs);
  const Status st = XGetWindowAttributes(d, frame, &attrs);
  trap.check("XGetWindowAttributes");
  if (!st) throw GrabError("XGetWindowAttributes failed for window " + std::to_string(window));
  const int ww = attrs.width, hh = attrs.height;
  // A window without area is not an error: the caller gets an empty image and makes no report.
  if (ww <= 0 || hh <= 0) return cv::Mat();
  if (attrs.map_state != IsViewable)
    throw GrabError("window " + std::to_string(window) + " is not shown");

  // Only the part of the window that lies on the screen can be read; the rest stays black.
  int rx = 0, ry = 0;
  Window child = 0;
  // Finds where the frame's top-left corner lies on the root window.
  XTranslateCoordinates(d, frame, d_->root, 0, 0, &rx, &ry, &child);
  trap.check("XTranslateCoordinates");
  // Intersects the window with the desktop. Example: a 800×600 window at (-100, 50) on a 1920×1080
  // desktop gives x0 0, y0 50, x1 700, y1 650, so visible is {100, 0, 700, 600}.
  const int x0 = std::max(rx, d_->desktop.left), y0 = std::max(ry, d_->desktop.top);
  const int x1 = std::min(rx + ww, d_->desktop.left + d_->desktop.width);
  const int y1 = std::min(ry + hh, d_->desktop.top + d_->desktop.height);
  cv::Mat out(hh, ww, CV_8UC3, cv::Scalar(0, 0, 0));
  // A window entirely off the screen comes back as an all-black image of its full size.
  if (x1 <= x0 || y1 <= y0) return out;
  const PixelRect visible{x0 - rx, y0 - ry, x1 - x0, y1 - y0};
  cv::Mat part;
  if (d_->shm) {
    // The shared image is built for one visual, so a window of another visual forces a new one.
    if (d_->window_visual != attrs.visual) d_->window_image.reset();
    d_->window_visual = attrs.visual;
    part = d_->grab_shm(d_->window_image, frame, attrs.visual, attrs.depth, visible);
  } else {
    part = d_->grab_plain(frame, visible);
  }
  // A fully visible window needs no black canvas, and the grabbed part is returned as it is.
  if (visible.left == 0 && visible.top == 0 && visible.width == ww && visible.height == hh)
    return part;
  part.copyTo(out(cv::Rect(visible.left, visible.top, visible.width, visible.height)));
  return out;
}

}  // namespace velm
