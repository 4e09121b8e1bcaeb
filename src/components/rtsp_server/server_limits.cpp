/*
 * Holds the RTSP server's plain decisions that need no GStreamer, plus small probes of the process
 * and its sockets. admit() and descriptor_reserve() decide on a new connection from counts that
 * descriptors_open() and descriptor_soft_limit() supply, and slot_to_take() picks which held slot
 * a newcomer displaces. RequestMeter compares bytes_taken() against its last answer mark, so
 * answered() must be called after each reply. FrameClock keeps per-media state: the first stamp()
 * fixes the grid's origin, and each later call must give a later slot.
 */
#include "components/rtsp_server/server_limits.h"

#include <algorithm>
#include <cstddef>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <map>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace velm::rtsp {

int descriptor_reserve(const ServerLimits& limits, int limit) {
  // Example: a limit of 1024 reserves 256, a limit of 400 reserves 100, and an unknown (-1) limit
  // reserves 0.
  if (limits.descriptor_reserve > 0) return limits.descriptor_reserve;
  return std::min(256, std::max(0, limit) / 4);
}

Admission admit(const ServerLimits& limits, int from_address, int in_all, int descriptors_open,
                int descriptor_limit) {
  // Descriptor checks come first and only apply with a known limit. A failed listing (-1) counts
  // as low. Example: limit 1024, 800 open, reserve 256 leaves 224 free, so the answer is
  // DescriptorsLow.
  if (descriptor_limit > 0 && descriptors_open < 0) return Admission::DescriptorsLow;
  if (descriptor_limit > 0 && descriptor_limit - descriptors_open < descriptor_reserve(limits, descriptor_limit))
    return Admission::DescriptorsLow;
  if (from_address >= limits.connections_per_address) return Admission::TooManyFromAddress;
  if (in_all >= limits.connections) return Admission::TooManyInAll;
  return Admission::Take;
}

int slot_to_take(const std::vector<Holding>& held, const std::string& address) {
  std::map<std::string, int> count;
  for (const Holding& h : held) ++count[h.address];
  int most = 0;
  for (const auto& [a, n] : count) most = std::max(most, n);
  const auto own = count.find(address);
  const int mine = own == count.end() ? 0 : own->second;
  // A newcomer whose address already holds as many as the fullest address gets nothing.
  if (mine >= most) return -1;
  int quiet = -1, playing = -1;
  for (int i = 0; i < int(held.size()); ++i) {
    const Holding& h = held[size_t(i)];
    if (count[h.address] != most) continue;
    if (!h.playing) {
      if (quiet < 0 || h.quiet_since < held[size_t(quiet)].quiet_since) quiet = i;
    } else if (playing < 0 || h.began > held[size_t(playing)].began) {
      playing = i;  // of the players, the one that began last
    }
  }
  if (quiet >= 0) return quiet;
  // Example: A holds three playing slots and newcomer C holds none, so 1 < 3 and C takes A's
  // latest-begun player. If A held two and C one, 2 < 2 fails and the answer is -1.
  return mine + 1 < most ? playing : -1;
}

int descriptors_open() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;  // no descriptor left even to look
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

int descriptor_soft_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  // The cap keeps the int cast from overflowing. An infinite limit gives -1, which admit() treats
  // as no descriptor check.
  return r.rlim_cur > rlim_t(1 << 30) ? (1 << 30) : int(r.rlim_cur);
}

std::int64_t bytes_taken(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // A tcp_info shorter than the received-bytes field cannot report it.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return -1;
  int waiting = 0;
  // Unread bytes are not yet taken; if the query fails, none are assumed.
  if (::ioctl(fd, SIOCINQ, &waiting) != 0) waiting = 0;
  return std::int64_t(info.tcpi_bytes_received) - waiting;
}

bool RequestMeter::over(const ServerLimits& limits, std::int64_t taken, std::int64_t now_ms) const {
  if (taken < 0) return false;
  // The allowance grows with time. Example: 65536 + 4096 B/s × 2000 ms = 73728 bytes. A negative
  // elapsed time adds nothing.
  const std::int64_t besides = std::int64_t(limits.data_bytes_per_s) * std::max<std::int64_t>(0, now_ms - since_ms_) / 1000;
  return taken - mark_ > std::int64_t(limits.request_bytes) + besides;
}

FrameClock::FrameClock(int fps) : fps_(std::max(1, fps)) {}

std::optional<std::uint64_t> FrameClock::stamp(std::uint64_t raw_ns) {
  const std::int64_t raw = std::int64_t(raw_ns);
  const std::int64_t second = 1000000000ll;
  // The first frame fixes the origin, so it gets slot 0.
  if (!last_) origin_ = raw;
  // Example: at 20 fps, 74 ms after the origin gives (1.48e9 + 0.5e9) / 1e9, which is slot 1 at 50
  // ms.
  std::int64_t slot = raw >= origin_ ? ((raw - origin_) * fps_ + second / 2) / second : 0;  // the nearest
  if (last_ && slot <= *last_) slot = *last_ + 1;
  const std::int64_t t = slot_time(slot);
  // No free slot near it: it came too soon after the frame before, or it was taken while the
  // media's clock stood still (a pause moves the base time on by as long as it lasted, so the
  // running time never goes back, but a frame pushed meanwhile lies before the last one).
  if (last_ && t > raw + second / fps_ / 2) return std::nullopt;
  last_ = slot;
  return std::uint64_t(t);
}

int tcp_send_buffer_bytes(const ServerLimits& limits, int bitrate_kbps) {
  // Example: 2000 kbps × 200 ms gives 250000 B/s × 0.2 = 50000 bytes.
  const std::int64_t bytes = std::int64_t(std::max(0, bitrate_kbps)) * 1000 / 8 * std::max(0, limits.tcp_send_buffer_ms) / 1000;
  return int(std::clamp<std::int64_t>(bytes, 32 * 1024, 16 * 1024 * 1024));
}

bool starts_key_picture(const unsigned char* p, std::size_t size) {
  if (size < 13) return false;
  // The fixed 12-byte header plus 4 bytes for each CSRC that the low four bits count.
  std::size_t at = 12 + 4 * (p[0] & 0x0f);
  if (p[0] & 0x10) {  // header extension
    if (size < at + 4) return false;
    // The extension's 16-bit length counts 32-bit words after its 4-byte header.
    at += 4 + 4 * std::size_t((p[at + 2] << 8) | p[at + 3]);
  }
  if (size <= at) return false;
  auto key_type = [](int type) { return type == 5 || type == 7; };
  // The NAL unit type is the low five bits.
  const int type = p[at] & 0x1f;
  if (type == 24) return size >= at + 4 && key_type(p[at + 3] & 0x1f);  // STAP-A: its first unit
  if (type == 28) return size >= at + 2 && (p[at + 1] & 0x80) && key_type(p[at + 1] & 0x1f);  // FU-A start
  return key_type(type);
}

}  // namespace velm::rtsp
