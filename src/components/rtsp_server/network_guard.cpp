// What the network gets of the RTSP server. The server accepts connections itself: one beyond
// its share for the address or in all, or one that would leave the program short of open files,
// is answered 503 and closed at once. A connection without a session that has been answered
// nothing for a few seconds is closed; a connection may own a bounded number of sessions and may
// act only on its own; a UDP session whose receiver sends no RTCP within the session time-out
// ends, so nobody can make the server send the stream to an address that does not ask for it.
// A receiver is heard by the address and port its RTCP comes from, whatever SSRC it carries.
// When every connection or every session is taken, they are shared fairly between addresses: a
// newcomer from an address that holds fewer than the address holding most takes one of the
// latter's, the one that has gone longest without playing, so no host with many addresses can
// keep new viewers out by asking something every few seconds.
// A request beyond a sane size (an endless line, in a plain connection or in the POST half of a
// tunnel over HTTP) is answered 400 and its connection closed, both halves of a tunnel together;
// every connection is closed on the thread that serves it.
#include <gst/net/gstnetaddressmeta.h>

#include "components/rtsp_server/server_loop.h"
#include "components/rtsp_server/tcp_viewers.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velm::rtsp {

// The socket of every connection the server took, each as a descriptor of the guard's own. The
// library reads a request for as long as its bytes keep coming: a connection that sends an endless
// line keeps busy the one thread that serves every connection. Shutting its socket down is what
// that reader sees as the end, on its own thread; the guard does it through a descriptor of its
// own, which stays this socket's whatever the library does with its descriptor meanwhile, and
// which it gives up once the library has let go of the socket. A socket belongs to the connection
// whose requests come over it (both halves of a tunnel belong to the connection that joined them)
// and counts what has been read from it since that connection was last answered.
class Wires final : public std::enable_shared_from_this<Wires> {
 public:
  Wires() = default;
  ~Wires() {
    for (auto& w : list_) ::close(w->fd);
  }
  Wires(const Wires&) = delete;
  Wires& operator=(const Wires&) = delete;

  // The socket of a connection just taken, `owner` being the connection's serial.
  void add(GSocket* socket, gpointer owner, std::int64_t now_ms) {
    const int fd = ::fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;  // out of descriptors: the library still serves it, unguarded
    auto wire = std::make_unique<Wire>(fd, owner, now_ms);
    Wire* w = wire.get();
    {
      std::lock_guard<std::mutex> lock(m_);
      list_.push_back(std::move(wire));
    }
    g_object_weak_ref(G_OBJECT(socket), &Wires::forget, new Ref{shared_from_this(), w});
  }

  // The connection `owner` answered a request.
  void answered(gpointer owner, std::int64_t now_ms) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& w : list_)
      if (w->owner == owner) w->meter.answered(bytes_taken(w->fd), now_ms);
  }

  // The connection `from` closed and `to` goes on with its socket (a tunnel's halves joined).
  void hand_over(gpointer from, gpointer to) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& w : list_)
      if (w->owner == from) w->owner = to;
  }

  // True when something the connection `owner` sent waits to be read.
  bool unread(gpointer owner) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& w : list_) {
      int waiting = 0;
      if (w->owner == owner && !w->cut && ::ioctl(w->fd, SIOCINQ, &waiting) == 0 && waiting > 0) return true;
    }
    return false;
  }

  // The connections that have sent more since their last answer than a request may take.
  std::vector<gpointer> overlong(const ServerLimits& limits, std::int64_t now_ms) {
    std::vector<gpointer> owners;
    std::lock_guard<std::mutex> lock(m_);
    for (auto& w : list_) {
      if (w->cut || !w->meter.over(limits, bytes_taken(w->fd), now_ms)) continue;
      w->overlong = true;
      if (std::find(owners.begin(), owners.end(), w->owner) == owners.end()) owners.push_back(w->owner);
    }
    return owners;
  }

  // Ends the connection `owner` at its sockets: `answer` goes out over the one it answers on (of
  // a tunnel, the half that did not send the request), then nothing more goes either way.
  void cut(gpointer owner, const std::string& answer) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Wire*> its;
    for (auto& w : list_)
      if (w->owner == owner && !w->cut) its.push_back(w.get());
    const bool one_answers = std::any_of(its.begin(), its.end(), [](const Wire* w) { return !w->overlong; });
    for (Wire* w : its)
      if (!one_answers || !w->overlong) ::send(w->fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    for (Wire* w : its) shut(*w);
  }

  // Ends every connection at its sockets.
  void cut_all() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& w : list_)
      if (!w->cut) shut(*w);
  }

 private:
  struct Wire {
    Wire(int descriptor, gpointer of, std::int64_t now_ms) : fd(descriptor), owner(of), meter(now_ms) {}
    const int fd;
    gpointer owner;
    RequestMeter meter;
    bool overlong = false;  // a request beyond the sane size came over it
    bool cut = false;
  };
  struct Ref {
    std::shared_ptr<Wires> wires;
    Wire* wire;
  };
  static void shut(Wire& w) {
    ::shutdown(w.fd, SHUT_RDWR);
    w.cut = true;
    // What has come and waits to be read is dropped: the library's reader, if it is inside a
    // request now, comes to the end at once instead of reading megabytes a few bytes at a time.
    // (Once shut, the socket takes nothing more.)
    char scratch[65536];
    for (int i = 0; i < 256 && ::recv(w.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  // The library has let go of the socket (on whatever thread that happened).
  static void forget(gpointer data, GObject*) {
    auto* ref = static_cast<Ref*>(data);
    {
      std::lock_guard<std::mutex> lock(ref->wires->m_);
      auto& list = ref->wires->list_;
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.get() == ref->wire; });
      if (it != list.end()) {
        ::close((*it)->fd);
        list.erase(it);
      }
    }
    delete ref;
  }

  std::mutex m_;
  std::vector<std::unique_ptr<Wire>> list_;
};

