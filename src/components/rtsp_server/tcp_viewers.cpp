#include "components/rtsp_server/tcp_viewers.h"

#include "components/rtsp_server/server_limits.h"
#include "components/rtsp_server/server_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace velm::rtsp {

namespace {

constexpr const char* kViewers = "velm-tcp-viewers";
constexpr const char* kStandIn = "velm-stand-in";

// How long the stream's sending waits, at most, for the item before a key picture to reach the
// viewers' queues, and for the server's loop to take up an emptying (a loaded machine may be slow
// to; the next key picture comes soon and the emptying is tried again then).
constexpr auto kStepWait = std::chrono::milliseconds(100);
// Once the loop has begun an emptying it only takes short locks; this only guards against a hang.
constexpr auto kEmptyingWait = std::chrono::seconds(5);
// A viewer that has sent nothing since its queue was last emptied (its player stopped reading) may
// fall this many times its bound behind before the queue is emptied again: every emptying holds
// the stream's sending for a moment. The library gives a viewer up at ten seconds.
constexpr int kStoppedBoundFactor = 5;
constexpr std::int64_t kStoppedBoundMaxMs = 8000;

std::int64_t now_ms() { return g_get_monotonic_time() / 1000; }

// A client's TCP viewer of the stream. The library queues each item of the stream (a packet or a
// list of packets, RTP or RTCP) for it and tells it when one has been sent.
struct Viewer {
  GWeakRef transport;
  std::mutex m;                       // guards the two below
  std::deque<std::int64_t> queued;    // when each item still waiting for it was queued
  bool sent = false;                  // it sent something since its queue was last emptied
  std::atomic<bool> gone{false};      // its transport is finalised
  bool behind = false;                // too far behind: its queue is emptied before the next key picture (the stream's lock)
  explicit Viewer(GstRTSPStreamTransport* t) { g_weak_ref_init(&transport, t); }
  ~Viewer() { g_weak_ref_clear(&transport); }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  // An item was sent: the oldest one waiting.
  void one_sent() {
    std::lock_guard<std::mutex> lock(m);
    if (!queued.empty()) queued.pop_front();
    sent = true;
  }
  // Empties what is waiting; the number of items dropped.
  int emptied() {
    std::lock_guard<std::mutex> lock(m);
    const int n = int(queued.size());
    queued.clear();
    sent = false;
    return n;
  }
};

// One emptying of the queues of viewers that fell behind, done on the server's loop while the
// stream's sending waits just before a key picture.
struct Emptying {
  std::vector<std::shared_ptr<Viewer>> viewers;
  bool begun = false, cancelled = false, done = false;
};

std::uint16_t rtp_seq(const unsigned char* p) { return std::uint16_t((p[2] << 8) | p[3]); }

// The first (or last) RTP packet of what the sending hands on: a buffer, or a list of them.
GstBuffer* packet_of(GstBuffer* buffer, GstBufferList* list, bool last) {
  if (buffer) return buffer;
  const guint n = list ? gst_buffer_list_length(list) : 0;
  return n ? gst_buffer_list_get(list, last ? n - 1 : 0) : nullptr;
}

class TcpViewers final : public std::enable_shared_from_this<TcpViewers> {
 public:
  TcpViewers(GstRTSPMedia* media, GstRTSPStream* stream, TcpViewerHooks hooks)
      : media_(media), stream_(stream), hooks_(std::move(hooks)) {}

  void start();
  void stop();
  void watch(GstRTSPStreamTransport* transport);

