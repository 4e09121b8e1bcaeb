#pragma once
// A private PulseAudio server for tests: its own daemon in a temporary folder with a null sink and
// a silent keep-alive stream, reached through PULSE_SERVER=server().
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <cmath>
#include <vector>

#include "support/env.h"

namespace velm::testing {

// A PulseAudio daemon of its own in a temporary folder, with a silent keep-alive stream; both are
// stopped when this goes.
class PrivatePulse final {
 public:
  PrivatePulse() = default;
  ~PrivatePulse() {
    stop(tone_);
    stop(keepalive_);
    stop(daemon_);
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Starts the daemon with a null sink ("vsink", whose monitor is the default source) and the
  // further modules given (each one "-L" argument); on failure gives the reason.
  bool start(QString* why, const QStringList& extra_modules = {}) {
    const QString pulseaudio = QStandardPaths::findExecutable("pulseaudio");
    pacat_ = QStandardPaths::findExecutable("pacat");
    if (pulseaudio.isEmpty() || pacat_.isEmpty()) {
      *why = "pulseaudio or pacat is not installed";
      return false;
    }
    if (!dir_.isValid()) {
      *why = "no temporary folder";
      return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_.path());
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.remove("PULSE_SERVER");
    daemon_.setProcessEnvironment(env);
    daemon_.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{"-n", "--daemonize=no", "--exit-idle-time=-1", "-L",
                     "module-native-protocol-unix socket=" + socket() + " auth-anonymous=1",
                     "-L", "module-null-sink sink_name=vsink", "-L", "module-always-sink"};
    for (const QString& m : extra_modules) args << "-L" << m;
    daemon_.start(pulseaudio, args);
    if (!daemon_.waitForStarted(kEventWaitMs)) {
      *why = "pulseaudio did not start: " + daemon_.errorString();
      return false;
    }
    if (!wait_until([&] { return QFileInfo::exists(socket()) || daemon_.state() != QProcess::Running; }) ||
        daemon_.state() != QProcess::Running) {
      *why = "pulseaudio did not come up: " + QString::fromLocal8Bit(daemon_.readAll()).trimmed();
      return false;
    }
    // Without a stream already running, the first stream on the null sink can stall for seconds.
    keepalive_.setProcessEnvironment(client_env());
    keepalive_.start(pacat_, {"--latency-msec=10", "/dev/zero"});
    if (!keepalive_.waitForStarted(kEventWaitMs)) {
      *why = "pacat did not start";
      return false;
    }
    // Wait until the keep-alive stream is connected to the sink.
    const QString pactl = QStandardPaths::findExecutable("pactl");
    if (!pactl.isEmpty()) {
      wait_until([&] {
        QProcess q;
        q.setProcessEnvironment(client_env());
        q.start(pactl, {"list", "short", "sink-inputs"});
        q.waitForFinished(kEventWaitMs);
        return !q.readAllStandardOutput().trimmed().isEmpty() || keepalive_.state() != QProcess::Running;
      });
    }
    return true;
  }

  QString socket() const { return dir_.filePath("native"); }
  QString server() const { return "unix:" + socket(); }
  QString folder() const { return dir_.path(); }

  // Plays `seconds` of a 440 Hz tone into the null sink, whose monitor is the default source.
  void play_tone(double seconds) {
    QFile f(dir_.filePath("tone.raw"));
    f.open(QIODevice::WriteOnly);
    const int n = static_cast<int>(16000 * seconds);
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    f.write(reinterpret_cast<const char*>(x.data()), static_cast<qint64>(n * sizeof(float)));
    f.close();
    tone_.setProcessEnvironment(client_env());
    tone_.start(pacat_, {"--playback", "--format=float32le", "--rate=16000", "--channels=1", f.fileName()});
    tone_.waitForStarted(kEventWaitMs);
  }

 private:
  QProcessEnvironment client_env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_.path());
    env.insert("PULSE_SERVER", server());
    return env;
  }
  static void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(3000)) {
      p.kill();
      p.waitForFinished(3000);
    }
  }
  QTemporaryDir dir_;
  QString pacat_;
  QProcess daemon_, keepalive_, tone_;
};

}  // namespace velm::testing
