// Pings a running window as a window manager does (_NET_WM_PING) and writes how long each answer
// took. A Qt window answers a ping on its GUI thread between two events, so a late answer is the
// time the window's thread was held: what a window manager measures before it offers to end an
// unresponsive program.
//
//   window_pings TITLE-PART [--every MS] [--for SECONDS] [--out FILE]
//
// Finds the top-level window whose name holds TITLE-PART (and that takes pings) on $DISPLAY, then
// sends a ping every MS milliseconds (default 10) for SECONDS (default 60, 0: until killed) and
// writes one line per ping: the wall-clock time it was sent (seconds since the epoch, as
// `date +%s.%N` gives it) and its delay in milliseconds (-1 when it was never answered). At the
// end it prints the count, the longest delay and when that ping was sent.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t quit = 0;

double wall_s() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double mono_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

std::string window_name(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (name.empty()) {
    char* plain = nullptr;
    if (XFetchName(d, w, &plain) && plain) {
      name = plain;
      XFree(plain);
    }
  }
  return name;
}

bool takes_pings(Display* d, Window w) {
  Atom* protocols = nullptr;
  int n = 0;
  bool yes = false;
  if (XGetWMProtocols(d, w, &protocols, &n)) {
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    for (int i = 0; i < n; ++i) yes = yes || protocols[i] == ping;
    XFree(protocols);
  }
  return yes;
}

// Depth-first through the tree (a window manager puts the client under a frame of its own).
Window find_window(Display* d, Window at, const std::string& part) {
  if (takes_pings(d, at) && window_name(d, at).find(part) != std::string::npos) return at;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, at, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], part);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_pings TITLE-PART [--every MS] [--for SECONDS] [--out FILE]\n");
    return 2;
  }
  const std::string part = argv[1];
  int every_ms = 10;
  double for_s = 60;
  const char* out_path = nullptr;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--every")) every_ms = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--for")) for_s = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--out")) out_path = argv[i + 1];
  }
  std::signal(SIGINT, [](int) { quit = 1; });
  std::signal(SIGTERM, [](int) { quit = 1; });

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "window_pings: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  Window target = 0;
  for (int tries = 0; tries < 300 && !target && !quit; ++tries) {
    target = find_window(d, root, part);
    if (!target) poll(nullptr, 0, 100);
  }
  if (!target) {
    std::fprintf(stderr, "window_pings: no window named *%s* that takes pings\n", part.c_str());
    return 1;
  }
  // The answer goes to the root window, to those who listen for its children's changes.
  XSelectInput(d, root, StructureNotifyMask | SubstructureNotifyMask);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);

  struct Sent {
    double wall;
    double at_ms;
    double delay_ms = -1;
  };
  std::map<long, Sent> sent;
  long next_id = 1;
  const double start = mono_ms();
  double next_send = start;
  const int fd = ConnectionNumber(d);
  // Notes the answers that have come: each ping's delay is the time until its answer.
  auto take_answers = [&] {
    while (XPending(d)) {
      XEvent e{};
      XNextEvent(d, &e);
      if (e.type != ClientMessage || e.xclient.message_type != protocols || Atom(e.xclient.data.l[0]) != ping) continue;
      auto it = sent.find(e.xclient.data.l[1]);
      if (it != sent.end() && it->second.delay_ms < 0) it->second.delay_ms = mono_ms() - it->second.at_ms;
    }
  };
  while (!quit && (for_s <= 0 || mono_ms() - start < for_s * 1000.0)) {
    const double now = mono_ms();
    if (now >= next_send) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = target;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = long(ping);
      e.xclient.data.l[1] = next_id;  // the "time stamp", handed back unchanged
      e.xclient.data.l[2] = long(target);
      XSendEvent(d, target, False, NoEventMask, &e);
      XFlush(d);
      sent[next_id] = Sent{wall_s(), now};
      ++next_id;
      next_send += every_ms;
      if (next_send < now) next_send = now + every_ms;
    }
    take_answers();
    pollfd p{fd, POLLIN, 0};
    const int wait = int(std::max(0.0, next_send - mono_ms()));
    poll(&p, 1, std::min(wait, every_ms));
  }
  // Answers still on their way get a moment.
  const double grace = mono_ms();
  while (mono_ms() - grace < 1000) {
    take_answers();
    poll(nullptr, 0, 10);
  }
  FILE* out = out_path ? std::fopen(out_path, "w") : nullptr;
  double worst = -1, worst_at = 0;
  int unanswered = 0;
  for (const auto& [id, s] : sent) {
    if (out) std::fprintf(out, "%.3f %.1f\n", s.wall, s.delay_ms);
    if (s.delay_ms < 0) ++unanswered;
    if (s.delay_ms > worst) {
      worst = s.delay_ms;
      worst_at = s.wall;
    }
  }
  if (out) std::fclose(out);
  std::printf("pings %zu, unanswered %d, longest %.1f ms (sent at %.3f)\n", sent.size(), unanswered, worst, worst_at);
  XCloseDisplay(d);
  return 0;
}
