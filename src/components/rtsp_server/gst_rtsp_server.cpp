// GLib's headers come before Qt's, whose `signals` keyword they use as a name.
#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>

#include "components/rtsp_server/server_loop.h"
#include "components/rtsp_server/tcp_viewers.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <time.h>
#include <unistd.h>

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
// DESCRIBE) maps to one key, so all viewers share one media: no request makes a second one. The
// key carries the server's media generation: a media that is being torn down (or failed) is left
// to finish while the next request builds a fresh one; asking the old one would be answered 503.
// The request that gets the key of a prepared media holds that media until it is answered (see
// media_generation), so the media cannot wind down between the key and the request's own prepare.
struct SingleMediaFactory {
  GstRTSPMediaFactory parent;
};
struct SingleMediaFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

constexpr const char* kLoop = "velm-server-loop";
constexpr const char* kMediaGeneration = "velm-media-generation";
constexpr const char* kRequestHolds = "velm-request-holds";

// The generation of the key this thread made last: a media built for that key is configured right
// after, on the same thread.
thread_local unsigned key_generation = 0;

gchar* single_media_key(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
  auto* loop = static_cast<GstRtspServer::Loop*>(g_object_get_data(G_OBJECT(factory), kLoop));
  key_generation = loop ? loop->media_generation() : 0u;
  return g_strdup_printf("live/%u", key_generation);
}

// The media a connection's request holds prepared until it is answered.
using RequestHolds = std::vector<GstRTSPMedia*>;

void let_go_of_holds(gpointer data) {
  auto* holds = static_cast<RequestHolds*>(data);
  for (GstRTSPMedia* m : *holds) {
    gst_rtsp_media_unprepare(m);
    g_object_unref(m);
  }
  delete holds;
}

// A hold of the request being handled on this thread, or false when no request is (a media is
// asked for outside one) or the media can no longer be held (it began to wind down).
bool hold_for_request(GstRTSPMedia* media) {
  GstRTSPContext* ctx = gst_rtsp_context_get_current();
  if (!ctx || !ctx->client) return false;
  // Prepared: counts the hold at once, under the media's own state lock, so it either comes
  // before the last viewer lets go (which then leaves the media prepared) or fails.
  if (!gst_rtsp_media_prepare(media, nullptr)) return false;
  auto* holds = static_cast<RequestHolds*>(g_object_get_data(G_OBJECT(ctx->client), kRequestHolds));
  if (!holds) {
    holds = new RequestHolds;
    g_object_set_data_full(G_OBJECT(ctx->client), kRequestHolds, holds, &let_go_of_holds);
  }
  holds->push_back(GST_RTSP_MEDIA(g_object_ref(media)));
  return true;
}

GType single_media_factory_type() {
  static const GType type = server_type(
      "VelmSingleMediaFactory", GST_TYPE_RTSP_MEDIA_FACTORY, sizeof(SingleMediaFactoryClass), sizeof(SingleMediaFactory),
      [](gpointer klass, gpointer) { GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = &single_media_key; });
  return type;
}

// How many viewers play the media's video now (a viewer's transport joins its stream on PLAY).
int playing_transports(GstRTSPMedia* media) {
  GstRTSPStream* stream = gst_rtsp_media_get_stream(media, 0);
  if (!stream) return 0;
  GList* transports = gst_rtsp_stream_transport_filter(stream, nullptr, nullptr);
  int n = 0;
  for (GList* l = transports; l; l = l->next)
    if (!is_stand_in(GST_RTSP_STREAM_TRANSPORT(l->data))) ++n;
  g_list_free_full(transports, g_object_unref);
  return n;
}

