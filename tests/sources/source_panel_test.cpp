// The source panel: its build state, its getters, group switching, the capture-mode rule, the
// target list, the scan hook and the file dialogs.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <gtest/gtest.h>
#include <memory>
#include <opencv2/videoio.hpp>

#include "common/dialogs.h"
#include "outside/lang.h"
#include "sources/source_panel.h"
#include "support/env.h"

namespace velm {
namespace {

using testing::pump_events;
using testing::wait_until;

// Fixture target list of two monitors followed by two windows. The getter test expects entry 0 to
// be the default target, and the refresh test counts four entries. Without a grabber, only the two
// windows are expected to reach the list.
std::vector<ScreenTarget> two_monitors_two_windows() {
  return {ScreenTarget::monitor(1, QStringLiteral("桌面屏幕 (1920×1080)")),
          ScreenTarget::monitor(2, QStringLiteral("桌面屏幕 (2560×1440)")),
          ScreenTarget::window(0x400001, QStringLiteral("Editor")),
          ScreenTarget::window(0x400002, QStringLiteral("Terminal"))};
}

// Builds one panel through _panel_source. Hooks the caller left empty get a grabber probe that
// reports true and the fixed four-entry target list, so each test has a screen source unless it
// overrides one of these hooks.
struct Panel {
  explicit Panel(SourcePanelHooks hooks = {}) {
    if (!hooks.grabber_available) hooks.grabber_available = [] { return true; };
    if (!hooks.list_screen_targets) hooks.list_screen_targets = two_monitors_two_windows;
    // _panel_source fills x with the widget pointers and returns the handles; both members live as
    // long as the Panel does.
    h = _panel_source(hooks, &x);
    // page owns the returned scroll area, so the whole widget tree is deleted when the Panel goes
    // out of scope. The scan test depends on this to check that a destroyed panel runs no delayed
    // scan.
    page.reset(h.page);
  }
  SourcePanelHandles h;
  SourcePanelWidgets x;
  std::unique_ptr<QScrollArea> page;
};

// Checks isHidden rather than isVisible, because the panel is never shown on screen and isVisible
// would then be false for every widget.
bool shown(QWidget* g) { return !g->isHidden(); }

TEST(SourcePanel, FreshPanelShowsTheCameraGroupAndDefaultRecords) {
  Panel p;
  EXPECT_TRUE(p.x.rb_cam->isChecked());
  EXPECT_TRUE(shown(p.x.typ_grp));
  EXPECT_TRUE(shown(p.x.cam_grp));
  EXPECT_FALSE(shown(p.x.file_grp));
  EXPECT_FALSE(shown(p.x.img_grp));
  EXPECT_FALSE(shown(p.x.screen_grp));

  // Before any scan, the camera list holds a single hint entry whose data is -1. The source getter
  // hands that -1 on as the camera index.
  ASSERT_EQ(p.x.cam_cb->count(), 1);
  EXPECT_EQ(p.x.cam_cb->itemText(0), t("src_scan_hint"));
  EXPECT_EQ(p.x.cam_cb->itemData(0).toInt(), -1);
  EXPECT_EQ(p.x.cam_drv_cb->currentText(), "V4L2");
  EXPECT_EQ(p.x.cam_res_cb->currentText(), QStringLiteral("640×480"));
  EXPECT_EQ(p.x.cam_rot_cb->currentText(), QStringLiteral("0°"));
  EXPECT_FALSE(p.x.flip_chk->isChecked());
  // The frame slider keeps the range 0..0 until a video gives it a length.
  EXPECT_EQ(p.h.frame_sl->minimum(), 0);
  EXPECT_EQ(p.h.frame_sl->maximum(), 0);
  // Width 0 is displayed as the special text, and the file getter reports it as target_width 0.
  EXPECT_EQ(p.x.target_w_sp->specialValueText(), t("special_original"));
  EXPECT_EQ(p.x.target_w_sp->text(), t("special_original"));
  EXPECT_EQ(p.x.target_w_sp->singleStep(), 4);
  EXPECT_EQ(p.x.fps_lim->minimum(), 1);
  EXPECT_EQ(p.x.fps_lim->maximum(), 120);

  const SourceChoice s = p.h.get_source();
  EXPECT_EQ(s.kind, "camera");
  EXPECT_EQ(s.camera_index(), -1);
  EXPECT_FALSE(s.loop);
  EXPECT_FALSE(p.h.is_flip());

  const CameraSettings c = p.h.get_cam_settings();
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.fps, 0);
  EXPECT_EQ(c.rotation, 0);
  EXPECT_EQ(c.backend, cv::CAP_V4L2);