 private:
  static gboolean on_stand_in_rtp(GstBuffer* b, guint8, gpointer self) { return held(self).taken(b, nullptr, true); }
  static gboolean on_stand_in_rtcp(GstBuffer* b, guint8, gpointer self) { return held(self).taken(b, nullptr, false); }
  static gboolean on_stand_in_rtp_list(GstBufferList* l, guint8, gpointer self) {
    return held(self).taken(nullptr, l, true);
  }
  static gboolean on_stand_in_rtcp_list(GstBufferList* l, guint8, gpointer self) {
    return held(self).taken(nullptr, l, false);
  }
  static GstPadProbeReturn on_rtp_going_out(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  struct Job {
    std::shared_ptr<TcpViewers> self;
    std::shared_ptr<Emptying> e;
  };
  static gboolean run_emptying(gpointer job);
  static TcpViewers& held(gpointer p) { return **static_cast<std::shared_ptr<TcpViewers>*>(p); }
  static gpointer hold(const std::shared_ptr<TcpViewers>& p) { return new std::shared_ptr<TcpViewers>(p); }
  static void let_go(gpointer p) { delete static_cast<std::shared_ptr<TcpViewers>*>(p); }

  gboolean taken(GstBuffer* buffer, GstBufferList* list, bool rtp);
  void empty_before(std::uint16_t first_seq);
  void empty_queues(Emptying& e);
  void note_behind_locked();

  GstRTSPMedia* const media_;    // holds the stream, which holds this
  GstRTSPStream* const stream_;
  const TcpViewerHooks hooks_;
  GstRTSPStreamTransport* stand_in_ = nullptr;
  GstPad* rtp_pad_ = nullptr;
  gulong probe_ = 0;
  // Whether the stream's pictures depend on one another (H.264): -1 until its first packet.
  std::atomic<int> keyed_{-1};
  std::atomic<bool> behind_any_{false};

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Viewer>> viewers_;
  bool closing_ = false;
  bool have_last_ = false;
  std::uint16_t last_seq_ = 0;  // of the last RTP packet handed to every viewer's queue
};

// The stream's RTP pad on the session manager: what it sends to every viewer passes here, in order.
GstPad* rtp_source_pad(GstRTSPStream* stream) {
  GstBin* bin = gst_rtsp_stream_get_joined_bin(stream);
  if (!bin) return nullptr;
  GstPad* pad = nullptr;
  each_element_made_by(bin, "rtpbin", [&](GstElement* rtpbin) {
    gchar* name = g_strdup_printf("send_rtp_src_%u", gst_rtsp_stream_get_index(stream));
    pad = gst_element_get_static_pad(rtpbin, name);
    g_free(name);
    return pad == nullptr;
  });
  gst_object_unref(bin);
  return pad;
}

void TcpViewers::start() {
  // The stand-in: a TCP viewer on no connection, which the library hands every picture and RTCP
  // packet of the stream, after it has queued them for the real viewers. It never makes the
  // library wait, so the library never waits for a slow real one either. Its address and ports
  // match no receiver's reports.
  GstRTSPTransport* t = nullptr;
  gst_rtsp_transport_new(&t);
  t->trans = GST_RTSP_TRANS_RTP;
  t->profile = GST_RTSP_PROFILE_AVP;
  t->lower_transport = GST_RTSP_LOWER_TRANS_TCP;
  t->destination = g_strdup("0.0.0.0");
  t->interleaved.min = 254;
  t->interleaved.max = 255;
  stand_in_ = gst_rtsp_stream_transport_new(stream_, t);  // takes t
  g_object_set_data(G_OBJECT(stand_in_), kStandIn, GINT_TO_POINTER(1));
  gst_rtsp_stream_transport_set_callbacks(stand_in_, &on_stand_in_rtp, &on_stand_in_rtcp, hold(shared_from_this()),
                                          &let_go);
  gst_rtsp_stream_transport_set_list_callbacks(stand_in_, &on_stand_in_rtp_list, &on_stand_in_rtcp_list,
                                               hold(shared_from_this()), &let_go);
  gst_rtsp_stream_add_transport(stream_, stand_in_);
  rtp_pad_ = rtp_source_pad(stream_);
  if (rtp_pad_)
    probe_ = gst_pad_add_probe(rtp_pad_, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                               &on_rtp_going_out, hold(shared_from_this()), &let_go);
}

void TcpViewers::stop() {
  {
    std::lock_guard<std::mutex> lock(m_);
    closing_ = true;
    viewers_.clear();
  }
  cv_.notify_all();
  if (rtp_pad_) {
    if (probe_) gst_pad_remove_probe(rtp_pad_, probe_);
    gst_object_unref(rtp_pad_);
    rtp_pad_ = nullptr;
  }
  if (stand_in_) {
    gst_rtsp_stream_remove_transport(stream_, stand_in_);
    gst_rtsp_stream_transport_set_callbacks(stand_in_, nullptr, nullptr, nullptr, nullptr);
    gst_rtsp_stream_transport_set_list_callbacks(stand_in_, nullptr, nullptr, nullptr, nullptr);
    g_object_unref(stand_in_);
    stand_in_ = nullptr;
  }
}

void TcpViewers::watch(GstRTSPStreamTransport* transport) {
  std::shared_ptr<Viewer> v;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closing_) return;
    for (const auto& w : viewers_) {
      auto* t = static_cast<GObject*>(g_weak_ref_get(&w->transport));
      if (t) g_object_unref(t);
      if (t == G_OBJECT(transport)) v = w;
    }
    if (v) {  // played again: the library began its queue anew
      v->emptied();
      v->behind = false;
      note_behind_locked();
      return;
    }
    v = std::make_shared<Viewer>(transport);
    viewers_.push_back(v);
  }
  // Told of each item the client has sent (the library reports it for every data message).
  gst_rtsp_stream_transport_set_message_sent(
      transport,
      [](gpointer p) { (*static_cast<std::shared_ptr<Viewer>*>(p))->one_sent(); },
      new std::shared_ptr<Viewer>(v),
      [](gpointer p) {
        auto* w = static_cast<std::shared_ptr<Viewer>*>(p);
        (*w)->gone = true;
        delete w;
      });
}

