#pragma once
// What a stream sends to its viewers over TCP (RTSP-interleaved, also through HTTP tunnels).
//
// The server library sends to every TCP viewer of a stream from one thread of its own, fed by
// one sink that holds a single packet: that thread takes the stream's next picture only when at
// least one TCP viewer can take it at once, and until it does the sink stays full and the
// stream's sending stands still, for the UDP viewers too. So one viewer on a slow link used to
// pace the stream for everyone. Each viewer has a queue of its own in the library (what it has
// not taken yet), which the library lets grow until it is ten seconds long and then stops
// sending to that viewer for good, though its session plays on: a player whose reading stalled
// that long never got video again.
//
// Here each stream gets a stand-in TCP viewer that takes every picture at once, so the library's
// sender never waits for a real one. Each real viewer's queue is watched: once what it has not
// taken has waited longer than its bound (a second; five for a player that stopped reading), the
// queue is emptied just before the next key picture (whole pictures are lost, and the next one
// the viewer gets is a key picture, so its decoder recovers) and the encoder is asked for a key
// picture soon. A viewer whose link is fast enough never loses anything. (What the
// system holds for the connection comes on top: the server keeps that small, see
// ServerLimits::tcp_send_buffer_ms.)
#include <gst/rtsp-server/rtsp-server.h>

#include <functional>

namespace velm::rtsp {

struct TcpViewerHooks {
  GMainContext* context = nullptr;  // the server's own loop: where a queue is emptied
  int queue_ms = 1000;              // how long the oldest item a viewer has not taken may wait
  // Asks the encoder for a key picture soon; called on the library's sending thread, so it may take
  // no lock the media's owner holds while it lets the media go.
  std::function<void()> want_key;
  std::function<void(int items)> skipped;  // a viewer's queue was emptied of this many items (the loop)
};

// At the media's prepare: serves the TCP viewers of `stream` as above.
void serve_tcp_viewers(GstRTSPMedia* media, GstRTSPStream* stream, const TcpViewerHooks& hooks);
// Before the media's unprepare (the library cannot leave a stream that still has a viewer).
void stop_serving_tcp_viewers(GstRTSPStream* stream);
// After a PLAY: the session's TCP viewers are watched from now on.
void watch_tcp_viewers(GstRTSPSessionMedia* session_media);
// True for the stand-in viewer (not a client's).
bool is_stand_in(GstRTSPStreamTransport* transport);

}  // namespace velm::rtsp