// The pictures the video's payloader sends on (the packet that ends each, with the marker bit),
// noted in `record`.
// Its time is told as running time, which the encoder keeps though it moves buffer times (by its
// segment), so it is the time of the frame the feeder handed on.
GstPadProbeReturn on_payloaded(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
  auto& record = *static_cast<std::shared_ptr<PictureRecord>*>(user);
  auto note = [&](GstBuffer* b, std::uint64_t pts) {
    guint8 h[8];
    if (gst_buffer_extract(b, 0, h, sizeof h) != sizeof h || !(h[1] & 0x80)) return;
    std::uint64_t running = pts;
    if (GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
      const GstSegment* seg = nullptr;
      gst_event_parse_segment(ev, &seg);
      if (seg && seg->format == GST_FORMAT_TIME) running = gst_segment_to_running_time(seg, GST_FORMAT_TIME, pts);
      gst_event_unref(ev);
    }
    record->made(running, (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) | (std::uint32_t(h[6]) << 8) | h[7]);
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    note(b, GST_BUFFER_PTS(b));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    std::uint64_t pts = GST_CLOCK_TIME_NONE;
    for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) {
      GstBuffer* b = gst_buffer_list_get(list, i);
      if (GST_BUFFER_PTS_IS_VALID(b)) pts = GST_BUFFER_PTS(b);
      note(b, pts);
    }
  }
  return GST_PAD_PROBE_OK;
}

void note_pictures_made(GstBin* bin, const std::shared_ptr<PictureRecord>& record) {
  GstElement* pay = gst_bin_get_by_name_recurse_up(bin, "pay0");
  if (!pay) return;
  if (GstPad* pad = gst_element_get_static_pad(pay, "src")) {
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), &on_payloaded,
                      new std::shared_ptr<PictureRecord>(record),
                      [](gpointer p) { delete static_cast<std::shared_ptr<PictureRecord>*>(p); });
    gst_object_unref(pad);
  }
  gst_object_unref(pay);
}

}  // namespace

void PictureRecord::fed(std::uint64_t pts) {
  std::lock_guard<std::mutex> lock(m_);
  fed_.push_back(pts);
  if (fed_.size() > kKept) fed_.pop_front();
}

void PictureRecord::made(std::uint64_t pts, std::uint32_t rtp) {
  std::lock_guard<std::mutex> lock(m_);
  made_.push_back({pts, rtp});
  if (made_.size() > kKept) made_.pop_front();
}

PictureLog PictureRecord::log() const {
  std::lock_guard<std::mutex> lock(m_);
  return {{fed_.begin(), fed_.end()}, {made_.begin(), made_.end()}};
}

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

std::int64_t monotonic_ms() { return std::int64_t(monotonic_ns() / 1000000ull); }

void each_element_made_by(GstBin* bin, const char* factory, const std::function<bool(GstElement*)>& visit) {
  GstIterator* it = gst_bin_iterate_elements(bin);
  GValue item = G_VALUE_INIT;
  bool more = true;
  while (more) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory) == 0) more = visit(e);
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
      default: more = false; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

GType server_type(const char* name, GType parent, std::size_t class_size, std::size_t instance_size,
                  GClassInitFunc class_init) {
  // The server may be linked into a program and into a component it loads: one registration.
  GType type = g_type_from_name(name);
  if (type) return type;
  GTypeInfo info{};
  info.class_size = guint16(class_size);
  info.class_init = class_init;
  info.instance_size = guint16(instance_size);
  type = g_type_register_static(parent, name, &info, GTypeFlags(0));
  return type ? type : g_type_from_name(name);
}

void GstRtspServer::Loop::set_caps_locked(Fed& f) {
  if (!f.appsrc || f.caps_set || size.empty()) return;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT,
                                      size.width, "height", G_TYPE_INT, size.height, "framerate",
                                      GST_TYPE_FRACTION, fps, 1, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(f.appsrc), caps);
  gst_caps_unref(caps);
  f.caps_set = true;
}