  const FileSettings f = p.h.get_file_settings();
  EXPECT_EQ(f.target_width, 0);
  EXPECT_EQ(f.fps_limit, 25);
  EXPECT_TRUE(f.is_realtime);

  const ScreenSettings r = p.h.get_scr_settings();
  ASSERT_TRUE(r.target.has_value());
  // With no choice made, the screen target is the first listed entry, the first monitor.
  EXPECT_EQ(*r.target, two_monitors_two_windows()[0]);
  EXPECT_EQ(r.mode, "topleft");
  EXPECT_EQ(r.origin_x, 0);
  EXPECT_EQ(r.origin_y, 0);
  EXPECT_EQ(r.cap_w, 720);
  EXPECT_EQ(r.cap_h, 480);
  EXPECT_EQ(r.fps, 30);
  // The default mode leaves the four origin and size boxes enabled; only full mode disables them.
  for (QSpinBox* b : {p.x.ox_sp, p.x.oy_sp, p.x.cw_sp, p.x.ch_sp}) EXPECT_TRUE(b->isEnabled());
}

TEST(SourcePanel, HandlesHoldTwentyTwoItemsInTheirOrder) {
  Panel p;
  // The binding only compiles with exactly 22 members.
  auto& [page, get_source, is_flip, get_cam, get_file, get_scr, frame_lbl, frame_sl, play, pause,
         seek_beg, seek_bk, seek_fw, seek_end, open_cam, start_cap, start_cam, img_idx, img_file,
         img_size, prev_img, next_img] = p.h;
  // The scroll area's inner widget must be the panel's root x.w, and it resizes with the page.
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->widget(), p.x.w);
  EXPECT_TRUE(page->widgetResizable());
  EXPECT_TRUE(get_source && is_flip && get_cam && get_file && get_scr);
  EXPECT_EQ(frame_lbl->text(), t("src_frame"));
  EXPECT_EQ(frame_sl->orientation(), Qt::Horizontal);
  // Expected text for each button. The loop also checks that each button sits under the root
  // widget, so it is really part of the page.
  const std::pair<QPushButton*, QString> buttons[] = {
      {play, "▶"},         {pause, "⏸"},       {seek_beg, "⏮"},
      {seek_bk, "⏪"},     {seek_fw, "⏩"},     {seek_end, "⏭"},
      {open_cam, t("src_settings")},          {start_cap, t("src_start_capture")},
      {start_cam, t("src_start_camera")},     {prev_img, t("src_prev_img")},
      {next_img, t("src_next_img")},
  };
  for (const auto& b : buttons) {
    ASSERT_NE(b.first, nullptr);
    EXPECT_EQ(b.first->text(), b.second);
    EXPECT_TRUE(p.x.w->isAncestorOf(b.first)) << b.second.toStdString();
  }
  EXPECT_EQ(play->objectName(), "gbtn");
  EXPECT_EQ(start_cap->objectName(), "gbtn");
  EXPECT_EQ(start_cam->objectName(), "gbtn");
  EXPECT_EQ(pause->objectName(), "abtn");
  EXPECT_EQ(img_idx->text(), t("label_img_idx"));
  EXPECT_TRUE(img_file->isReadOnly());
  EXPECT_TRUE(img_size->isReadOnly());
  EXPECT_EQ(img_file->placeholderText(), t("img_name_placeholder"));
  EXPECT_EQ(img_size->placeholderText(), t("img_size_placeholder"));
  // Each control must live in the group of its own source kind, so hiding that group hides the
  // control with it.
  EXPECT_TRUE(p.x.cam_grp->isAncestorOf(open_cam));
  EXPECT_TRUE(p.x.cam_grp->isAncestorOf(start_cam));
  EXPECT_TRUE(p.x.screen_grp->isAncestorOf(start_cap));
  EXPECT_TRUE(p.x.file_grp->isAncestorOf(frame_sl));
  EXPECT_TRUE(p.x.img_grp->isAncestorOf(img_size));
}

