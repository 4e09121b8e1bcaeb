// The RTMP push's ffmpeg child: its argument vector, its start and kill, the writer thread that
// feeds it the queued frames, and the stop of the push's slot.
#include "streaming/ffmpeg_push.h"

#include <QThread>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/halvane.h"
#include "common/console.h"
#include "common/ffmpeg_clock.h"
#include "outside/registry.h"
#include "outside/tool_locator.h"
#include "streaming/audio_source.h"

namespace velm {

// ---- Argument vector --------------------------------------------------------------------

bool is_local_push(const QString& url) {
  return url.contains(QLatin1String("127.0.0.1:1935")) || url.contains(QLatin1String("localhost:1935"));
}

QString quote_literal(const QString& text) {
  if (text.contains('\'') && !text.contains('"')) return '"' + text + '"';
  return '\'' + text + '\'';
}

QStringList ffmpeg_push_args(const QString& ff, const std::optional<QString>& device, const QString& url,
                             int fw, int fh, const RtmpSettings& settings, const QString& proto) {
  const QString vcodec = settings.vcodec;
  const int fps = settings.fps;
  const bool local = is_local_push(url);
  const int bitrate = local ? 2500 : 4000;       // kbit/s
  const int gop_seconds = local ? 1 : 4;
  const int gop = gop_seconds * fps;             // key-frame interval in frames
  const int bufsize = std::max(bitrate / 2, 500);  // kbit
  const QString size = QString::number(fw) + 'x' + QString::number(fh);

  // Timed by the clock (ffmpeg_clock.h), so the stream keeps to real time whatever rate frames
  // come at.
  QStringList a{ff, "-y"};
  for (const std::string& arg : wall_clock_input_args()) a << QString::fromStdString(arg);
  a << "-f" << "rawvideo" << "-pixel_format" << "bgr24" << "-video_size" << size << "-framerate"
    << QString::number(fps) << "-i" << "pipe:0";
  if (device) a << "-thread_queue_size" << "512" << "-f" << "pulse" << "-i" << *device;
  a << "-map" << "0:v";
  if (device) a << "-map" << "1:a" << "-c:a" << "aac" << "-b:a" << "128k" << "-ar" << "44100" << "-ac" << "2";
  else a << "-an";
  for (const std::string& arg : held_rate_output_args(std::to_string(fps))) a << QString::fromStdString(arg);
  a << "-vcodec" << vcodec << "-pix_fmt" << "yuv420p"
    << "-b:v" << QString::number(bitrate) + 'k' << "-maxrate" << QString::number(bitrate) + 'k'
    << "-bufsize" << QString::number(bufsize) + 'k'
    << "-g" << QString::number(gop) << "-keyint_min" << QString::number(gop) << "-bf" << "0";
  if (vcodec.contains(QLatin1String("nvenc"))) a << "-preset" << "p1" << "-tune" << "ll" << "-zerolatency" << "1";
  else if (local) a << "-preset" << "ultrafast" << "-tune" << "zerolatency";
  else a << "-preset" << "veryfast" << "-tune" << "zerolatency";
  a << "-flvflags" << "no_duration_filesize" << "-flush_packets" << "1" << "-f" << proto << url;
  return a;
}

QString _ffmpeg_path() {
  auto* locator = outside::Registry::instance().bind<outside::ToolLocatorModule>(outside::kToolLocatorName);
  const QString path = locator->_resolve_tool(QStringLiteral("ffmpeg"));
  if (path.isEmpty()) throw std::runtime_error("the ffmpeg locator gave no path");
  return path;
}

QStringList _build_ffmpeg_cmd(const QString& url, int fw, int fh, const RtmpSettings& settings,
                              const QString& proto) {
  const QString ff = _ffmpeg_path();
  const std::optional<QString> device = _pick_dshow_audio(settings.audio);
  if (settings.audio != QLatin1String("none") && !device)
    console_line(QStringLiteral("[Stream] 未找到音频设备 (") + settings.audio + QStringLiteral(")，将以纯视频推流"));
  QStringList cmd = ffmpeg_push_args(ff, device, url, fw, fh, settings, proto);
  if (device) console_line(QStringLiteral("[Stream] 音频源 → ") + quote_literal(*device));
  return cmd;
}

// ---- The slot's fields by name ----------------------------------------------------------

namespace {

[[noreturn]] void unknown_field(const QString& name) {
  throw std::logic_error("no stream field named " + name.toStdString());
}

SharedChildSlot& child_field(Halvane& w, const QString& name) {
  if (name == QLatin1String("_media_ffmpeg_proc")) return w._media_ffmpeg_proc;
  unknown_field(name);
}
BoundedFrameQueue& queue_field(Halvane& w, const QString& name) {
  if (name == QLatin1String("_media_rtmp_queue")) return w._media_rtmp_queue;
  unknown_field(name);
}
std::atomic<QThread*>& thread_field(Halvane& w, const QString& name) {
  if (name == QLatin1String("_media_rtmp_thread")) return w._media_rtmp_thread;
  unknown_field(name);
}
SizePair& size_field(Halvane& w, const QString& name) {
  if (name == QLatin1String("_media_stream_size")) return w._media_stream_size;
  unknown_field(name);
}
std::atomic<bool>& flag_field(Halvane& w, const QString& name) {
  if (name == QLatin1String("_media_streaming")) return w._media_streaming;
  unknown_field(name);
}

}  // namespace

// ---- Writer thread ----------------------------------------------------------------------

// A writer serves the slot while it is the slot's writer (a stop that gives up waiting for it,
// or a newer writer, retires it) and the push is on.
std::optional<QString> retire_exited_child(std::mutex& push_m, SharedChildSlot& child_slot, std::atomic<bool>& flag,
                                           const PipeChildPtr& child) {
  if (!child) return std::nullopt;
  std::optional<int> code;
  {
    std::lock_guard<std::mutex> lock(push_m);
    code = child->exit_code();
    if (!code || child->ended_by_owner() || !flag.load() || child_slot.load() != child) return std::nullopt;
    // Off first: whoever takes the lock next finds the push off and starts nothing.
    flag.store(false);
    child_slot.clear_if(child);
  }
  const QString msg = QStringLiteral("ffmpeg 退出码 ") + QString::number(*code);
  console_line(QStringLiteral("[Stream] ") + msg);
  return msg;
}

void run_stream_writer(BoundedFrameQueue& queue, SharedChildSlot& child_slot, std::atomic<bool>& flag,
                       std::mutex& push_m, std::atomic<QThread*>& thread_slot,
                       const std::function<void(const QString&)>& on_fail) {
  QThread* const self = QThread::currentThread();
  for (;;) {
    if (!flag.load()) break;
    if (thread_slot.load() != self) break;
    const PipeChildPtr child = child_slot.load();
    if (!child) break;
    std::optional<QueueItem> item = queue.get_for(500);
    if (!item) {
      if (!child->running()) break;
      continue;
    }
    if (item->end) break;
    const PipeChildPtr target = child_slot.load();
    if (!target || !target->running()) break;
    const cv::Mat& f = item->frame;
    std::string error;
    if (!target->write_all(f.data, f.total() * f.elemSize(), &error)) {
      console_line(QStringLiteral("[Stream write]") + QString::fromStdString(error));
      // A pipe breaks a moment before its reader is gone; give the exit a moment to show.
      target->wait_for(200);
      break;
    }
  }

  // Exit report: only for a child that ended by itself while the push is on and this thread
  // still serves the slot. A child the window killed (stop, restart) is never reported.
  if (thread_slot.load() != self) return;
  if (const std::optional<QString> msg = retire_exited_child(push_m, child_slot, flag, child_slot.load()))
    if (on_fail) on_fail(*msg);
}

// ---- Child and writer ----------------------------------------------------------------------

PipeChildPtr Halvane::_spawn_ffmpeg(const QStringList& cmd) {
  std::vector<std::string> argv;
  argv.reserve(static_cast<std::size_t>(cmd.size()));
  for (const QString& a : cmd) argv.push_back(a.toStdString());
  return PipeChild::spawn(argv);
}

void Halvane::_kill_ffmpeg_proc(const PipeChildPtr& proc) {
  if (!proc) return;
  // Kill first, then wait, and only then close standard input; each step on its own.
  try {
    if (proc->running()) proc->kill_now();
  } catch (...) {
  }
  try {
    proc->wait_for(500);
  } catch (...) {
  }
  try {
    if (proc->has_stdin()) proc->close_stdin();
  } catch (...) {
  }
}

bool Halvane::_ensure_stream_writer(const QString& queue_name, const QString& thread_name,
                                    const QString& proc_name, const QString& flag_name,
                                    std::function<void(const QString&)> on_fail) {
  std::atomic<QThread*>& slot = thread_field(*this, thread_name);
  QThread* current = slot.load();
  if (current && current->isRunning()) return true;

  BoundedFrameQueue& queue = queue_field(*this, queue_name);
  SharedChildSlot& child = child_field(*this, proc_name);
  std::atomic<bool>& flag = flag_field(*this, flag_name);
  ++_media_writers_alive;
  QThread* th = QThread::create([this, &queue, &child, &flag, &slot, on_fail = std::move(on_fail)] {
    run_stream_writer(queue, child, flag, _media_push_m, slot, on_fail);
    --_media_writers_alive;
  });
  th->setObjectName(thread_name);
  // A writer is deleted only once it has finished; the field forgets it first, unless a newer
  // writer has taken its place.
  connect(th, &QThread::finished, this, [&slot, th] {
    QThread* expected = th;
    slot.compare_exchange_strong(expected, nullptr);
  });
  connect(th, &QThread::finished, th, &QObject::deleteLater);
  slot.store(th);
  th->start();
  return true;
}

void Halvane::_stop_media_stream(const QString& proc_name, const QString& queue_name,
                                 const QString& thread_name, const QString& size_name) {
  BoundedFrameQueue& queue = queue_field(*this, queue_name);
  SharedChildSlot& child_slot = child_field(*this, proc_name);
  std::atomic<QThread*>& thread_slot = thread_field(*this, thread_name);

  queue.drain();
  queue.try_put_end();  // a full queue cannot happen right after the drain; ignored if it does
  if (const PipeChildPtr child = child_slot.load()) {
    _kill_ffmpeg_proc(child);
    child_slot.clear_if(child);
  }
  if (QThread* th = thread_slot.load()) {
    if (th->isRunning()) th->wait(300);
  }
  // Cleared also when the writer did not end in time: it sees that it was retired and ends at
  // its next pass; it deletes itself once finished.
  thread_slot.store(nullptr);
  if (!size_name.isEmpty()) size_field(*this, size_name) = SizePair{0, 0};
}

void Halvane::_shutdown_streams() {
  _stream_life->clear();
  _end_local_server_watch();
  // A server start still under way is stopped once it has returned.
  if (_abandon_rtsp_start()) _queue_rtsp_stop(false);
  _media_streaming = false;
  _stop_media_stream(QStringLiteral("_media_ffmpeg_proc"), QStringLiteral("_media_rtmp_queue"),
                     QStringLiteral("_media_rtmp_thread"), QStringLiteral("_media_stream_size"));
  // Writers use the window's fields: none may outlive it. Each ends within one queue wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (_media_writers_alive.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace velm