void GstRtspServer::Loop::release(Fed& f) {
  if (f.media) {
    g_signal_handlers_disconnect_by_data(f.media, this);
    // A media still prepared here (the server stops) no longer tells this loop of its viewers.
    for (guint i = 0, n = gst_rtsp_media_n_streams(f.media); i < n; ++i)
      stop_serving_tcp_viewers(gst_rtsp_media_get_stream(f.media, i));
    g_object_unref(f.media);
  }
  if (f.appsrc) gst_object_unref(f.appsrc);
  f = Fed{};
}

void GstRtspServer::Loop::drop_all_locked() {
  for (Fed& f : fed) release(f);
  fed.clear();
}

void GstRtspServer::Loop::on_unprepared(GstRTSPMedia* media, gpointer user) {
  auto* self = static_cast<Loop*>(user);
  std::lock_guard<std::mutex> lock(self->media_m);
  for (auto it = self->fed.begin(); it != self->fed.end(); ++it) {
    if (it->media != media) continue;
    self->release(*it);
    self->fed.erase(it);
    return;
  }
}

// The first client's prepare: the server takes a preparation of its own, so the pipeline
// outlives that client and the next ones find it ready instead of building one each (a DESCRIBE
// alone used to build and tear down a whole encoder). Not with sound: the pictures stop while
// nobody plays, but sound captured meanwhile would wait in the pipeline and reach the next
// viewer seconds apart from its pictures, so that media ends with its last viewer as before.
void GstRtspServer::Loop::on_prepared(GstRTSPMedia* media, gpointer user) {
  auto* self = static_cast<Loop*>(user);
  TcpViewerHooks hooks;
  hooks.context = self->ctx;
  hooks.queue_ms = self->limits.tcp_queue_ms;
  hooks.want_key = [self] { self->key_wanted = true; };
  hooks.skipped = [self](int items) {
    ++self->tcp_skips;
    self->tcp_items_skipped += items;
  };
  for (guint i = 0, n = gst_rtsp_media_n_streams(media); i < n; ++i)
    serve_tcp_viewers(media, gst_rtsp_media_get_stream(media, i), hooks);
  {
    std::lock_guard<std::mutex> lock(self->media_m);
    if (self->closing || !self->keep_media) return;
    auto it = std::find_if(self->fed.begin(), self->fed.end(), [&](const Fed& f) { return f.media == media; });
    if (it == self->fed.end() || it->held) return;
    it->held = true;
  }
  gst_rtsp_media_prepare(media, nullptr);  // prepared already: only counts the hold
}

// The media winds down (its last hold is let go): the viewers it served over TCP are let go
// first, as the library leaves a stream only once no viewer is left in it.
// The next requests get a new media from now on (this one is no longer asked for: it would refuse
// them).
void GstRtspServer::Loop::on_target_state(GstRTSPMedia* media, gint state, gpointer user) {
  if (state != GST_STATE_NULL) return;
  unsigned g = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(media), kMediaGeneration));
  static_cast<Loop*>(user)->generation.compare_exchange_strong(g, g + 1);
  for (guint i = 0, n = gst_rtsp_media_n_streams(media); i < n; ++i)
    stop_serving_tcp_viewers(gst_rtsp_media_get_stream(media, i));
}

// A request is answered (or refused): what it held for its prepare is let go.
void GstRtspServer::Loop::on_answer(GstRTSPClient* client, gpointer, gpointer, gpointer) {
  if (gpointer holds = g_object_steal_data(G_OBJECT(client), kRequestHolds)) let_go_of_holds(holds);
}