namespace {

// The answer to a request beyond the sane size.
const std::string kTooLong = "RTSP/1.0 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

constexpr const char* kClientSerial = "velm-client-serial";
constexpr const char* kClientAddress = "velm-client-address";
constexpr const char* kActivity = "velm-activity";
constexpr const char* kSessionOwner = "velm-session-owner";
constexpr const char* kRtcpWatch = "velm-rtcp-watch";
constexpr const char* kDropPending = "velm-drop-pending";
constexpr const char* kRtcpProbe = "velm-rtcp-probe";
constexpr const char* kSessionMark = "velm-session-mark";
constexpr const char* kClosing = "velm-closing";
constexpr const char* kClientContext = "velm-client-context";

// When a connection last had something to do: the time of its last answer, and whether a
// request is being answered now (a DESCRIBE or SETUP may wait for the media to be prepared).
// And, for the fair share, when it was opened and when it last played.
struct Activity {
  std::atomic<std::int64_t> since;
  std::atomic<bool> busy{false};
  const std::int64_t began;
  std::atomic<std::int64_t> last_played;
  explicit Activity(std::int64_t now) : since(now), began(now), last_played(now) {}
};

// What the fair share knows of a session: the address that set it up, when, and when it last
// played.
struct SessionMark {
  const std::string address;
  const std::int64_t began;
  std::atomic<std::int64_t> last_played;
  SessionMark(std::string from, std::int64_t now) : address(std::move(from)), began(now), last_played(now) {}
};

SessionMark* session_mark(GstRTSPSession* session) {
  return static_cast<SessionMark*>(g_object_get_data(G_OBJECT(session), kSessionMark));
}

// True once the guard has asked for the connection to be closed (it goes on its own thread).
bool being_closed(GstRTSPClient* client) { return g_object_get_data(G_OBJECT(client), kClosing) != nullptr; }

// Closes a connection on the thread that serves it, as the library closes its own: closed from
// another thread while that thread reads one of its requests, the reader goes on reading a
// stream that is gone, for ever and at full speed.
void close_on_its_thread(GstRTSPClient* client) {
  g_object_set_data(G_OBJECT(client), kClosing, GINT_TO_POINTER(1));
  auto* context = static_cast<GMainContext*>(g_object_get_data(G_OBJECT(client), kClientContext));
  if (!context) {  // served on the loop's own thread, this one
    gst_rtsp_client_close(client);
    return;
  }
  auto* weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, client);
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_HIGH);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        if (gpointer c = g_weak_ref_get(static_cast<GWeakRef*>(data))) {
          gst_rtsp_client_close(GST_RTSP_CLIENT(c));
          g_object_unref(c);
        }
        return G_SOURCE_REMOVE;
      },
      weak,
      [](gpointer data) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        g_free(data);
      });
  g_source_attach(src, context);
  g_source_unref(src);
}

// The connection with the serial `serial` (a reference), or nullptr.
GstRTSPClient* find_client(GstRTSPServer* server, gpointer serial) {
  GList* found = gst_rtsp_server_client_filter(
      server,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        return g_object_get_data(G_OBJECT(client), kClientSerial) == data ? GST_RTSP_FILTER_REF
                                                                          : GST_RTSP_FILTER_KEEP;
      },
      serial);
  auto* client = found ? GST_RTSP_CLIENT(g_object_ref(found->data)) : nullptr;
  g_list_free_full(found, g_object_unref);
  return client;
}

// The server's pool of client threads: one thread serves every connection (so the two halves of
// a tunnel, which the library joins, and the guard's closes all happen there), and each client
// is told the context that serves it, for close_on_its_thread.
struct ClientThreads {
  GstRTSPThreadPool parent;
};
struct ClientThreadsClass {
  GstRTSPThreadPoolClass parent_class;
};

GstRTSPThread* client_thread(GstRTSPThreadPool* pool, GstRTSPThreadType type, GstRTSPContext* ctx) {
  auto* base = GST_RTSP_THREAD_POOL_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(pool)));
  GstRTSPThread* thread = base->get_thread(pool, type, ctx);
  if (thread && type == GST_RTSP_THREAD_TYPE_CLIENT && ctx && ctx->client)
    g_object_set_data_full(G_OBJECT(ctx->client), kClientContext, g_main_context_ref(thread->context),
                           reinterpret_cast<GDestroyNotify>(&g_main_context_unref));
  return thread;
}

GType client_threads_type() {
  static const GType type = server_type(
      "VelmClientThreads", GST_TYPE_RTSP_THREAD_POOL, sizeof(ClientThreadsClass), sizeof(ClientThreads),
      [](gpointer klass, gpointer) { GST_RTSP_THREAD_POOL_CLASS(klass)->get_thread = &client_thread; });
  return type;
}

// True when a medium of the session plays.
bool session_plays(GstRTSPSession* session) {
  GList* medias = gst_rtsp_session_filter(session, nullptr, nullptr);
  bool plays = false;
  for (GList* l = medias; l && !plays; l = l->next)
    plays = gst_rtsp_session_media_get_rtsp_state(GST_RTSP_SESSION_MEDIA(l->data)) == GST_RTSP_STATE_PLAYING;
  g_list_free_full(medias, g_object_unref);
  return plays;
}

