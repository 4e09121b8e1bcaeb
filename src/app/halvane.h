#pragma once
// The main window. One class holds the state that a run, the outputs, the streams and the voice
// changer share; its methods are defined in the folder of the feature they serve (app/, window/,
// sources/, face_panels/, outputs/, streaming/, voice/). Fields are grouped by subsystem.
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "app/model_loading.h"
#include "app/person_mask.h"
#include "common/bounded_queue.h"
#include "common/metatypes.h"
#include "common/pipe_child.h"
#include "common/records.h"
#include "sources/screen_target.h"
#include "outside/face_engine.h"
#include "outside/local_stream.h"
#include "outside/segmentation.h"
#include "outside/vcam_output.h"
#include "outputs/recorder.h"
#include "outputs/segmentation_thread.h"
#include "app/picture_loader.h"
#include "app/run_sources.h"
#include "streaming/window_life.h"
#include "voice/voice_link.h"
#include "window/preview_widgets.h"

class QCloseEvent;
class QComboBox;
class QThread;

namespace velm {

class ProcessWorker;    // app/process_worker.h
class ModelLoadWorker;  // app/model_load_worker.h
struct RtspStartTask;   // streaming/rtsp_lane.h
class ScreenGrabber;    // sources/: the grabber of a monitor or window source
class SourceOpener;     // app/source_opener.h
struct SourceOpenRequest;

using SizePair = std::pair<int, int>;  // (width, height)

class Halvane : public QMainWindow {
  Q_OBJECT

 public:
  Halvane();
  ~Halvane() override;
  Halvane(const Halvane&) = delete;
  Halvane& operator=(const Halvane&) = delete;

  // Runs `fn` on the GUI thread: at once when called there, else later, in hand-over order.
  void _run_on_ui(UiCallable fn);

  // Test hook: called at the start of _build_ui with the window under construction.
  inline static std::function<void(Halvane*)> _build_ui_probe;

 signals:
  void _ui_call(velm::UiCallable fn);

 protected:
  void closeEvent(QCloseEvent* e) override;

 public:
  // ---- Live processing core (app/) -------------------------------------------------------
  void _start_timer();                               // the 33 ms frame timer
  void _tick();                                      // one frame from the active source
  void _on_start();                                  // run start
  void _open_source_then_start(SourceOpenRequest req);  // run start: opening off the GUI thread
  void _on_source_opened(SourceOpener* opener);      // run start: the opening reported back
  bool _abandon_source_opening();                    // gives up a start still opening its source
  bool _source_opening() const;                      // a start is opening its source
  void _begin_run(std::unique_ptr<cv::VideoCapture> cap);  // run start once the source is open
  void _on_stop();                                   // run stop
  void _on_close_stop();                             // closing the window stops an active run
  void _on_result(const cv::Mat& result, int n, double ms);  // result hand-out
  void _on_toggle_orig(bool on);                     // compare button
  void _on_load();                                   // model load request
  void _load_done(bool ok, const QString& msg);      // model load outcome
  void _vcam_send(const cv::Mat& D, const VcamSettings& s);  // result hand-out: virtual camera
  void _vcam_close_on_stop();                        // run stop: close the virtual camera

  // ---- Frame sources (sources/) -----------------------------------------------------------
  void _on_play();
  void _on_pause();
  void _on_seek_begin();
  void _on_seek_backward();
  void _on_seek_forward();
  void _on_seek_end();
  void _on_frame_seek(int pos);
  void _on_open_cam_settings();
  void _on_start_capture();
  void _on_start_cam();
  void _on_prev_img();
  void _on_next_img();
  void _update_img_labels();
  void _on_img_read(quint64 asked, const PictureRead& r);  // the picture reader's answer
  PictureLoader* _picture_reader();                  // reads pictures off this thread (made on first use)
  cv::Mat _grab_screen_frame();  // empty when no frame

  // ---- Outputs, recording and background (outputs/) --------------------------------------
  void _on_record_toggle(bool checked);
  void _feed_recorder(const cv::Mat& img);           // first step of every hand-out
  void _finish_recording_on_stop();                  // the recording steps of a run stop
  void _end_failed_recording();                      // the writer failed: end the recording now
  void _release_record_button(const QString& message);  // ends an armed recording that cannot go on
  void _finish_recording_in_background();            // the open writer finishes its file off the GUI thread
  void _on_recording_over(quint64 serial);           // a recorder has finished its file (GUI thread)
  bool _hold_close_for_recordings();                 // close: files still being finished keep the program
  void _wait_finishing_recordings(int ms);           // waits (bounded) for them, then gives up the rest
  void _on_save();
  // `ready`: the worker's person mask for the result shown in `frame`; `fit`: how it fits `frame`
  // (unknown when the frame shows more than the result).
  cv::Mat _apply_bg_replace(cv::Mat frame, PersonMask ready = {}, const MaskFit& fit = {});