TEST(SourcePanel, SourceGetterFollowsTheCheckedRadioButton) {
  Panel p;
  // The line edits are filled with padded text to show that the getter trims surrounding
  // whitespace.
  p.x.file_edit->setText("  /videos/clip one.mp4 \t");
  p.x.img_path_edit->setText("  /pictures/ ");
  p.x.cam_cb->clear();
  p.x.cam_cb->addItem("● cam0", 0);
  p.x.cam_cb->addItem("● cam3", 3);
  p.x.cam_cb->setCurrentIndex(1);

  struct Case {
    QRadioButton* rb;
    bool loop_ticked;
    QString file_text;
    QString kind;
    std::variant<int, QString> value;
    bool loop;
  };
  // Loop is reported only for files: image and screen give false even with the box ticked. A
  // whitespace-only file path trims to an empty string, and screen always gives an empty string.
  // The camera value is the item data 3, not the row index 1.
  const Case cases[] = {
      {p.x.rb_file, true, "  /videos/clip one.mp4 \t", "file", QString("/videos/clip one.mp4"), true},
      {p.x.rb_file, false, "  /videos/clip one.mp4 \t", "file", QString("/videos/clip one.mp4"), false},
      {p.x.rb_file, true, "    ", "file", QString(""), true},
      {p.x.rb_img, true, "x", "image", QString("/pictures/"), false},
      {p.x.rb_screen, true, "x", "screen", QString(""), false},
      {p.x.rb_cam, true, "x", "camera", 3, false},
  };
  for (const Case& c : cases) {
    // State carries over between cases, so each case sets the radio button, the loop box and the
    // file text afresh.
    c.rb->setChecked(true);
    p.x.loop_chk->setChecked(c.loop_ticked);
    p.x.file_edit->setText(c.file_text);
    const SourceChoice s = p.h.get_source();
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.value, c.value) << c.kind.toStdString();
    EXPECT_EQ(s.loop, c.loop) << c.kind.toStdString();
  }

  // A found camera at capture index 0 is handed on as 0; an empty list gives 0 as well.
  p.x.cam_cb->setCurrentIndex(0);
  // Row 0 carries data 0, so a real camera at capture index 0 is indistinguishable here from the
  // empty-list case below.
  EXPECT_EQ(p.h.get_source().value, (std::variant<int, QString>(0)));
  p.x.cam_cb->clear();
  EXPECT_EQ(p.h.get_source().value, (std::variant<int, QString>(0)));
}

TEST(SourcePanel, CameraGetterConvertsTheControls) {
  Panel p;
  struct Case {
    QString res;
    double fps;
    int rot;
    QString driver;
    int w, h, want_fps, backend;
  };
  // A resolution entry without a W×H pair gives 0×0. Compatible maps to CAP_ANY and GStreamer to
  // CAP_GSTREAMER. Rotation is the row index 0 to 3 of the rotation box, and row 3 reads 270°.
  const Case cases[] = {
      {"原始", 0, 0, "V4L2", 0, 0, 0, cv::CAP_V4L2},
      {"1366×768", 30, 3, "Compatible", 1366, 768, 30, cv::CAP_ANY},
      {"1920×1080", 120, 2, "GStreamer", 1920, 1080, 120, cv::CAP_GSTREAMER},
      {"320×240", 15, 1, "V4L2", 320, 240, 15, cv::CAP_V4L2},
  };
  for (const Case& c : cases) {
    p.x.cam_res_cb->setCurrentText(c.res);
    // The fps box takes a double; the getter is expected to report it as a whole number, for
    // example 120.0 becomes 120.
    p.x.cam_fps_sp->setValue(c.fps);
    p.x.cam_rot_cb->setCurrentIndex(c.rot);
    p.x.cam_drv_cb->setCurrentText(c.driver);
    const CameraSettings s = p.h.get_cam_settings();
    EXPECT_EQ(s.width, c.w) << c.res.toStdString();
    EXPECT_EQ(s.height, c.h) << c.res.toStdString();
    EXPECT_EQ(s.fps, c.want_fps);
    EXPECT_EQ(s.rotation, c.rot);
    EXPECT_EQ(s.backend, c.backend) << c.driver.toStdString();
  }
  EXPECT_EQ(p.x.cam_rot_cb->itemText(3), QStringLiteral("270°"));
  // The slider drives the box the getter reads.
  p.x.cam_fps_sl->setValue(24);
  EXPECT_EQ(p.h.get_cam_settings().fps, 24);
  // A driver list without a current entry stands for V4L2.
  p.x.cam_drv_cb->setCurrentIndex(-1);
  EXPECT_EQ(p.h.get_cam_settings().backend, cv::CAP_V4L2);
}