// The server's sessions, each with whether it plays now (references held; free with
// free_sessions).
struct SessionState {
  GstRTSPSession* session;
  bool plays;
};
std::vector<SessionState> session_states(GstRTSPSessionPool* pool) {
  GList* sessions = gst_rtsp_session_pool_filter(pool, nullptr, nullptr);
  std::vector<SessionState> v;
  for (GList* l = sessions; l; l = l->next) {
    auto* session = GST_RTSP_SESSION(l->data);
    v.push_back({session, session_plays(session)});  // the list's reference
  }
  g_list_free(sessions);
  return v;
}
void free_sessions(std::vector<SessionState>& v) {
  for (SessionState& s : v) g_object_unref(s.session);
  v.clear();
}

// The connections that own a playing session, by serial.
std::set<gpointer> playing_owners(const std::vector<SessionState>& sessions) {
  std::set<gpointer> owners;
  for (const SessionState& s : sessions)
    if (s.plays)
      if (gpointer owner = g_object_get_data(G_OBJECT(s.session), kSessionOwner)) owners.insert(owner);
  return owners;
}

Activity* activity(GstRTSPClient* client) {
  return static_cast<Activity*>(g_object_get_data(G_OBJECT(client), kActivity));
}

void set_busy(GstRTSPClient* client) {
  if (Activity* a = activity(client)) a->busy = true;
}

bool owns(GstRTSPClient* client, GstRTSPSession* session) {
  const gpointer owner = g_object_get_data(G_OBJECT(session), kSessionOwner);
  return owner && owner == g_object_get_data(G_OBJECT(client), kClientSerial);
}

// The sessions `client` set up itself and still has.
int own_sessions(GstRTSPClient* client) {
  GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
  int n = 0;
  for (GList* l = sessions; l; l = l->next)
    if (owns(client, GST_RTSP_SESSION(l->data))) ++n;
  g_list_free_full(sessions, g_object_unref);
  return n;
}

// Sessions belong to the connection that made them: a request naming another connection's
// session is answered as if the session did not exist.
GstRTSPStatusCode only_own_session(GstRTSPClient* client, GstRTSPContext* ctx, gpointer) {
  if (!ctx || !ctx->session) return GST_RTSP_STS_OK;
  return owns(client, ctx->session) ? GST_RTSP_STS_OK : GST_RTSP_STS_SESSION_NOT_FOUND;
}

// True when a medium of the session goes to its receiver over UDP.
bool carries_udp(GstRTSPSession* session) {
  GList* medias = gst_rtsp_session_filter(session, nullptr, nullptr);
  bool udp = false;
  for (GList* l = medias; l && !udp; l = l->next) {
    auto* sm = GST_RTSP_SESSION_MEDIA(l->data);
    GstRTSPMedia* media = gst_rtsp_session_media_get_media(sm);
    const guint n = media ? gst_rtsp_media_n_streams(media) : 0;
    for (guint i = 0; i < n && !udp; ++i) {
      GstRTSPStreamTransport* trans = gst_rtsp_session_media_get_transport(sm, i);
      const GstRTSPTransport* t = trans ? gst_rtsp_stream_transport_get_transport(trans) : nullptr;
      udp = t && t->lower_transport != GST_RTSP_LOWER_TRANS_TCP;
    }
  }
  g_list_free_full(medias, g_object_unref);
  return udp;
}

// The serials of the connections open now (not those being closed).
std::set<gpointer> open_connections(GstRTSPServer* server) {
  std::set<gpointer> serials;
  gst_rtsp_server_client_filter(
      server,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        if (!being_closed(client))
          static_cast<std::set<gpointer>*>(data)->insert(g_object_get_data(G_OBJECT(client), kClientSerial));
        return GST_RTSP_FILTER_KEEP;
      },
      &serials);
  return serials;
}

// When every session is taken, a SETUP from an address that holds fewer sessions than the
// address holding most ends the latter's session that has gone longest without playing, so the
// pool has room for the new one. Sessions whose connection has gone and that send nothing over
// UDP are ended first: only their own connection could have used them, over itself, so they can
// never carry anything again, and they would count against their address (a player that leaves
// and comes back from the same host would find its old sessions holding its share).
void make_room_for_session(GstRtspServer::Loop* loop, GstRTSPClient* client) {
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(loop->server);
  if (int(gst_rtsp_session_pool_get_n_sessions(pool)) >= loop->limits.sessions) {
    const auto* from = static_cast<const gchar*>(g_object_get_data(G_OBJECT(client), kClientAddress));
    std::vector<SessionState> sessions = session_states(pool);
    const std::set<gpointer> open = open_connections(loop->server);
    std::vector<GstRTSPSession*> marked;
    std::vector<Holding> held;
    const std::int64_t now = monotonic_ms();
    bool room = false;
    for (const SessionState& s : sessions) {
      if (open.count(g_object_get_data(G_OBJECT(s.session), kSessionOwner)) == 0 && !carries_udp(s.session)) {
        ++loop->ended_orphaned;
        gst_rtsp_session_pool_remove(pool, s.session);
        room = true;
        continue;
      }
      const SessionMark* m = session_mark(s.session);
      if (!m) continue;
      marked.push_back(s.session);
      held.push_back({m->address, s.plays, m->began, s.plays ? now : m->last_played.load()});
    }
    const int take = room ? -1 : slot_to_take(held, from ? from : "");
    if (take >= 0) {
      ++loop->displaced_sessions;
      gst_rtsp_session_pool_remove(pool, marked[size_t(take)]);
    }
    free_sessions(sessions);
  }
  g_object_unref(pool);
}

// A SETUP that would make a new session is refused once the connection has its share (the
// session pool refuses one beyond the share of the whole server with 503, once no address holds
// more than its fair share).
GstRTSPStatusCode setup_within_share(GstRTSPClient* client, GstRTSPContext* ctx, gpointer user) {
  const GstRTSPStatusCode own = only_own_session(client, ctx, nullptr);
  if (own != GST_RTSP_STS_OK) return own;
  auto* loop = static_cast<GstRtspServer::Loop*>(user);
  if (ctx && !ctx->session) {
    if (own_sessions(client) >= loop->limits.sessions_per_connection) {
      ++loop->refused_sessions;
      return GST_RTSP_STS_NOT_ENOUGH_BANDWIDTH;
    }
    make_room_for_session(loop, client);
  }
  set_busy(client);
  return GST_RTSP_STS_OK;
}