  // ---- Streaming (streaming/) -------------------------------------------------------------
  cv::Mat _apply_out_transform(const cv::Mat& frame);  // output rotation, then scaling
  cv::Mat _compose_stream_frame(const cv::Mat& result, const cv::Mat& display);
  void _push_media_frame(const cv::Mat& frame);
  bool _push_rtmp_frame(const cv::Mat& picture);     // the dispatch's RTMP step
  PipeChildPtr _spawn_ffmpeg(const QStringList& cmd);  // throws when it cannot start
  // Ensures a live writer thread feeds the slot named by the four field names.
  bool _ensure_stream_writer(const QString& queue_field, const QString& thread_field,
                             const QString& proc_field, const QString& flag_field,
                             std::function<void(const QString&)> on_fail);
  void _stop_media_stream(const QString& proc_field, const QString& queue_field,
                          const QString& thread_field, const QString& size_field = QString());
  static void _kill_ffmpeg_proc(const PipeChildPtr& proc);
  void _rtmp_fail(const QString& msg);               // RTMP failure report (any thread)
  void _rtsp_fail(const QString& msg);               // RTSP failure report (GUI thread)
  void _stop_native_rtsp();
  // The server's start, off the GUI thread: begun by the dispatch, shown once it has returned.
  void _begin_rtsp_start(const RtspSettings& rs, SizePair size);
  void _rtsp_start_done(const std::shared_ptr<RtspStartTask>& task, const QString& mode,
                        const std::optional<QString>& error, const QString& client, SizePair size);
  bool _abandon_rtsp_start();                        // a stop came first: true when a start was under way
  // Stops the server on the RTSP lane, after any start or stop under way; `button`: the stop
  // button's, which resets the group afterwards.
  void _queue_rtsp_stop(bool button);
  void _on_rtmp_start();
  void _on_rtmp_stop();
  void _on_rtsp_start();
  void _on_rtsp_stop();
  void _on_local_stream_install();
  void _on_local_stream_address();
  void _on_local_stream_copy();
  void _on_local_stream_start();
  void _on_local_stream_stop();
  void _set_local_stream_busy(bool busy, const QString& text = QString());
  void _set_local_stream_info(const outside::LocalStreamInfo& data, const QString& status = QString());
  // Runs `work` on a daemon thread and `done(record, error)` afterwards on the GUI thread.
  void _run_local_stream_task(std::function<QVariantMap()> work,
                              std::function<void(const QVariantMap&, const std::optional<QString>&)> done = {});
  // The watch over the local server while the group pushes: a check off the GUI thread every
  // few seconds, a change said in the group's status line.
  void _watch_local_server(bool on);
  void _check_local_server();
  void _show_local_server_state(const QVariantMap& record);
  void _end_local_server_watch();                    // window teardown: no check left running
  // The group's buttons follow the push it started, however that push ends or is started again,
  // until the group's own stop; with `check_on_end`, an end is also looked at by a check at once.
  void _follow_local_push(bool check_on_end = false);
  void _shutdown_streams();                          // window teardown: push stopped, writers gone

  // ---- Voice changer (voice/) -------------------------------------------------------------
  void _on_voice_start();
  void _on_voice_stop();

  // ---- Window (window/) -------------------------------------------------------------------
  void _build_ui();                             // whole layout, once, from the constructor
  void _hand_over_panels(const QStringList& devices);  // panel builders -> tabs and fields
  void _toggle_theme();
  void _toggle_language();
  void _change_language(const QString& lang);
  void _apply_language_to_ui(const QString& lang);
  void _show_about();

  // ===== State =====================================================================

  // Live processing core
  FacePipelinePtr _pipeline;                     // the one face engine, kept across runs
  ProcessWorker* _worker = nullptr;              // processing worker of the active run
  QPointer<ModelLoadWorker> _lw;                 // newest model loader (released when finished)
  ModelLoadTurns _load_turns;                    // newest load request: only its report counts
  std::unique_ptr<cv::VideoCapture> _cap;        // camera or video-file capture
  QPointer<SourceOpener> _opener;                // opening of a starting run's camera or file
  bool _running = false;                         // a run is active
  bool _loop = true;                             // a failed read rewinds instead of stopping
  cv::Mat _orig_frame;                           // raw frame last handed to the worker
  std::vector<double> _frame_ts;                 // arrival times of the last 2 s of results
  std::unique_ptr<outside::VirtualCamera> _vcam; // open virtual camera
  bool _vcam_fail = false;                       // opening the virtual camera failed
  SizePair _vcam_size{0, 0};                     // size the virtual camera was opened with
  QString _config_path;                          // file holding the interface language
  QTimer* _timer = nullptr;                      // the 33 ms frame timer
  bool _show_orig = false;                       // compare button down: show the raw frame
  quint64 _run_serial = 0;                       // number of the latest run start; other runs' results are dropped