void GstRtspServer::Loop::on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer user) {
  auto* self = static_cast<Loop*>(user);
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* src = bin ? gst_bin_get_by_name_recurse_up(GST_BIN(bin), kVideoSource) : nullptr;
  auto record = std::make_shared<PictureRecord>();
  if (src) note_pictures_made(GST_BIN(bin), record);
  if (bin) gst_object_unref(bin);
  if (!src) return;
  ++self->media_built;
  std::lock_guard<std::mutex> lock(self->media_m);
  Fed f;
  f.record = record;
  self->newest_record = record;
  f.clock = FrameClock(self->fps);
  f.generation = key_generation;
  g_object_set_data(G_OBJECT(media), kMediaGeneration, GUINT_TO_POINTER(f.generation));
  f.media = GST_RTSP_MEDIA(g_object_ref(media));
  f.appsrc = src;
  g_signal_connect(media, "unprepared", G_CALLBACK(&Loop::on_unprepared), self);
  g_signal_connect(media, "prepared", G_CALLBACK(&Loop::on_prepared), self);
  g_signal_connect(media, "target-state", G_CALLBACK(&Loop::on_target_state), self);
  self->set_caps_locked(f);
  self->fed.push_back(f);
}

void GstRtspServer::Loop::release_idle_media(std::int64_t now_ms, bool no_connections) {
  const bool lingered = no_connections && now_ms - last_connection_ms >= std::int64_t(limits.media_linger_s) * 1000;
  std::vector<GstRTSPMedia*> held;
  {
    std::lock_guard<std::mutex> lock(media_m);
    for (const Fed& f : fed)
      if (f.held) held.push_back(GST_RTSP_MEDIA(g_object_ref(f.media)));
  }
  std::vector<GstRTSPMedia*> given_up;
  for (GstRTSPMedia* m : held) {
    // A held media is prepared: asking its status does not wait.
    if (lingered || gst_rtsp_media_get_status(m) == GST_RTSP_MEDIA_STATUS_ERROR) given_up.push_back(m);
    else g_object_unref(m);
  }
  if (given_up.empty()) return;
  generation.fetch_add(1);  // before the media winds down: new requests never find it half gone
  for (GstRTSPMedia* m : given_up) {
    bool was_held = false;
    {
      std::lock_guard<std::mutex> lock(media_m);
      for (Fed& f : fed)
        if (f.media == m && f.held) {
          f.held = false;
          was_held = true;
        }
    }
    if (was_held) gst_rtsp_media_unprepare(m);
    g_object_unref(m);
  }
}

unsigned GstRtspServer::Loop::media_generation() {
  for (;;) {
    unsigned g = generation.load();
    GstRTSPMedia* current = nullptr;
    {
      std::lock_guard<std::mutex> lock(media_m);
      for (const Fed& f : fed)
        if (f.generation == g) current = GST_RTSP_MEDIA(g_object_ref(f.media));
    }
    if (!current) return g;
    // Waits while another request prepares it, as that request's own client does.
    const GstRTSPMediaStatus status = gst_rtsp_media_get_status(current);
    bool usable;
    if (status == GST_RTSP_MEDIA_STATUS_PREPARED || status == GST_RTSP_MEDIA_STATUS_SUSPENDED) {
      // Its last viewer may let go of it on another thread (a connection ends on the thread that
      // drops it last) before this request's own prepare, which would then be refused (503): the
      // request holds it first. Without a request to hold it for, it is asked for as it is.
      usable = hold_for_request(current) || !gst_rtsp_context_get_current();
    } else {
      // Not prepared yet (this generation's media winds down only after a prepare, and the
      // generation moves on when it does), or being torn down, or failed.
      usable = status != GST_RTSP_MEDIA_STATUS_UNPREPARING && status != GST_RTSP_MEDIA_STATUS_ERROR &&
               generation.load() == g;
    }
    g_object_unref(current);
    if (usable) return g;
    generation.compare_exchange_strong(g, g + 1);
  }
}

