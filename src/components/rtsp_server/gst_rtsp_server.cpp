// GLib's headers come before Qt's, whose `signals` keyword they use as a name.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "components/rtsp_server/gst_rtsp_server.h"

#include <algorithm>
#include <atomic>
#include <opencv2/imgproc.hpp>
#include <time.h>

namespace velm::rtsp {

namespace {

constexpr const char* kVideoSource = "vsrc";

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

void ensure_gst() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = std::string("GStreamer cannot start: ") + (err ? err->message : "unknown reason");
      if (err) g_error_free(err);
    }
  });
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::string take_error(GError* err) {
  std::string s = err && err->message ? err->message : "unknown reason";
  if (err) g_error_free(err);
  return s;
}

int clamp_int(int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); }

// Opens the PulseAudio source for a moment; throws with the reason when it cannot be opened.
void probe_audio(const QString& audio) {
  GstElement* pipe = gst_pipeline_new("velm-audio-probe");
  GstElement* src = gst_element_factory_make("pulsesrc", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!pipe || !src || !sink) {
    if (pipe) gst_object_unref(pipe);
    if (src) gst_object_unref(src);
    if (sink) gst_object_unref(sink);
    throw std::runtime_error("GStreamer element pulsesrc is missing: install the Debian package gstreamer1.0-plugins-good");
  }
  const std::string device = pulse_device(audio);
  if (!device.empty()) g_object_set(src, "device", device.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipe), src, sink, nullptr);
  gst_element_link(src, sink);
  GstStateChangeReturn ret = gst_element_set_state(pipe, GST_STATE_PAUSED);
  if (ret == GST_STATE_CHANGE_ASYNC) ret = gst_element_get_state(pipe, nullptr, nullptr, 3 * GST_SECOND);
  std::string why;
  if (ret == GST_STATE_CHANGE_FAILURE || ret == GST_STATE_CHANGE_ASYNC) {
    why = ret == GST_STATE_CHANGE_ASYNC ? "no answer within 3 s" : "refused";
    GstBus* bus = gst_element_get_bus(pipe);
    if (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      why = take_error(err);
      gst_message_unref(msg);
    }
    gst_object_unref(bus);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  if (!why.empty()) {
    const std::string which = audio == QLatin1String("system")
                                  ? "\"system\" (the monitor of the PulseAudio default output)"
                                  : "\"mic\" (the PulseAudio default input)";
    throw std::runtime_error("the RTSP audio source " + which + " cannot be opened: " + why);
  }
}


// Every address form of the mount (a query string, a stream's control address, a SETUP without
// DESCRIBE) maps to one key, so all viewers share one media: no request makes a second one.
struct SingleMediaFactory {
  GstRTSPMediaFactory parent;
};
struct SingleMediaFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

gchar* single_media_key(GstRTSPMediaFactory*, const GstRTSPUrl*) { return g_strdup("live"); }

GType single_media_factory_type() {
  static GType type = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    const GTypeInfo info = {
        sizeof(SingleMediaFactoryClass),
        nullptr,
        nullptr,
        [](gpointer klass, gpointer) { GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = &single_media_key; },
        nullptr,
        nullptr,
        sizeof(SingleMediaFactory),
        0,
        nullptr,
        nullptr,
    };
    // The server may be linked into a program and into a component it loads: one registration.
    type = g_type_from_name("VelmSingleMediaFactory");
    if (!type)
      type = g_type_register_static(GST_TYPE_RTSP_MEDIA_FACTORY, "VelmSingleMediaFactory", &info, GTypeFlags(0));
    if (!type) type = g_type_from_name("VelmSingleMediaFactory");
  });
  return type;
}

// Sessions belong to the connection that made them: a request naming another connection's
// session is answered as if the session did not exist.
constexpr const char* kClientSerial = "velm-client-serial";
constexpr const char* kSessionOwner = "velm-session-owner";

