#pragma once
// The ffmpeg child of the RTMP push: where ffmpeg is, and the argument vector it is started with.
#include <QString>
#include <QStringList>
#include <optional>

#include "streaming/stream_records.h"

namespace velm {

// True when the push address names the local RTMP server: it holds "127.0.0.1:1935" or
// "localhost:1935" (plain, case-sensitive substring).
bool is_local_push(const QString& url);

// `text` as a quoted literal for a console line: in single quotes, or in double quotes when it
// holds a single quote and no double quote.
QString quote_literal(const QString& text);

// The argument vector for program `ff`, the sound source `device` (absent: video only) and the
// push: raw BGR frames of fw x fh on standard input, encoded with settings.vcodec at
// settings.fps, sent as `proto` (always "flv") to `url`. No side effect.
QStringList ffmpeg_push_args(const QString& ff, const std::optional<QString>& device, const QString& url,
                             int fw, int fh, const RtmpSettings& settings, const QString& proto);

// The ffmpeg executable from the ffmpeg locator; throws when the locator is missing or fails.
QString _ffmpeg_path();

// The full argument vector for a push, program first: asks the locator, chooses the sound
// source and writes the console line about it. A locator failure goes to the caller.
QStringList _build_ffmpeg_cmd(const QString& url, int fw, int fh, const RtmpSettings& settings,
                              const QString& proto);

}  // namespace velm
