/*
 * Tests the startup steps: GPU discovery, which runs nvidia-smi candidates in order and publishes
 * what it finds as ORT_DEVICE_* environment variables; the parser for their comma-separated
 * output; the candidate list drawn from PATH; and the rules for folders, the settings path and the
 * home folder. Fake candidates are small shell scripts, and marker files they touch show whether a
 * later candidate ran at all. GpuEnvReset wraps each discovery test so that published variables do
 * not carry over from one test into the next. Discovery is driven through GpuDiscovery's
 * providers, candidates and timeout_ms fields, which with_cuda fills for the common case.
 */
#include "app/startup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <pwd.h>
#include <unistd.h>

#include "app/home_folder.h"

#include "outside/registry.h"
#include "support/env.h"

namespace velm {
namespace {

using testing::ScopedEnv;

// Writes an executable shell script standing in for nvidia-smi.
QString fake_smi(const QTemporaryDir& dir, const QString& name, const QString& body) {
  // Uses EXPECT rather than ASSERT because ASSERT only works in functions returning void; the
  // script is executable by its owner only.
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

// Returns "<unset>" for a missing variable so that it can be told apart from an empty one.
QString env(const char* name) {
  const char* v = std::getenv(name);
  return v ? QString::fromUtf8(v) : QStringLiteral("<unset>");
}

struct GpuEnvReset {
  // Clears what a discovery may publish, before and after each test.
  GpuEnvReset() { clear(); }
  ~GpuEnvReset() { clear(); }
  static void clear() {
    ::unsetenv("ORT_DEVICES_INITIALIZED");
    ::unsetenv("ORT_DEVICES_COUNT");
    // Only slots 0 to 7 are cleared; the tests here publish at most three devices.
    for (int i = 0; i < 8; ++i)
      for (const char* s : {"INDEX", "EP", "NAME", "TOTAL_MEM", "FREE_MEM"})
        ::unsetenv(QStringLiteral("ORT_DEVICE_%1_%2").arg(i).arg(s).toUtf8().constData());
  }
};

GpuDiscovery with_cuda(QStringList candidates, int timeout_ms = testing::kEventWaitMs) {
  GpuDiscovery d;
  // Listing the CUDA provider is what lets discovery go on to run the candidates.
  d.providers = [] { return QStringList{"CUDAExecutionProvider", "CPUExecutionProvider"}; };
  d.candidates = [candidates] { return candidates; };
  d.timeout_ms = timeout_ms;
  return d;
}

TEST(GpuDiscovery, FirstMissingSecondSucceedsThirdNotTried) {
  GpuEnvReset reset;
  QTemporaryDir dir;
  const QString marker = dir.filePath("third-ran");
  // Three of these lines are taken: the first with its leading space trimmed, the second, and the
  // last, whose fields after the third are ignored; "with comma" lands in the memory field and is
  // refused, as are the bad index and bad memory lines.
  const QString second = fake_smi(dir, "smi2",
      "echo ' 1, NVIDIA RTX 4090, 24564'\n"
      "echo '0, Tesla T4, 15360'\n"
      "echo 'garbage line'\n"
      "echo '2, Name, with comma, 8192'\n"
      "echo 'x, Bad Index, 100'\n"
      "echo '3, Bad Mem, lots'\n"
      "echo '4, GPU Four, 12288, extra, fields'");
  // Discovery stops at the first candidate that succeeds, so this one must never run, and the
  // marker proves it.
  const QString third = fake_smi(dir, "smi3", "touch '" + marker + "'\necho '9, Never, 1'");
  discover_gpus(with_cuda({dir.filePath("missing-smi"), second, third}));

  EXPECT_EQ(env("ORT_DEVICES_INITIALIZED"), "1");
  EXPECT_EQ(env("ORT_DEVICES_COUNT"), "3");
  EXPECT_EQ(env("ORT_DEVICE_0_INDEX"), "1");
  EXPECT_EQ(env("ORT_DEVICE_0_NAME"), "NVIDIA RTX 4090");
  EXPECT_EQ(env("ORT_DEVICE_0_EP"), "CUDAExecutionProvider");
  // Memory comes in MiB and is published in bytes: 24564 * 1048576.
  EXPECT_EQ(env("ORT_DEVICE_0_TOTAL_MEM"), QString::number(24564LL * 1024 * 1024));
  EXPECT_EQ(env("ORT_DEVICE_1_INDEX"), "0");
  EXPECT_EQ(env("ORT_DEVICE_1_NAME"), "Tesla T4");
  EXPECT_EQ(env("ORT_DEVICE_2_INDEX"), "4");
  EXPECT_EQ(env("ORT_DEVICE_2_TOTAL_MEM"), "12884901888");
  // Free memory is published equal to the total: 12288 MiB is 12884901888 bytes.
  EXPECT_EQ(env("ORT_DEVICE_2_FREE_MEM"), "12884901888");
  EXPECT_EQ(env("ORT_DEVICE_3_INDEX"), "<unset>");
  EXPECT_FALSE(QFile::exists(marker));
}

TEST(GpuDiscovery, NonZeroExitPassesTurnEmptyOutputEndsSearch) {
  GpuEnvReset reset;
  QTemporaryDir dir;
  const QString marker = dir.filePath("third-ran");
  // A failing exit code discards the output, so its line never counts and the next candidate is
  // tried.
  const QString failing = fake_smi(dir, "smi1", "echo '0, Should Not Count, 100'\nexit 3");
  // A clean exit with no lines is taken as the answer: zero devices, and the search ends.
  const QString empty = fake_smi(dir, "smi2", "exit 0");
  const QString third = fake_smi(dir, "smi3", "touch '" + marker + "'");
  discover_gpus(with_cuda({failing, empty, third}));
  EXPECT_EQ(env("ORT_DEVICES_INITIALIZED"), "1");
  EXPECT_EQ(env("ORT_DEVICES_COUNT"), "0");
  EXPECT_EQ(env("ORT_DEVICE_0_INDEX"), "<unset>");
  EXPECT_FALSE(QFile::exists(marker));
}

TEST(GpuDiscovery, HangingCandidateIsGivenUpAndNextTried) {
  GpuEnvReset reset;
  QTemporaryDir dir;
  const QString hanging = fake_smi(dir, "smi1", "sleep 120");
  const QString good = fake_smi(dir, "smi2", "echo '0, Quick GPU, 1024'");
  QElapsedTimer timer;
  timer.start();
  // The production limit: long enough for the good candidate's answer on a busy machine.
  discover_gpus(with_cuda({hanging, good}, 5000));
  const qint64 elapsed = timer.elapsed();
  // The hanging candidate uses up the 5000 ms limit before it is killed; the 100 ms margin allows
  // for timer granularity.
  EXPECT_GE(elapsed, 4900);
  EXPECT_LT(elapsed, 60000);  // the sleeping child was killed, not waited for
  EXPECT_EQ(env("ORT_DEVICES_COUNT"), "1");
  EXPECT_EQ(env("ORT_DEVICE_0_NAME"), "Quick GPU");
}

TEST(GpuDiscovery, DefaultLimitIsFiveSeconds) {
  EXPECT_EQ(GpuDiscovery().timeout_ms, 5000);
}

TEST(GpuDiscovery, AlreadyInitialisedProbesNothing) {
  GpuEnvReset reset;
  QTemporaryDir dir;
  const QString marker = dir.filePath("ran");
  const QString smi = fake_smi(dir, "smi", "touch '" + marker + "'\necho '0, G, 1'");
  // Exactly "1" means an earlier discovery already published, so nothing runs and nothing is
  // written.
  ScopedEnv init("ORT_DEVICES_INITIALIZED", std::string("1"));
  discover_gpus(with_cuda({smi}));
  EXPECT_FALSE(QFile::exists(marker));
  EXPECT_EQ(env("ORT_DEVICES_COUNT"), "<unset>");
}

TEST(GpuDiscovery, OtherInitialisedValueStillRuns) {
  // Any other value, the empty one included, does not count as done; discovery runs and rewrites
  // it to "1".
  for (const char* value : {"", "0", "yes"}) {
    GpuEnvReset reset;
    QTemporaryDir dir;
    ScopedEnv init("ORT_DEVICES_INITIALIZED", std::string(value));
    discover_gpus(with_cuda({fake_smi(dir, "smi", "echo '0, G, 1'")}));
    EXPECT_EQ(env("ORT_DEVICES_INITIALIZED"), "1") << value;
    EXPECT_EQ(env("ORT_DEVICES_COUNT"), "1") << value;
  }
}

TEST(GpuDiscovery, NoCudaProviderPublishesNothing) {
  GpuEnvReset reset;
  QTemporaryDir dir;
  const QString marker = dir.filePath("ran");
  GpuDiscovery d;
  d.providers = [] { return QStringList{"CPUExecutionProvider"}; };
  // The marker shows that no candidate runs when CUDA is not among the providers, and not even the
  // initialised flag is set.
  d.candidates = [&] { return QStringList{fake_smi(dir, "smi", "touch '" + marker + "'")}; };
  discover_gpus(d);
  EXPECT_EQ(env("ORT_DEVICES_INITIALIZED"), "<unset>");
  EXPECT_EQ(env("ORT_DEVICES_COUNT"), "<unset>");
  EXPECT_FALSE(QFile::exists(marker));
}

TEST(GpuDiscovery, FailingProviderQueryCountsAsCpuOnly) {
  GpuEnvReset reset;
  GpuDiscovery d;
  // A throwing provider query is handled inside discover_gpus like a CPU-only runtime.
  d.providers = []() -> QStringList { throw std::runtime_error("no runtime"); };
  d.candidates = [] { return QStringList{}; };
  discover_gpus(d);
  EXPECT_EQ(env("ORT_DEVICES_INITIALIZED"), "<unset>");
}

TEST(GpuDiscovery, AllCandidatesMissingPublishesZero) {
  GpuEnvReset reset;
  // Unlike the case without CUDA, CUDA with no usable candidate still publishes a count of zero.
  discover_gpus(with_cuda({"/nonexistent/a", "/nonexistent/b"}));
  EXPECT_EQ(env("ORT_DEVICES_INITIALIZED"), "1");
  EXPECT_EQ(env("ORT_DEVICES_COUNT"), "0");
}

TEST(GpuDiscovery, PathSearchIgnoresEmptyAndRelativeEntries) {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("rel");
  QDir(dir.path()).mkpath("abs");
  fake_smi(dir, "rel/nvidia-smi", "exit 0");
  fake_smi(dir, "abs/nvidia-smi", "exit 0");
  const QString cwd = QDir::currentPath();
  QDir::setCurrent(dir.path());
  {
    // PATH holds two empty entries, a relative one and an absolute one; with the working folder
    // set to dir, rel/nvidia-smi would resolve if relative entries were used, yet only the
    // absolute one is added after the two fixed paths.
    ScopedEnv path("PATH", std::string("::rel:") + dir.filePath("abs").toStdString());
    const QStringList c = default_nvidia_smi_candidates();
    ASSERT_EQ(c.size(), 3);
    EXPECT_EQ(c[0], "/usr/bin/nvidia-smi");
    EXPECT_EQ(c[1], "/usr/local/bin/nvidia-smi");
    EXPECT_EQ(c[2], dir.filePath("abs/nvidia-smi"));
  }
  {
    // With only a relative entry, the two fixed paths remain.
    ScopedEnv path("PATH", std::string("rel"));
    EXPECT_EQ(default_nvidia_smi_candidates().size(), 2);
  }
  QDir::setCurrent(cwd);
}

TEST(GpuDiscovery, ParseTable) {
  // Blank lines are skipped and fields are trimmed; fewer than three fields, or an index or memory
  // that is not a plain decimal integer, refuses the line, while a leading plus sign is accepted.
  struct Case {
    const char* text;
    int count;
  } cases[] = {
      {"", 0},
      {"\n\n", 0},
      {"0, A, 10", 1},
      {"  0 ,  A  , 10  \n", 1},
      {"0, A", 0},
      {"0, A, 10.5", 0},
      {"+1, A, 10", 1},
      {"0x1, A, 10", 0},
      {"0, A, 10\r\n1, B, 20", 2},  // carriage returns are white space
  };
  for (const Case& c : cases) {
    const auto gpus = parse_gpu_list(QString::fromUtf8(c.text));
    EXPECT_EQ(static_cast<int>(gpus.size()), c.count) << c.text;
  }
}

// Numbers at the edges of 64 bits: an index or byte count that does not fit is refused, never
// wrapped; the other lines still count.
TEST(GpuDiscovery, ExtremeNumbersAreTakenOrRefused) {
  // kMax / kMiB is 8796093022207, so any larger MiB count would pass 2^63 - 1 once turned into
  // bytes; -8796093022208 MiB is exactly kMin bytes, which is why the negative edge sits one
  // further out.
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMiB = 1024LL * 1024LL;
  struct Case {
    const char* text;
    std::optional<long long> index, total_mem;  // nothing: the line is refused
  } cases[] = {
      {"0, A, 8796093022207", 0, (kMax / kMiB) * kMiB},  // the largest size that fits
      {"0, A, 8796093022208", {}, {}},                   // one MiB more
      {"0, A, 9223372036854775807", {}, {}},
      {"0, A, 9223372036854775808", {}, {}},             // beyond 64 bits while reading
      {"0, A, 99999999999999999999999", {}, {}},
      {"0, A, -8796093022208", 0, kMin},                 // the smallest size that fits
      {"0, A, -8796093022209", {}, {}},
      {"0, A, -9223372036854775808", {}, {}},
      {"9223372036854775807, A, 1", kMax, kMiB},
      {"-9223372036854775808, A, 1", kMin, kMiB},
      {"9223372036854775808, A, 1", {}, {}},
      {"-9223372036854775809, A, 1", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto one = parse_gpu_list(QString::fromUtf8(c.text));
    if (!c.index) {
      EXPECT_TRUE(one.empty());
    } else {
      ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(one[0].index, *c.index);
      EXPECT_EQ(one[0].total_mem, *c.total_mem);
    }
    // Between two good lines, a refused line leaves both standing.
    const auto three = parse_gpu_list(QStringLiteral("1, B, 2\n%1\n3, C, 4").arg(QString::fromUtf8(c.text)));
    ASSERT_EQ(three.size(), c.index ? 3u : 2u);
    EXPECT_EQ(three.front().total_mem, 2 * kMiB);
    EXPECT_EQ(three.back().total_mem, 4 * kMiB);
  }
}

TEST(Startup, FoldersHangBelowTheParentOfTheProgramFolder) {
  // The root is two levels up from the program: /opt/velmora/bin/velmora gives /opt/velmora, with
  // dfm_models and output below it.
  const AppFolders f = derive_folders("/opt/velmora/bin/velmora");
  EXPECT_EQ(f.velm_dir, "/opt/velmora");
  EXPECT_EQ(f.dfm_dir, "/opt/velmora/dfm_models");
  EXPECT_EQ(f.out_dir, "/opt/velmora/output");
}

TEST(Startup, LoadPutsRootFirstOnSearchPathEveryTime) {
  GpuEnvReset reset;
  ScopedEnv init("ORT_DEVICES_INITIALIZED", std::string("1"));
  QTemporaryDir root;
  QDir(root.path()).mkpath("bin");
  const QString program = root.filePath("bin/velmora");
  load_component(program, {"/launcher/components"});
  // VELM_DIR and OUT_DIR are globals set by load_component from the cleaned root path.
  EXPECT_EQ(VELM_DIR, QDir::cleanPath(root.path()));
  EXPECT_EQ(OUT_DIR, QDir::cleanPath(root.path()) + "/output");
  EXPECT_FALSE(QDir(OUT_DIR).exists());  // nothing is created at load
  // The root goes in front of the folders passed in, and their order is kept.
  EXPECT_EQ(outside::Registry::instance().search_path(),
            (QStringList{VELM_DIR, "/launcher/components"}));
  // Prepending the same folder again keeps both copies, so the registry does not remove
  // duplicates.
  outside::Registry::instance().prepend_search_path(VELM_DIR);
  EXPECT_EQ(outside::Registry::instance().search_path().mid(0, 2), (QStringList{VELM_DIR, VELM_DIR}));
}

TEST(Startup, ConfigPathCases) {
  {
    ScopedEnv a("APPDATA", std::nullopt);
    EXPECT_EQ(config_path(), QDir::homePath() + "/.velmora_config.json");
  }
  {
    ScopedEnv a("APPDATA", std::string("/srv/appdata"));
    EXPECT_EQ(config_path(), "/srv/appdata/.velmora_config.json");
  }
  {
    // An empty APPDATA is used as it stands, leaving a bare relative file name.
    ScopedEnv a("APPDATA", std::string(""));
    EXPECT_EQ(config_path(), ".velmora_config.json");
  }
  {
    // A leading ~/ in APPDATA is expanded to the home folder.
    ScopedEnv a("APPDATA", std::string("~/cfg"));
    EXPECT_EQ(config_path(), QDir::homePath() + "/cfg/.velmora_config.json");
  }
}

// Without HOME (unset or empty) the home folder comes from the user database, for the settings
// file and for the output folder's fallback.
TEST(Startup, HomeFolderWithoutHomeComesFromTheUserDatabase) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Cleaned so that it compares equal however the user database writes it.
  const QString db_home = QDir::cleanPath(QFile::decodeName(pw->pw_dir));
  ScopedEnv a("APPDATA", std::nullopt);
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv h("HOME", home);
    EXPECT_EQ(home_folder(), db_home);
    EXPECT_EQ(config_path(), QDir(db_home).filePath(".velmora_config.json"));
  }
  // A set HOME wins, and its trailing slash is dropped.
  ScopedEnv h("HOME", std::string("/srv/someone/"));
  EXPECT_EQ(home_folder(), "/srv/someone");
}

TEST(Startup, StreamingConstants) {
  EXPECT_EQ(RTSP_DEFAULT_PORT, 8554);
  EXPECT_EQ(RTSP_DEFAULT_PATH, "live");
  EXPECT_FALSE(DSHOW_AUDIO_CACHE.has_value());
  EXPECT_TRUE(VX.size() > 0);
}

}  // namespace
}  // namespace velm
