#pragma once
// The ffmpeg child of the RTMP push: where ffmpeg is, and the argument vector it is started with.
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "common/bounded_queue.h"
#include "common/pipe_child.h"
#include "streaming/stream_records.h"

class QThread;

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

// The failure of a child that ended by itself: when `child` is still the recorded child, has
// ended without being killed by the window, and the push is on, the push goes off and then the
// child is forgotten, both under `push_m`, which the dispatch also holds while it starts a child:
// after a failure no new child starts and none stays recorded. Writes the console line and gives
// the message ("ffmpeg 退出码 N") when this call retired the child; absent otherwise.
std::optional<QString> retire_exited_child(std::mutex& push_m, SharedChildSlot& child_slot, std::atomic<bool>& flag,
                                           const PipeChildPtr& child);

// The body of a push's writer thread: moves queued frames into the child's standard input while
// the push is on (`flag`), a child is recorded and the calling thread is the one `thread_slot`
// names. Ends on the end marker, a failed write or an ended child; a child that ended by itself
// while the push is on is retired (retire_exited_child) and reported to `on_fail`.
void run_stream_writer(BoundedFrameQueue& queue, SharedChildSlot& child_slot, std::atomic<bool>& flag,
                       std::mutex& push_m, std::atomic<QThread*>& thread_slot,
                       const std::function<void(const QString&)>& on_fail);

}  // namespace velm
