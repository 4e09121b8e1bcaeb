// The local server's health check asks the server for an answer: a server whose worker is
// stopped holds its ports (the kernel still accepts connections) but is not running, and the
// next start replaces it and says that the push to the old one has ended.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// ffmpeg publishing a test picture to the server for `seconds`.
class Push final {
 public:
  Push(const QString& url, int seconds) {
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QString::fromStdString(find_program("ffmpeg")),
                {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=20", "-t",
                 QString::number(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-pix_fmt", "yuv420p",
                 "-f", "flv", url});
  }
  ~Push() {
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  bool ended(int limit_ms) { return proc_.waitForFinished(limit_ms) || proc_.state() == QProcess::NotRunning; }

 private:
  QProcess proc_;
};

QList<qint64> workers(const ServerConfig& c, qint64 master) {
  QList<qint64> v = local_stream::server_processes(c.state_dir, local_stream::server_files(c).conf);
  v.removeAll(master);
  return v;
}

struct Case {
  const char* what;
  bool stop_worker;  // else: the master is killed
};

TEST(LocalStreamAnswers, ServerThatDoesNotAnswerIsReplacedAndThePushEndedIsSaid) {
  for (const Case k : {Case{"worker stopped", true}, Case{"master killed", false}}) {
    SCOPED_TRACE(k.what);
    QTemporaryDir dir;
    const ServerConfig c = testing::test_server_config(dir.path());
    testing::ServerCleanup cleanup(c);
    LocalServer server(c);
    const qint64 master = server.start_server().value("pid").toLongLong();
    ASSERT_GT(master, 0);
    Push push(server.push_url(), 60);
    const QByteArray playlist = "/hls/" + server.stream_key().toLatin1() + ".m3u8";
    ASSERT_TRUE(testing::wait_until([&] { return testing::http_get(c.http_port, playlist, 3000).status == 200; }));
    const QList<qint64> old = workers(c, master);
    ASSERT_FALSE(old.isEmpty());

    if (k.stop_worker) {
      for (const qint64 pid : old) ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
      // The ports still take connections: only an answer tells.
      EXPECT_TRUE(local_stream::port_answers("127.0.0.1", c.rtmp_port, 1000));
      EXPECT_TRUE(local_stream::port_answers("127.0.0.1", c.http_port, 1000));
    } else {
      ASSERT_EQ(::kill(pid_t(master), SIGKILL), 0);
      ASSERT_TRUE(testing::wait_until([&] { return !local_stream::process_alive(master); }));
    }
    EXPECT_FALSE(server.running_pid().has_value());

    // What the window's address and start steps do first: the server is started again.
    const outside::LocalStreamInfo info = server.addresses(false, false);
    EXPECT_TRUE(info.message.startsWith("server started (pid ")) << info.message.toStdString();
    EXPECT_TRUE(info.message.contains("a push to it has ended: start the push again")) << info.message.toStdString();
    const std::optional<qint64> fresh = server.running_pid();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(*fresh, master);
    for (const qint64 pid : old) EXPECT_FALSE(local_stream::process_alive(pid)) << pid;
    EXPECT_TRUE(push.ended(testing::kEventWaitMs)) << "the push to the old server went on";

    // A new push plays, and the next start keeps the server and says nothing of a push.
    Push again(server.push_url(), 20);
    EXPECT_TRUE(testing::wait_until([&] { return testing::http_get(c.http_port, playlist, 3000).status == 200; }));
    const QVariantMap kept = server.start_server();
    EXPECT_FALSE(kept.value("started").toBool());
    EXPECT_EQ(kept.value("pid").toLongLong(), *fresh);
    EXPECT_FALSE(kept.value("message").toString().contains("push"));
  }
}

// The answers the check waits for, from a server that speaks, one that takes the connection and
// says nothing, and a port nobody listens on.
TEST(LocalStreamAnswers, AnswerCheckNeedsTheRightFirstBytes) {
  const int silent_port = testing::free_loopback_port();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(silent_port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // never accepted: the kernel completes the connection alone
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(local_stream::server_answers("127.0.0.1", silent_port, "HEAD / HTTP/1.0\r\n\r\n", "HTTP/", 500));
  EXPECT_LT(t.elapsed(), 5000);
  EXPECT_FALSE(local_stream::server_answers("127.0.0.1", testing::free_loopback_port(), "x", "HTTP/", 500));
  ::close(fd);

  QTemporaryDir dir;
  const ServerConfig c = testing::test_server_config(dir.path());
  testing::ServerCleanup cleanup(c);
  LocalServer server(c);
  ASSERT_GT(server.start_server().value("pid").toLongLong(), 0);
  EXPECT_TRUE(local_stream::server_answers("127.0.0.1", c.http_port, "HEAD /hls/ HTTP/1.0\r\n\r\n", "HTTP/", 3000));
  EXPECT_TRUE(local_stream::server_answers("127.0.0.1", c.rtmp_port, local_stream::rtmp_hello(),
                                           local_stream::rtmp_hello_answer(), 3000));
  // Each port answers its own protocol only.
  EXPECT_FALSE(local_stream::server_answers("127.0.0.1", c.http_port, local_stream::rtmp_hello(),
                                            local_stream::rtmp_hello_answer(), 3000));
}

}  // namespace
}  // namespace velm
