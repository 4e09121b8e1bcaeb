#pragma once
// A real RTMP server for the push tests: nginx with its RTMP module, run from a private folder on a
// free loopback port, recording every published stream to <folder>/rec/<stream>.flv. Stopped by
// process id when this goes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <string>

#include "common/child_process.h"
#include "common/pipe_child.h"
#include "streaming/stream_window.h"
#include "support/env.h"

namespace velm::testing {

class PrivateRtmpServer final {
 public:
  static constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

  PrivateRtmpServer() = default;
  ~PrivateRtmpServer() { stop(); }
  PrivateRtmpServer(const PrivateRtmpServer&) = delete;
  PrivateRtmpServer& operator=(const PrivateRtmpServer&) = delete;

  // Starts the server; on failure gives the reason.
  bool start(QString* why) {
    const std::string nginx = find_program("nginx").empty() ? std::string("/usr/sbin/nginx") : find_program("nginx");
    if (!QFileInfo(QString::fromStdString(nginx)).isExecutable() || !QFileInfo::exists(kModule)) {
      *why = "nginx with its RTMP module is not installed (scripts/install-deps)";
      return false;
    }
    const QString d = dir_.path();
    QDir(d).mkpath("rec");
    QDir(d).mkpath("logs");
    port_ = free_loopback_port();
    QFile conf(dir_.filePath("nginx.conf"));
    conf.open(QIODevice::WriteOnly);
    conf.write(QString("load_module %1;\n"
                       "daemon off;\n"
                       "master_process off;\n"
                       "pid %2/nginx.pid;\n"
                       "error_log %2/logs/error.log warn;\n"
                       "events { worker_connections 64; }\n"
                       "rtmp {\n"
                       "  server {\n"
                       "    listen 127.0.0.1:%3;\n"
                       "    application live {\n"
                       "      live on;\n"
                       "      record all;\n"
                       "      record_path %2/rec;\n"
                       "      record_unique off;\n"
                       "    }\n"
                       "  }\n"
                       "}\n")
                   .arg(kModule, d)
                   .arg(port_)
                   .toUtf8());
    conf.close();
    server_ = PipeChild::spawn({nginx, "-p", d.toStdString(), "-e", (d + "/logs/error.log").toStdString(), "-c",
                                conf.fileName().toStdString()});
    if (!wait_until([&] { return tcp_port_listening(port_) || !server_->running(); }) || !server_->running()) {
      *why = "nginx did not come up: " + log();
      return false;
    }
    return true;
  }

  // Ends the server (the recordings are complete afterwards).
  void stop() {
    if (!server_) return;
    server_->kill_now();
    server_->wait_for(kEventWaitMs);
    server_.reset();
  }

  int port() const { return port_; }
  // The push address of stream `name` in the "live" application.
  QString url(const QString& name) const { return QString("rtmp://127.0.0.1:%1/live/%2").arg(port_).arg(name); }
  QString recording(const QString& name) const { return dir_.filePath("rec/" + name + ".flv"); }
  QString log() const {
    QFile f(dir_.filePath("logs/error.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
  }

 private:
  QTemporaryDir dir_;
  int port_ = 0;
  PipeChildPtr server_;
};

// What ffprobe finds in a recording (ffprobe runs under a time limit).
struct ProbeResult {
  QStringList streams;   // "video h264 160x120", "audio aac", in the file's order
  double duration = 0;   // seconds
  int video_frames = 0;  // frames of the first video stream
};

// The time from the first to the last video frame of an FLV file so far (one being written
// included): the time stamps of its video tags, read up to the last whole one.
inline double flv_video_seconds(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray b = f.readAll();
  auto be = [&b](int at, int bytes) {
    quint32 v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  if (b.size() < 13 || !b.startsWith("FLV")) return 0;
  qint64 first = -1, last = -1;
  // Header (its size in bytes 5-8), then tags each followed by a 4-byte size.
  for (int at = static_cast<int>(be(5, 4)) + 4; at + 11 <= b.size();) {
    const int size = static_cast<int>(be(at + 1, 3));
    if (at + 11 + size > b.size()) break;
    const qint64 ms = be(at + 4, 3) | (qint64(static_cast<unsigned char>(b[at + 7])) << 24);
    if ((static_cast<unsigned char>(b[at]) & 0x1f) == 9) {
      if (first < 0) first = ms;
      last = ms;
    }
    at += 11 + size + 4;
  }
  return first < 0 ? 0 : (last - first) / 1000.0;
}

inline ProbeResult probe_recording(const QString& file) {
  ProbeResult r;
  const ChildResult p = run_child({find_program("ffprobe"), "-v", "error", "-count_frames", "-of", "json", "-show_entries",
                                   "stream=codec_type,codec_name,width,height,nb_read_frames:format=duration",
                                   file.toStdString()},
                                  kEventWaitMs);
  const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(p.out)).object();
  for (const QJsonValue& v : root.value("streams").toArray()) {
    const QJsonObject st = v.toObject();
    const QString type = st.value("codec_type").toString();
    QString text = type + ' ' + st.value("codec_name").toString();
    if (type == "video") {
      text += QString(" %1x%2").arg(st.value("width").toInt()).arg(st.value("height").toInt());
      if (r.video_frames == 0) r.video_frames = st.value("nb_read_frames").toString().toInt();
    }
    r.streams << text;
  }
  r.duration = root.value("format").toObject().value("duration").toString().toDouble();
  return r;
}

}  // namespace velm::testing
