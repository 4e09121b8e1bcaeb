// The look at the local server that the window takes while it pushes: a real nginx on loopback
// with ffmpeg publishing to it, then its worker stopped and woken, its master killed, and the
// server stopped. The look changes nothing and says what it finds; the start after a killed
// master says what happened to the server it replaced.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

#include "common/child_process.h"
#include "components/local_stream/nginx_setup.h"
#include "components/local_stream/process_tools.h"
#include "support/env.h"
#include "support/local_server_env.h"
#include "support/loopback_http.h"

namespace velm {
namespace {

using local_stream::LocalServer;
using local_stream::ServerConfig;

// ffmpeg publishing a moving test picture to the server until it is ended.
class Publisher final {
 public:
  explicit Publisher(const QString& url) {
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QString::fromStdString(find_program("ffmpeg")),
                {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=20", "-t",
                 "600", "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-pix_fmt", "yuv420p", "-f", "flv", url});
  }
  ~Publisher() {
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  bool running() const { return proc_.state() == QProcess::Running; }

 private:
  QProcess proc_;
};

int media_sequence(const QByteArray& playlist) {
  const int at = playlist.indexOf("#EXT-X-MEDIA-SEQUENCE:");
  return at < 0 ? -1 : playlist.mid(at + 22, 12).split('\n').value(0).trimmed().toInt();
}

struct Served {
  int port;
  QByteArray path;
  int sequence() const {
    const testing::HttpReply r = testing::http_get(port, path, 3000);
    return r.status == 200 ? media_sequence(r.body) : -1;
  }
  // True once the playlist moves on past what it was: the push still reaches the viewers.
  bool moves_on() const {
    const int first = sequence();
    return first >= 0 && testing::wait_until([&] { return sequence() > first; });
  }
};

QList<qint64> workers(const ServerConfig& c, qint64 master) {
  QList<qint64> v = local_stream::server_processes(c.state_dir, local_stream::server_files(c).conf);
  v.removeAll(master);
  return v;
}

// The one process that serves both ports (beside it runs nginx's cache manager).
qint64 serving_worker(const QList<qint64>& pids) {
  qint64 found = 0;
  for (const qint64 pid : pids)
    if (local_stream::process_cmdline(pid).value(0).startsWith("nginx: worker process")) found = found ? -1 : pid;
  return found;
}

QString text(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toString(); }

TEST(LocalStreamCheck, StoppedWorkerIsSilentUntilWokenAndNothingIsReplaced) {
  QTemporaryDir dir;
  const ServerConfig c = testing::test_server_config(dir.path());
  testing::ServerCleanup cleanup(c);
  LocalServer server(c);
  const qint64 master = server.start_server().value("pid").toLongLong();
  ASSERT_GT(master, 0);
  Publisher push(server.push_url());
  const Served served{c.http_port, "/hls/" + server.stream_key().toLatin1() + ".m3u8"};
  ASSERT_TRUE(testing::wait_until([&] { return served.sequence() >= 0; }));

  QVariantMap look = server.check_server();
  EXPECT_EQ(text(look, "state"), "answering") << text(look, "message").toStdString();
  EXPECT_EQ(look.value("pid").toLongLong(), master);
  EXPECT_EQ(text(look, "message"), QString("the local server (pid %1) answers on RTMP port %2 and HLS port %3")
                                       .arg(master)
                                       .arg(c.rtmp_port)
                                       .arg(c.http_port));

  const QList<qint64> old = workers(c, master);
  const qint64 worker = serving_worker(old);
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(pid_t(worker), SIGSTOP), 0);
  ASSERT_TRUE(testing::wait_until([&] { return local_stream::process_stopped(worker); }));
  look = server.check_server();
  EXPECT_EQ(text(look, "state"), "silent");
  const QString said = text(look, "message");
  EXPECT_TRUE(said.startsWith(QString("the local server (pid %1) runs, but neither RTMP port %2 nor HLS port %3 "
                                      "answered within 1.5 s; process %4 of it is stopped.")
                                  .arg(master)
                                  .arg(c.rtmp_port)
                                  .arg(c.http_port)
                                  .arg(worker)))
      << said.toStdString();
  // The look is only a look: the same processes, the worker still stopped, the push still there.
  EXPECT_EQ(workers(c, master), old);
  EXPECT_TRUE(local_stream::process_stopped(worker));
  EXPECT_TRUE(local_stream::process_alive(master));
  EXPECT_TRUE(push.running());

  ASSERT_EQ(::kill(pid_t(worker), SIGCONT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !local_stream::process_stopped(worker); }));
  look = server.check_server();
  EXPECT_EQ(text(look, "state"), "answering") << text(look, "message").toStdString();
  EXPECT_EQ(workers(c, master), old);
  EXPECT_TRUE(served.moves_on()) << "the push did not go on after the worker was woken";

  ASSERT_TRUE(server.stop_server());
  look = server.check_server();
  EXPECT_EQ(text(look, "state"), "gone");
  EXPECT_TRUE(text(look, "message").startsWith("no process of the local server is left")) << text(look, "message").toStdString();
}

TEST(LocalStreamCheck, KilledMasterWithServingWorkerIsSaidAsItIsAndTheReplacementSaysSo) {
  QTemporaryDir dir;
  const ServerConfig c = testing::test_server_config(dir.path());
  testing::ServerCleanup cleanup(c);
  LocalServer server(c);
  const qint64 master = server.start_server().value("pid").toLongLong();
  ASSERT_GT(master, 0);
  Publisher push(server.push_url());
  const Served served{c.http_port, "/hls/" + server.stream_key().toLatin1() + ".m3u8"};
  ASSERT_TRUE(testing::wait_until([&] { return served.sequence() >= 0; }));
  const QList<qint64> old = workers(c, master);
  const qint64 worker = serving_worker(old);
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(pid_t(master), SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !local_stream::process_alive(master); }));

  // The worker serves on: the push reaches the viewers, and the look says so.
  ASSERT_TRUE(served.moves_on());
  const QVariantMap look = server.check_server();
  EXPECT_EQ(text(look, "state"), "headless") << text(look, "message").toStdString();
  EXPECT_FALSE(look.contains("pid"));
  EXPECT_TRUE(text(look, "message").startsWith(
                  QString("the master process of the local server has ended while its worker (pid %1) still serves "
                          "RTMP port %2 and HLS port %3, but nothing restarts the worker if it fails")
                      .arg(worker)
                      .arg(c.rtmp_port)
                      .arg(c.http_port)))
      << text(look, "message").toStdString();
  EXPECT_EQ(workers(c, master), old);
  EXPECT_TRUE(served.moves_on()) << "the look cut the push";

  // The next start replaces it and says what it replaced, not that it did not answer.
  const QVariantMap started = server.start_server();
  const QString message = text(started, "message");
  EXPECT_TRUE(started.value("started").toBool());
  EXPECT_TRUE(started.value("replaced").toBool());
  EXPECT_TRUE(message.contains(QString("; the master process of the server before it had ended while its worker "
                                       "(pid %1) still served, so that server was replaced and a push to it has "
                                       "ended: start the push again")
                                   .arg(worker)))
      << message.toStdString();
  EXPECT_FALSE(message.contains("did not answer")) << message.toStdString();
  for (const qint64 pid : old) EXPECT_FALSE(local_stream::process_alive(pid)) << pid;
  EXPECT_EQ(text(server.check_server(), "state"), "answering");
}

}  // namespace
}  // namespace velm
