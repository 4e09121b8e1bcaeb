#pragma once
// The RTSP server on GStreamer: one shared H.264 media (x264, optional Opus sound from
// PulseAudio) at rtsp://<address>:<port><path>, fed with BGR frames. What the network may take
// of it (connections, sessions, open files) is bounded by ServerLimits.
//
// Threads: start() runs a GLib main loop on a thread of its own (the listening socket, the
// clients, the sessions) and a feeder thread that hands the newest frame to the media. push_frame()
// only stores a reference to the frame in a one-place slot (newest wins) and wakes the feeder;
// the feeder scales the frame to the first size and wraps it without a copy; the media's own
// streaming thread converts, turns and encodes it. stop() ends both threads.
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "components/rtsp_server/server_limits.h"
#include "outside/rtsp_server.h"

namespace velm::rtsp {

// Where the server listens. The shipped component listens on every address, port 8554, "/live".
struct ListenConfig {
  QString address = QStringLiteral("0.0.0.0");
  int port = 8554;
  QString path = QStringLiteral("/live");
};

// The videoflip direction for a rotation in degrees (clockwise), or nullptr for an unknown one.
const char* flip_method(int degrees);

// The media's launch description (the bin the factory builds for the first client).
std::string launch_description(const outside::RtspStartOptions& options);

// The GStreamer elements the options need, each with the Debian package that ships it.
struct NeededElement {
  const char* element;
  const char* package;
};
std::vector<NeededElement> needed_elements(const outside::RtspStartOptions& options);

// The PulseAudio device name for an audio choice: "" for the default source ("mic"), the
// default sink's monitor for "system".
std::string pulse_device(const QString& audio);

// The size the stream keeps for a first frame of w x h: even sides (the encoder's 4:2:0
// pictures need them), at least 2 x 2.
cv::Size stream_size(int w, int h);

// What the server did with the network since its start.
struct NetworkCounts {
  int accepted = 0;
  int refused_address = 0;      // the address already held its share of connections
  int refused_all = 0;          // the server held all the connections it takes
  int refused_descriptors = 0;  // taking it would have left the program short of open files
  int closed_idle = 0;          // closed after setting up nothing for a while
  int ended_silent = 0;         // UDP sessions whose receiver sent no RTCP
  int refused_sessions = 0;     // SETUPs beyond a connection's share of sessions
  int media_built = 0;          // pipelines built for the clients
  int displaced_connections = 0;  // closed for a newcomer from an address that held fewer
  int displaced_sessions = 0;     // ended for a newcomer from an address that held fewer
  int ended_orphaned = 0;         // sessions over TCP whose connection had gone, ended for a newcomer
  int tcp_skips = 0;              // times a viewer over TCP that fell behind skipped to a key picture
  int tcp_items_skipped = 0;      // the pictures (and RTCP packets) those skips dropped
  int cut_requests = 0;           // connections that sent a request beyond the sane size (answered 400)
};

// What the video encoder of the newest media was handed and what came out of its payloader: the
// time (buffer time) of each frame handed to it, and of each picture sent on with that picture's
// RTP time. Only the newest few thousand of each are kept.
struct PictureLog {
  struct Made {
    std::uint64_t pts = 0;
    std::uint32_t rtp = 0;
  };
  std::vector<std::uint64_t> fed;
  std::vector<Made> made;
};

class GstRtspServer final {
 public:
  explicit GstRtspServer(ListenConfig listen = {}, ServerLimits limits = {});
  ~GstRtspServer();
  GstRtspServer(const GstRtspServer&) = delete;
  GstRtspServer& operator=(const GstRtspServer&) = delete;

  // Used by the next start().
  void set_listen(const ListenConfig& listen);
  ListenConfig listen() const;

  // Starts serving (a running server is stopped first). Throws std::runtime_error with a text a
  // user can act on: the port in use, a missing element and its package, an audio source that
  // cannot be opened.
  void start(const outside::RtspStartOptions& options);
  QString mode() const;
  // Never blocks on the encoder; throws when no server runs or the frame is not 8-bit BGR.
  void push_frame(const cv::Mat& bgr);
  // Disconnects every client, closes the port and joins the threads start() began.
  void stop();
  bool is_running() const { return running_.load(); }

  // For tests: how many clients are connected right now, how many sessions exist, and what the
  // server did with the network since its start.
  int client_count() const;
  int session_count() const;
  NetworkCounts network_counts() const;
  PictureLog picture_log() const;

 // The server's inside (server_loop.h), named here for the server's own source files.
  struct Loop;

 private:
  struct Pending {
    cv::Mat frame;
    std::uint64_t push_ns = 0;
    bool has = false;
  };

  void stop_locked();
  void feed_loop();
  void feed_one(Pending& p);

  ListenConfig listen_;
  ServerLimits limits_;
  mutable std::mutex control_m_;  // start and stop, also from several threads
  std::atomic<bool> running_{false};
  QString mode_;
  outside::RtspStartOptions options_;
  std::unique_ptr<Loop> loop_;

  // The one-place slot between push_frame and the feeder.
  std::mutex slot_m_;
  std::condition_variable slot_cv_;
  Pending slot_;
  bool feeder_quit_ = false;
  cv::Size first_size_;  // of the first frame since start (even sides), empty before
  std::thread feeder_;
};

}  // namespace velm::rtsp