GstRTSPStatusCode describe_begins(GstRTSPClient* client, GstRTSPContext*, gpointer) {
  set_busy(client);
  return GST_RTSP_STS_OK;
}

// A request that names a session makes its connection watch that session, and a connection
// that closes ends the sessions it watches: a connection that named another one's session (in
// any request, refused or not) would end that session when it goes. So right after each reply,
// before the connection can close, a connection stops watching the sessions it does not own.
GstRTSPFilterResult keep_own_session(GstRTSPClient* client, GstRTSPSession* session, gpointer) {
  return owns(client, session) ? GST_RTSP_FILTER_KEEP : GST_RTSP_FILTER_REMOVE;
}

gboolean drop_foreign_sessions(gpointer client) {
  g_object_set_data(G_OBJECT(client), kDropPending, nullptr);
  GList* kept = gst_rtsp_client_session_filter(GST_RTSP_CLIENT(client), &keep_own_session, nullptr);
  g_list_free_full(kept, g_object_unref);
  return G_SOURCE_REMOVE;
}

// The reply's context does not always name the session the request named, so every reply
// schedules the check (once at a time per connection; it only walks the connection's sessions).
void on_send_message(GstRTSPClient* client, gpointer, gpointer, gpointer user) {
  const std::int64_t now = monotonic_ms();
  if (Activity* a = activity(client)) {
    a->since = now;
    a->busy = false;
  }
  static_cast<GstRtspServer::Loop*>(user)->wires->answered(g_object_get_data(G_OBJECT(client), kClientSerial), now);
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

void on_new_session(GstRTSPClient* client, GstRTSPSession* session, gpointer user) {
  g_object_set_data(G_OBJECT(session), kSessionOwner, g_object_get_data(G_OBJECT(client), kClientSerial));
  const auto* from = static_cast<const gchar*>(g_object_get_data(G_OBJECT(client), kClientAddress));
  g_object_set_data_full(G_OBJECT(session), kSessionMark, new SessionMark(from ? from : "", monotonic_ms()),
                         [](gpointer p) { delete static_cast<SessionMark*>(p); });
  gst_rtsp_session_set_timeout(session, guint(static_cast<GstRtspServer::Loop*>(user)->limits.session_timeout_s));
}

// When the receiver of a UDP transport last sent RTCP. The transport owns it; its keep-alive,
// which the media calls for RTCP it matched to the transport by SSRC, stamps it and keeps the
// session alive as the server's own keep-alive does. RTCP the media gave to another transport is
// found by its origin (RtcpArrivals) on the sweep. The media keeps calling a transport it matched
// once after the session has ended (the transport is its source's until the source goes): a
// report then keeps nothing alive, and the session, which may be gone, is only held weakly.
struct RtcpWatch {
  explicit RtcpWatch(GstRTSPSession* s) { g_weak_ref_init(&session, s); }
  ~RtcpWatch() { g_weak_ref_clear(&session); }
  RtcpWatch(const RtcpWatch&) = delete;
  RtcpWatch& operator=(const RtcpWatch&) = delete;
  GWeakRef session;
  std::atomic<bool> ended{false};  // the guard ended the session
  std::atomic<std::int64_t> last_ms{0};
  std::int64_t playing_since_ms = 0;  // loop thread only
  std::int64_t touched_ms = 0;        // loop thread only: the arrival the session was last touched for
};

void rtcp_seen(gpointer data) {
  auto* w = static_cast<RtcpWatch*>(data);
  if (w->ended) return;
  w->last_ms = monotonic_ms();
  if (gpointer session = g_weak_ref_get(&w->session)) {
    gst_rtsp_session_touch(GST_RTSP_SESSION(session));
    g_object_unref(session);
  }
}

// An address as text in one form: IPv4 as dotted quads, also when it came mapped into IPv6.
std::string address_text(GInetAddress* address) {
  gchar* text = g_inet_address_to_string(address);
  std::string s = text ? text : "";
  g_free(text);
  if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s.erase(0, 7);
  return s;
}

// "address:port" of where the receiver of a UDP transport sends its RTCP from (its address and
// the upper of its ports); empty for other transports.
std::string rtcp_origin(const GstRTSPTransport* t) {
  if (!t || t->lower_transport != GST_RTSP_LOWER_TRANS_UDP || !t->destination) return {};
  std::string address = t->destination;
  if (GInetAddress* parsed = g_inet_address_new_from_string(t->destination)) {
    address = address_text(parsed);
    g_object_unref(parsed);
  }
  return address + ":" + std::to_string(t->client_port.max);
}

void note_origin(GstBuffer* buffer, RtcpArrivals& arrivals, std::int64_t now_ms) {
  const GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buffer);
  if (!meta || !G_IS_INET_SOCKET_ADDRESS(meta->addr)) return;
  auto* from = G_INET_SOCKET_ADDRESS(meta->addr);
  arrivals.seen(address_text(g_inet_socket_address_get_address(from)) + ":" +
                    std::to_string(g_inet_socket_address_get_port(from)),
                now_ms);
}

// On an RTCP source's streaming thread, for each packet that arrives.
GstPadProbeReturn on_rtcp_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  RtcpArrivals& arrivals = **static_cast<std::shared_ptr<RtcpArrivals>*>(data);
  const std::int64_t now = monotonic_ms();
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    note_origin(GST_PAD_PROBE_INFO_BUFFER(info), arrivals, now);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i)
      note_origin(gst_buffer_list_get(list, i), arrivals, now);
  }
  return GST_PAD_PROBE_OK;
}

