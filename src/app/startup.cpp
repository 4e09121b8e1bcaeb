/*
 * Sets up process-wide state at start: it derives the application folders from the program's own
 * path, stores them in the VELM_DIR, DFM_DIR and OUT_DIR globals, puts the root first on the
 * registry's search path, and publishes the GPUs a query program reports in ORT_DEVICES_*
 * environment variables. load_component runs these steps in a fixed order, with GPU discovery
 * after the folders and before metatype registration. The config path, folder creation and
 * open-file limit helpers stand alone and can be called separately.
 */
#include "app/startup.h"

#include <QDir>
#include <QFileInfo>
#include <cstdlib>
#include <limits>
#include <opencv2/core/cuda.hpp>
#include <sys/resource.h>

#include "app/home_folder.h"
#include "common/child_process.h"
#include "common/metatypes.h"
#include "outside/registry.h"

namespace velm {

// These stay empty until load_component assigns them, so code that reads them earlier sees empty
// paths.
QString VELM_DIR;
QString DFM_DIR;
QString OUT_DIR;
const QString VX = QStringLiteral(" v1.0.0");
const QString CR = QStringLiteral("© 2026 Velmora. All rights reserved.");
const QString RTSP_DEFAULT_PATH = QStringLiteral("live");
std::optional<QStringList> DSHOW_AUDIO_CACHE;
std::mutex DSHOW_AUDIO_LOCK;

// Goes two levels up. For /opt/app/bin/velm the holder is /opt/app/bin and the root is /opt/app,
// which gives /opt/app/dfm_models and /opt/app/output. A relative program path is resolved against
// the current folder.
AppFolders derive_folders(const QString& program_file) {
  const QFileInfo fi(program_file);
  const QString holder = fi.absolutePath();  // the folder that holds the program
  QString root = QFileInfo(holder).absolutePath();  // its parent
  root = QDir::cleanPath(root);
  AppFolders f;
  f.velm_dir = root;
  f.dfm_dir = QDir(root).filePath("dfm_models");
  f.out_dir = QDir(root).filePath("output");
  return f;
}

std::optional<QString> ensure_app_folder(const QString& wanted, const QString& name) {
  const QFileInfo info(wanted);
  // A link to a folder counts as a folder here and needs no fallback.
  if (info.isDir()) return std::nullopt;
  // mkdir makes one level only, so a missing parent also leads to the fallback. An existing file
  // at the path is never replaced.
  if (!info.exists() && QDir().mkdir(wanted)) return std::nullopt;
  const QString fallback =
      QDir(home_folder()).filePath(QStringLiteral("Velmora/") + name);
  QDir().mkpath(fallback);
  return fallback;
}

QString config_path() {
  const char* appdata = std::getenv("APPDATA");
  QString dir = appdata ? QString::fromLocal8Bit(appdata) : QStringLiteral("~");
  // With HOME unset or empty the home folder comes from the user database, not "/".
  if (dir.startsWith('~') && (dir.size() == 1 || dir[1] == '/'))
    dir = home_folder() + dir.mid(1);
  // An APPDATA set to the empty string lands here, giving a file name relative to the current
  // folder.
  if (dir.isEmpty()) return QStringLiteral(".velmora_config.json");
  return QDir(dir).filePath(".velmora_config.json");
}

std::vector<GpuEntry> parse_gpu_list(const QString& output) {
  std::vector<GpuEntry> gpus;
  // Each line is read as index, name and memory in MiB. For example, "0, GPU A, 8192" gives index
  // 0, name "GPU A" and 8589934592 bytes.
  const QStringList lines = output.trimmed().split('\n');
  for (const QString& line : lines) {
    const QStringList fields = line.split(',');
    // Lines with fewer than three fields, such as a blank line, are skipped. Fields past the third
    // are ignored.
    if (fields.size() < 3) continue;
    bool ok_index = false, ok_mem = false;
    const long long index = fields[0].trimmed().toLongLong(&ok_index, 10);
    const long long mib = fields[2].trimmed().toLongLong(&ok_mem, 10);
    if (!ok_index || !ok_mem) continue;
    // A memory size whose byte count does not fit the variable is refused like any unreadable one.
    constexpr long long kMiB = 1024LL * 1024LL;
    // Guards the multiplication below. Both bounds are divided by one MiB, so the check itself
    // cannot overflow.
    if (mib > std::numeric_limits<long long>::max() / kMiB || mib < std::numeric_limits<long long>::min() / kMiB)
      continue;
    gpus.push_back({index, fields[1].trimmed(), mib * kMiB});
  }
  return gpus;
}

QStringList available_providers() {
  QStringList p{"CPUExecutionProvider"};
  try {
    // The CUDA provider is put first. Any exception from the device query leaves the CPU-only
    // list.
    if (cv::cuda::getCudaEnabledDeviceCount() > 0) p.prepend("CUDAExecutionProvider");
  } catch (...) {
  }
  return p;
}

QStringList default_nvidia_smi_candidates() {
  // The fixed paths come first, then the PATH lookup, so the same program can appear twice.
  // discover_gpus stops at the first candidate that runs cleanly.
  QStringList c{"/usr/bin/nvidia-smi", "/usr/local/bin/nvidia-smi"};
  const std::string on_path = find_program("nvidia-smi");
  if (!on_path.empty()) c << QString::fromStdString(on_path);
  return c;
}

void discover_gpus(const GpuDiscovery& discovery) {
  const char* init = std::getenv("ORT_DEVICES_INITIALIZED");
  // The flag makes discovery happen once per process tree: children started with this environment
  // inherit the published variables and return here.
  if (init && std::string(init) == "1") return;

  QStringList providers;
  try {
    providers = discovery.providers ? discovery.providers() : QStringList{"CPUExecutionProvider"};
  } catch (...) {
    providers = QStringList{"CPUExecutionProvider"};
  }
  // Without a CUDA provider nothing is published, not even the flag, so a later call queries
  // again.
  if (!providers.contains("CUDAExecutionProvider")) return;

  std::vector<GpuEntry> gpus;
  try {
    const QStringList candidates = discovery.candidates ? discovery.candidates() : QStringList();
    for (const QString& program : candidates) {
      const ChildResult r = run_child({program.toStdString(), "--query-gpu=index,name,memory.total",
                                       "--format=csv,noheader,nounits"},
                                      discovery.timeout_ms);
      // A candidate that cannot start, passes timeout_ms, ends without a normal exit or exits
      // non-zero is skipped. The first clean exit ends the search, even when its output parses to
      // no GPUs.
      if (!r.started || r.timed_out || !r.exited || r.exit_code != 0) continue;
      gpus = parse_gpu_list(QString::fromUtf8(r.out.c_str()));
      break;
    }
  } catch (...) {
    // Whatever was found so far stands.
  }

  auto put = [](const QString& name, const QString& value) {
    ::setenv(name.toUtf8().constData(), value.toUtf8().constData(), 1);
  };
  // The flag is published even when nothing was parsed, with a count of 0.
  put("ORT_DEVICES_INITIALIZED", "1");
  put("ORT_DEVICES_COUNT", QString::number(gpus.size()));
  for (size_t i = 0; i < gpus.size(); ++i) {
    // Variables are numbered by list position, as in ORT_DEVICE_0_INDEX, while the INDEX value
    // holds the device's own index from the query.
    const QString p = QStringLiteral("ORT_DEVICE_%1_").arg(i);
    put(p + "INDEX", QString::number(gpus[i].index));
    put(p + "EP", "CUDAExecutionProvider");
    put(p + "NAME", gpus[i].name);
    put(p + "TOTAL_MEM", QString::number(gpus[i].total_mem));
    put(p + "FREE_MEM", QString::number(gpus[i].total_mem));
  }
}

void load_component(const QString& program_file, const QStringList& launcher_search_path,
                    const GpuDiscovery& discovery) {
  // The launcher's path is set first, so that prepending VELM_DIR below puts the application root
  // ahead of it.
  outside::Registry::instance().set_search_path(launcher_search_path);
  const AppFolders f = derive_folders(program_file);
  VELM_DIR = f.velm_dir;
  DFM_DIR = f.dfm_dir;
  OUT_DIR = f.out_dir;
  outside::Registry::instance().prepend_search_path(VELM_DIR);
  discover_gpus(discovery);
  register_metatypes();
}

QString program_file_path() {
  // /proc/self/exe links to the running program. canonicalFilePath resolves the link and gives an
  // empty string when it cannot.
  const QFileInfo fi(QStringLiteral("/proc/self/exe"));
  return fi.canonicalFilePath();
}

long raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  // Only the soft limit moves. When it already equals the hard limit, nothing is set.
  if (r.rlim_cur < r.rlim_max) {
    const rlim_t before = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    // When the raise is refused, the soft limit read earlier is reported.
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = before;
  }
  // An unlimited soft limit is reported as the largest long, since RLIM_INFINITY need not fit a
  // long.
  return r.rlim_cur == RLIM_INFINITY ? std::numeric_limits<long>::max() : long(r.rlim_cur);
}

}  // namespace velm
