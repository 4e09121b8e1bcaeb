// The native RTSP server component: the GStreamer server on every address, port 8554, "/live".
// VELM_RTSP_PORT, when set to a port number, moves it (tests run it on a free port).
#include <QObject>
#include <QtPlugin>
#include <cstdlib>

#include "components/rtsp_server/gst_rtsp_server.h"
#include "outside/rtsp_server.h"

namespace velm {

class RtspServerComponent final : public QObject, public outside::RtspServerModule {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID VELM_RTSP_IID)
  Q_INTERFACES(velm::outside::RtspServerModule)

 public:
  void start(const outside::RtspStartOptions& options) override {
    rtsp::ListenConfig listen;
    if (const char* port = std::getenv("VELM_RTSP_PORT")) {
      bool ok = false;
      const int p = QString::fromLocal8Bit(port).toInt(&ok);
      if (ok) listen.port = p;
    }
    server_.set_listen(listen);
    server_.start(options);
  }
  QString mode() override { return server_.mode(); }
  void push_frame(const cv::Mat& bgr) override { server_.push_frame(bgr); }
  void stop() override { server_.stop(); }
  bool is_running() override { return server_.is_running(); }

 private:
  rtsp::GstRtspServer server_;
};

}  // namespace velm

#include "rtsp_component.moc"