void TcpViewers::note_behind_locked() {
  behind_any_ = std::any_of(viewers_.begin(), viewers_.end(), [](const auto& v) { return v->behind; });
}

// On the library's sending thread, once an item has been queued for every TCP viewer (the next one
// is taken only after this returns).
gboolean TcpViewers::taken(GstBuffer* buffer, GstBufferList* list, bool rtp) {
  bool newly_behind = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    viewers_.erase(std::remove_if(viewers_.begin(), viewers_.end(), [](const auto& v) { return v->gone.load(); }),
                   viewers_.end());
    const std::int64_t now = now_ms();
    for (const auto& v : viewers_) {
      std::int64_t lag = 0;
      bool sent = false;
      {
        std::lock_guard<std::mutex> vl(v->m);
        v->queued.push_back(now);
        lag = now - v->queued.front();
        sent = v->sent;
      }
      const std::int64_t bound =
          sent ? hooks_.queue_ms : std::min<std::int64_t>(std::int64_t(hooks_.queue_ms) * kStoppedBoundFactor, kStoppedBoundMaxMs);
      if (lag > bound && !v->behind) {
        v->behind = true;
        newly_behind = true;
      }
    }
    note_behind_locked();
    if (rtp) {
      GstBuffer* last = packet_of(buffer, list, true);
      GstMapInfo map;
      if (last && gst_buffer_map(last, &map, GST_MAP_READ)) {
        if (map.size >= 12) {
          last_seq_ = rtp_seq(map.data);
          have_last_ = true;
        }
        gst_buffer_unmap(last, &map);
      }
    }
  }
  cv_.notify_all();
  // A long picture group would keep a viewer that fell behind waiting for its end.
  if (newly_behind && keyed_.load() == 1 && hooks_.want_key) hooks_.want_key();
  // The library's sending thread takes one item a wake, RTCP first: this wakes it again at once,
  // so an item that came meanwhile never waits (and holds the stream) until the next one comes.
  gst_rtsp_stream_transport_message_sent(stand_in_);
  return TRUE;
}

