#pragma once
// How an ffmpeg child fed raw frames through a pipe keeps to real time, for the RTMP push: each
// frame is stamped with the moment ffmpeg reads it, and the output is held at a fixed rate by
// repeating or dropping frames. What ffmpeg sends then lasts as long as the frames took to come,
// whatever rate they came at. (The MP4 recorder places frames by their hand-over time itself,
// recording_slots.h, since a file must not depend on when a busy encoder reads.)
#include <string>
#include <vector>

namespace velm {

// Input options: they go before the pipe's "-i".
std::vector<std::string> wall_clock_input_args();
// Output options that hold the output at `fps` frames a second (a number as ffmpeg reads it).
std::vector<std::string> held_rate_output_args(const std::string& fps);

}  // namespace velm
