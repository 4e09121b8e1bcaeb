/*
 * Hands the source panel's getters and widgets to the Halvane window and connects the panel's
 * buttons and frame slider to the window's handlers.
 */
#include "sources/source_handover.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include "app/halvane.h"

namespace velm {

void hand_over_source_panel(Halvane& w, const SourcePanelHandles& h) {
  w._get_src = h.get_source;
  w._is_flip = h.is_flip;
  w._get_cam_settings = h.get_cam_settings;
  w._get_file_settings = h.get_file_settings;
  w._get_scr_settings = h.get_scr_settings;
  w._frame_lbl = h.frame_lbl;
  w._frame_sl = h.frame_sl;
  w._img_idx_lbl = h.img_idx_lbl;
  w._img_file_lbl = h.img_file_lbl;
  w._img_size_lbl = h.img_size_lbl;

  // Each connection uses the window as context object, so it is dropped when the window is
  // destroyed; the member-function pointer is called on that window.
  Halvane* win = &w;
  // The clicked signal's checked flag is ignored; each handler takes no arguments.
  auto on_click = [win](QPushButton* b, void (Halvane::*slot)()) {
    QObject::connect(b, &QPushButton::clicked, win, [win, slot](bool) { (win->*slot)(); });
  };
  on_click(h.play_btn, &Halvane::_on_play);
  on_click(h.pause_btn, &Halvane::_on_pause);
  on_click(h.seek_beg_btn, &Halvane::_on_seek_begin);
  on_click(h.seek_bk_btn, &Halvane::_on_seek_backward);
  on_click(h.seek_fw_btn, &Halvane::_on_seek_forward);
  on_click(h.seek_end_btn, &Halvane::_on_seek_end);
  // Only the operator's drags seek; the tick's own updates of the slider do not.
  QObject::connect(h.frame_sl, &QSlider::sliderMoved, win, [win](int v) { win->_on_frame_seek(v); });
  on_click(h.open_cam_btn, &Halvane::_on_open_cam_settings);
  on_click(h.start_cap_btn, &Halvane::_on_start_capture);
  on_click(h.start_cam_btn, &Halvane::_on_start_cam);
  on_click(h.prev_img_btn, &Halvane::_on_prev_img);
  on_click(h.next_img_btn, &Halvane::_on_next_img);
}

}  // namespace velm
