// The RTSP server's start and stop buttons, the start of the native server off the GUI thread,
// and its stop.
#include <QLineEdit>
#include <QPushButton>
#include <exception>

#include "app/halvane.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/rtsp_server.h"
#include "streaming/rtsp_lane.h"
#include "streaming/status_field.h"
#include "streaming/stream_addresses.h"
#include "streaming/stream_records.h"

namespace velm {

namespace {

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

outside::RtspServerModule* rtsp_server() {
  return outside::Registry::instance().bind<outside::RtspServerModule>(outside::kRtspServerName);
}

// The window has gone while a stop waited for its turn: a server that a start left running is
// stopped all the same. A component nobody bound runs nothing.
void stop_server_left_running() {
  try {
    auto* server = outside::Registry::instance().find_bound<outside::RtspServerModule>(outside::kRtspServerName);
    if (server && server->is_running()) server->stop();
  } catch (const std::exception& e) {
    console_line(QStringLiteral("[RTSP stop]") + error_text(e));
  } catch (...) {
    console_line(QStringLiteral("[RTSP stop]unknown error"));
  }
}

}  // namespace

void Halvane::_on_rtsp_start() {
  if (_rtsp_streaming) return;
  if (!_running) {
    dialogs().information(this, t("output_rtsp"), t("stream_rtsp_hint"));
    return;
  }
  const RtspSettings rs = _get_rtsp_settings ? _get_rtsp_settings() : RtspSettings{};
  const QString client = rs.client_url.isEmpty() ? _rtsp_client_url() : rs.client_url;
  _rtsp_streaming = true;
  if (_rtsp_start_btn) _rtsp_start_btn->setEnabled(false);
  if (_rtsp_stop_btn) _rtsp_stop_btn->setEnabled(true);
  if (_rtsp_url_edit) _rtsp_url_edit->setText(client);
  show_status_field(_rtsp_status_edit, tf("stream_waiting", client));
}

void Halvane::_on_rtsp_stop() {
  if (_rtsp_stopping) return;
  _rtsp_streaming = false;
  _rtsp_stopping = true;
  _abandon_rtsp_start();
  if (_rtsp_stop_btn) _rtsp_stop_btn->setEnabled(false);
  show_status_field(_rtsp_status_edit, t("stream_stopping"));
  _queue_rtsp_stop(true);
}

void Halvane::_queue_rtsp_stop(bool button) {
  // The server stops on its own thread, after a start still under way has returned; only the
  // posted reset touches the widgets.
  std::shared_ptr<WindowLife> life = _stream_life;
  rtsp_lane().queue(QStringLiteral("RTSPStop"), [life, button] {
    const bool window = life->with_window([button](Halvane& w) {
      try {
        w._stop_native_rtsp();
      } catch (const std::exception& e) {
        console_line(QStringLiteral("[RTSP stop]") + error_text(e));
      } catch (...) {
        console_line(QStringLiteral("[RTSP stop]unknown error"));
      }
      if (!button) return;
      w._rtsp_stopping = false;
      Halvane* win = &w;
      w._run_on_ui([win] {
        if (win->_rtsp_start_btn) win->_rtsp_start_btn->setEnabled(true);
        if (win->_rtsp_stop_btn) win->_rtsp_stop_btn->setEnabled(false);
        show_status_field(win->_rtsp_status_edit, t("stream_stopped"));
      });
    });
    if (!window) stop_server_left_running();
  });
}

void Halvane::_begin_rtsp_start(const RtspSettings& rs, SizePair size) {
  auto task = std::make_shared<RtspStartTask>();
  _rtsp_start_task = task;
  const QString client = rs.client_url.isEmpty() ? _rtsp_client_url() : rs.client_url;
  outside::RtspStartOptions options;
  options.gop = rs.gop;
  options.bitrate = rs.bitrate;
  options.fps = rs.fps;
  options.rotate = rs.rotate;
  options.audio = rs.audio;
  show_status_field(_rtsp_status_edit, tf("rtsp_starting", client));
  // Binding the component, starting the server and its pipeline take seconds on a busy machine:
  // none of it runs on the GUI thread, and frames handed out meanwhile are not kept for it.
  std::shared_ptr<WindowLife> life = _stream_life;
  rtsp_lane().queue(QStringLiteral("RTSPStart"), [task, options, client, size, life] {
    if (task->abandoned) return;  // stopped before its turn came: the stop behind it has nothing to do
    QString mode;
    std::optional<QString> error;
    try {
      outside::RtspServerModule* server = rtsp_server();
      server->start(options);
      mode = server->mode();
    } catch (const std::exception& e) {
      error = error_text(e);
    } catch (...) {
      error = QStringLiteral("unknown error");
    }
    life->with_window([&](Halvane& w) {
      Halvane* win = &w;
      w._run_on_ui([win, task, mode, error, client, size] { win->_rtsp_start_done(task, mode, error, client, size); });
    });
  });
}

void Halvane::_rtsp_start_done(const std::shared_ptr<RtspStartTask>& task, const QString& mode,
                               const std::optional<QString>& error, const QString& client, SizePair size) {
  // Abandoned: the stop queued behind this start stops what it started, and says so itself.
  if (_rtsp_start_task != task) return;
  _rtsp_start_task.reset();
  if (error) {
    _rtsp_fail(*error);
    return;
  }
  _rtsp_native_started = true;
  console_line(QStringLiteral("[RTSP] ") + mode + QStringLiteral(" server → ") + client + QStringLiteral("  (") +
               QString::number(size.first) + 'x' + QString::number(size.second) + ')');
  show_status_field(_rtsp_status_edit, QStringLiteral("Running (") + mode + QStringLiteral(") → ") + client);
  if (_rtsp_url_edit) _rtsp_url_edit->setText(client);
}

bool Halvane::_abandon_rtsp_start() {
  if (!_rtsp_start_task) return false;
  _rtsp_start_task->abandoned = true;
  _rtsp_start_task.reset();
  return true;
}

void Halvane::_stop_native_rtsp() {
  auto* server = rtsp_server();
  if (_rtsp_native_started) server->stop();
  else if (server->is_running()) server->stop();
  _rtsp_native_started = false;
}

}  // namespace velm