void on_setup_done(GstRTSPClient*, GstRTSPContext* ctx, gpointer user) {
  if (!ctx || !ctx->trans || !ctx->session) return;
  const GstRTSPTransport* t = gst_rtsp_stream_transport_get_transport(ctx->trans);
  if (!t || t->lower_transport == GST_RTSP_LOWER_TRANS_TCP) return;
  auto* loop = static_cast<GstRtspServer::Loop*>(user);
  loop->rtcp_arrivals->expect(rtcp_origin(t));
  if (ctx->stream) loop->watch_rtcp_sources(ctx->stream);
  // A SETUP again for the same stream keeps the transport and its clock: repeating it never
  // buys a silent receiver time.
  if (g_object_get_data(G_OBJECT(ctx->trans), kRtcpWatch)) return;
  auto* w = new RtcpWatch(ctx->session);
  g_object_set_data_full(G_OBJECT(ctx->trans), kRtcpWatch, w, [](gpointer p) { delete static_cast<RtcpWatch*>(p); });
  gst_rtsp_stream_transport_set_keepalive(ctx->trans, &rtcp_seen, w, nullptr);
}

// Its viewers over TCP are watched from now on (emitted with the media locked, after the PLAY).
void on_play_done(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
  if (ctx && ctx->sessmedia) watch_tcp_viewers(ctx->sessmedia);
}

// True when a session plays a UDP transport whose receiver has sent no RTCP for `limit_ms`
// since it began to play. RTCP heard from a receiver keeps its session alive. The origins of
// all the session's UDP receivers are added to `origins`, their streams to `streams`, their
// watches to `watches`.
bool udp_receiver_silent(GstRTSPSession* session, std::int64_t now_ms, std::int64_t limit_ms,
                         const RtcpArrivals& arrivals, std::vector<std::string>& origins,
                         std::set<GstRTSPStream*>& streams, std::vector<RtcpWatch*>& watches) {
  GList* medias = gst_rtsp_session_filter(session, nullptr, nullptr);
  bool silent = false;
  for (GList* l = medias; l; l = l->next) {
    auto* sm = GST_RTSP_SESSION_MEDIA(l->data);
    const bool playing = gst_rtsp_session_media_get_rtsp_state(sm) == GST_RTSP_STATE_PLAYING;
    GstRTSPMedia* media = gst_rtsp_session_media_get_media(sm);
    const guint n = media ? gst_rtsp_media_n_streams(media) : 0;
    for (guint i = 0; i < n; ++i) {
      GstRTSPStreamTransport* trans = gst_rtsp_session_media_get_transport(sm, i);
      auto* w = trans ? static_cast<RtcpWatch*>(g_object_get_data(G_OBJECT(trans), kRtcpWatch)) : nullptr;
      if (!w) continue;
      watches.push_back(w);
      const std::string origin = rtcp_origin(gst_rtsp_stream_transport_get_transport(trans));
      origins.push_back(origin);
      if (GstRTSPStream* stream = gst_rtsp_stream_transport_get_stream(trans)) streams.insert(stream);
      const std::int64_t heard = std::max(w->last_ms.load(), arrivals.last_ms(origin));
      if (heard > w->touched_ms) {
        w->touched_ms = heard;
        gst_rtsp_session_touch(session);
      }
      if (!playing) continue;
      if (w->playing_since_ms == 0) w->playing_since_ms = now_ms;
      if (now_ms - std::max(heard, w->playing_since_ms) >= limit_ms) silent = true;
    }
  }
  g_list_free_full(medias, g_object_unref);
  return silent;
}

}  // namespace

ClientCount count_clients(GstRTSPServer* server, const char* address) {
  // Counted under the server's lock without taking references: a client whose last reference
  // this thread dropped would be finalised here, beside the threads that serve the others.
  struct Count {
    const char* address;
    ClientCount n;
  } c{address, {}};
  gst_rtsp_server_client_filter(
      server,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        auto* c = static_cast<Count*>(data);
        if (being_closed(client)) return GST_RTSP_FILTER_KEEP;
        ++c->n.in_all;
        const auto* from = static_cast<const gchar*>(g_object_get_data(G_OBJECT(client), kClientAddress));
        if (c->address && g_strcmp0(from, c->address) == 0) ++c->n.from_address;
        return GST_RTSP_FILTER_KEEP;
      },
      &c);
  return c.n;
}

bool GstRtspServer::Loop::listen(GError** error) {
  // Connections are refused or taken by the loop itself, so the kernel may hold a flood's worth
  // of finished handshakes: with the library's queue of 5, a viewer's connection waited behind a
  // flood for seconds before the loop ever saw it.
  gst_rtsp_server_set_backlog(server, 128);
  listen_socket = gst_rtsp_server_create_socket(server, nullptr, error);
  if (!listen_socket) return false;
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  listen_source = g_socket_create_source(listen_socket, G_IO_IN, nullptr);
  g_source_set_callback(listen_source, G_SOURCE_FUNC(&Loop::on_incoming), this, nullptr);
  g_source_attach(listen_source, ctx);
  return true;
}

gboolean GstRtspServer::Loop::on_incoming(GSocket* socket, GIOCondition, gpointer user) {
  auto* self = static_cast<Loop*>(user);
  // A burst is taken in slices, so the loop's other work (the sweep, the shutdown) goes on.
  for (int i = 0; i < 32; ++i) {
    GError* err = nullptr;
    GSocket* s = g_socket_accept(socket, nullptr, &err);
    if (!s) {
      const bool no_descriptor = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES);
      g_error_free(err);
      if (no_descriptor) self->shed_one_pending();
      break;
    }
    self->take_or_refuse(s);
  }
  return G_SOURCE_CONTINUE;
}

