#include "voice/audio_devices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "support/env.h"

namespace velm {

void PrintTo(const AudioDeviceEntry& e, std::ostream* os) { *os << e.index << "|" << e.name.toStdString(); }

namespace {

using Entries = std::vector<AudioDeviceEntry>;

AudioHostApi api(const char* name) { return AudioHostApi{QString::fromUtf8(name)}; }

TEST(AudioDevices, HostApiChoice) {
  struct Case {
    std::vector<AudioHostApi> apis;
    int expected;
  } cases[] = {
      {{api("ALSA"), api("OSS")}, 0},
      {{api("Windows DirectSound"), api("MME"), api("Windows WASAPI")}, 1},
      {{api("ALSA"), api("my mme api"), api("MME")}, 1},  // upper-cased before the test
      {{AudioHostApi{}, api("Mme")}, 1},                  // a nameless host API never matches
      {{AudioHostApi{}}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_host_api(c.apis), c.expected);
}

TEST(AudioDevices, ListsTheChosenHostApiOnly) {
  AudioInventory inv;
  inv.host_apis = {api("Windows DirectSound"), api("MME")};
  inv.devices = {
      {0, "Primary Sound Driver", 2, 2},  // other host API: never listed
      {1, "Mapper In", 2, 0},
      {1, "Headset", 1, 2},  // both directions: in both lists, same index
      {0, "DS Speakers", 0, 2},
      {1, "Speakers", 0, 2},
      {1, "Dead", 0, 0},
  };
  const AudioDeviceLists l = split_devices(inv);
  EXPECT_EQ(l.inputs, (Entries{{1, "Mapper In"}, {2, "Headset"}}));
  EXPECT_EQ(l.outputs, (Entries{{2, "Headset"}, {4, "Speakers"}}));
}

TEST(AudioDevices, NoMatchingHostApiListsTheFirst) {
  AudioInventory inv;
  inv.host_apis = {api("ALSA"), api("JACK Audio Connection Kit")};
  inv.devices = {{1, "jack in", 2, 0}, {0, "hw:0", 2, 2}, {0, "default", 0, 2}};
  const AudioDeviceLists l = split_devices(inv);
  EXPECT_EQ(l.inputs, (Entries{{1, "hw:0"}}));
  EXPECT_EQ(l.outputs, (Entries{{1, "hw:0"}, {2, "default"}}));
}

class FailingPlatform final : public AudioPlatform {
 public:
  AudioInventory inventory() override { throw std::runtime_error("no audio"); }
};

TEST(AudioDevices, FailureGivesTwoEmptyLists) {
  FailingPlatform p;
  const AudioDeviceLists l = _enum_audio_devices(p);
  EXPECT_TRUE(l.inputs.empty());
  EXPECT_TRUE(l.outputs.empty());
}

// Everything the process writes to its standard output and error while `fn` runs.
std::string terminal_output_of(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* sink = std::tmpfile();
  if (!sink) return "(no temporary file)";
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(::fileno(sink), 1);
  ::dup2(::fileno(sink), 2);
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  std::string text;
  std::rewind(sink);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) text.append(buf, n);
  std::fclose(sink);
  return text;
}

// The sound libraries under PortAudio complain on the terminal about missing cards and a JACK
// server that is not running; the listing keeps them quiet, and their reporters come back after.
TEST(AudioDevices, RealListingKeepsTheTerminalQuiet) {
  const std::string said = terminal_output_of([] {
    for (int round = 0; round < 2; ++round) (void)_enum_audio_devices();
  });
  EXPECT_EQ(said, "");
}

TEST(AudioDevices, RealListingReturns) {
  // Whatever this machine offers (often nothing without a sound server): no failure, no hang,
  // ascending indexes, and PortAudio is left as it was found, so it can be asked again.
  for (int round = 0; round < 2; ++round) {
    const AudioDeviceLists l = _enum_audio_devices();
    for (const Entries* list : {&l.inputs, &l.outputs}) {
      for (size_t i = 0; i < list->size(); ++i) {
        EXPECT_GE((*list)[i].index, 0);
        if (i) {
          EXPECT_LT((*list)[i - 1].index, (*list)[i].index);
        }
      }
    }
  }
}

TEST(GpuNames, ParseTable) {
  struct Case {
    std::string out;
    QStringList names;
  } cases[] = {
      {"NVIDIA GeForce RTX 3060\n", {"NVIDIA GeForce RTX 3060"}},
      {"A\n\nB   \n", {"A", "B"}},
      {"  A\r\nB\rC\n", {"A", "B", "C"}},
      {"G\xffP\xc3U\n", {"GPU"}},  // undecodable bytes are dropped
      {"Ünï\n", {"Ünï"}},
      {"", {}},
      {" \n \r\n ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_gpu_names(c.out), c.names) << c.out;
}

// An executable shell script standing in for nvidia-smi.
QString fake_smi(const QTemporaryDir& dir, const QString& body) {
  const QString path = dir.filePath("nvidia-smi");
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

TEST(GpuList, NvidiaSmiOutputAndItsFailures) {
  QTemporaryDir dir;
  const QString args = dir.filePath("args");
  struct Case {
    QString body;
    QStringList expected;
    int timeout_ms;  // the common wait for an answer that comes; short for one that never does
  } cases[] = {
      {"echo \"$@\" > '" + args + "'\nprintf 'Tesla T4\\n\\nRTX 4090   \\n'", {"Tesla T4", "RTX 4090", "CPU"},
       testing::kEventWaitMs},
      {"echo 'Tesla T4'; exit 3", {"CPU"}, testing::kEventWaitMs},
      {"sleep 5; echo 'Tesla T4'", {"CPU"}, 400},
  };
  for (const Case& c : cases) {
    GpuQuery q;
    q.nvidia_smi = fake_smi(dir, c.body);
    q.timeout_ms = c.timeout_ms;
    EXPECT_EQ(_enum_gpus(q), c.expected) << c.body.toStdString();
  }
  QFile f(args);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "--query-gpu=name --format=csv,noheader\n");

  GpuQuery missing;
  missing.nvidia_smi = dir.filePath("no-such-program");
  EXPECT_EQ(_enum_gpus(missing), QStringList{"CPU"});
}

TEST(GpuList, CudaNamesComeFirstAndSkipNvidiaSmi) {
  QTemporaryDir dir;
  const QString ran = dir.filePath("ran");
  GpuQuery q;
  q.nvidia_smi = fake_smi(dir, "touch '" + ran + "'; echo 'From smi'");
  q.cuda_names = [](QStringList& out) { out << "GPU A" << "GPU B"; };
  EXPECT_EQ(_enum_gpus(q), (QStringList{"GPU A", "GPU B", "CPU"}));
  q.cuda_names = [](QStringList& out) {
    out << "GPU A";
    throw std::runtime_error("second name failed");
  };
  EXPECT_EQ(_enum_gpus(q), (QStringList{"GPU A", "CPU"}));
  EXPECT_FALSE(QFileInfo::exists(ran));
  // A CUDA step that fails before any name falls through to nvidia-smi.
  q.cuda_names = [](QStringList&) { throw std::runtime_error("no runtime"); };
  EXPECT_EQ(_enum_gpus(q), (QStringList{"From smi", "CPU"}));
  EXPECT_TRUE(QFileInfo::exists(ran));
}

TEST(GpuList, NvidiaSmiFoundOnAbsolutePathEntriesOnly) {
  QTemporaryDir dir;
  fake_smi(dir, "echo 'Path GPU'");
  {
    testing::ScopedEnv path("PATH", ("/nonexistent:" + dir.path()).toStdString());
    EXPECT_EQ(_enum_gpus(), (QStringList{"Path GPU", "CPU"}));
  }
  // A relative entry would pick up a program from the working folder: it is skipped.
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  {
    testing::ScopedEnv path("PATH", std::string(".:"));
    EXPECT_EQ(_enum_gpus(), QStringList{"CPU"});
  }
  QDir::setCurrent(cwd);
}

TEST(GpuList, RealListEndsWithCpu) {
  const QStringList gpus = _enum_gpus();
  ASSERT_FALSE(gpus.isEmpty());
  EXPECT_EQ(gpus.last(), "CPU");
}

}  // namespace
}  // namespace velm
