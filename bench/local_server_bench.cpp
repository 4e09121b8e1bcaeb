// The local streaming server on loopback (free ports, a temporary state folder): how long
// start_server takes cold (nginx started) and warm (found running), the search for leftover
// server processes, the delay from the start of a
// 720p push to the first playable playlist, and the server's CPU while it repackages a 720p,
// 30 fps, 2500 kbit/s push into HLS.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/child_process.h"
#include "components/local_stream/local_server.h"
#include "components/local_stream/nginx_setup.h"
#include "components/local_stream/process_tools.h"

namespace {

using namespace velm;
using local_stream::LocalServer;
using local_stream::ServerConfig;

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

ServerConfig bench_config(const QString& dir) {
  ServerConfig c = local_stream::default_config();
  c.state_dir = QDir(dir).filePath("state");
  c.settings_file = QDir(dir).filePath("settings.json");
  c.rtmp_port = free_port();
  do c.http_port = free_port();
  while (c.http_port == c.rtmp_port);
  c.listen_host = "127.0.0.1";
  c.find_gateway = [](int) { return QString(); };
  return c;
}

// CPU seconds (user + system) of a process and its direct children (nginx's workers).
double cpu_seconds(qint64 master) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const qint64 pid = entry.toLongLong(&ok);
    if (!ok) continue;
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // rest[0] state, rest[1] ppid, rest[11] utime, rest[12] stime
    if (rest.size() < 13) continue;
    if (pid != master && rest[1].toLongLong() != master) continue;
    total += (rest[11].toDouble() + rest[12].toDouble()) / tick;
  }
  return total;
}

QProcess* push_720p(const QString& url, int seconds) {
  auto* p = new QProcess;
  p->setProgram(QString::fromStdString(find_program("ffmpeg")));
  p->setArguments({"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                   "testsrc2=size=1280x720:rate=30", "-t", QString::number(seconds), "-c:v", "libx264",
                   "-pix_fmt", "yuv420p", "-b:v", "2500k", "-maxrate", "2500k", "-bufsize", "1250k", "-g", "30",
                   "-keyint_min", "30", "-bf", "0", "-preset", "ultrafast", "-tune", "zerolatency", "-f", "flv",
                   url});
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p->setStandardOutputFile(QProcess::nullDevice());
  p->start();
  return p;
}

void BM_StartServerCold(benchmark::State& state) {
  for (auto _ : state) {
    QTemporaryDir dir;
    LocalServer server(bench_config(dir.path()));
    QElapsedTimer t;
    t.start();
    server.start_server();
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
    server.stop_server();
  }
}
BENCHMARK(BM_StartServerCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StartServerWarm(benchmark::State& state) {
  QTemporaryDir dir;
  LocalServer server(bench_config(dir.path()));
  server.start_server();
  for (auto _ : state) server.start_server();
  server.stop_server();
}
BENCHMARK(BM_StartServerWarm)->Unit(benchmark::kMillisecond)->Iterations(20);

// The search for leftover processes of our server that a cold start makes: every process's
// title and, for the nginx ones, their open files (with a server of ours running).
void BM_LeftoverScan(benchmark::State& state) {
  QTemporaryDir dir;
  const ServerConfig c = bench_config(dir.path());
  LocalServer server(c);
  server.start_server();
  const QString conf = local_stream::server_files(c).conf;
  qint64 found = 0;
  for (auto _ : state) found = local_stream::server_processes(c.state_dir, conf).size();
  state.counters["found"] = double(found);
  state.counters["processes"] = double(QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs).size());
  server.stop_server();
}
BENCHMARK(BM_LeftoverScan)->Unit(benchmark::kMillisecond)->Iterations(50);

// From the start of the push (ffmpeg started, its first frame a few ms later) to a playlist
// naming at least one segment.
void BM_FirstFrameToPlaylist(benchmark::State& state) {
  for (auto _ : state) {
    QTemporaryDir dir;
    LocalServer server(bench_config(dir.path()));
    server.start_server();
    const QString playlist =
        QDir(local_stream::server_files(server.config()).hls_dir).filePath(server.stream_key() + ".m3u8");
    QElapsedTimer t;
    t.start();
    QProcess* p = push_720p(server.push_url(), 20);
    bool ready = false;
    while (!ready && t.elapsed() < 20000) {
      QFile f(playlist);
      ready = f.open(QIODevice::ReadOnly) && f.readAll().contains("#EXTINF:");
      if (!ready) QThread::msleep(5);
    }
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
    if (!ready) state.SkipWithError("no playlist within 20 s");
    p->kill();
    p->waitForFinished(2000);
    delete p;
    server.stop_server();
  }
}
BENCHMARK(BM_FirstFrameToPlaylist)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Server CPU (percent of one core) over 15 s of a real-time 720p push.
void BM_ServerCpuAt720p(benchmark::State& state) {
  for (auto _ : state) {
    QTemporaryDir dir;
    LocalServer server(bench_config(dir.path()));
    server.start_server();
    const qint64 pid = *server.running_pid();
    QProcess* p = push_720p(server.push_url(), 20);
    QThread::msleep(3000);  // connection and first fragments
    const double cpu0 = cpu_seconds(pid);
    QElapsedTimer t;
    t.start();
    QThread::msleep(15000);
    const double cpu = cpu_seconds(pid) - cpu0;
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
    state.counters["server_cpu_percent"] = 100.0 * cpu / (t.nsecsElapsed() / 1e9);
    p->kill();
    p->waitForFinished(2000);
    delete p;
    server.stop_server();
  }
}
BENCHMARK(BM_ServerCpuAt720p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
