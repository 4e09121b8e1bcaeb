#pragma once
// The streaming tab: the RTMP push group, the RTSP server group and the local-server group.
// The builder only creates the widgets; the window wires the buttons to its stream handlers.
#include <functional>

#include "streaming/stream_records.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace velm {

// The local-server group's widgets that its handlers use, plus the RTMP group's address field.
struct LocalStreamWidgets {
  QPushButton* install_btn = nullptr;   // "1 安装/检测"
  QPushButton* addr_btn = nullptr;      // "2 获取外网地址"
  QPushButton* copy_btn = nullptr;      // "复制地址"
  QPushButton* start_btn = nullptr;     // "3 开始推流"
  QPushButton* stop_btn = nullptr;      // "停止推流"
  QLabel* status_lbl = nullptr;         // the group's status line
  QLineEdit* play_url_edit = nullptr;   // read-only play address
  QLineEdit* rtmp_url_edit = nullptr;   // the RTMP group's address field
};

struct MediaTabHandles {
  QWidget* page = nullptr;
  std::function<RtmpSettings()> get_rtmp_settings;
  // Also writes the normalised client address back into rtsp_url_edit.
  std::function<RtspSettings()> get_rtsp_settings;
  QPushButton* rtmp_start_btn = nullptr;
  QPushButton* rtmp_stop_btn = nullptr;
  QLabel* rtmp_status_lbl = nullptr;
  QPushButton* rtsp_start_btn = nullptr;
  QPushButton* rtsp_stop_btn = nullptr;
  QLineEdit* rtsp_status_edit = nullptr;
  QLineEdit* rtsp_url_edit = nullptr;
  LocalStreamWidgets local_stream_ui;
};

// Builds the tab (GUI thread, once). Fills both address fields from the LAN address at once.
MediaTabHandles _build_media_tab();

}  // namespace velm
