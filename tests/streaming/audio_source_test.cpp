// The stream's sound sources: parsing ffmpeg's listing, the choice rule, the cache, and the real
// listing on a machine without a sound server.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "common/pipe_child.h"
#include "streaming/audio_source.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::FakeToolLocator;
using testing::ScopedAudioCache;
using testing::ScopedComponent;
using testing::ScopedEnv;

const char* kListing =
    "Auto-detected sources for pulse:\n"
    "* alsa_input.pci-0000_00_1f.3.analog-stereo [Built-in Audio Analog Stereo]\n"
    "  alsa_output.pci-0000_00_1f.3.analog-stereo.monitor [Monitor of Built-in Audio Analog Stereo]\n"
    "  alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo [Yeti Stereo Microphone]\n"
    "  alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo [Yeti Stereo Microphone]\n";

TEST(AudioSources, ParsesListingInOrderWithDuplicates) {
  EXPECT_EQ(parse_pulse_sources(kListing),
            (QStringList{"alsa_input.pci-0000_00_1f.3.analog-stereo",
                         "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor",
                         "alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo",
                         "alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo"}));
  // Line breaks of any kind; text before the heading is ignored.
  EXPECT_EQ(parse_pulse_sources("junk \"x\" (audio)\r\nAuto-detected sources for pulse:\r\n  a.monitor [A]\r  b [B]"),
            (QStringList{"a.monitor", "b"}));
  EXPECT_TRUE(parse_pulse_sources("").isEmpty());
}

// What ffmpeg 5.1 prints: the default mark, the name, the description in brackets and the media
// types in parentheses; older builds leave the media types out.
TEST(AudioSources, EntryLinesAsFfmpegPrintsThem) {
  const struct {
    const char* line;
    const char* name;
  } cases[] = {
      {"* vsink.monitor [Monitor of Null Output] (none)", "vsink.monitor"},
      {"  vmic [Null Input] (none)", "vmic"},
      {"  alsa_input.usb-x.analog-stereo [Yeti [USB] Mic (2)] (audio)", "alsa_input.usb-x.analog-stereo"},
      {"* in [In] (audio, video)", "in"},
      {"  out.monitor [Monitor of Out]", "out.monitor"},
      {"* plain_name", "plain_name"},
      {"  src (x) [Desc] (none)", "src (x)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_pulse_sources(QString("Auto-detected sources for pulse:\n") + c.line), QStringList{c.name}) << c.line;
}

TEST(AudioSources, FailedListingThrowsFfmpegsReason) {
  try {
    parse_pulse_sources("Auto-detected sources for pulse:\nCannot list sources: Generic error in an external library\n");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Cannot list sources: Generic error in an external library");
  }
}

TEST(AudioSources, ChoiceTable) {
  struct Case {
    QStringList sources;
    const char* mode;
    std::optional<QString> want;
  };
  const QString builtin_in = "alsa_input.pci-0000_00_1f.3.analog-stereo";
  const QString builtin_mon = "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor";
  const QString yeti = "alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo";
  const QString virt = "virtual_cable_in";
  const QString null_mon = "vsink.monitor";
  const Case cases[] = {
      {{builtin_mon, builtin_in, yeti}, "mic", yeti},                // microphone key first
      {{builtin_mon, builtin_in}, "mic", builtin_in},                 // an input without a skip key
      {{builtin_mon, virt, "obs-audio-in"}, "mic", virt},             // only skipped inputs: the first
      {{builtin_mon}, "mic", std::nullopt},                           // monitors are never a microphone
      {{builtin_in, "dynamic_cardmic_in"}, "mic", "dynamic_cardmic_in"},  // key inside a longer word
      {{builtin_in, null_mon, builtin_mon}, "system", builtin_mon},   // monitor with a system key
      {{builtin_in, null_mon}, "system", null_mon},                   // else any monitor
      {{builtin_in, "hw_loopback_in"}, "system", "hw_loopback_in"},   // else a loopback input
      {{builtin_in, yeti}, "system", std::nullopt},
      {{builtin_in, builtin_mon}, "Mic", std::nullopt},               // modes compare exactly
      {{builtin_in, builtin_mon}, "SYSTEM", std::nullopt},
      {{}, "mic", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sources.join(",").toStdString() + " / " + c.mode);
    EXPECT_EQ(pick_audio_source(c.sources, c.mode), c.want);
  }
}

TEST(AudioSources, NoneListsNothing) {
  ScopedAudioCache cache(std::nullopt);
  EXPECT_EQ(_pick_dshow_audio("none"), std::nullopt);
  std::lock_guard<std::mutex> lock(DSHOW_AUDIO_LOCK);
  EXPECT_FALSE(DSHOW_AUDIO_CACHE.has_value());
}

TEST(AudioSources, ListsOncePerProcess) {
  QTemporaryDir dir;
  const QString count = dir.filePath("count");
  const QString program = testing::write_script(
      dir.path(), "ffmpeg",
      QString("echo run >> '%1'\nprintf 'Auto-detected sources for pulse:\\n* mic_in [M]\\n  out.monitor [O]\\n'").arg(count));
  FakeToolLocator locator(program);
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  ScopedAudioCache cache(std::nullopt);
  EXPECT_EQ(_pick_dshow_audio("system"), QString("out.monitor"));
  EXPECT_EQ(_pick_dshow_audio("mic"), QString("mic_in"));
  EXPECT_EQ(_pick_dshow_audio("other"), std::nullopt);
  QFile f(count);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().count('\n'), 1);
  EXPECT_EQ(_enum_dshow_audio_devices(), (QStringList{"mic_in", "out.monitor"}));
}

TEST(AudioSources, MissingProgramFailsOnceAndCachesEmpty) {
  FakeToolLocator locator;  // the locator fails: the bare name is tried
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  ScopedEnv path("PATH", std::string("relative/bin:/nonexistent-dir"));
  ScopedAudioCache cache(std::nullopt);
  ConsoleCapture console;
  EXPECT_EQ(_pick_dshow_audio("mic"), std::nullopt);
  EXPECT_EQ(_pick_dshow_audio("system"), std::nullopt);
  ASSERT_EQ(console.lines().size(), 1);
  EXPECT_TRUE(console.lines()[0].startsWith("[Stream] pulse 音频设备枚举失败: ")) << console.lines()[0].toStdString();
}

// This machine runs no sound server: ffmpeg's own listing fails at once and no source is chosen.
TEST(AudioSources, RealListingWithoutSoundServerGivesNoDevice) {
  const std::string ffmpeg = find_program("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  ScopedEnv server("PULSE_SERVER", std::string("unix:/nonexistent/velm-test/native"));
  ConsoleCapture console;
  EXPECT_TRUE(list_audio_sources(QString::fromStdString(ffmpeg), testing::kEventWaitMs).isEmpty());
  ASSERT_EQ(console.lines().size(), 1);
  EXPECT_TRUE(console.lines()[0].startsWith("[Stream] pulse 音频设备枚举失败: Cannot list sources")) << console.lines()[0].toStdString();
}

}  // namespace
}  // namespace velm