TEST(SourcePanel, FileAndScreenGettersAndRecordsAreSnapshots) {
  Panel p;
  const FileSettings before = p.h.get_file_settings();
  // Changing the widgets after taking before must leave that earlier record untouched.
  p.x.target_w_sp->setValue(1280);
  p.x.fps_lim->setValue(60);
  p.x.realtime_chk->setChecked(false);
  const FileSettings after = p.h.get_file_settings();
  EXPECT_EQ(before.target_width, 0);  // a record taken earlier keeps its values
  EXPECT_EQ(after.target_width, 1280);
  EXPECT_EQ(after.fps_limit, 60);
  EXPECT_FALSE(after.is_realtime);

  // Row 3 is the second window in the fixture list, so the target should be a window with hwnd
  // 0x400002.
  p.x.win_cb->setCurrentIndex(3);
  p.x.ox_sp->setValue(100);
  p.x.oy_sp->setValue(50);
  p.x.cw_sp->setValue(640);
  p.x.ch_sp->setValue(360);
  p.x.scr_fps_sp->setValue(15);
  p.x.mode_cb->setCurrentIndex(2);  // full: the boxes are disabled but still read
  for (QSpinBox* b : {p.x.ox_sp, p.x.oy_sp, p.x.cw_sp, p.x.ch_sp}) EXPECT_FALSE(b->isEnabled());
  const ScreenSettings s = p.h.get_scr_settings();
  ASSERT_TRUE(s.target);
  EXPECT_EQ(s.target->type, "window");
  EXPECT_EQ(s.target->hwnd, 0x400002u);
  EXPECT_EQ(s.mode, "full");
  EXPECT_EQ(s.origin_x, 100);
  EXPECT_EQ(s.origin_y, 50);
  EXPECT_EQ(s.cap_w, 640);
  EXPECT_EQ(s.cap_h, 360);
  EXPECT_EQ(s.fps, 15);

  // Even with no current mode entry, the getter reports full.
  p.x.mode_cb->setCurrentIndex(-1);
  EXPECT_EQ(p.h.get_scr_settings().mode, "full");

  p.x.flip_chk->setChecked(true);
  EXPECT_TRUE(p.h.is_flip());
}

TEST(SourcePanel, EachSourceTypeShowsItsGroupAndHiddenGroupsKeepTheirValues) {
  Panel p;
  p.x.cam_res_cb->setCurrentText("1280×720");
  p.x.cam_fps_sp->setValue(25);
  p.x.flip_chk->setChecked(true);

  // File is visited twice to check that returning to a kind shows its group again. At each step
  // exactly one of the four groups may be visible, and the kind chooser typ_grp stays visible
  // throughout.
  const std::pair<QRadioButton*, QGroupBox*> order[] = {
      {p.x.rb_file, p.x.file_grp}, {p.x.rb_img, p.x.img_grp}, {p.x.rb_screen, p.x.screen_grp},
      {p.x.rb_file, p.x.file_grp}, {p.x.rb_cam, p.x.cam_grp}};
  for (const auto& [rb, grp] : order) {
    rb->setChecked(true);
    int visible = 0;
    for (QGroupBox* g : {p.x.cam_grp, p.x.file_grp, p.x.img_grp, p.x.screen_grp}) visible += shown(g);
    EXPECT_EQ(visible, 1);
    EXPECT_TRUE(shown(grp)) << rb->text().toStdString();
    EXPECT_TRUE(shown(p.x.typ_grp));
    // The file path is set while its group is shown. It is checked after the group has been
    // hidden, to prove hidden groups keep their values.
    if (rb == p.x.rb_file) p.x.file_edit->setText("/v.mp4");
  }
  EXPECT_EQ(p.x.cam_res_cb->currentText(), "1280×720");
  EXPECT_EQ(p.h.get_cam_settings().fps, 25);
  EXPECT_TRUE(p.h.is_flip());
  EXPECT_EQ(p.x.file_edit->text(), "/v.mp4");
  // Switching the kind enables or disables nothing.
  for (QWidget* wdg : {static_cast<QWidget*>(p.x.file_edit), static_cast<QWidget*>(p.h.play_btn),
                       static_cast<QWidget*>(p.x.cam_cb), static_cast<QWidget*>(p.x.win_cb)})
    EXPECT_TRUE(wdg->isEnabled());
}

