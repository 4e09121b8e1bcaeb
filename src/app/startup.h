#pragma once
// Start-up of the window component: application folders, component search path, constants of
// the streaming code and the GPU discovery published for the face engine. Runs once per process,
// before the application object and any window exist.
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace velm {

// Application folders, fixed by load_component() and never changed afterwards.
extern QString VELM_DIR;  // the application root: parent of the folder holding the program
extern QString DFM_DIR;   // VELM_DIR/dfm_models
extern QString OUT_DIR;   // VELM_DIR/output

// The version text (appended to the window title) and the notice at the foot of the About box.
extern const QString VX;
extern const QString CR;

// Streaming constants.
inline constexpr int RTSP_DEFAULT_PORT = 8554;
extern const QString RTSP_DEFAULT_PATH;
// Cached list of the stream's audio devices, filled on first use, guarded by its lock.
extern std::optional<QStringList> DSHOW_AUDIO_CACHE;
extern std::mutex DSHOW_AUDIO_LOCK;

struct AppFolders {
  QString velm_dir, dfm_dir, out_dir;
};
// The folders for a program whose own file is `program_file` (nothing is created).
AppFolders derive_folders(const QString& program_file);

// Creates one application folder (one level only; an existing folder is accepted). When that is
// impossible, creates <home>/Velmora/<name> instead (with its parents) and gives that fallback;
// gives no value when the wanted folder is there.
std::optional<QString> ensure_app_folder(const QString& wanted, const QString& name);

// The configuration file: $APPDATA (or "~" when unset, with a leading "~" expanded to the home
// folder) joined with ".velmora_config.json"; an empty APPDATA gives the bare file name.
QString config_path();

struct GpuEntry {
  long long index = 0;
  QString name;
  long long total_mem = 0;  // bytes
};
// Parses `nvidia-smi --query-gpu=index,name,memory.total --format=csv,noheader,nounits` output;
// malformed lines are skipped.
std::vector<GpuEntry> parse_gpu_list(const QString& output);

// Execution providers the face engine can use: "CPUExecutionProvider", plus
// "CUDAExecutionProvider" when OpenCV reports a CUDA device.
QStringList available_providers();
// /usr/bin/nvidia-smi, /usr/local/bin/nvidia-smi, then nvidia-smi in the first absolute PATH
// entry that has it (empty and relative entries are ignored).
QStringList default_nvidia_smi_candidates();

struct GpuDiscovery {
  std::function<QStringList()> providers = available_providers;
  std::function<QStringList()> candidates = default_nvidia_smi_candidates;
  int timeout_ms = 5000;
};
// Publishes the GPUs in ORT_DEVICES_* environment variables (see load_component).
void discover_gpus(const GpuDiscovery& discovery = GpuDiscovery());

// The whole start-up, in order: constants, folders, search path (VELM_DIR first), GPU discovery,
// metatypes. `program_file` is the path of the running program; `launcher_search_path` the
// folders the launcher offers for outside components.
void load_component(const QString& program_file, const QStringList& launcher_search_path,
                    const GpuDiscovery& discovery = GpuDiscovery());

// The path of the running program (/proc/self/exe).
QString program_file_path();

// Raises this process's soft limit of open files to its hard limit (a desktop session often
// starts programs at 1024 while allowing far more): the network side of the streams never runs
// the window short of descriptors for its own files, threads and children. The soft limit
// afterwards, or -1 when it cannot be read. Call once at start-up.
long raise_open_file_limit();

}  // namespace velm