GstRTSPStatusCode only_own_session(GstRTSPClient* client, GstRTSPContext* ctx, gpointer) {
  if (!ctx || !ctx->session) return GST_RTSP_STS_OK;
  const gpointer owner = g_object_get_data(G_OBJECT(ctx->session), kSessionOwner);
  return owner && owner == g_object_get_data(G_OBJECT(client), kClientSerial) ? GST_RTSP_STS_OK
                                                                              : GST_RTSP_STS_SESSION_NOT_FOUND;
}

// A request that names a session makes its connection watch that session, and a connection
// that closes ends the sessions it watches: a connection that named another one's session (in
// any request, refused or not) would end that session when it goes. So right after each reply,
// before the connection can close, a connection stops watching the sessions it does not own.
GstRTSPFilterResult keep_own_session(GstRTSPClient* client, GstRTSPSession* session, gpointer) {
  const gpointer owner = g_object_get_data(G_OBJECT(session), kSessionOwner);
  return owner && owner == g_object_get_data(G_OBJECT(client), kClientSerial) ? GST_RTSP_FILTER_KEEP
                                                                              : GST_RTSP_FILTER_REMOVE;
}

constexpr const char* kDropPending = "velm-drop-pending";

gboolean drop_foreign_sessions(gpointer client) {
  g_object_set_data(G_OBJECT(client), kDropPending, nullptr);
  GList* kept = gst_rtsp_client_session_filter(GST_RTSP_CLIENT(client), &keep_own_session, nullptr);
  g_list_free_full(kept, g_object_unref);
  return G_SOURCE_REMOVE;
}

// The reply's context does not always name the session the request named, so every reply
// schedules the check (once at a time per connection; it only walks the connection's sessions).
void on_send_message(GstRTSPClient* client, gpointer, gpointer, gpointer) {
  if (g_object_get_data(G_OBJECT(client), kDropPending)) return;
  g_object_set_data(G_OBJECT(client), kDropPending, GINT_TO_POINTER(1));
  GSource* src = g_timeout_source_new(0);
  g_source_set_priority(src, G_PRIORITY_HIGH);  // before the connection's own events
  g_source_set_callback(src, &drop_foreign_sessions, g_object_ref(client), g_object_unref);
  // The connection's own context: replies are sent while its watch is dispatched, on a thread of
  // the server's pool that does not make that context its thread default.
  GSource* current = g_main_current_source();
  g_source_attach(src, current ? g_source_get_context(current) : g_main_context_get_thread_default());
  g_source_unref(src);
}

void on_new_session(GstRTSPClient* client, GstRTSPSession* session, gpointer) {
  g_object_set_data(G_OBJECT(session), kSessionOwner, g_object_get_data(G_OBJECT(client), kClientSerial));
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  static std::atomic<guint> next{1};
  g_object_set_data(G_OBJECT(client), kClientSerial, GUINT_TO_POINTER(next.fetch_add(1)));
  g_signal_connect(client, "new-session", G_CALLBACK(&on_new_session), nullptr);
  g_signal_connect(client, "send-message", G_CALLBACK(&on_send_message), nullptr);
  for (const char* sig : {"pre-setup-request", "pre-play-request", "pre-pause-request", "pre-teardown-request",
                          "pre-get-parameter-request", "pre-set-parameter-request", "pre-record-request"})
    g_signal_connect(client, sig, G_CALLBACK(&only_own_session), nullptr);
}

}  // namespace

const char* flip_method(int degrees) {
  switch (degrees) {
    case 0: return "identity";
    case 90: return "90r";
    case 180: return "180";
    case 270: return "90l";
    default: return nullptr;
  }
}

std::string pulse_device(const QString& audio) {
  return audio == QLatin1String("system") ? std::string("@DEFAULT_MONITOR@") : std::string();
}

cv::Size stream_size(int w, int h) { return {std::max(2, w & ~1), std::max(2, h & ~1)}; }