  // Frame sources
  QString _src_type = QStringLiteral("camera");  // "camera", "file", "image" or "screen"
  bool _paused = false;                          // video transport paused
  int _file_total = 0;                           // frame count of the open video file
  QStringList _img_list;                         // pictures of an image source
  int _img_idx = 0;                              // position in _img_list
  cv::Mat _img_frame;                            // current picture, decoded
  quint64 _img_asked = 0;                        // the newest picture asked of the reader
  QString _img_asking;                           // its path while the answer is still to come
  PictureLoaderPtr _pictures;                    // reads the pictures: image source, background, thumbnail
  std::shared_ptr<ScreenGrabber> _scr_grabber;   // grabber of a screen source
  double _scr_interval = 1.0 / 30.0;             // least seconds between two screen grabs
  double _last_scr_time = 0.0;                   // time of the last screen grab
  QPointer<QLabel> _frame_lbl;                   // video position label
  QPointer<QSlider> _frame_sl;                   // video position slider
  QPointer<QLabel> _img_idx_lbl;                 // picture index label
  QPointer<QLineEdit> _img_file_lbl;             // picture file-name field
  QPointer<QLineEdit> _img_size_lbl;             // picture size field
  std::function<SourceChoice()> _get_src;        // source panel getters
  std::function<bool()> _is_flip;
  std::function<CameraSettings()> _get_cam_settings;
  std::function<FileSettings()> _get_file_settings;
  std::function<ScreenSettings()> _get_scr_settings;
  // Test hooks the source panel is built with in place of the real camera scan and screen-target
  // listing (empty: the real ones).
  inline static std::function<void(QComboBox*, QPushButton*)> _camera_scan_hook;
  inline static std::function<std::vector<ScreenTarget>()> _screen_targets_hook;

  // Face panels
  std::function<DetectorSettings()> _get_det;
  std::function<AlignerSettings()> _get_aln;
  std::function<SwapperSettings()> _get_swp;
  std::function<MergerSettings()> _get_mrg;
  std::function<ModelChoice()> _get_mdl;          // chosen device and model path
  QPointer<QLabel> _info_lbl;                     // model information label
  QPointer<QPushButton> _load_btn;                // model load button
  std::function<void(bool)> _enable_morph;        // enables the morph-factor control
  std::function<void(const cv::Mat&)> _set_face_snap;  // offers a frame to the snapshot list

  // Outputs, recording and background
  std::function<ViewMode()> _get_view;
  std::function<RotationIndex()> _get_out_rot;
  std::function<OutputScale()> _get_out_scale;
  std::function<bool()> _get_passthru;
  QPointer<QLabel> _fps_out;                      // statistics labels of the output panel
  QPointer<QLabel> _lat_out;
  QPointer<QLabel> _face_out;
  QPointer<QPushButton> _save_btn;                // output panel snapshot button
  std::function<QString()> _get_save_dir;
  QPointer<QPushButton> _rec_btn;                 // checkable record button
  bool _recording = false;                        // recording switched on
  std::optional<QString> _rec_path;               // file of the current recording
  std::unique_ptr<Recorder> _video_writer;        // ffmpeg child; opened by the first recorded frame
  int _rec_count = 0;                             // frames of the current recording (in the file once it ends)
  cv::Mat _rec_last_frame;                        // frame last handed to the recorder
  cv::Size _rec_size;                             // frame size the recording was opened with
  quint64 _rec_serial = 0;                        // number of the latest armed recording
  std::map<quint64, std::unique_ptr<Recorder>> _rec_finishing;  // ended recordings still finishing their files
  std::shared_ptr<QueueBudget> _rec_queue_budget; // bytes of queued frames, all recordings together
  int _rec_queue_ms = RecorderConfig{}.max_queued_ms;  // the file's time that may wait for the encoder
  bool _close_after_recordings = false;           // the window closes once those files are finished
  std::function<bool()> _get_fill_missing;        // placeholder: false
  std::function<VcamSettings()> _get_vcam_settings;  // placeholder: empty record
  std::function<BackgroundSettings()> _get_bg_settings;  // placeholder: mode "none"
  std::function<void(const cv::Mat&)> _set_bg_preview;   // placeholder: does nothing
  cv::Mat _bg_img_cache;                          // background picture at frame size
  QString _bg_img_path_cache;                     // path behind _bg_img_cache
  SegmentationThreadPtr _mp_seg;                  // the hand-out's own segmentation, started on first use
  quint64 _seg_failure_shown = 0;                 // the run of segmentation failures last said in the status bar

