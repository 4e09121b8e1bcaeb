// The stream's sound source on this platform: PulseAudio sources as ffmpeg lists them.
#include "streaming/audio_source.h"

#include <QRegularExpression>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "app/startup.h"
#include "common/child_process.h"
#include "common/console.h"
#include "common/pipe_child.h"
#include "outside/registry.h"
#include "outside/tool_locator.h"

namespace velm {

namespace {

// The first listing may wait this long for ffmpeg.
constexpr int kListingTimeoutMs = 12000;

// Keys are lowercase substrings matched against the lowercased source name; the microphone keys
// are tried before the skip keys.
const QStringList kMicKeys = {"microphone", "mic", "麦克风", "mic in", "mic "};
// Names holding one of these are passed over in the second "mic" pass, though the last pass can
// still return one.
const QStringList kSkipKeys = {"vmix", "virtual", "obs-audio", "cable", "bus ", "16ch", "sinsam audio"};
// A monitor whose name holds one of these is preferred over the other monitors.
const QStringList kSystemKeys = {"stereo mix", "立体声混音", "what u hear", "loopback", "speakers",
                                 "speaker",    "扬声器",     "output",      "playback"};
// The last resort for "system", tried only on inputs once no monitor is left to pick.
const QStringList kLoopbackKeys = {"stereo mix", "立体声混音", "what u hear", "loopback"};

bool contains_any(const QString& lower, const QStringList& keys) {
  for (const QString& k : keys)
    if (lower.contains(k)) return true;
  return false;
}

// PulseAudio names the monitor of an output NAME.monitor; the test ignores case.
bool is_monitor(const QString& name) { return name.toLower().endsWith(QLatin1String(".monitor")); }

// The name in one trimmed entry line: "[*] NAME [DESCRIPTION] (MEDIA TYPES)", where the default
// mark "*", the description and the media types ("none", "audio", ...) may each be missing.
QString pulse_source_name(const QString& line) {
  // Trace: "* alsa_input.x [Built-in Audio] (audio)" loses "*", then is cut at " (" because the
  // last "]" lies before it, then at " [", leaving "alsa_input.x".
  QString entry = line.startsWith('*') ? line.mid(1).trimmed() : line;
  if (entry.endsWith(')')) {
    // Requiring the last "]" before " (" keeps a parenthesis inside the description from being
    // taken for the media types.
    const int paren = entry.lastIndexOf(QLatin1String(" ("));
    // The media types come after the description, so after its closing bracket.
    if (paren > 0 && entry.lastIndexOf(']') < paren) entry = entry.left(paren).trimmed();
  }
  const int bracket = entry.indexOf(QLatin1String(" ["));
  // Cut only when a name precedes the bracket and the entry ends with "]"; otherwise the entry
  // stays whole.
  if (bracket > 0 && entry.endsWith(']')) entry = entry.left(bracket).trimmed();
  return entry;
}

}  // namespace

// Any exception from binding the module or asking the locator is swallowed, and the bare name is
// left for find_program to look up.
QString _ffmpeg_bin_path() {
  try {
    auto* locator = outside::Registry::instance().bind<outside::ToolLocatorModule>(outside::kToolLocatorName);
    const QString path = locator->_resolve_tool(QStringLiteral("ffmpeg"));
    if (!path.isEmpty()) return path;
  } catch (...) {
  }
  return QStringLiteral("ffmpeg");
}

QStringList parse_pulse_sources(const QString& output) {
  QStringList names;
  bool in_list = false;
  // Splitting on all three line endings handles output with CRLF or lone CR.
  const QStringList lines = output.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
  for (const QString& line : lines) {
    const QString trimmed = line.trimmed();
    // Checked on every line, even before the heading, so ffmpeg's refusal becomes the exception
    // wherever it appears.
    if (trimmed.startsWith(QLatin1String("Cannot list sources")))
      throw std::runtime_error(trimmed.toStdString());
    // Lines before the heading are skipped; after it every non-empty line counts as an entry, and
    // a second heading just continues the list.
    if (trimmed.startsWith(QLatin1String("Auto-detected sources for"))) {
      in_list = true;
      continue;
    }
    if (!in_list || trimmed.isEmpty()) continue;
    if (const QString name = pulse_source_name(trimmed); !name.isEmpty()) names << name;
  }
  return names;
}

// Each mode tries its passes in order and returns at the first hit, so the listing's order decides
// between equal candidates.
std::optional<QString> pick_audio_source(const QStringList& sources, const QString& audio) {
  if (audio == QLatin1String("mic")) {
    QStringList inputs;
    for (const QString& s : sources)
      if (!is_monitor(s)) inputs << s;
    for (const QString& s : inputs)
      if (contains_any(s.toLower(), kMicKeys)) return s;
    for (const QString& s : inputs)
      if (!contains_any(s.toLower(), kSkipKeys)) return s;
    // Reached only when every input has a skip key and none has a microphone key; one input is
    // still returned rather than none.
    if (!inputs.isEmpty()) return inputs.front();
    return std::nullopt;
  }
  if (audio == QLatin1String("system")) {
    for (const QString& s : sources)
      if (is_monitor(s) && contains_any(s.toLower(), kSystemKeys)) return s;
    for (const QString& s : sources)
      if (is_monitor(s)) return s;
    for (const QString& s : sources)
      if (!is_monitor(s) && contains_any(s.toLower(), kLoopbackKeys)) return s;
    return std::nullopt;
  }
  return std::nullopt;
}

// Every failure, including a missing or silent ffmpeg, ends in the catch: one console line and an
// empty list. The timeout is shown in whole seconds, so 12000 ms reads "12 s".
QStringList list_audio_sources(const QString& ffmpeg, int timeout_ms) {
  try {
    std::string program = find_program(ffmpeg.toStdString());
    if (program.empty()) throw std::runtime_error("program not found: " + ffmpeg.toStdString());
    const ChildResult r = run_child({program, "-hide_banner", "-sources", "pulse"}, timeout_ms);
    if (!r.started) throw std::runtime_error("cannot start " + program);
    if (r.timed_out) throw std::runtime_error("no answer within " + std::to_string(timeout_ms / 1000) + " s");
    // Both streams are joined because the listing and ffmpeg's errors may come on either; the
    // explicit length keeps every byte.
    const QString text = QString::fromUtf8((r.out + r.err).c_str(), static_cast<int>(r.out.size() + r.err.size()));
    return parse_pulse_sources(text);
  } catch (const std::exception& e) {
    console_line(QStringLiteral("[Stream] pulse 音频设备枚举失败: ") + QString::fromUtf8(e.what()));
  }
  return {};
}

QStringList _enum_dshow_audio_devices() {
  // The lock is held through the whole listing, so a second caller waits for the first one and
  // gets the cached copy; an empty result is cached too, so a failure is never retried.
  std::lock_guard<std::mutex> lock(DSHOW_AUDIO_LOCK);
  if (DSHOW_AUDIO_CACHE) return *DSHOW_AUDIO_CACHE;
  DSHOW_AUDIO_CACHE = list_audio_sources(_ffmpeg_bin_path(), kListingTimeoutMs);
  return *DSHOW_AUDIO_CACHE;
}

namespace {

// The one background listing of the process. It is joined before the process-wide list and its
// lock go away (this object is made after them, so it is destroyed before them).
struct BackgroundListing {
  std::mutex m;
  std::thread thread;
  // Atomic because the listing thread clears it without taking m.
  std::atomic<bool> running{false};
  // Joining under m keeps a start from assigning a new thread meanwhile; a listing still running
  // is waited for, up to ffmpeg's timeout.
  ~BackgroundListing() {
    std::lock_guard<std::mutex> lock(m);
    if (thread.joinable()) thread.join();
  }
};

BackgroundListing& background_listing() {
  static BackgroundListing listing;
  return listing;
}

}  // namespace

void start_audio_listing() {
  // This returns false while a listing holds the cache lock, so it cannot stop a second start by
  // itself; the running flag does.
  if (audio_listing_done()) return;
  BackgroundListing& b = background_listing();
  std::lock_guard<std::mutex> lock(b.m);
  if (b.running.load()) return;
  // A finished thread must still be joined before its std::thread is reassigned; assigning over a
  // joinable one calls std::terminate.
  if (b.thread.joinable()) b.thread.join();  // an earlier listing that has ended
  b.running = true;
  // The program is resolved here, on the caller's thread, and moved into the lambda; b refers to a
  // function-local static, so the thread can use it until the destructor joins it.
  b.thread = std::thread([program = _ffmpeg_bin_path(), &b] {
    {
      std::lock_guard<std::mutex> cache_lock(DSHOW_AUDIO_LOCK);
      // Checked again under the lock, since _enum_dshow_audio_devices may have filled the cache
      // since the start.
      if (!DSHOW_AUDIO_CACHE) DSHOW_AUDIO_CACHE = list_audio_sources(program, kListingTimeoutMs);
    }
    // running is cleared only after the cache lock is released, so a later start sees
    // audio_listing_done true and returns.
    b.running = false;
  });
}

bool audio_listing_done() {
  // try_to_lock keeps this from waiting: while any caller holds the lock the answer is false, even
  // if the cache is already filled.
  std::unique_lock<std::mutex> lock(DSHOW_AUDIO_LOCK, std::try_to_lock);
  return lock.owns_lock() && DSHOW_AUDIO_CACHE.has_value();
}

std::optional<QString> _pick_dshow_audio(const QString& audio) {
  // "none" returns before any listing, so a push without sound never waits on ffmpeg.
  if (audio == QLatin1String("none")) return std::nullopt;
  const QStringList devices = _enum_dshow_audio_devices();
  if (devices.isEmpty()) return std::nullopt;
  return pick_audio_source(devices, audio);
}

}  // namespace velm
