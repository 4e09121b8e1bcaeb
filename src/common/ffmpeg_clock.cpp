/*
 * Builds the ffmpeg option pairs for wall-clock input stamps and a constant output rate.
 */
#include "common/ffmpeg_clock.h"

namespace velm {

std::vector<std::string> wall_clock_input_args() { return {"-use_wallclock_as_timestamps", "1"}; }

std::vector<std::string> held_rate_output_args(const std::string& fps) { return {"-fps_mode", "cfr", "-r", fps}; }

}  // namespace velm
