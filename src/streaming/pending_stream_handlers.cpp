// Stand-ins for the stream handlers until the streaming push lands.
#include "app/halvane.h"

namespace velm {

// Always hands back the displayed frame as the stream picture; the result frame is ignored.
cv::Mat Halvane::_compose_stream_frame(const cv::Mat&, const cv::Mat& display) { return display; }
// Every handler here returns at once and changes no state, so the buttons wired to them have no
// effect.
void Halvane::_push_media_frame(const cv::Mat&) {}
void Halvane::_stop_media_stream(const QString&, const QString&, const QString&, const QString&) {}
void Halvane::_kill_ffmpeg_proc(QProcess*) {}
void Halvane::_stop_native_rtsp() {}
void Halvane::_on_rtmp_start() {}
void Halvane::_on_rtmp_stop() {}
void Halvane::_on_rtsp_start() {}
void Halvane::_on_rtsp_stop() {}
void Halvane::_on_local_stream_install() {}
void Halvane::_on_local_stream_address() {}
void Halvane::_on_local_stream_copy() {}
void Halvane::_on_local_stream_start() {}
void Halvane::_on_local_stream_stop() {}

}  // namespace velm
