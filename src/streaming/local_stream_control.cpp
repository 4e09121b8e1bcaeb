// The local-server group: install and start the local RTMP/HLS server, find its public play
// address, copy it, and push to the server through the RTMP push. The component's calls run on
// daemon task threads; their results come back to the GUI thread.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <exception>

#include "app/halvane.h"
#include "common/dialogs.h"
#include "outside/lang.h"
#include "outside/local_stream.h"
#include "outside/registry.h"
#include "streaming/push_address.h"

namespace velm {

namespace {

QVariantMap info_to_map(const outside::LocalStreamInfo& info) {
  return {{"push_url", info.push_url}, {"play_url", info.play_url}, {"mode", info.mode}, {"message", info.message}};
}

outside::LocalStreamInfo info_from_map(const QVariantMap& m) {
  outside::LocalStreamInfo info;
  info.push_url = m.value("push_url").toString();
  info.play_url = m.value("play_url").toString();
  info.mode = m.value("mode").toString();
  info.message = m.value("message").toString();
  return info;
}

outside::LocalStreamModule* local_server() {
  return outside::Registry::instance().bind<outside::LocalStreamModule>(outside::kLocalStreamName);
}

QVariantMap fetch_addresses() { return info_to_map(local_server()->addresses(true, true)); }

// How often the local server is looked at while the group pushes. A look that finds it silent
// takes the component's answer limit on top, so a freeze is said within a few seconds.
constexpr int kLocalWatchMs = 2000;
// How long the window's teardown waits for a check under way (it uses the component).
constexpr unsigned long kLocalCheckEndMs = 10000;

}  // namespace

void Halvane::_set_local_stream_busy(bool busy, const QString& text) {
  const LocalStreamWidgets& ui = _local_stream_ui;
  // A task may replace the server: a check across it describes what is no longer there, and the
  // task's own result is said first; the watch compares from the next check on.
  if (busy) {
    ++_local_task_round;
  } else {
    _local_watch_state.clear();
    _local_watch_pushing = _media_streaming;
  }
  for (QPushButton* b : {ui.install_btn.data(), ui.addr_btn.data(), ui.start_btn.data()})
    if (b) b->setEnabled(!busy);
  // A task ended while the group pushes: start stays off while the push runs.
  if (!busy) _follow_local_push();
  if (!text.isEmpty() && ui.status_lbl) ui.status_lbl->setText(text);
}

void Halvane::_set_local_stream_info(const outside::LocalStreamInfo& data, const QString& status) {
  const LocalStreamWidgets& ui = _local_stream_ui;
  if (!data.push_url.isEmpty() && ui.rtmp_url_edit) ui.rtmp_url_edit->setText(data.push_url);
  if (!data.play_url.isEmpty() && ui.play_url_edit) ui.play_url_edit->setText(data.play_url);
  QString msg = !status.isEmpty() ? status : data.message;
  if (!data.push_url.isEmpty()) msg.replace(data.push_url, mask_push_address(data.push_url));
  if (!data.play_url.isEmpty()) msg += QStringLiteral("  [") + data.mode + QStringLiteral("] ") + data.play_url;
  if (ui.status_lbl) ui.status_lbl->setText(msg.isEmpty() ? QStringLiteral("本机外网推流地址已生成") : msg);
}

void Halvane::_run_local_stream_task(std::function<QVariantMap()> work,
                                     std::function<void(const QVariantMap&, const std::optional<QString>&)> done) {
  std::shared_ptr<WindowLife> life = _stream_life;
  QThread* th = QThread::create([life, work = std::move(work), done = std::move(done)] {
    QVariantMap record;
    std::optional<QString> error;
    try {
      record = work();
    } catch (const std::exception& e) {
      record.clear();
      error = QString::fromUtf8(e.what());
    } catch (...) {
      record.clear();
      error = QStringLiteral("unknown error");
    }
    // Only the completion touches the window, and only on the GUI thread.
    life->with_window([&](Halvane& w) {
      w._run_on_ui([done, record, error] {
        if (done) done(record, error);
      });
    });
  });
  th->setObjectName(QStringLiteral("local_stream_task"));
  connect(th, &QThread::finished, th, &QObject::deleteLater);
  th->start();
}

void Halvane::_on_local_stream_install() {
  _set_local_stream_busy(true, QStringLiteral("正在安装/检测本机推流服务..."));
  _run_local_stream_task(
      [] {
        outside::LocalStreamModule* m = local_server();
        QVariantMap result = m->ensure_installed(true);
        result.insert(QStringLiteral("server"), m->start_server());
        return result;
      },
      [this](const QVariantMap& record, const std::optional<QString>& error) {
        _set_local_stream_busy(false);
        QLabel* status = _local_stream_ui.status_lbl;
        if (error) {
          if (status) status->setText(QStringLiteral("安装/检测失败：") + *error);
          return;
        }
        const QString message = record.value(QStringLiteral("server")).toMap().value(QStringLiteral("message")).toString();
        if (status) status->setText(QStringLiteral("本机服务就绪：RTMP 1935 / HLS 8888，") + message);
      });
}

void Halvane::_on_local_stream_address() {
  _set_local_stream_busy(true, QStringLiteral("正在检测公网，不通则启动隧道..."));
  _run_local_stream_task(fetch_addresses, [this](const QVariantMap& record, const std::optional<QString>& error) {
    _set_local_stream_busy(false);
    if (error) {
      if (_local_stream_ui.status_lbl) _local_stream_ui.status_lbl->setText(QStringLiteral("获取地址失败：") + *error);
      return;
    }
    _set_local_stream_info(info_from_map(record));
  });
}

void Halvane::_on_local_stream_copy() {
  const LocalStreamWidgets& ui = _local_stream_ui;
  const QString url = ui.play_url_edit ? ui.play_url_edit->text().trimmed() : QString();
  if (url.isEmpty()) {
    if (ui.status_lbl) ui.status_lbl->setText(QStringLiteral("请先获取外网地址"));
    return;
  }
  QApplication::clipboard()->setText(url);
  if (ui.status_lbl) ui.status_lbl->setText(QStringLiteral("播放地址已复制"));
}

void Halvane::_on_local_stream_start() {
  if (!_running) {
    dialogs().information(this, QStringLiteral("本机外网推流"), t("stream_start_hint"));
    return;
  }
  _set_local_stream_busy(true, QStringLiteral("正在准备本机服务和外网地址..."));
  _run_local_stream_task(fetch_addresses, [this](const QVariantMap& record, const std::optional<QString>& error) {
    _set_local_stream_busy(false);
    if (error) {
      if (_local_stream_ui.status_lbl) _local_stream_ui.status_lbl->setText(QStringLiteral("开始推流失败：") + *error);
      return;
    }
    _set_local_stream_info(info_from_map(record), QStringLiteral("开始向本机 RTMP 服务推流"));
    _on_rtmp_start();
    if (!_media_streaming) {  // the push refused the address (its label says why)
      if (_local_stream_ui.status_lbl) _local_stream_ui.status_lbl->setText(_rtmp_status_lbl ? _rtmp_status_lbl->text() : QString());
      return;
    }
    if (_local_stream_ui.start_btn) _local_stream_ui.start_btn->setEnabled(false);
    if (_local_stream_ui.stop_btn) _local_stream_ui.stop_btn->setEnabled(true);
    _watch_local_server(true);
  });
}

void Halvane::_on_local_stream_stop() {
  _watch_local_server(false);
  _on_rtmp_stop();
  if (_local_stream_ui.start_btn) _local_stream_ui.start_btn->setEnabled(true);
  if (_local_stream_ui.stop_btn) _local_stream_ui.stop_btn->setEnabled(false);
  if (_local_stream_ui.status_lbl)
    _local_stream_ui.status_lbl->setText(QStringLiteral("已停止推流；本机服务/隧道保留，方便再次开始"));
}

void Halvane::_watch_local_server(bool on) {
  _local_watch_state.clear();
  _local_watch_pushing = _media_streaming;
  if (!on) {
    if (_local_watch_timer) _local_watch_timer->stop();
    return;
  }
  if (!_local_watch_timer) {
    _local_watch_timer = new QTimer(this);
    _local_watch_timer->setInterval(kLocalWatchMs);
    connect(_local_watch_timer, &QTimer::timeout, this, &Halvane::_check_local_server);
  }
  _local_watch_timer->start();
}

void Halvane::_check_local_server() {
  const LocalStreamWidgets& ui = _local_stream_ui;
  // One check at a time, and none while a task of the group runs.
  if (_local_check_thread || (ui.install_btn && !ui.install_btn->isEnabled())) return;
  std::shared_ptr<WindowLife> life = _stream_life;
  const quint64 round = _local_task_round;
  QThread* th = QThread::create([life, round] {
    QVariantMap record;
    try {
      record = local_server()->check_server();
    } catch (const std::exception& e) {
      record = {{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("message"), QString::fromUtf8(e.what())}};
    } catch (...) {
      record = {{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("message"), QStringLiteral("unknown error")}};
    }
    life->with_window([&](Halvane& w) {
      w._run_on_ui([&w, record, round] {
        w._local_check_thread = nullptr;
        // The watch was stopped, or a task began, while this check ran: it says nothing.
        if (!w._local_watch_timer || !w._local_watch_timer->isActive() || round != w._local_task_round) return;
        w._show_local_server_state(record);
      });
    });
  });
  th->setObjectName(QStringLiteral("local_stream_check"));
  connect(th, &QThread::finished, th, &QObject::deleteLater);
  _local_check_thread = th;
  th->start();
}

void Halvane::_follow_local_push(bool check_on_end) {
  // The watch runs from the group's start to its stop: outside that span the group has no push.
  if (!_local_watch_timer || !_local_watch_timer->isActive()) return;
  const LocalStreamWidgets& ui = _local_stream_ui;
  const bool pushing = _media_streaming;
  const bool ended = !pushing && ui.stop_btn && ui.stop_btn->isEnabled();
  if (ui.stop_btn) ui.stop_btn->setEnabled(pushing);
  // While a task of the group runs, start stays off; the task's end comes back here.
  const bool busy = ui.install_btn && !ui.install_btn->isEnabled();
  if (ui.start_btn && !busy) ui.start_btn->setEnabled(!pushing);
  // The status line says the end with the server's state as soon as a check has found it.
  if (ended && check_on_end) _check_local_server();
}

void Halvane::_end_local_server_watch() {
  _watch_local_server(false);
  // A check under way uses the component, which may go with the window.
  if (_local_check_thread) _local_check_thread->wait(kLocalCheckEndMs);
}

void Halvane::_show_local_server_state(const QVariantMap& record) {
  const QString state = record.value(QStringLiteral("state")).toString();
  const QString message = record.value(QStringLiteral("message")).toString();
  // The server's state comes with what the window knows of its own push: whether it runs now
  // (a push the server dropped, or that failed or was stopped, has ended).
  const bool pushing = _media_streaming;
  // Whatever ended or restarted the push since the last check, the buttons say it from now on.
  _follow_local_push();
  const QString before = _local_watch_state;
  const bool pushed_before = _local_watch_pushing;
  _local_watch_state = state;
  _local_watch_pushing = pushing;
  const bool answering = state == QLatin1String("answering");
  // Said once per change of either; a server that answers as it did when the push began, with
  // the push as it was, says nothing.
  if (pushing == pushed_before && (state == before || (answering && before.isEmpty()))) return;
  QString text;
  if (answering)
    text = tf(before.isEmpty() || before == state ? "local_server_answers" : "local_server_back", message);
  else if (state == QLatin1String("silent")) text = tf("local_server_silent", message);
  else if (state == QLatin1String("headless")) text = tf("local_server_headless", message);
  else if (state == QLatin1String("gone")) text = tf("local_server_gone", message);
  else text = tf("local_server_check_failed", message);
  // A push to a server that does not answer, or is gone, runs but gets nothing through.
  const bool through = state != QLatin1String("silent") && state != QLatin1String("gone");
  text = tf(!pushing ? "local_push_ended" : through ? "local_push_on" : "local_push_stuck", text);
  if (_local_stream_ui.status_lbl) _local_stream_ui.status_lbl->setText(text);
}

}  // namespace velm