// On the loop thread: closes every client and session, the listening socket and the media,
// then ends the loop.
gboolean GstRtspServer::Loop::shut_down(gpointer user) {
  auto* self = static_cast<Loop*>(user);
  {
    std::lock_guard<std::mutex> lock(self->media_m);
    self->closing = true;
  }
  self->close_all_clients();
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(self->server);
  GList* kept = gst_rtsp_session_pool_filter(
      pool, [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
  g_list_free_full(kept, g_object_unref);
  g_object_unref(pool);
  if (self->listen_source) g_source_destroy(self->listen_source);
  if (self->sweep_source) g_source_destroy(self->sweep_source);
  if (self->listen_socket) g_socket_close(self->listen_socket, nullptr);
  std::vector<std::pair<GstRTSPMedia*, bool>> media;
  {
    std::lock_guard<std::mutex> lock(self->media_m);
    for (Fed& f : self->fed) {
      media.emplace_back(GST_RTSP_MEDIA(g_object_ref(f.media)), f.held);
      f.held = false;
    }
  }
  // The server's own hold, then what the closed clients still held.
  for (auto& [m, held] : media) {
    if (held) gst_rtsp_media_unprepare(m);
    gst_rtsp_media_unprepare(m);
    g_object_unref(m);
  }
  self->wait_for_clients();
  {
    std::lock_guard<std::mutex> lock(self->media_m);
    self->drop_all_locked();
  }
  g_main_loop_quit(self->loop);
  return G_SOURCE_REMOVE;
}

GstRtspServer::Loop::~Loop() {
  {
    std::lock_guard<std::mutex> lock(media_m);
    drop_all_locked();
  }
  if (listen_source) g_source_unref(listen_source);
  if (sweep_source) g_source_unref(sweep_source);
  if (request_watch) g_source_unref(request_watch);
  if (listen_socket) g_object_unref(listen_socket);
  if (spare_fd >= 0) ::close(spare_fd);
  if (server) g_object_unref(server);
  if (loop) g_main_loop_unref(loop);
  if (ctx) g_main_context_unref(ctx);
}

GstRtspServer::GstRtspServer(ListenConfig listen, ServerLimits limits)
    : listen_(std::move(listen)), limits_(limits) {}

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
  loop->send_buffer = tcp_send_buffer_bytes(limits_, options.bitrate);
  loop->limits = limits_;
  loop->keep_media = options.audio == QLatin1String("none");
  loop->ctx = g_main_context_new();
  loop->loop = g_main_loop_new(loop->ctx, FALSE);
  loop->server = gst_rtsp_server_new();
  loop->guard_clients();
  const std::string port = std::to_string(listen_.port);
  gst_rtsp_server_set_address(loop->server, listen_.address.toUtf8().constData());
  gst_rtsp_server_set_service(loop->server, port.c_str());

  auto* factory = GST_RTSP_MEDIA_FACTORY(g_object_new(single_media_factory_type(), nullptr));
  g_object_set_data(G_OBJECT(factory), kLoop, loop.get());
  const std::string desc = launch_description(options);
  gst_rtsp_media_factory_set_launch(factory, desc.c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  // Frames carry monotonic push times; the media runs on the same clock.
  GstClock* clock = gst_system_clock_obtain();
  gst_rtsp_media_factory_set_clock(factory, clock);
  gst_object_unref(clock);
  g_signal_connect(factory, "media-configure", G_CALLBACK(&Loop::on_media_configure), loop.get());
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(loop->server);
  gst_rtsp_session_pool_set_max_sessions(pool, guint(std::max(1, limits_.sessions)));
  g_object_unref(pool);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(loop->server);
  QString path = listen_.path.startsWith('/') ? listen_.path : QStringLiteral("/") + listen_.path;
  gst_rtsp_mount_points_add_factory(mounts, path.toUtf8().constData(), factory);  // takes the factory
  g_object_unref(mounts);

  g_signal_connect(loop->server, "client-connected", G_CALLBACK(&Loop::on_client_connected), loop.get());

  GError* err = nullptr;
  if (!loop->listen(&err)) {
    const bool in_use = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
    const std::string why = take_error(err);
    if (in_use)
      throw std::runtime_error("RTSP port " + port + " is already in use by another program (" + why + ")");
    throw std::runtime_error("the RTSP server cannot listen on port " + port + ": " + why);
  }
  loop->sweep_source = g_timeout_source_new(500);
  g_source_set_callback(loop->sweep_source, &Loop::sweep, loop.get(), nullptr);
  g_source_attach(loop->sweep_source, loop->ctx);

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
  struct Target {
    GstElement* appsrc;
    std::uint64_t pts;
    bool key;  // a viewer joined: start a new picture group so it need not wait for one
    std::shared_ptr<PictureRecord> record;
  };
  std::vector<Target> targets;
  const bool key_now = l->key_wanted.exchange(false);  // a viewer over TCP skips to the next key picture
  {
    std::lock_guard<std::mutex> lock(l->media_m);
    if (l->fed.empty()) return;  // no client: the frame goes nowhere
    if (l->size.empty()) l->size = size;
    for (Loop::Fed& f : l->fed) {
      l->set_caps_locked(f);
      // A media kept ready while nobody plays it encodes nothing (one being prepared needs
      // frames to finish).
      const int viewers = playing_transports(f.media);
      if (viewers > f.viewers || key_now) f.key_wanted = true;
      f.viewers = viewers;
      if (viewers == 0 && f.held) continue;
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
      const std::optional<std::uint64_t> pts = f.clock.stamp(p.push_ns - base);
      if (!pts) continue;  // too soon after the frame before
      targets.push_back({GST_ELEMENT(gst_object_ref(f.appsrc)), *pts, f.key_wanted, f.record});
      f.key_wanted = false;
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
  for (const Target& t : targets) {
    if (t.key)
      gst_element_send_event(t.appsrc, gst_video_event_new_downstream_force_key_unit(
                                           GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, TRUE, 0));
    auto* hold = new cv::Mat(m);  // keeps the pixels alive until the buffer is freed
    GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, hold->data, bytes, 0, bytes, hold,
                                                 [](gpointer d) { delete static_cast<cv::Mat*>(d); });
    GST_BUFFER_PTS(buf) = t.pts;
    GST_BUFFER_DURATION(buf) = GST_SECOND / std::uint64_t(l->fps);
    if (t.record) t.record->fed(t.pts);
    gst_app_src_push_buffer(GST_APP_SRC(t.appsrc), buf);  // takes the buffer
    gst_object_unref(t.appsrc);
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
  return count_clients(loop_->server, nullptr).in_all;
}

int GstRtspServer::session_count() const {
  std::lock_guard<std::mutex> lock(control_m_);
  if (!loop_) return 0;
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(loop_->server);
  const int n = int(gst_rtsp_session_pool_get_n_sessions(pool));
  g_object_unref(pool);
  return n;
}

PictureLog GstRtspServer::picture_log() const {
  std::shared_ptr<PictureRecord> record;
  {
    std::lock_guard<std::mutex> lock(control_m_);
    if (!loop_) return {};
    std::lock_guard<std::mutex> media(loop_->media_m);
    record = loop_->newest_record;
  }
  return record ? record->log() : PictureLog{};
}

NetworkCounts GstRtspServer::network_counts() const {
  std::lock_guard<std::mutex> lock(control_m_);
  NetworkCounts c;
  if (!loop_) return c;
  const Loop& l = *loop_;
  c.accepted = l.accepted;
  c.refused_address = l.refused_address;
  c.refused_all = l.refused_all;
  c.refused_descriptors = l.refused_descriptors;
  c.closed_idle = l.closed_idle;
  c.ended_silent = l.ended_silent;
  c.refused_sessions = l.refused_sessions;
  c.media_built = l.media_built;
  c.displaced_connections = l.displaced_connections;
  c.displaced_sessions = l.displaced_sessions;
  c.ended_orphaned = l.ended_orphaned;
  c.tcp_skips = l.tcp_skips;
  c.tcp_items_skipped = l.tcp_items_skipped;
  c.cut_requests = l.cut_requests;
  return c;
}

}  // namespace velm::rtsp
