#pragma once
// The streaming tab: the RTMP push group, the RTSP server group and the local-server group.
// The builder only creates the widgets; the window wires the buttons to its stream handlers.
#include <functional>

#include "common/records.h"
#include "streaming/stream_records.h"

class QWidget;

namespace velm {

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
  LocalStreamWidgets local_stream_ui;  // the local-server group and the RTMP address field
};

// Builds the tab (GUI thread, once). Fills both address fields from the LAN address at once.
MediaTabHandles _build_media_tab();

}  // namespace velm
