#pragma once
// Inside the RTSP server: everything that lives on its GLib loop thread, and the media that are
// fed right now. gst_rtsp_server.cpp builds the media and feeds them; network_guard.cpp decides
// which connections and sessions the network gets and ends those that do nothing.
// GLib's headers come before Qt's, whose `signals` keyword they use as a name.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "components/rtsp_server/gst_rtsp_server.h"
#include "components/rtsp_server/server_limits.h"

namespace velm::rtsp {

std::int64_t monotonic_ms();

// Calls `visit` with each element of `bin` made by the element factory `factory` (by name), until
// it returns false.
void each_element_made_by(GstBin* bin, const char* factory, const std::function<bool(GstElement*)>& visit);

// A type of the server's own (a subclass of a library class), registered once in the process
// whichever copy of the server asks first.
GType server_type(const char* name, GType parent, std::size_t class_size, std::size_t instance_size,
                  GClassInitFunc class_init);

struct ClientCount {
  int in_all = 0;
  int from_address = 0;
};
// The server's clients, and those from `address` (nullptr: none counted).
ClientCount count_clients(GstRTSPServer* server, const char* address);

// When RTCP last came from each UDP receiver the server sends to, by the address and port it came
// from ("address:port"), whatever SSRC the packets carry: players of one family may all report
// under one SSRC, and the media gives a source's reports to one transport only. Any thread.
class RtcpArrivals final {
 public:
  // Notes packets from `from` from now on (until keep_only leaves it out).
  void expect(const std::string& from);
  // Notes exactly these origins from now on (each expected), forgetting the others.
  void keep_only(const std::vector<std::string>& from);
  // A packet came from `from`: noted when it is expected.
  void seen(const std::string& from, std::int64_t now_ms);
  // When the last packet from `from` came; 0 when none did.
  std::int64_t last_ms(const std::string& from) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::int64_t> last_;
};

// What one media's video encoder was handed and what its payloader sent on (PictureLog), kept
// for the newest few thousand frames. Any thread.
class PictureRecord final {
 public:
  void fed(std::uint64_t pts);
  void made(std::uint64_t pts, std::uint32_t rtp);
  PictureLog log() const;

 private:
  static constexpr std::size_t kKept = 8192;
  mutable std::mutex m_;
  std::deque<std::uint64_t> fed_;
  std::deque<PictureLog::Made> made_;
};

// The sockets of the server's connections as the guard holds them (network_guard.cpp).
class Wires;

struct GstRtspServer::Loop {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GSocket* listen_socket = nullptr;
  GSource* listen_source = nullptr;
  GSource* sweep_source = nullptr;
  GSource* request_watch = nullptr;  // cuts requests beyond the sane size
  std::thread thread;
  int fps = 20;
  int send_buffer = 0;  // bytes of SO_SNDBUF for each connection taken (0: the system's)
  ServerLimits limits;
  int spare_fd = -1;  // given up to take one pending connection off a full descriptor table

  // Counts for tests and the log (any thread reads them).
  std::atomic<int> accepted{0};
  std::atomic<int> refused_address{0}, refused_all{0}, refused_descriptors{0};
  std::atomic<int> closed_idle{0}, ended_silent{0}, refused_sessions{0};
  std::atomic<int> media_built{0};
  std::atomic<int> displaced_connections{0}, displaced_sessions{0}, ended_orphaned{0};
  std::atomic<int> tcp_skips{0}, tcp_items_skipped{0};
  // Set from any thread (without a lock: the media's own threads set it): the feeder starts a new
  // picture group in every media with its next frame.
  std::atomic<bool> key_wanted{false};
  std::atomic<int> cut_requests{0};

  // Shared with the probes on the media's RTCP sources, which may outlive the loop.
  std::shared_ptr<RtcpArrivals> rtcp_arrivals = std::make_shared<RtcpArrivals>();
  // Shared with the sockets, which may outlive the loop.
  std::shared_ptr<Wires> wires;

  // Only the loop thread: when a connection was last seen, for the linger of the media.
  std::int64_t last_connection_ms = 0;

  // The media key's generation: a media that is given up (unused for a while, torn down or
  // failed) is left to finish on its own while new requests get a new one.
  std::atomic<unsigned> generation{0};
  bool keep_media = true;  // a prepared media is kept between connections (not with sound)

  // One prepared media and the pacing of the frames it was given.
  struct Fed {
    GstRTSPMedia* media = nullptr;
    GstElement* appsrc = nullptr;
    bool caps_set = false;
    bool held = false;   // the server keeps it prepared between connections
    int viewers = 0;     // transports playing when it was last fed
    bool key_wanted = false;  // a viewer joined since the last frame it was given
    FrameClock clock;
    unsigned generation = 0;  // of the key it was made for
    std::shared_ptr<PictureRecord> record;
  };

  std::mutex media_m;  // guards the fields below (loop thread, media threads, feeder)
  // Every media with a source: all of them get each frame, so a media that comes and goes
  // never takes the pictures away from another.
  std::vector<Fed> fed;
  std::shared_ptr<PictureRecord> newest_record;  // of the media built last
  cv::Size size;         // the stream's size once known
  bool closing = false;  // shutting down: no media is held any more

  ~Loop();

  // gst_rtsp_server.cpp: the media.
  void set_caps_locked(Fed& f);
  void release(Fed& f);
  void drop_all_locked();
  static void on_unprepared(GstRTSPMedia* media, gpointer user);
  static void on_prepared(GstRTSPMedia* media, gpointer user);
  static void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer user);
  static void on_target_state(GstRTSPMedia* media, gint state, gpointer user);
  // "send-message" of a connection: the media its request held are let go.
  static void on_answer(GstRTSPClient* client, gpointer ctx, gpointer message, gpointer user);
  // Lets go of held media that nobody connected to for the linger time, or that failed.
  void release_idle_media(std::int64_t now_ms, bool no_connections);
  static gboolean shut_down(gpointer user);
  // The generation for the next request's media key (a new one when the current media is
  // being torn down or failed). The request being handled on this thread holds the current
  // media prepared until it is answered. Any thread.
  unsigned media_generation();

  // network_guard.cpp: connections and sessions.
  // Makes the server serve its connections as the guard needs (before it takes any).
  void guard_clients();
  // Opens the listening socket and watches it; false with `error` set when it cannot listen.
  bool listen(GError** error);
  static gboolean on_incoming(GSocket* socket, GIOCondition condition, gpointer user);
  void take_or_refuse(GSocket* socket);
  // Closes a connection of the address holding most for a newcomer from `address`, when the fair
  // share gives it one; false when it gives none.
  bool make_room_for_connection(const char* address);
  void shed_one_pending();
  static void on_client_connected(GstRTSPServer* server, GstRTSPClient* client, gpointer user);
  static void on_client_closed(GstRTSPClient* client, gpointer user);
  static gboolean sweep(gpointer user);
  void close_idle_connections(std::int64_t now_ms);
  // Answers 400 to and closes the connections that are sending a request beyond the sane size.
  void cut_overlong_requests(std::int64_t now_ms);
  // Closes every connection, also one whose request is being read (shutting down), and waits
  // (briefly) until they have closed: their handlers use the loop.
  void close_all_clients();
  void wait_for_clients();
  void end_silent_udp_sessions(std::int64_t now_ms);
  // Makes the stream's RTCP sources note where each packet came from (once per source).
  void watch_rtcp_sources(GstRTSPStream* stream);
  void note_playing(std::int64_t now_ms);
};

}  // namespace velm::rtsp
