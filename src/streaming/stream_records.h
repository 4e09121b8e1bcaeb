#pragma once
// The settings records the streaming tab's getters build afresh at every call.
#include <QString>

namespace velm {

// The RTMP group. A record made by the getter always carries an address; a default-constructed
// one leaves `url` empty.
struct RtmpSettings {
  QString src = "output";     // picture source: "output", "original" or "sbs"
  QString vcodec = "libx264"; // "libx264", "libx265", "h264_nvenc", "hevc_nvenc"
  QString audio = "system";   // audio source: "none", "mic" or "system"
  int fps = 20;               // 15, 20, 25, 30 or 60
  QString url;                // push address; the getter gives rtmp://LAN:1935/live/stream when blank
};

// The RTSP group. `client_url` is the normalised client address; empty means none (readers then
// use _rtsp_client_url()).
struct RtspSettings {
  int rotate = 0;             // 0, 90, 180 or 270 degrees
  int gop = 4;                // 1..120
  int bitrate = 4000;         // 100..50000
  QString vcodec = "libx264"; // "libx264", "h264_nvenc", "libx265"; nothing reads it
  QString audio = "none";     // "none", "mic" or "system"
  int fps = 20;               // always 20
  QString client_url;
};

}  // namespace velm
