#pragma once
// What the network may take of the RTSP server (connections, sessions, open files), and the
// small decisions about it that need no GStreamer: whether a new connection is taken, and the
// timestamp a frame gets.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velm::rtsp {

struct ServerLimits {
  int connections = 64;              // in all
  int connections_per_address = 8;   // a player needs one (two for HTTP tunnelling)
  int idle_connection_s = 5;         // a connection without a session that asks nothing for this long is closed
  int sessions = 32;                 // in all
  int sessions_per_connection = 2;   // a player needs one
  // A session nobody asks about ends after this; a UDP receiver that sends no RTCP within it
  // ends its session even when its connection keeps asking.
  int session_timeout_s = 60;
  // Open-file descriptors left to the rest of the program: no connection is taken that would
  // leave fewer free. 0: a quarter of the limit, at most 256.
  int descriptor_reserve = 0;
  // The encoder stays ready this long after the last connection went, so players that connect,
  // ask and reconnect do not build and tear down a pipeline each time.
  int media_linger_s = 30;
  // How far a viewer over TCP may fall behind the stream (in its pictures) before it skips to the
  // next key picture: what it has not taken by then is dropped, and no other viewer waits for it.
  int tcp_queue_ms = 1000;
  // What the system may hold for one connection on its way out, in the stream's time at its bit
  // rate (the system doubles it for its own bookkeeping). A viewer on a slow link takes that
  // long to get what its connection holds, whatever the server drops for it.
  int tcp_send_buffer_ms = 200;
  // The most a request's line and headers may take; its body may take half of it. A connection
  // that sends more than that without being answered, beyond the little a player sends between
  // its requests (`data_bytes_per_s`: its receiver reports over TCP), is answered 400 and closed.
  int request_bytes = 64 * 1024;
  int data_bytes_per_s = 4096;
};

// The send buffer a connection gets for a stream of `bitrate_kbps`: `ms` of it, at least 32 kB.
int tcp_send_buffer_bytes(const ServerLimits& limits, int bitrate_kbps);

enum class Admission { Take, TooManyFromAddress, TooManyInAll, DescriptorsLow };

// Whether a connection is taken, given the connections already held from its address and in
// all, the descriptors open now (the new connection's own included) and the soft limit.
Admission admit(const ServerLimits& limits, int from_address, int in_all, int descriptors_open,
                int descriptor_limit);

// A connection or session slot as the fair share sees it: whose it is, and how long it has gone
// without playing.
struct Holding {
  std::string address;           // the peer's address
  bool playing = false;          // plays now
  std::int64_t began = 0;        // when it was opened or set up (any clock, the same for all)
  std::int64_t quiet_since = 0;  // when it last played, or `began` when it never has
};

// When every slot of a kind is taken, the slot a newcomer from `address` takes, as an index into
// `held`, or -1 when it is refused. Slots are taken only from the address that holds most, and
// only when the newcomer's address holds fewer: of that address's slots, the one that has gone
// longest without playing. A playing one is taken only when all of that address's slots play and
// the newcomer's address, with the slot, would still hold fewer than that address keeps; so a
// playing viewer never gives way to a fuller address, and players never take turns pushing
// each other out. With several addresses holding most, the slot is the one that has gone longest
// without playing among all of theirs.
int slot_to_take(const std::vector<Holding>& held, const std::string& address);

// Whether an RTP packet of H.264 (RFC 6184) begins a key picture: a sequence parameter set or an
// IDR slice, alone, first in an aggregate or starting a fragmented unit. Anything shorter than an
// RTP header with a payload does not.
bool starts_key_picture(const unsigned char* packet, std::size_t size);

// The descriptors kept free for the rest of the program under a soft limit of `limit`.
int descriptor_reserve(const ServerLimits& limits, int limit);

// The open-file descriptors of this process, and its soft limit (-1 when unknown).
int descriptors_open();
int descriptor_soft_limit();

// How many bytes a TCP socket's reader has taken from it so far (received, less those still
// waiting to be read); -1 when the socket cannot tell.
std::int64_t bytes_taken(int fd);

// What a connection has sent since it was last answered, against what a request may take (see
// ServerLimits::request_bytes): whether it is sending a request beyond any sane size.
class RequestMeter final {
 public:
  explicit RequestMeter(std::int64_t now_ms = 0) : since_ms_(now_ms) {}
  // It was answered when it had sent `taken` bytes in all.
  void answered(std::int64_t taken, std::int64_t now_ms) {
    mark_ = taken;
    since_ms_ = now_ms;
  }
  // True when, having sent `taken` bytes in all, it has sent more than a request and what a
  // player sends besides since its last answer.
  bool over(const ServerLimits& limits, std::int64_t taken, std::int64_t now_ms) const;

 private:
  std::int64_t mark_ = 0;
  std::int64_t since_ms_;
};

// The times a media's frames are stamped with, at most `fps` frames a second. Frames come at
// the window's pace (often 30 a second, in bursts when it catches up), but a player times them
// on the stream's own rate: two frames within one slot of it are given the same time. So the
// times lie on the grid of the stream's rate, one frame to a slot: each frame takes the slot
// nearest its own time on the media's clock, or the next free one when that is no more than
// half a slot later; a frame with no such slot is left out.
class FrameClock final {
 public:
  FrameClock() : FrameClock(20) {}
  explicit FrameClock(int fps);
  // The time for a frame taken at `raw` (nanoseconds of the media's running time), or nothing
  // when the frame is left out.
  std::optional<std::uint64_t> stamp(std::uint64_t raw);
  std::uint64_t interval() const { return std::uint64_t(1000000000ll / fps_); }

 private:
  std::int64_t slot_time(std::int64_t slot) const { return origin_ + slot * 1000000000ll / fps_; }

  std::int64_t fps_;
  std::int64_t origin_ = 0;  // the time of slot 0
  std::optional<std::int64_t> last_;  // the last slot taken
};

}  // namespace velm::rtsp
