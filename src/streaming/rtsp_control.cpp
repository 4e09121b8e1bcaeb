// The RTSP server's start and stop buttons and the stop of the native server.
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <exception>

#include "app/halvane.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/rtsp_server.h"
#include "streaming/stream_addresses.h"
#include "streaming/stream_records.h"

namespace velm {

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
  if (_rtsp_status_edit) _rtsp_status_edit->setText(tf("stream_waiting", client));
}

void Halvane::_on_rtsp_stop() {
  if (_rtsp_stopping) return;
  _rtsp_streaming = false;
  _rtsp_stopping = true;
  if (_rtsp_stop_btn) _rtsp_stop_btn->setEnabled(false);
  if (_rtsp_status_edit) _rtsp_status_edit->setText(t("stream_stopping"));

  // The server stops on its own thread; only the posted reset touches the widgets.
  std::shared_ptr<WindowLife> life = _stream_life;
  QThread* th = QThread::create([life] {
    life->with_window([](Halvane& w) {
      try {
        w._stop_native_rtsp();
      } catch (const std::exception& e) {
        console_line(QStringLiteral("[RTSP stop]") + QString::fromUtf8(e.what()));
      } catch (...) {
        console_line(QStringLiteral("[RTSP stop]unknown error"));
      }
      w._rtsp_stopping = false;
      Halvane* win = &w;
      w._run_on_ui([win] {
        if (win->_rtsp_start_btn) win->_rtsp_start_btn->setEnabled(true);
        if (win->_rtsp_stop_btn) win->_rtsp_stop_btn->setEnabled(false);
        if (win->_rtsp_status_edit) win->_rtsp_status_edit->setText(t("stream_stopped"));
      });
    });
  });
  th->setObjectName(QStringLiteral("RTSPStop"));
  connect(th, &QThread::finished, th, &QObject::deleteLater);
  th->start();
}

void Halvane::_stop_native_rtsp() {
  auto* server = outside::Registry::instance().bind<outside::RtspServerModule>(outside::kRtspServerName);
  if (_rtsp_native_started) server->stop();
  else if (server->is_running()) server->stop();
  _rtsp_native_started = false;
}

}  // namespace velm
