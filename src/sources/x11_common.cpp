// The X11 layer's shared pieces.
#include <QByteArray>
#include <chrono>
#include <thread>
#include <opencv2/imgproc.hpp>

#include "sources/screen_grabber.h"
#include "sources/x11_common.h"

#include <X11/Xatom.h>

namespace velm::x11 {
namespace {

// Each live trap's State links to the one made before it through outer, so the handler walks from
// the innermost trap outward; the constructor pushes and the destructor pops, which needs traps to
// end in the reverse order of their making.
ErrorTrap::State* g_trap = nullptr;  // innermost live trap
// Set only by the trap that actually installed the handler, and cleared when that trap ends, so
// nested traps leave it untouched.
XErrorHandler g_previous = nullptr;  // the handler that was there before the outermost trap

// Only the first error of a trap is kept: later ones are dropped until take_error clears hit, so
// the text names the call that failed first. An error on a display no live trap watches goes to
// the saved handler, or is dropped when there is none.
int trap_handler(Display* d, XErrorEvent* e) {
  for (ErrorTrap::State* s = g_trap; s; s = s->outer) {
    if (s->display == d) {
      if (!s->hit) {
        s->hit = true;
        s->error_code = e->error_code;
        s->request_code = e->request_code;
      }
      return 0;
    }
  }
  return g_previous ? g_previous(d, e) : 0;
}

// The buffer starts zeroed and one byte less than its size is passed, so the text stays terminated
// even when Xlib fills it; the result reads like "BadWindow ... (request N)".
QString error_text(Display* d, const ErrorTrap::State& s) {
  char buf[256] = {0};
  XGetErrorText(d, s.error_code, buf, sizeof buf - 1);
  return QString::fromLocal8Bit(buf) + QStringLiteral(" (request ") +
         QString::number(s.request_code) + QLatin1Char(')');
}

}  // namespace

// An empty name passes null to XOpenDisplay, which then falls back to the DISPLAY environment
// variable.
DisplayPtr open_display(const QString& name) {
  const QByteArray n = name.toLocal8Bit();
  // A busy server now and then refuses a new connection outright; a few quick retries cover
  // that without holding the caller noticeably when the display really is not there.
  for (int attempt = 0;; ++attempt) {
    if (Display* d = XOpenDisplay(name.isEmpty() ? nullptr : n.constData())) return DisplayPtr(d);
    // Four tries in all, with waits of 10, 20 and 40 ms between them (10 shifted left by the
    // attempt), so a missing display costs about 70 ms before the null result.
    if (attempt == 3) return DisplayPtr();
    std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
  }
}

// The sync runs before the trap is linked, so errors of requests already queued reach whatever
// handler was in place before.
ErrorTrap::ErrorTrap(Display* display) {
  state_.display = display;
  if (display) XSync(display, False);  // earlier errors belong to whoever caused them
  state_.outer = g_trap;
  g_trap = &state_;
  XErrorHandler old = XSetErrorHandler(trap_handler);
  // With a trap already live, the old handler is this one; the inner trap then leaves restore_ and
  // g_previous alone, and only the outermost trap puts the earlier handler back.
  if (old != trap_handler) {
    restore_ = old;
    g_previous = old;
    installed_ = true;
  }
}

// The final sync makes errors of requests still in flight arrive while this trap is still linked,
// not after it is gone.
ErrorTrap::~ErrorTrap() {
  if (state_.display) XSync(state_.display, False);
  g_trap = state_.outer;
  if (installed_) {
    XSetErrorHandler(restore_);
    g_previous = nullptr;
  }
}

// Without the sync, an error of a request already sent could arrive after this returns false. hit
// is cleared so the next error is reported; a null text still consumes the error.
bool ErrorTrap::take_error(const char* what, QString* text) {
  if (state_.display) XSync(state_.display, False);
  if (!state_.hit) return false;
  if (text) *text = QString::fromUtf8(what) + QStringLiteral(": ") + error_text(state_.display, state_);
  state_.hit = false;
  return true;
}

void ErrorTrap::check(const char* what) {
  QString text;
  if (take_error(what, &text)) throw GrabError(text.toStdString());
}

// The checks accept only 32-bit little-endian pixels with red in the third byte, which is the byte
// order OpenCV calls BGRA, so dropping the fourth byte is the only conversion.
cv::Mat image_to_bgr(const XImage* img) {
  if (!img || !img->data) throw GrabError("no image data");
  const bool layout_ok = img->format == ZPixmap && img->bits_per_pixel == 32 &&
                         img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                         img->green_mask == 0x00ff00 && img->blue_mask == 0x0000ff;
  if (!layout_ok) {
    throw GrabError("unsupported pixel format: depth " + std::to_string(img->depth) + ", " +
                    std::to_string(img->bits_per_pixel) + " bits per pixel");
  }
  // bytes_per_line becomes the Mat step, so each row must hold at least width*4 bytes; for a width
  // of 1920 that is 7680.
  if (img->width <= 0 || img->height <= 0 ||
      img->bytes_per_line < static_cast<int>(static_cast<size_t>(img->width) * 4)) {
    throw GrabError("image of " + std::to_string(img->width) + "x" + std::to_string(img->height) +
                    " pixels has the wrong row size");
  }
  // The Mat wraps img->data without copying; cvtColor writes a new buffer, so the returned image
  // stays valid after the XImage is destroyed.
  const cv::Mat bgra(img->height, img->width, CV_8UC4, img->data,
                     static_cast<size_t>(img->bytes_per_line));
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

QString window_title(Display* d, Window w) {
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for at most 4096 32-bit units of type UTF8_STRING; a value of another type, or an empty
  // one, leaves title empty and the code falls through to WM_NAME.
  if (XGetWindowProperty(d, w, net_wm_name, 0, 4096, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    QString title;
    if (type == utf8 && format == 8 && n > 0)
      title = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(n));
    XFree(data);
    if (!title.isEmpty()) return title;
  }
  // WM_NAME is decoded by its own encoding: STRING as Latin-1, UTF8_STRING directly, and anything
  // else through Xlib's text-list converter, whose pieces are joined.
  XTextProperty prop;
  if (!XGetWMName(d, w, &prop) || !prop.value) return QString();
  QString title;
  const char* bytes = reinterpret_cast<const char*>(prop.value);
  const int len = static_cast<int>(prop.nitems);
  if (prop.format == 8 && prop.encoding == XA_STRING) {
    title = QString::fromLatin1(bytes, len);
  } else if (prop.format == 8 && prop.encoding == utf8) {
    title = QString::fromUtf8(bytes, len);
  } else {
    char** list = nullptr;
    int count = 0;
    // A positive result only counts characters that could not be converted, so a partly converted
    // title is still taken.
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list) {
      for (int i = 0; i < count; ++i) title += QString::fromUtf8(list[i]);
      XFreeStringList(list);
    }
  }
  XFree(prop.value);
  return title;
}

bool window_list_property(Display* d, Window root, const char* name, std::vector<Window>* out) {
  // With only_if_exists set, an atom the server has never interned gives 0: no window can carry
  // the property, so nothing is created and false comes back.
  const Atom atom = XInternAtom(d, name, True);
  if (atom == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Up to 1 << 20 32-bit units are requested, so long client lists are read in one call.
  if (XGetWindowProperty(d, root, atom, 0, 1 << 20, False, XA_WINDOW, &type, &format, &n, &after,
                         &data) != Success)
    return false;
  if (!data) return false;
  const bool ok = type == XA_WINDOW && format == 32;
  if (ok) {
    // Format 32 properties come as an array of C longs.
    const unsigned long* ids = reinterpret_cast<const unsigned long*>(data);
    // For format 32, Xlib stores each item in a C long, so the n items copy straight into Window
    // values whatever the long's width.
    out->assign(ids, ids + n);
  }
  XFree(data);
  return ok;
}

// Walks up parents until the parent is the root or none; the 64-step bound stops a changing or
// broken tree from looping forever, and a failed query returns the window reached so far.
Window top_level_of(Display* d, Window w) {
  Window current = w;
  for (int depth = 0; depth < 64; ++depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, current, &root, &parent, &children, &count)) return current;
    if (children) XFree(children);
    if (parent == 0 || parent == root) return current;
    current = parent;
  }
  return current;
}

}  // namespace velm::x11
