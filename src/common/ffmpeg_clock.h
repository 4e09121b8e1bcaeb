#pragma once
// How an ffmpeg child fed frames through a pipe keeps to real time. The RTMP push stamps each
// frame with the moment ffmpeg reads it; the output is held at a fixed rate by repeating or
// dropping frames, so what ffmpeg sends lasts as long as the frames took to come, whatever rate
// they came at. (The MP4 recorder stamps its pictures with their hand-over time itself,
// recording_feed.h, since a file must not depend on when a busy encoder reads; the held rate
// then repeats each picture for the frames of the file it stands for.)
#include <string>
#include <vector>

namespace velm {

// Input options: they go before the pipe's "-i".
std::vector<std::string> wall_clock_input_args();
// Output options that hold the output at `fps` frames a second (a number as ffmpeg reads it).
std::vector<std::string> held_rate_output_args(const std::string& fps);

}  // namespace velm