// The process ran out of descriptors (something else took them): the pending connection would
// wake the loop again and again, so one is accepted on the spare descriptor and closed.
void GstRtspServer::Loop::shed_one_pending() {
  ++refused_descriptors;
  if (spare_fd < 0) return;
  ::close(spare_fd);
  const int fd = ::accept4(g_socket_get_fd(listen_socket), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void GstRtspServer::Loop::take_or_refuse(GSocket* socket) {
  std::unique_ptr<gchar, decltype(&g_free)> ip(nullptr, &g_free);
  int port = 0;
  if (GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr)) {
    if (G_IS_INET_SOCKET_ADDRESS(remote)) {
      auto* inet = G_INET_SOCKET_ADDRESS(remote);
      ip.reset(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
      port = g_inet_socket_address_get_port(inet);
    }
    g_object_unref(remote);
  }
  const ClientCount count = count_clients(server, ip.get());
  const int from_address = count.from_address, in_all = count.in_all;

  // The guard holds a descriptor of its own for each connection taken (see Wires).
  Admission a = ip ? admit(limits, from_address, in_all, descriptors_open() + 1, descriptor_soft_limit())
                   : Admission::DescriptorsLow;
  if (a == Admission::TooManyInAll && make_room_for_connection(ip.get())) a = Admission::Take;
  if (a == Admission::Take) {
    ++accepted;
    last_connection_ms = monotonic_ms();
    // A viewer over TCP gets the stream through this connection: what the system holds for it is
    // part of how far it can fall behind (see tcp_viewers.h).
    if (send_buffer > 0) g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, send_buffer, nullptr);
    gst_rtsp_server_transfer_connection(server, socket, ip.get(), port, nullptr);  // takes the socket
    return;
  }
  switch (a) {
    case Admission::TooManyFromAddress: ++refused_address; break;
    case Admission::TooManyInAll: ++refused_all; break;
    default: ++refused_descriptors; break;
  }
  // Answered at once without reading the request: whatever it sent is dropped first, so the
  // close does not reset the connection before the answer is read.
  g_socket_set_blocking(socket, FALSE);
  char scratch[4096];
  g_socket_receive(socket, scratch, sizeof scratch, nullptr, nullptr);
  static const char kBusy[] = "RTSP/1.0 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  g_socket_send(socket, kBusy, sizeof kBusy - 1, nullptr, nullptr);
  g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  g_socket_close(socket, nullptr);
  g_object_unref(socket);
}

// When every connection is taken, a newcomer from an address that holds fewer connections than
// the address holding most closes the latter's connection that has gone longest without playing.
bool GstRtspServer::Loop::make_room_for_connection(const char* address) {
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
  std::vector<SessionState> sessions = session_states(pool);
  g_object_unref(pool);
  struct Pick {
    std::set<gpointer> playing;
    std::int64_t now;
    std::vector<GstRTSPClient*> clients;
    std::vector<Holding> held;
  } pick{playing_owners(sessions), monotonic_ms(), {}, {}};
  free_sessions(sessions);
  // Looked at under the server's lock without references (see count_clients).
  gst_rtsp_server_client_filter(
      server,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        auto* p = static_cast<Pick*>(data);
        const Activity* a = activity(client);
        if (!a || being_closed(client)) return GST_RTSP_FILTER_KEEP;
        const bool plays = p->playing.count(g_object_get_data(G_OBJECT(client), kClientSerial)) > 0;
        const auto* from = static_cast<const gchar*>(g_object_get_data(G_OBJECT(client), kClientAddress));
        p->clients.push_back(client);
        p->held.push_back({from ? from : "", plays, a->began, plays ? p->now : a->last_played.load()});
        return GST_RTSP_FILTER_KEEP;
      },
      &pick);
  const int take = slot_to_take(pick.held, address);
  if (take < 0) return false;
  // Taken (referenced) only now, and only if it is still there.
  struct Find {
    GstRTSPClient* which;
  } find{pick.clients[size_t(take)]};
  GList* found = gst_rtsp_server_client_filter(
      server,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        return client == static_cast<Find*>(data)->which ? GST_RTSP_FILTER_REF : GST_RTSP_FILTER_KEEP;
      },
      &find);
  if (!found) return false;
  auto* victim = GST_RTSP_CLIENT(found->data);
  ++displaced_connections;
  close_on_its_thread(victim);
  g_list_free_full(found, g_object_unref);
  return true;
}

void GstRtspServer::Loop::on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer user) {
  auto* self = static_cast<Loop*>(user);
  static std::atomic<guint> next{1};
  g_object_set_data(G_OBJECT(client), kClientSerial, GUINT_TO_POINTER(next.fetch_add(1)));
  // Emitted while the connection is handed over on the loop thread, before the client runs.
  GstRTSPConnection* conn = gst_rtsp_client_get_connection(client);
  g_object_set_data_full(G_OBJECT(client), kClientAddress, g_strdup(conn ? gst_rtsp_connection_get_ip(conn) : ""),
                         g_free);
  g_object_set_data_full(G_OBJECT(client), kActivity, new Activity(monotonic_ms()),
                         [](gpointer p) { delete static_cast<Activity*>(p); });
  if (conn) {
    // A body beyond half the sane size is answered 413 by the library itself.
    gst_rtsp_connection_set_content_length_limit(conn, guint(std::max(0, self->limits.request_bytes / 2)));
    if (GSocket* socket = gst_rtsp_connection_get_read_socket(conn))
      self->wires->add(socket, g_object_get_data(G_OBJECT(client), kClientSerial), monotonic_ms());
  }
  g_signal_connect(client, "closed", G_CALLBACK(&Loop::on_client_closed), self);
  g_signal_connect(client, "new-session", G_CALLBACK(&on_new_session), self);
  g_signal_connect(client, "send-message", G_CALLBACK(&on_send_message), self);
  g_signal_connect(client, "send-message", G_CALLBACK(&Loop::on_answer), nullptr);
  g_signal_connect(client, "pre-setup-request", G_CALLBACK(&setup_within_share), self);
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(&describe_begins), nullptr);
  g_signal_connect(client, "setup-request", G_CALLBACK(&on_setup_done), self);
  g_signal_connect(client, "play-request", G_CALLBACK(&on_play_done), nullptr);
  for (const char* sig : {"pre-play-request", "pre-pause-request", "pre-teardown-request", "pre-get-parameter-request",
                          "pre-set-parameter-request", "pre-record-request"})
    g_signal_connect(client, sig, G_CALLBACK(&only_own_session), nullptr);
}

