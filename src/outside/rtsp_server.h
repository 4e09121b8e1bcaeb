#pragma once
// The native RTSP server that serves the processed frames on the local network.
#include <QObject>
#include <QString>
#include <opencv2/core.hpp>

namespace velm::outside {

inline constexpr const char* kRtspServerName = "lib.brann_rtsp.native";

struct RtspStartOptions {
  int gop = 4;
  int bitrate = 4000;  // kbit/s
  int fps = 20;
  int rotate = 0;      // degrees: 0, 90, 180, 270
  QString audio = "none";  // "none", "mic", "system"
};

class RtspServerModule {
 public:
  virtual ~RtspServerModule() = default;
  virtual void start(const RtspStartOptions& options) = 0;  // throws on failure
  virtual QString mode() = 0;
  virtual void push_frame(const cv::Mat& bgr) = 0;           // throws on failure
  virtual void stop() = 0;                                   // throws on failure
  virtual bool is_running() = 0;
};

}  // namespace velm::outside

#define VELM_RTSP_IID "org.velmora.RtspServerModule/1"
Q_DECLARE_INTERFACE(velm::outside::RtspServerModule, VELM_RTSP_IID)