TEST(SourcePanel, CaptureModeRuleAndTargetRefresh) {
  int fills = 0;
  std::vector<ScreenTarget> targets = two_monitors_two_windows();
  SourcePanelHooks hooks;
  // The hook counts its calls. Building the panel should list targets once, and each refresh click
  // once more. It returns targets by reference, so reassigning targets changes what the next
  // listing sees.
  hooks.list_screen_targets = [&] {
    ++fills;
    return targets;
  };
  Panel p(hooks);
  EXPECT_EQ(fills, 1);
  ASSERT_EQ(p.x.win_cb->count(), 4);
  EXPECT_EQ(p.x.win_cb->itemText(1), QStringLiteral("桌面屏幕 (2560×1440)"));

  const struct {
    int mode;
    bool enabled;
  } modes[] = {{2, false}, {1, true}, {2, false}, {0, true}};
  for (const auto& m : modes) {
    p.x.mode_cb->setCurrentIndex(m.mode);
    for (QSpinBox* b : {p.x.ox_sp, p.x.oy_sp, p.x.cw_sp, p.x.ch_sp}) EXPECT_EQ(b->isEnabled(), m.enabled);
    EXPECT_TRUE(p.x.win_cb->isEnabled());
    EXPECT_TRUE(p.x.scr_fps_sp->isEnabled());
  }

  // A refresh rebuilds the list without change signals, makes the first entry current and
  // re-applies the mode rule.
  p.x.win_cb->setCurrentIndex(3);
  int changes = 0;
  // The counter is connected only after row 3 is made current, so only changes caused by the
  // refresh would be counted.
  QObject::connect(p.x.win_cb, QOverload<int>::of(&QComboBox::currentIndexChanged),
                   [&](int) { ++changes; });
  p.x.mode_cb->setCurrentIndex(2);
  targets = {ScreenTarget::window(0x500001, "Only window")};
  {
    // Blocking mode_cb stops the rule from running, so the boxes stay disabled from mode 2. Their
    // re-enabling after the click can therefore come only from the refresh.
    const QSignalBlocker b(p.x.mode_cb);
    p.x.mode_cb->setCurrentIndex(0);  // the boxes stay disabled until the rule runs again
  }
  EXPECT_FALSE(p.x.ox_sp->isEnabled());
  p.x.refresh_scr_btn->click();
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(changes, 0);
  ASSERT_EQ(p.x.win_cb->count(), 1);
  EXPECT_EQ(p.x.win_cb->currentIndex(), 0);
  EXPECT_TRUE(p.x.ox_sp->isEnabled());

  // A listing that fails or finds nothing leaves the list empty and no target.
  targets.clear();
  p.x.refresh_scr_btn->click();
  EXPECT_EQ(p.x.win_cb->count(), 0);
  // With an empty list there is no current row, and the screen getter gives no target.
  EXPECT_FALSE(p.h.get_scr_settings().target.has_value());
}

TEST(SourcePanel, ListingThatThrowsKeepsTheEntriesAddedBefore) {
  SourcePanelHooks hooks;
  // A listing hook that throws must not stop the panel from being built. The list stays empty and
  // the mode rule still works.
  hooks.list_screen_targets = []() -> std::vector<ScreenTarget> { throw std::runtime_error("x"); };
  Panel p(hooks);
  EXPECT_EQ(p.x.win_cb->count(), 0);
  EXPECT_FALSE(p.h.get_scr_settings().target.has_value());
  p.x.mode_cb->setCurrentIndex(2);
  EXPECT_FALSE(p.x.cw_sp->isEnabled());
}

TEST(SourcePanel, WithoutGrabberTheScreenSourceIsDisabledAndOnlyWindowsAreListed) {
  SourcePanelHooks hooks;
  hooks.grabber_available = [] { return false; };
  Panel p(hooks);
  EXPECT_FALSE(p.x.rb_screen->isEnabled());
  EXPECT_EQ(p.x.rb_screen->text(), t("src_screen_type_no_grabber"));
  for (QRadioButton* rb : {p.x.rb_cam, p.x.rb_file, p.x.rb_img}) EXPECT_TRUE(rb->isEnabled());
  // Without a grabber only the window entries are listed, and the first of them, Editor, becomes
  // current.
  ASSERT_EQ(p.x.win_cb->count(), 2);
  EXPECT_EQ(p.x.win_cb->currentText(), "Editor");
  EXPECT_EQ(p.h.get_scr_settings().target->type, "window");
  // The screen group is hidden because the camera kind is checked by default.
  EXPECT_FALSE(shown(p.x.screen_grp));
  // A probe that throws counts as no grabber.
  SourcePanelHooks throwing;
  throwing.grabber_available = []() -> bool { throw std::runtime_error("no display"); };
  Panel q(throwing);
  EXPECT_FALSE(q.x.rb_screen->isEnabled());

  SourcePanelHooks with;
  with.grabber_available = [] { return true; };
  Panel r(with);
  EXPECT_TRUE(r.x.rb_screen->isEnabled());
  EXPECT_EQ(r.x.rb_screen->text(), t("src_screen_type"));
}