std::string launch_description(const outside::RtspStartOptions& o) {
  const char* flip = flip_method(o.rotate);
  // One slice per picture (no sliced threads): ffmpeg-based players mangle multi-slice pictures
  // over RTP. One encoder thread: frame threads would hold back a frame per thread.
  std::string d = std::string("( appsrc name=") + kVideoSource +
                  " is-live=true format=time do-timestamp=false block=false max-buffers=2 leaky-type=downstream"
                  " ! videoconvert ! video/x-raw,format=I420 ! videoflip video-direction=" +
                  (flip ? flip : "identity") +
                  " ! x264enc tune=zerolatency sliced-threads=false threads=1 speed-preset=veryfast bitrate=" +
                  std::to_string(clamp_int(o.bitrate, 1, 2048000)) +
                  " key-int-max=" + std::to_string(clamp_int(o.gop, 1, 100000)) +
                  " ! rtph264pay name=pay0 pt=96 config-interval=-1";
  if (o.audio == QLatin1String("mic") || o.audio == QLatin1String("system")) {
    const std::string device = pulse_device(o.audio);
    d += " pulsesrc";
    if (!device.empty()) d += " device=" + device;
    d += " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2"
         " ! opusenc bitrate=96000 ! rtpopuspay name=pay1 pt=97";
  }
  d += " )";
  return d;
}

std::vector<NeededElement> needed_elements(const outside::RtspStartOptions& o) {
  std::vector<NeededElement> v = {
      {"appsrc", "gstreamer1.0-plugins-base"},   {"videoconvert", "gstreamer1.0-plugins-base"},
      {"videoflip", "gstreamer1.0-plugins-good"}, {"x264enc", "gstreamer1.0-plugins-ugly"},
      {"rtph264pay", "gstreamer1.0-plugins-good"},
  };
  if (o.audio == QLatin1String("mic") || o.audio == QLatin1String("system")) {
    v.push_back({"pulsesrc", "gstreamer1.0-plugins-good"});
    v.push_back({"audioconvert", "gstreamer1.0-plugins-base"});
    v.push_back({"audioresample", "gstreamer1.0-plugins-base"});
    v.push_back({"opusenc", "gstreamer1.0-plugins-base"});
    v.push_back({"rtpopuspay", "gstreamer1.0-plugins-good"});
  }
  return v;
}

// Everything that lives on the GLib loop thread, and the media that are fed right now.
struct GstRtspServer::Loop {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GSource* listen_source = nullptr;
  GSource* cleanup_source = nullptr;
  std::thread thread;
  int fps = 20;

  // One prepared media and the pacing of the frames it was given.
  struct Fed {
    GstRTSPMedia* media = nullptr;
    GstElement* appsrc = nullptr;
    bool caps_set = false;
    std::uint64_t next_due_ns = 0;
    std::uint64_t last_pts = 0;
    bool have_pts = false;
  };

  std::mutex media_m;  // guards the fields below (loop thread, media threads, feeder)
  // Every media with a source: all of them get each frame, so a media that comes and goes
  // never takes the pictures away from another.
  std::vector<Fed> fed;
  cv::Size size;  // the stream's size once known

