#pragma once
// The stream's sound source: the PulseAudio sources that ffmpeg lists, listed once per process,
// and the choice of one source for the audio mode of the RTMP push ("none", "mic", "system").
#include <QString>
#include <QStringList>
#include <optional>

namespace velm {

// The ffmpeg program for the listing: the locator's answer, or the bare name "ffmpeg" when the
// locator cannot be loaded or fails. Never fails.
QString _ffmpeg_bin_path();

// The sound sources (a copy of the process-wide cache, filled by the first call). Never fails;
// a failed listing writes one console line and leaves the list empty for the rest of the process.
QStringList _enum_dshow_audio_devices();

// One source for `audio`, or absent. "none" gives absent without listing anything. Waits for
// the listing when it has not finished yet.
std::optional<QString> _pick_dshow_audio(const QString& audio);

// Starts the listing on a thread of its own, unless it has finished or is running; never waits.
// The locator is asked on the calling thread.
void start_audio_listing();
// True once the listing has finished (the list is known). Never waits.
bool audio_listing_done();

// --- The parts, for tests ----------------------------------------------------------------

// Source names in the output of `ffmpeg -hide_banner -sources pulse` (standard output followed
// by standard error): every entry line after the "Auto-detected sources" heading, in order,
// duplicates kept. Throws std::runtime_error with ffmpeg's reason when it could not list them.
QStringList parse_pulse_sources(const QString& output);

// The choice rule on a list of source names. A name ending in ".monitor" is the monitor of an
// output (the sound the machine plays); any other source is a capture input.
//  "mic":    the first input whose name holds a microphone key; else the first input without a
//            skip key (virtual or loopback devices); else the first input.
//  "system": the first monitor whose name holds a system key; else the first monitor; else the
//            first input whose name holds a loopback key ("stereo mix", "what u hear",
//            "loopback", ...); else absent.
// Any other mode, and an empty list: absent.
std::optional<QString> pick_audio_source(const QStringList& sources, const QString& audio);

// The whole listing with its failure handling, for the given program; the result goes into the
// cache only through _enum_dshow_audio_devices.
QStringList list_audio_sources(const QString& ffmpeg, int timeout_ms);

}  // namespace velm