  // Streaming
  std::atomic<bool> _media_streaming{false};      // RTMP push armed
  SharedChildSlot _media_ffmpeg_proc;             // ffmpeg child of the RTMP push
  std::mutex _media_push_m;                       // a child's start against the push's failure
  BoundedFrameQueue _media_rtmp_queue{3};         // frames (and end marker) for the writer
  std::atomic<QThread*> _media_rtmp_thread{nullptr};  // stream writer (GUI thread replaces it)
  std::atomic<int> _media_writers_alive{0};       // writer threads still running, tracked or not
  std::shared_ptr<WindowLife> _stream_life = std::make_shared<WindowLife>(this);  // for daemons
  SizePair _media_stream_size{0, 0};              // frame size the ffmpeg child was started for
  std::atomic<bool> _rtsp_streaming{false};       // RTSP server armed
  std::atomic<bool> _rtsp_native_started{false};  // this window started the RTSP server
  std::atomic<bool> _rtsp_stopping{false};        // an RTSP stop is under way
  std::shared_ptr<RtspStartTask> _rtsp_start_task;  // the server's start under way (GUI thread only)
  std::function<RtmpSettings()> _get_rtmp_settings;
  std::function<RtspSettings()> _get_rtsp_settings;
  QPointer<QPushButton> _rtmp_start_btn;
  QPointer<QPushButton> _rtmp_stop_btn;
  QPointer<QLabel> _rtmp_status_lbl;
  QPointer<QPushButton> _rtsp_start_btn;
  QPointer<QPushButton> _rtsp_stop_btn;
  QPointer<QLineEdit> _rtsp_status_edit;
  QPointer<QLineEdit> _rtsp_url_edit;
  LocalStreamWidgets _local_stream_ui;            // local-server group
  QTimer* _local_watch_timer = nullptr;           // runs the local server's checks while the group pushes
  QPointer<QThread> _local_check_thread;          // the check under way, if any
  QString _local_watch_state;                     // what the last check found ("" before the first)
  bool _local_watch_pushing = true;               // whether the push ran when its state was last said
  quint64 _local_task_round = 0;                  // the group's tasks begun; a check across one is dropped

  // Voice
  std::atomic<bool> _voice_converting{false};     // voice worker runs; clearing it ends it
  QThread* _voice_thread = nullptr;               // voice worker of the latest start
  std::function<void()> _voice_pending_start;     // a start waiting for the earlier worker to end
  std::function<VoiceSettings()> _get_voice_settings;  // placeholder: empty record
  QPointer<QPushButton> _voice_start_btn;
  QPointer<QPushButton> _voice_stop_btn;
  QPointer<QLabel> _voice_status_lbl;
  VoiceLink _voice_link;                          // workers reach the window through it while it lives

  // Window
  bool _dark_mode = false;                        // dark style sheet applied
  FloatPreview* _float_win = nullptr;             // floating preview, created on first use
  QPointer<QWidget> _top_bar;
  QPointer<QPushButton> _theme_btn;
  QPointer<QPushButton> _lang_btn;
  QPointer<QLabel> status_lbl;                    // run status of the top bar
  QPointer<QLabel> fps_hdr;                       // rate read-out of the top bar
  QPointer<QPushButton> start_btn;
  QPointer<QPushButton> stop_btn;
  QPointer<QTabWidget> _left_tabs;                // tabbed settings column
  QPointer<PreviewLabel> _preview;                // embedded preview
  QPointer<QPushButton> orig_btn;                 // compare button
  QPointer<QPushButton> _preview_save_btn;        // snapshot button of the preview toolbar
  QPointer<QPushButton> _float_btn;
  QPointer<QPushButton> _topmost_btn;
  QPointer<QLabel> res_lbl;                       // resolution read-out of the toolbar
};

// The face engine's devices for the swapper panel; ["CPU"] when the engine cannot be asked.
QStringList device_list_or_cpu();

// The settings tabs: how many, and the title key of each by index ("tab_swap" first).
int settings_tab_count();
const char* settings_tab_key(int index);

}  // namespace velm