// A connection closes, on the thread that serves it. The library joins the two halves of a tunnel
// into the one that came first and closes the other: when this was that other, its socket goes on
// in the connection of the same tunnel, and is that connection's from now on.
void GstRtspServer::Loop::on_client_closed(GstRTSPClient* client, gpointer user) {
  auto* self = static_cast<Loop*>(user);
  GstRTSPConnection* conn = gst_rtsp_client_get_connection(client);
  const gchar* tunnel = conn ? gst_rtsp_connection_get_tunnelid(conn) : nullptr;
  if (!tunnel || !*tunnel) return;
  struct Find {
    GstRTSPClient* closing;
    std::string tunnel;
    gpointer partner;
  } find{client, tunnel, nullptr};
  gst_rtsp_server_client_filter(
      self->server,
      [](GstRTSPServer*, GstRTSPClient* c, gpointer data) {
        auto* f = static_cast<Find*>(data);
        if (c == f->closing || f->partner) return GST_RTSP_FILTER_KEEP;
        GstRTSPConnection* other = gst_rtsp_client_get_connection(c);
        const gchar* id = other ? gst_rtsp_connection_get_tunnelid(other) : nullptr;
        if (id && f->tunnel == id) f->partner = g_object_get_data(G_OBJECT(c), kClientSerial);
        return GST_RTSP_FILTER_KEEP;
      },
      &find);
  if (find.partner) self->wires->hand_over(g_object_get_data(G_OBJECT(client), kClientSerial), find.partner);
}

