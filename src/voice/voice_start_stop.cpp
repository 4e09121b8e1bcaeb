// The voice tab's start and stop, and the thread body that links a worker run to the window.
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <algorithm>
#include <utility>

#include "app/halvane.h"
#include "common/live_threads.h"
#include "outside/lang.h"
#include "voice/voice_worker.h"

namespace velm {
namespace {

using LinkPtr = std::shared_ptr<VoiceLink::Shared>;

LiveThreads& live_voice_workers() {
  static LiveThreads* live = new LiveThreads;  // never destroyed: read after main's scope ends
  return *live;
}

void show_voice_status(QLabel* lbl, const QString& text) {
  if (!lbl) return;
  lbl->setTextFormat(Qt::PlainText);  // error texts come from the audio library
  lbl->setText(text);
}

// Runs `fn` on the GUI thread with the window, provided that the window still exists and start
// number `run` is still the latest (checked when posting and again when it runs). Called from
// the worker thread only: the lock is held while the callable is queued, so the window cannot go
// away in between, and the callable takes the lock again when it runs.
void post_to_window(const LinkPtr& link, std::uint64_t run, std::function<void(Halvane&)> fn) {
  std::lock_guard<std::mutex> lock(link->m);
  if (!link->win || link->run != run) return;
  link->win->_run_on_ui([link, run, fn = std::move(fn)] {
    Halvane* w = nullptr;
    {
      std::lock_guard<std::mutex> inner(link->m);
      if (!link->win || link->run != run) return;
      w = link->win;
    }
    fn(*w);
  });
}

}  // namespace

VoiceLink::~VoiceLink() {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->win = nullptr;
  }
  // Detached workers touch nothing of the window; the latest one gets a short while to close its
  // stream so the audio library is not torn down under it at exit.
  if (worker_ && worker_->isRunning()) worker_->wait(static_cast<unsigned long>(wait_ms_));
}

std::pair<std::shared_ptr<VoiceLink::Shared>, std::uint64_t> VoiceLink::begin_run(Halvane* win) {
  std::lock_guard<std::mutex> lock(shared_->m);
  shared_->win = win;
  return {shared_, ++shared_->run};
}

void VoiceLink::set_worker(QThread* thread, int wait_ms) {
  worker_ = thread;
  wait_ms_ = wait_ms;
}

void _voice_worker(VoiceSettings settings, LinkPtr link, std::uint64_t run) {
  VoiceWorkerHooks hooks;
  hooks.running = [&link, run] {
    std::lock_guard<std::mutex> lock(link->m);
    return link->win && link->run == run && link->win->_voice_converting.load();
  };
  hooks.on_converting = [&link, run] {
    post_to_window(link, run, [](Halvane& w) {
      if (w._voice_converting.load()) show_voice_status(w._voice_status_lbl, t("voice_converting"));
    });
  };
  hooks.on_failure = [&link, run](VoiceFailure kind, const QString& error) {
    post_to_window(link, run, [kind, error](Halvane& w) {
      show_voice_status(w._voice_status_lbl, voice_failure_text(kind, error));
    });
  };
  hooks.on_end = [&link, run] {
    std::lock_guard<std::mutex> lock(link->m);
    if (link->win && link->run == run) link->win->_voice_converting = false;
  };
  hooks.find_conversion = [] { return find_loaded_conversion(); };

  std::unique_ptr<VoiceAudio> audio;
  try {
    audio = make_voice_audio();
  } catch (...) {
    audio.reset();
  }
  if (!audio) {
    hooks.on_failure(VoiceFailure::audio_library, QString());
    hooks.on_end();
    return;
  }
  run_voice_worker(settings, *audio, hooks);
}

void Halvane::_on_voice_start() {
  if (_voice_converting.load()) return;
  const VoiceSettings settings = _get_voice_settings ? _get_voice_settings() : VoiceSettings{};
  if (settings.inp.value_or(-1) < 0 || settings.out.value_or(-1) < 0) {
    show_voice_status(_voice_status_lbl, t("voice_no_audio"));
    return;
  }
  _voice_converting = true;
  if (_voice_start_btn) _voice_start_btn->setEnabled(false);
  if (_voice_stop_btn) _voice_stop_btn->setEnabled(true);
  show_voice_status(_voice_status_lbl, t("voice_starting"));

  // A new start number: a worker of an earlier start that is still finishing its block ends
  // there, and neither clears this run's flag nor writes its status. Only one worker runs at a
  // time: while the earlier one ends, this start waits and begins when that thread has finished
  // (a later start replaces a waiting one).
  auto [link, run] = _voice_link.begin_run(this);
  _voice_pending_start = [this, settings, link = link, run = run] {
    if (!_voice_converting.load()) return;  // stopped while it waited
    QThread* th = QThread::create([settings, link, run] { _voice_worker(settings, link, run); });
    th->setObjectName(QStringLiteral("VoiceWorker"));
    live_voice_workers().add(th);
    connect(th, &QObject::destroyed, [th] { live_voice_workers().remove(th); });
    connect(th, &QThread::finished, th, &QObject::deleteLater);
    connect(th, &QThread::finished, this, [this, th] {
      if (_voice_thread != th) return;
      _voice_thread = nullptr;
      if (_voice_pending_start) std::exchange(_voice_pending_start, nullptr)();
    });
    _voice_thread = th;
    _voice_link.set_worker(th, std::min(settings.sample_ms.value_or(150) + 1000, 3000));
    th->start();
  };
  if (!_voice_thread) std::exchange(_voice_pending_start, nullptr)();
}

void Halvane::_on_voice_stop() {
  _voice_converting = false;
  if (_voice_start_btn) _voice_start_btn->setEnabled(true);
  if (_voice_stop_btn) _voice_stop_btn->setEnabled(false);
  show_voice_status(_voice_status_lbl, t("stream_stopped"));
}

int voice_workers_running() { return live_voice_workers().running(); }

bool voice_workers_wait_all(int ms) { return live_voice_workers().wait_all(ms); }

}  // namespace velm