// On the stream's streaming thread, for each picture (or packet) on its way to the viewers.
GstPadProbeReturn TcpViewers::on_rtp_going_out(GstPad* pad, GstPadProbeInfo* info, gpointer p) {
  TcpViewers& self = held(p);
  if (self.keyed_.load() < 0) {
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      self.keyed_ = g_strcmp0(gst_structure_get_string(s, "encoding-name"), "H264") == 0 ? 1 : 0;
      gst_caps_unref(caps);
    }
  }
  // Until the stream says what it carries, nothing is emptied.
  if (!self.behind_any_.load() || self.keyed_.load() < 0) return GST_PAD_PROBE_OK;
  GstBuffer* first = packet_of((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) ? GST_PAD_PROBE_INFO_BUFFER(info)
                                                                                          : nullptr,
                               (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                                   ? GST_PAD_PROBE_INFO_BUFFER_LIST(info)
                                   : nullptr,
                               false);
  GstMapInfo map;
  if (!first || !gst_buffer_map(first, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const bool key = map.size >= 12 && (self.keyed_.load() == 0 || starts_key_picture(map.data, map.size));
  const std::uint16_t seq = map.size >= 12 ? rtp_seq(map.data) : 0;
  gst_buffer_unmap(first, &map);
  if (key) self.empty_before(seq);
  return GST_PAD_PROBE_OK;
}

// Empties the queues of the viewers that fell behind, between the key picture beginning with
// `first_seq` and the item before it: the key picture is the next thing each of them gets.
void TcpViewers::empty_before(std::uint16_t first_seq) {
  std::unique_lock<std::mutex> lock(m_);
  const std::uint16_t before = std::uint16_t(first_seq - 1);
  // The item before has been queued for every viewer (the library takes items one by one).
  const bool queued = cv_.wait_for(lock, kStepWait, [&] {
    return closing_ || (have_last_ && std::int16_t(std::uint16_t(last_seq_ - before)) >= 0);
  });
  if (!queued || closing_) return;
  auto e = std::make_shared<Emptying>();
  for (const auto& v : viewers_)
    if (v->behind && !v->gone) e->viewers.push_back(v);
  if (e->viewers.empty()) return;
  // On the server's loop: the library changes a stream's viewers under the media's lock, which a
  // streaming thread must never wait for (a state change holding it waits for that thread).
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_HIGH);
  g_object_ref(media_);
  g_source_set_callback(src, &run_emptying, new Job{shared_from_this(), e}, [](gpointer j) {
    auto* job = static_cast<Job*>(j);
    g_object_unref(job->self->media_);
    delete job;
  });
  g_source_attach(src, hooks_.context);
  g_source_unref(src);
  if (!cv_.wait_for(lock, kStepWait, [&] { return closing_ || e->begun; })) {
    e->cancelled = true;  // tried again at the next key picture
    return;
  }
  cv_.wait_for(lock, kEmptyingWait, [&] { return closing_ || e->done; });
}

gboolean TcpViewers::run_emptying(gpointer j) {
  auto* job = static_cast<Job*>(j);
  job->self->empty_queues(*job->e);
  return G_SOURCE_REMOVE;
}

// On the server's loop.
void TcpViewers::empty_queues(Emptying& e) {
  // The library adds and removes a session's viewers with the media locked: under that lock a
  // viewer still in the stream is one the library sends to, and taking it out and in again only
  // empties its queue (what it is sending now goes on).
  gst_rtsp_media_lock(media_);
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closing_ || e.cancelled) {
      gst_rtsp_media_unlock(media_);
      return;
    }
    e.begun = true;
  }
  cv_.notify_all();
  std::vector<std::shared_ptr<Viewer>> gone;
  for (const auto& v : e.viewers) {
    auto* t = static_cast<GstRTSPStreamTransport*>(g_weak_ref_get(&v->transport));
    if (t && gst_rtsp_stream_remove_transport(stream_, t)) {
      gst_rtsp_stream_add_transport(stream_, t);
      const int dropped = v->emptied();
      if (hooks_.skipped) hooks_.skipped(dropped);
    } else {
      gone.push_back(v);  // paused, ended or let go by the library: nothing to watch
    }
    if (t) g_object_unref(t);
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& v : e.viewers) v->behind = false;
    viewers_.erase(std::remove_if(viewers_.begin(), viewers_.end(),
                                  [&](const auto& v) { return std::find(gone.begin(), gone.end(), v) != gone.end(); }),
                   viewers_.end());
    note_behind_locked();
    e.done = true;
  }
  cv_.notify_all();
  gst_rtsp_media_unlock(media_);
}

std::shared_ptr<TcpViewers> viewers_of(GstRTSPStream* stream) {
  auto* p = static_cast<std::shared_ptr<TcpViewers>*>(g_object_get_data(G_OBJECT(stream), kViewers));
  return p ? *p : nullptr;
}

}  // namespace

void serve_tcp_viewers(GstRTSPMedia* media, GstRTSPStream* stream, const TcpViewerHooks& hooks) {
  if (viewers_of(stream)) return;
  auto v = std::make_shared<TcpViewers>(media, stream, hooks);
  g_object_set_data_full(G_OBJECT(stream), kViewers, new std::shared_ptr<TcpViewers>(v),
                         [](gpointer p) { delete static_cast<std::shared_ptr<TcpViewers>*>(p); });
  v->start();
}

void stop_serving_tcp_viewers(GstRTSPStream* stream) {
  if (auto v = viewers_of(stream)) {
    v->stop();
    g_object_set_data(G_OBJECT(stream), kViewers, nullptr);
  }
}

void watch_tcp_viewers(GstRTSPSessionMedia* session_media) {
  GstRTSPMedia* media = gst_rtsp_session_media_get_media(session_media);
  const guint n = media ? gst_rtsp_media_n_streams(media) : 0;
  for (guint i = 0; i < n; ++i) {
    GstRTSPStreamTransport* trans = gst_rtsp_session_media_get_transport(session_media, i);
    const GstRTSPTransport* t = trans ? gst_rtsp_stream_transport_get_transport(trans) : nullptr;
    if (!t || t->lower_transport != GST_RTSP_LOWER_TRANS_TCP) continue;
    if (auto v = viewers_of(gst_rtsp_stream_transport_get_stream(trans))) v->watch(trans);
  }
}

bool is_stand_in(GstRTSPStreamTransport* transport) {
  return g_object_get_data(G_OBJECT(transport), kStandIn) != nullptr;
}

}  // namespace velm::rtsp