  void set_caps_locked(Fed& f) {
    if (!f.appsrc || f.caps_set || size.empty()) return;
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT,
                                        size.width, "height", G_TYPE_INT, size.height, "framerate",
                                        GST_TYPE_FRACTION, fps, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(f.appsrc), caps);
    gst_caps_unref(caps);
    f.caps_set = true;
  }

  void release(Fed& f) {
    if (f.media) {
      g_signal_handlers_disconnect_by_data(f.media, this);
      g_object_unref(f.media);
    }
    if (f.appsrc) gst_object_unref(f.appsrc);
    f = Fed{};
  }

  void drop_all_locked() {
    for (Fed& f : fed) release(f);
    fed.clear();
  }

  static void on_unprepared(GstRTSPMedia* media, gpointer user) {
    auto* self = static_cast<Loop*>(user);
    std::lock_guard<std::mutex> lock(self->media_m);
    for (auto it = self->fed.begin(); it != self->fed.end(); ++it) {
      if (it->media != media) continue;
      self->release(*it);
      self->fed.erase(it);
      return;
    }
  }

  static void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer user) {
    auto* self = static_cast<Loop*>(user);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* src = bin ? gst_bin_get_by_name_recurse_up(GST_BIN(bin), kVideoSource) : nullptr;
    if (bin) gst_object_unref(bin);
    if (!src) return;
    std::lock_guard<std::mutex> lock(self->media_m);
    Fed f;
    f.media = GST_RTSP_MEDIA(g_object_ref(media));
    f.appsrc = src;
    g_signal_connect(media, "unprepared", G_CALLBACK(&Loop::on_unprepared), self);
    self->set_caps_locked(f);
    self->fed.push_back(f);
  }

  static gboolean cleanup_sessions(gpointer user) {
    auto* self = static_cast<Loop*>(user);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(self->server);
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
  }

  // On the loop thread: closes every client and session, the listening socket and the media,
  // then ends the loop.
  static gboolean shut_down(gpointer user) {
    auto* self = static_cast<Loop*>(user);
    gst_rtsp_server_client_filter(
        self->server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(self->server);
    GList* kept = gst_rtsp_session_pool_filter(
        pool, [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
    g_list_free_full(kept, g_object_unref);
    g_object_unref(pool);
    if (self->listen_source) g_source_destroy(self->listen_source);
    if (self->cleanup_source) g_source_destroy(self->cleanup_source);
    std::vector<GstRTSPMedia*> media;
    {
      std::lock_guard<std::mutex> lock(self->media_m);
      for (const Fed& f : self->fed) media.push_back(GST_RTSP_MEDIA(g_object_ref(f.media)));
    }
    for (GstRTSPMedia* m : media) {
      gst_rtsp_media_unprepare(m);
      g_object_unref(m);
    }
    {
      std::lock_guard<std::mutex> lock(self->media_m);
      self->drop_all_locked();
    }
    g_main_loop_quit(self->loop);
    return G_SOURCE_REMOVE;
  }

  ~Loop() {
    {
      std::lock_guard<std::mutex> lock(media_m);
      drop_all_locked();
    }
    if (listen_source) g_source_unref(listen_source);
    if (cleanup_source) g_source_unref(cleanup_source);
    if (server) g_object_unref(server);
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }
};

GstRtspServer::GstRtspServer(ListenConfig listen) : listen_(std::move(listen)) {}

GstRtspServer::~GstRtspServer() {
  try {
    stop();
  } catch (...) {
  }
}

void GstRtspServer::set_listen(const ListenConfig& listen) {
  std::lock_guard<std::mutex> lock(control_m_);
  listen_ = listen;
}

ListenConfig GstRtspServer::listen() const {
  std::lock_guard<std::mutex> lock(control_m_);
  return listen_;
}

void GstRtspServer::start(const outside::RtspStartOptions& options) {
  std::lock_guard<std::mutex> lock(control_m_);
  stop_locked();
  if (!flip_method(options.rotate))
    throw std::runtime_error("RTSP rotation must be 0, 90, 180 or 270 degrees, not " + std::to_string(options.rotate));
  if (options.audio != QLatin1String("none") && options.audio != QLatin1String("mic") &&
      options.audio != QLatin1String("system"))
    throw std::runtime_error("unknown RTSP audio source: " + options.audio.toStdString());
  if (listen_.port < 1 || listen_.port > 65535)
    throw std::runtime_error("invalid RTSP port " + std::to_string(listen_.port));
  ensure_gst();
  for (const NeededElement& e : needed_elements(options)) {
    GstElementFactory* f = gst_element_factory_find(e.element);
    if (!f)
      throw std::runtime_error(std::string("GStreamer element ") + e.element +
                               " is missing: install the Debian package " + e.package);
    gst_object_unref(f);
  }
  const bool audio = options.audio != QLatin1String("none");
  if (audio) probe_audio(options.audio);

  auto loop = std::make_unique<Loop>();
  loop->fps = clamp_int(options.fps, 1, 240);
  loop->ctx = g_main_context_new();
  loop->loop = g_main_loop_new(loop->ctx, FALSE);
  loop->server = gst_rtsp_server_new();
  const std::string port = std::to_string(listen_.port);
  gst_rtsp_server_set_address(loop->server, listen_.address.toUtf8().constData());
  gst_rtsp_server_set_service(loop->server, port.c_str());

  auto* factory = GST_RTSP_MEDIA_FACTORY(g_object_new(single_media_factory_type(), nullptr));
  const std::string desc = launch_description(options);
  gst_rtsp_media_factory_set_launch(factory, desc.c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  // Frames carry monotonic push times; the media runs on the same clock.
  GstClock* clock = gst_system_clock_obtain();
  gst_rtsp_media_factory_set_clock(factory, clock);
  gst_object_unref(clock);
  g_signal_connect(factory, "media-configure", G_CALLBACK(&Loop::on_media_configure), loop.get());
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(loop->server);
  QString path = listen_.path.startsWith('/') ? listen_.path : QStringLiteral("/") + listen_.path;
  gst_rtsp_mount_points_add_factory(mounts, path.toUtf8().constData(), factory);  // takes the factory
  g_object_unref(mounts);

  g_signal_connect(loop->server, "client-connected", G_CALLBACK(&on_client_connected), nullptr);

  GError* err = nullptr;
  loop->listen_source = gst_rtsp_server_create_source(loop->server, nullptr, &err);
  if (!loop->listen_source) {
    const bool in_use = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
    const std::string why = take_error(err);
    if (in_use)
      throw std::runtime_error("RTSP port " + port + " is already in use by another program (" + why + ")");
    throw std::runtime_error("the RTSP server cannot listen on port " + port + ": " + why);
  }
  g_source_attach(loop->listen_source, loop->ctx);
  loop->cleanup_source = g_timeout_source_new_seconds(2);
  g_source_set_callback(loop->cleanup_source, &Loop::cleanup_sessions, loop.get(), nullptr);
  g_source_attach(loop->cleanup_source, loop->ctx);

  Loop* l = loop.get();
  loop->thread = std::thread([l] {
    g_main_context_push_thread_default(l->ctx);
    g_main_loop_run(l->loop);
    g_main_context_pop_thread_default(l->ctx);
  });
  loop_ = std::move(loop);
  {
    std::lock_guard<std::mutex> slot(slot_m_);
    slot_ = Pending{};
    feeder_quit_ = false;
    first_size_ = cv::Size();
  }
  feeder_ = std::thread([this] { feed_loop(); });
  options_ = options;
  mode_ = QStringLiteral("x264") + (audio ? QStringLiteral("+opus(") + options.audio + ')' : QString()) +
          QStringLiteral(" :") + QString::number(listen_.port) + path;
  running_ = true;
}

QString GstRtspServer::mode() const {
  std::lock_guard<std::mutex> lock(control_m_);
  return running_ ? mode_ : QStringLiteral("stopped");
}

void GstRtspServer::push_frame(const cv::Mat& bgr) {
  if (!running_.load()) throw std::runtime_error("the RTSP server is not running");
  if (bgr.empty()) return;
  if (bgr.type() != CV_8UC3) throw std::runtime_error("the RTSP server takes 8-bit BGR frames");
  const std::uint64_t now = monotonic_ns();
  std::lock_guard<std::mutex> lock(slot_m_);
  if (first_size_.empty()) first_size_ = stream_size(bgr.cols, bgr.rows);
  slot_.frame = bgr;  // a reference: the feeder thread does any work on the pixels
  slot_.push_ns = now;
  slot_.has = true;
  slot_cv_.notify_one();
}

void GstRtspServer::feed_loop() {
  for (;;) {
    Pending p;
    {
      std::unique_lock<std::mutex> lock(slot_m_);
      slot_cv_.wait(lock, [this] { return feeder_quit_ || slot_.has; });
      if (feeder_quit_) return;
      p = std::move(slot_);
      slot_ = Pending{};
    }
    feed_one(p);
  }
}

void GstRtspServer::feed_one(Pending& p) {
  Loop* l = loop_.get();
  cv::Size size;
  {
    std::lock_guard<std::mutex> lock(slot_m_);
    size = first_size_;
  }
  // The media that take this frame, each with the frame's time on its own clock.
  std::vector<std::pair<GstElement*, std::uint64_t>> targets;
  {
    std::lock_guard<std::mutex> lock(l->media_m);
    if (l->fed.empty()) return;  // no client: the frame goes nowhere
    if (l->size.empty()) l->size = size;
    const std::uint64_t interval = 1000000000ull / std::uint64_t(l->fps);
    for (Loop::Fed& f : l->fed) {
      l->set_caps_locked(f);
      // The base time is only valid once the source plays; before that the frame goes nowhere.
      GST_OBJECT_LOCK(f.appsrc);
      const bool playing = GST_STATE(f.appsrc) == GST_STATE_PLAYING;
      GST_OBJECT_UNLOCK(f.appsrc);
      if (!playing) continue;
      GstClock* clock = gst_element_get_clock(f.appsrc);
      if (!clock) continue;
      gst_object_unref(clock);
      const std::uint64_t base = gst_element_get_base_time(f.appsrc);
      if (p.push_ns <= base) continue;  // pushed before the media started
      std::uint64_t pts = p.push_ns - base;
      // A pause moves the base time on: start the frame pacing afresh.
      if (f.have_pts && pts + GST_SECOND < f.last_pts) f.have_pts = false;
      // At most `fps` frames a second: a frame well ahead of its turn is left out.
      if (f.have_pts && pts + interval / 4 < f.next_due_ns) continue;
      if (f.have_pts && pts <= f.last_pts) pts = f.last_pts + 1;
      f.next_due_ns = std::max(f.have_pts ? f.next_due_ns + interval : pts + interval, pts + interval / 2);
      f.last_pts = pts;
      f.have_pts = true;
      targets.emplace_back(GST_ELEMENT(gst_object_ref(f.appsrc)), pts);
    }
  }
  if (targets.empty()) return;
  cv::Mat m = p.frame;
  if (m.size() != size) {
    cv::Mat scaled;
    cv::resize(m, scaled, size, 0, 0, m.cols > size.width ? cv::INTER_AREA : cv::INTER_LINEAR);
    m = scaled;
  } else if (!m.isContinuous()) {
    m = m.clone();
  }
  p.frame.release();
  const gsize bytes = m.total() * m.elemSize();
  for (const auto& [src, pts] : targets) {
    auto* hold = new cv::Mat(m);  // keeps the pixels alive until the buffer is freed
    GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, hold->data, bytes, 0, bytes, hold,
                                                 [](gpointer d) { delete static_cast<cv::Mat*>(d); });
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = GST_SECOND / std::uint64_t(l->fps);
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);  // takes the buffer
    gst_object_unref(src);
  }
}

void GstRtspServer::stop() {
  std::lock_guard<std::mutex> lock(control_m_);
  stop_locked();
}

void GstRtspServer::stop_locked() {
  if (!loop_) return;
  running_ = false;
  {
    std::lock_guard<std::mutex> slot(slot_m_);
    feeder_quit_ = true;
    slot_ = Pending{};
    slot_cv_.notify_all();
  }
  if (feeder_.joinable()) feeder_.join();
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, &Loop::shut_down, loop_.get(), nullptr);
  g_source_attach(idle, loop_->ctx);
  g_source_unref(idle);
  if (loop_->thread.joinable()) loop_->thread.join();
  loop_.reset();
}

int GstRtspServer::client_count() const {
  std::lock_guard<std::mutex> lock(control_m_);
  if (!loop_) return 0;
  GList* clients = gst_rtsp_server_client_filter(loop_->server, nullptr, nullptr);
  const int n = int(g_list_length(clients));
  g_list_free_full(clients, g_object_unref);
  return n;
}

}  // namespace velm::rtsp
