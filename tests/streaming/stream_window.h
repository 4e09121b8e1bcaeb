#pragma once
// A main window for the stream tests, with the streaming tab's widgets the handlers use, and
// small helpers: generated stand-in programs, free loopback ports, listening checks.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/halvane.h"
#include "app/startup.h"
#include "support/env.h"
#include "streaming/stream_addresses.h"
#include "streaming/stream_records.h"
#include "support/window_env.h"

namespace velm::testing {

// Records whether its enabled state was ever changed off the GUI thread.
class ThreadCheckButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;
  std::atomic<bool> touched_off_gui{false};
  std::atomic<int> changes{0};

 protected:
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::EnabledChange) {
      ++changes;
      if (QThread::currentThread() != qApp->thread()) touched_off_gui = true;
    }
    QPushButton::changeEvent(e);
  }
};

struct StreamWindow {
  WindowEnv env;
  ScopedLanIpSource lan{[] { return QStringLiteral("192.0.2.7"); }};
  std::unique_ptr<Halvane> w;
  ThreadCheckButton* rtmp_start = nullptr;
  ThreadCheckButton* rtmp_stop = nullptr;
  ThreadCheckButton* rtsp_start = nullptr;
  ThreadCheckButton* rtsp_stop = nullptr;

  StreamWindow() : w(std::make_unique<Halvane>()) {
    QWidget* p = w.get();
    w->_rtmp_start_btn = rtmp_start = new ThreadCheckButton(p);
    w->_rtmp_stop_btn = rtmp_stop = new ThreadCheckButton(p);
    w->_rtmp_stop_btn->setEnabled(false);
    w->_rtmp_status_lbl = new QLabel(p);
    w->_rtsp_start_btn = rtsp_start = new ThreadCheckButton(p);
    w->_rtsp_stop_btn = rtsp_stop = new ThreadCheckButton(p);
    w->_rtsp_stop_btn->setEnabled(false);
    w->_rtsp_status_edit = new QLineEdit(p);
    w->_rtsp_url_edit = new QLineEdit(p);
    LocalStreamWidgets& ui = w->_local_stream_ui;
    ui.install_btn = new QPushButton(p);
    ui.addr_btn = new QPushButton(p);
    ui.copy_btn = new QPushButton(p);
    ui.start_btn = new QPushButton(p);
    ui.stop_btn = new QPushButton(p);
    ui.stop_btn->setEnabled(false);
    ui.status_lbl = new QLabel(QStringLiteral("未检测"), p);
    ui.play_url_edit = new QLineEdit(p);
    ui.rtmp_url_edit = new QLineEdit(QStringLiteral("rtmp://192.0.2.7:1935/live/stream"), p);
    QLineEdit* url_edit = ui.rtmp_url_edit;
    w->_get_rtmp_settings = [url_edit] {
      RtmpSettings s;
      s.audio = QStringLiteral("none");
      s.url = url_edit->text().trimmed();
      return s;
    };
  }
  ~StreamWindow() {
    w->_media_streaming = false;
    w.reset();
  }
  Halvane* operator->() { return w.get(); }
};

// Writes an executable shell script (a stand-in program) and returns its path.
inline QString write_script(const QString& dir, const QString& name, const QString& body) {
  const QString path = QDir(dir).filePath(name);
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// True when some socket listens on TCP `port` (read from /proc, without connecting to it).
inline bool tcp_port_listening(int port) {
  QFile f(QStringLiteral("/proc/net/tcp"));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QString want = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
  for (const QByteArray& raw : f.readAll().split('\n')) {
    const QStringList cols = QString::fromLatin1(raw).simplified().split(' ');
    if (cols.size() > 3 && cols[1].endsWith(want) && cols[3] == QLatin1String("0A")) return true;
  }
  return false;
}

}  // namespace velm::testing