void GstRtspServer::Loop::guard_clients() {
  wires = std::make_shared<Wires>();
  GstRTSPThreadPool* pool = GST_RTSP_THREAD_POOL(g_object_new(client_threads_type(), nullptr));
  gst_rtsp_thread_pool_set_max_threads(pool, 1);
  gst_rtsp_server_set_thread_pool(server, pool);
  g_object_unref(pool);
  // Often: until a request beyond the sane size is cut, its reader holds the thread that serves
  // every connection.
  request_watch = g_timeout_source_new(100);
  g_source_set_callback(
      request_watch,
      [](gpointer user) -> gboolean {
        static_cast<Loop*>(user)->cut_overlong_requests(monotonic_ms());
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(request_watch, ctx);
}

void GstRtspServer::Loop::cut_overlong_requests(std::int64_t now_ms) {
  for (gpointer serial : wires->overlong(limits, now_ms)) {
    ++cut_requests;
    // The sockets first: the thread that serves the connection may be reading the request now,
    // and only their end lets it go on to the close.
    wires->cut(serial, kTooLong);
    if (GstRTSPClient* client = find_client(server, serial)) {
      close_on_its_thread(client);
      g_object_unref(client);
    }
  }
}

void GstRtspServer::Loop::close_all_clients() {
  if (request_watch) g_source_destroy(request_watch);
  wires->cut_all();
  GList* clients = gst_rtsp_server_client_filter(server, nullptr, nullptr);
  for (GList* l = clients; l; l = l->next) close_on_its_thread(GST_RTSP_CLIENT(l->data));
  g_list_free_full(clients, g_object_unref);
}

void GstRtspServer::Loop::wait_for_clients() {
  // Their sockets are shut and their closes are on their way: each only has to get to it (a
  // request waiting for the media has been let go by the media's end). One that takes longer
  // is left to close deaf to the loop, which is about to go.
  const std::int64_t until = monotonic_ms() + 2000;
  GList* left = nullptr;
  for (;;) {
    left = gst_rtsp_server_client_filter(server, nullptr, nullptr);
    if (!left || monotonic_ms() >= until) break;
    g_list_free_full(left, g_object_unref);
    left = nullptr;
    g_usleep(5000);
  }
  for (GList* l = left; l; l = l->next) g_signal_handlers_disconnect_by_data(l->data, this);
  g_list_free_full(left, g_object_unref);
}

// Every half second on the loop thread.
gboolean GstRtspServer::Loop::sweep(gpointer user) {
  auto* self = static_cast<Loop*>(user);
  const std::int64_t now = monotonic_ms();
  self->close_idle_connections(now);
  self->end_silent_udp_sessions(now);
  self->note_playing(now);
  const bool none = count_clients(self->server, nullptr).in_all == 0;
  if (!none) self->last_connection_ms = now;
  self->release_idle_media(now, none);
  return G_SOURCE_CONTINUE;
}

void GstRtspServer::Loop::close_idle_connections(std::int64_t now_ms) {
  // Only the connections answered nothing for the idle time are taken (referenced) from the
  // server's list: dropping the last reference to any other here would finalise it on this
  // thread, beside the threads that serve the others.
  struct Pick {
    std::int64_t now, limit;
    std::vector<GstRTSPClient*> idle;
  } pick{now_ms, std::int64_t(limits.idle_connection_s) * 1000, {}};
  gst_rtsp_server_client_filter(
      server,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        auto* p = static_cast<Pick*>(data);
        Activity* a = activity(client);
        if (a && !a->busy && !being_closed(client) && p->now - a->since >= p->limit)
          p->idle.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
        return GST_RTSP_FILTER_KEEP;
      },
      &pick);
  for (GstRTSPClient* client : pick.idle) {
    // Playing, or asking something the server has not read yet (its thread was busy): not idle.
    if (own_sessions(client) > 0 || wires->unread(g_object_get_data(G_OBJECT(client), kClientSerial))) {
      activity(client)->since = now_ms;
    } else {
      ++closed_idle;
      close_on_its_thread(client);
    }
    g_object_unref(client);
  }
}

void GstRtspServer::Loop::end_silent_udp_sessions(std::int64_t now_ms) {
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
  GList* sessions = gst_rtsp_session_pool_filter(pool, nullptr, nullptr);
  const std::int64_t limit = std::int64_t(limits.session_timeout_s) * 1000;
  std::vector<std::string> origins;
  std::set<GstRTSPStream*> streams;
  for (GList* l = sessions; l; l = l->next) {
    auto* session = GST_RTSP_SESSION(l->data);
    std::set<GstRTSPStream*> its_streams;
    std::vector<RtcpWatch*> watches;
    if (!udp_receiver_silent(session, now_ms, limit, *rtcp_arrivals, origins, its_streams, watches)) {
      streams.insert(its_streams.begin(), its_streams.end());
      continue;
    }
    ++ended_silent;
    for (RtcpWatch* w : watches) w->ended = true;
    gst_rtsp_session_pool_remove(pool, session);
  }
  // A stream may add its RTCP sources after the SETUP that asked for them (a slow prepare): those
  // of the sessions that go on are looked for again, so no report goes unheard for want of a watch.
  for (GstRTSPStream* stream : streams) watch_rtcp_sources(stream);
  g_list_free_full(sessions, g_object_unref);
  gst_rtsp_session_pool_cleanup(pool);  // and those nobody asked about
  g_object_unref(pool);
  rtcp_arrivals->keep_only(origins);
}

void GstRtspServer::Loop::watch_rtcp_sources(GstRTSPStream* stream) {
  GstBin* bin = gst_rtsp_stream_get_joined_bin(stream);
  if (!bin) return;
  GSocket* rtcp[2] = {gst_rtsp_stream_get_rtcp_socket(stream, G_SOCKET_FAMILY_IPV4),
                      gst_rtsp_stream_get_rtcp_socket(stream, G_SOCKET_FAMILY_IPV6)};
  // The stream adds its UDP sources to the bin it joined; those reading its RTCP sockets are
  // watched. Several clients may set up at once: one probe per source.
  static std::mutex probing;
  std::lock_guard<std::mutex> lock(probing);
  each_element_made_by(bin, "udpsrc", [&](GstElement* e) {
    if (g_object_get_data(G_OBJECT(e), kRtcpProbe)) return true;
    GSocket* socket = nullptr;
    g_object_get(e, "socket", &socket, nullptr);
    if (socket && (socket == rtcp[0] || socket == rtcp[1])) {
      if (GstPad* pad = gst_element_get_static_pad(e, "src")) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &on_rtcp_packet, new std::shared_ptr<RtcpArrivals>(rtcp_arrivals),
                          [](gpointer p) { delete static_cast<std::shared_ptr<RtcpArrivals>*>(p); });
        gst_object_unref(pad);
        g_object_set_data(G_OBJECT(e), kRtcpProbe, GINT_TO_POINTER(1));
      }
    }
    if (socket) g_object_unref(socket);
    return true;
  });
  for (GSocket* s : rtcp)
    if (s) g_object_unref(s);
  gst_object_unref(bin);
}

void RtcpArrivals::expect(const std::string& from) {
  if (from.empty()) return;
  std::lock_guard<std::mutex> lock(m_);
  last_.emplace(from, 0);
}

void RtcpArrivals::keep_only(const std::vector<std::string>& from) {
  std::lock_guard<std::mutex> lock(m_);
  std::map<std::string, std::int64_t> kept;
  for (const std::string& f : from) {
    if (f.empty()) continue;
    auto it = last_.find(f);
    kept[f] = it == last_.end() ? 0 : it->second;
  }
  last_.swap(kept);
}

void RtcpArrivals::seen(const std::string& from, std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = last_.find(from);
  if (it != last_.end()) it->second = now_ms;
}

std::int64_t RtcpArrivals::last_ms(const std::string& from) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = last_.find(from);
  return it == last_.end() ? 0 : it->second;
}

// Stamps the sessions that play, and the connections that own them, with the time: what has gone
// longest without playing is what the fair share takes first.
void GstRtspServer::Loop::note_playing(std::int64_t now_ms) {
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
  std::vector<SessionState> sessions = session_states(pool);
  g_object_unref(pool);
  for (const SessionState& s : sessions)
    if (s.plays)
      if (SessionMark* m = session_mark(s.session)) m->last_played = now_ms;
  struct Stamp {
    std::set<gpointer> playing;
    std::int64_t now;
  } stamp{playing_owners(sessions), now_ms};
  free_sessions(sessions);
  if (stamp.playing.empty()) return;
  gst_rtsp_server_client_filter(
      server,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        auto* st = static_cast<Stamp*>(data);
        Activity* a = activity(client);
        if (a && st->playing.count(g_object_get_data(G_OBJECT(client), kClientSerial)) > 0) a->last_played = st->now;
        return GST_RTSP_FILTER_KEEP;
      },
      &stamp);
}

}  // namespace velm::rtsp
