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
#include <fcntl.h>
#include <sys/file.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/halvane.h"
#include "app/startup.h"
#include "support/env.h"
#include "streaming/rtsp_lane.h"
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
    if (w) {
      w->_media_streaming = false;
      w.reset();
    }
    // A start or stop of the RTSP server the window left behind ends before the test's component.
    wait_until([] { return rtsp_lane().idle(); });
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

// A TCP port for a test's server that no other test process is handed while this one lives.
// A port the kernel chose for a bind to port 0 is only free a moment ago: tests running beside
// this one can take it, also as the local end of an outgoing connection. So the port comes from
// below the kernel's ephemeral range (which outgoing connections never use), is reserved by a
// lock on a file that this process holds until it exits, and must bind on every address (as the
// servers do) when it is handed out.
inline int free_loopback_port() {
  int low = 32768;
  {
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
      const int v = QString::fromLatin1(range.readAll()).simplified().section(' ', 0, 0).toInt();
      if (v > 12000) low = v;
    }
  }
  const int first = low - 10000, count = 10000;
  const QString dir = QDir::temp().filePath(QStringLiteral("velm-test-ports-%1").arg(::getuid()));
  QDir().mkpath(dir);
  const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u) % count);
  for (int i = 0; i < count; ++i) {
    const int port = first + (start + i) % count;
    const QByteArray lock = QDir(dir).filePath(QString::number(port)).toLocal8Bit();
    const int fd = ::open(lock.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bindable = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    if (!bindable) {
      ::close(fd);
      continue;
    }
    return port;  // the lock stays held (fd left open) until the process ends
  }
  return 0;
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
