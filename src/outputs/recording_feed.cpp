#include "outputs/recording_feed.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velm {
namespace {

// Element IDs (their marker bits included, as they are written).
constexpr std::uint32_t kEbml = 0x1A45DFA3, kEbmlVersion = 0x4286, kEbmlReadVersion = 0x42F7,
                        kEbmlMaxIdLength = 0x42F2, kEbmlMaxSizeLength = 0x42F3, kDocType = 0x4282,
                        kDocTypeVersion = 0x4287, kDocTypeReadVersion = 0x4285;
constexpr std::uint32_t kSegment = 0x18538067, kInfo = 0x1549A966, kTimecodeScale = 0x2AD7B1,
                        kMuxingApp = 0x4D80, kWritingApp = 0x5741;
constexpr std::uint32_t kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7, kTrackUid = 0x73C5,
                        kTrackType = 0x83, kCodecId = 0x86, kFlagLacing = 0x9C, kDefaultDuration = 0x23E383,
                        kVideo = 0xE0, kPixelWidth = 0xB0, kPixelHeight = 0xBA, kColourSpace = 0x2EB524;
constexpr std::uint32_t kCluster = 0x1F43B675, kTimecode = 0xE7, kBlockGroup = 0xA0, kBlock = 0xA1,
                        kBlockDuration = 0x9B;

// One tick of the stream's clock, in nanoseconds: a microsecond.
constexpr std::uint64_t kTickNs = 1000;

void put_id(std::string& out, std::uint32_t id) {
  int bytes = 4;
  while (bytes > 1 && (id >> (8 * (bytes - 1))) == 0) --bytes;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((id >> (8 * i)) & 0xFF);
}

// A size in the eight-byte form: every size fits, and a cluster's head is the same length
// whatever its picture holds.
void put_size(std::string& out, std::uint64_t size) {
  out += static_cast<char>(0x01);
  for (int i = 6; i >= 0; --i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
}

void put_element(std::string& out, std::uint32_t id, const std::string& body) {
  put_id(out, id);
  put_size(out, body.size());
  out += body;
}

void put_uint(std::string& out, std::uint32_t id, std::uint64_t v) {
  std::string body;
  int bytes = 1;
  while (bytes < 8 && (v >> (8 * bytes)) != 0) ++bytes;
  for (int i = bytes - 1; i >= 0; --i) body += static_cast<char>((v >> (8 * i)) & 0xFF);
  put_element(out, id, body);
}

double rate_of(double fps) { return fps > 0 ? fps : 30.0; }

}  // namespace

long long feed_slot_time(double fps, long long slot) {
  return std::llround(static_cast<double>(slot) * 1e6 / rate_of(fps));
}

std::string feed_header(cv::Size size, double fps, FeedPixels pixels) {
  std::string ebml;
  put_uint(ebml, kEbmlVersion, 1);
  put_uint(ebml, kEbmlReadVersion, 1);
  put_uint(ebml, kEbmlMaxIdLength, 4);
  put_uint(ebml, kEbmlMaxSizeLength, 8);
  put_element(ebml, kDocType, "matroska");
  put_uint(ebml, kDocTypeVersion, 4);
  put_uint(ebml, kDocTypeReadVersion, 2);

  std::string info;
  put_uint(info, kTimecodeScale, kTickNs);
  put_element(info, kMuxingApp, "velmora");
  put_element(info, kWritingApp, "velmora");

  std::string video;
  put_uint(video, kPixelWidth, static_cast<std::uint64_t>(std::max(size.width, 0)));
  put_uint(video, kPixelHeight, static_cast<std::uint64_t>(std::max(size.height, 0)));
  // The pixels' layout by its FourCC, as ffmpeg names raw pictures.
  put_element(video, kColourSpace, pixels == FeedPixels::i420 ? std::string("I420") : std::string("BGR\x18", 4));

  std::string track;
  put_uint(track, kTrackNumber, 1);
  put_uint(track, kTrackUid, 1);
  put_uint(track, kTrackType, 1);  // video
  put_element(track, kCodecId, "V_UNCOMPRESSED");
  put_uint(track, kFlagLacing, 0);
  put_uint(track, kDefaultDuration, static_cast<std::uint64_t>(std::llround(1e9 / rate_of(fps))));
  put_element(track, kVideo, video);
  std::string tracks;
  put_element(tracks, kTrackEntry, track);

  std::string out;
  put_element(out, kEbml, ebml);
  put_id(out, kSegment);
  out += std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);  // unknown length: a live stream
  put_element(out, kInfo, info);
  put_element(out, kTracks, tracks);
  return out;
}

std::string feed_picture_head(double fps, long long first_slot, long long span, std::size_t bytes) {
  const long long from = feed_slot_time(fps, std::max(0LL, first_slot));
  const long long to = feed_slot_time(fps, std::max(0LL, first_slot) + std::max(1LL, span));
  // The block: track 1, at the cluster's own time, no flags (no lacing), then the pixels. Its
  // duration comes before it, so the pixels are the last bytes of the cluster.
  std::string block_head;
  put_id(block_head, kBlock);
  put_size(block_head, 4 + bytes);
  block_head += std::string("\x81\x00\x00\x00", 4);
  std::string duration;
  put_uint(duration, kBlockDuration, static_cast<std::uint64_t>(std::max(1LL, to - from)));
  const std::uint64_t group_size = duration.size() + block_head.size() + bytes;
  std::string group;
  put_id(group, kBlockGroup);
  put_size(group, group_size);
  std::string timecode;
  put_uint(timecode, kTimecode, static_cast<std::uint64_t>(from));

  std::string out;
  put_id(out, kCluster);
  put_size(out, timecode.size() + group.size() + group_size);
  out += timecode;
  out += group;
  out += duration;
  out += block_head;
  return out;
}

}  // namespace velm