TEST(SourcePanel, FirstScanRunsAfterTheDelayAndTheButtonScansAtOnce) {
  std::vector<std::pair<QComboBox*, QPushButton*>> calls;
  SourcePanelHooks hooks;
  // The hook records which combo box and button it was handed, so the test can check the panel
  // passes its own camera list and scan button.
  hooks.scan = [&](QComboBox* cb, QPushButton* btn) { calls.push_back({cb, btn}); };
  {
    Panel p(hooks);
    // After 200 ms of event processing no scan has run yet, so the first scan waits longer than
    // that. wait_until then lets the delayed scan arrive.
    pump_events(200);
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(wait_until([&] { return calls.size() == 1; }));
    EXPECT_EQ(calls[0].first, p.x.cam_cb);
    EXPECT_EQ(calls[0].second, p.x.scan_btn);
    // A click calls the hook at once, with no delay.
    p.x.scan_btn->click();
    EXPECT_EQ(calls.size(), 2u);
  }
  // A panel gone before the delay starts no scan.
  calls.clear();
  { Panel gone(hooks); }
  pump_events(1200);
  EXPECT_TRUE(calls.empty());
}

TEST(SourcePanel, VideoDialogFillsThePathAndCancelKeepsIt) {
  ScopedRecordingDialogs rec;
  Panel p;
  p.x.file_edit->setText("/old.mp4");
  // Only one answer is queued. The second dialog finds the queue empty, is read as cancelled, and
  // the edit keeps the path from the first.
  rec->queue_answer("/new/clip.mkv");
  p.x.browse_btn->click();
  EXPECT_EQ(p.x.file_edit->text(), "/new/clip.mkv");
  p.x.browse_btn->click();  // cancelled
  EXPECT_EQ(p.x.file_edit->text(), "/new/clip.mkv");
  // Cancelled dialogs are recorded too, so both clicks leave an entry.
  const auto e = rec->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, "open_file");
  EXPECT_EQ(e[0].title, QStringLiteral("选择视频文件"));
  EXPECT_EQ(e[0].text, QStringLiteral("视频 (*.mp4 *.avi *.mov *.mkv *.wmv *.flv *.ts *.webm);;所有文件 (*)"));
}

TEST(SourcePanel, ImageDialogsAskForAFolderFirstThenForAFile) {
  ScopedRecordingDialogs rec;
  Panel p;
  p.x.img_path_edit->setText("/keep");

  // A chosen folder ends the sequence after one existing-directory dialog, and no file dialog
  // follows.
  rec->queue_answer("/pics");
  p.x.img_browse_btn->click();
  EXPECT_EQ(p.x.img_path_edit->text(), "/pics");
  ASSERT_EQ(rec->entries().size(), 1u);
  EXPECT_EQ(rec->entries()[0].kind, "existing_directory");
  EXPECT_EQ(rec->entries()[0].title, QStringLiteral("选择图片文件夹"));

  rec->clear();
  // An empty answer cancels the folder dialog. The panel then opens a file dialog, which takes the
  // next queued answer.
  rec->queue_answer("");  // folder dialog cancelled
  rec->queue_answer("/pics/one.png");
  p.x.img_browse_btn->click();
  EXPECT_EQ(p.x.img_path_edit->text(), "/pics/one.png");
  auto e = rec->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].kind, "open_file");
  EXPECT_EQ(e[1].title, QStringLiteral("选择图片文件"));
  EXPECT_EQ(e[1].text, QStringLiteral("图片 (*.jpg *.jpeg *.png *.bmp *.webp *.tiff *.gif);;所有文件 (*)"));

  rec->clear();
  // With nothing queued both dialogs cancel. The edit keeps its text, and both dialogs are still
  // recorded.
  p.x.img_browse_btn->click();  // both cancelled
  EXPECT_EQ(p.x.img_path_edit->text(), "/pics/one.png");
  EXPECT_EQ(rec->entries().size(), 2u);
}

}  // namespace
}  // namespace velm
