#pragma once
// What the RTMP push accepts before it starts an ffmpeg child, and how a push address is shown:
// the window never shows or prints the stream key.
#include <QString>
#include <optional>

#include "streaming/stream_records.h"

namespace velm {

// Why `url` cannot be a push address, or absent when it can. Accepted: after trimming, an
// address beginning "rtmp://" or "rtmps://" with a host, holding no white space and no control
// character. Anything else (a file path, an ffmpeg option, another protocol) is refused.
std::optional<QString> push_address_problem(const QString& url);

// Why the encoder `vcodec` cannot feed an FLV push, or absent when it can: the HEVC encoders
// cannot be carried in FLV by the ffmpeg of this system.
std::optional<QString> push_encoder_problem(const QString& vcodec);

// The first reason why a push with these settings must not start, or absent.
std::optional<QString> push_refusal(const RtmpSettings& settings);

// `url` as the window shows it: everything after the application name (the first path segment)
// is replaced by "••••", and so is a password in front of the host. "rtmp://host/live/key"
// shows as "rtmp://host/live/••••". Text without "://" is returned unchanged.
QString mask_push_address(const QString& url);

}  // namespace velm
