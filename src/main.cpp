// Launcher: start-up of the window component, the application object, the main window and the
// event loop. SIGTERM and SIGINT close the window as the close button does.
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>

#include "app/guarded_application.h"
#include "app/halvane.h"
#include "app/model_load_worker.h"
#include "app/picture_loader.h"
#include "app/process_worker.h"
#include "app/quit_signals.h"
#include "app/runtime_dir.h"
#include "app/startup.h"
#include "common/allocator.h"
#include "common/console.h"
#include "outputs/segmentation_thread.h"
#include "sources/camera_scan.h"
#include "streaming/rtsp_lane.h"
#include "voice/voice_worker.h"

int main(int argc, char** argv) {
  velm::tune_allocator();
  velm::raise_open_file_limit();
  // Without a session (xvfb-run, ssh, a service) Qt would warn that it has no runtime folder.
  velm::give_private_runtime_dir();
  const QString program = velm::program_file_path();
  const QString bin_dir = QFileInfo(program).absolutePath();
  // Components sit in lib/velmora beside the program's folder, as in an installed tree.
  velm::load_component(program, {QDir::cleanPath(bin_dir + "/../lib/velmora")});

  velm::GuardedApplication app(argc, argv);
  int rc = 0;
  {
    velm::Halvane window;
    // The window's close stops a run in its fixed order and finishes a recording.
    velm::QuitSignals quit([&window, &app](int) {
      window.close();
      app.quit();
    });
    window.show();
    rc = app.exec();
  }
  // Every thread the window started ends before static destruction. A scan still probing ends
  // after its current device; a processing worker a stop gave up on ends after its engine call,
  // the background's segmentation thread after the network it is building or running, the
  // picture reader after the picture it is reading.
  bool all = velm::stop_camera_scans(3000);
  all = velm::ModelLoadWorker::wait_all(3000) && all;
  all = velm::ProcessWorker::wait_all(5000) && all;
  all = velm::SegmentationThread::wait_all(3000) && all;
  all = velm::PictureLoader::wait_all(3000) && all;
  all = velm::voice_workers_wait_all(3000) && all;
  // A start of the RTSP server the closing window gave up is stopped once it returns.
  all = velm::rtsp_threads_wait_all(8000) && all;
  if (!all) {
    // A thread that outlasts the waits must not meet destroyed state: leave without running the
    // static destructors.
    velm::console_line(QStringLiteral("[Exit] a worker thread did not end in time"));
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  velm::shutdown_voice_audio();
  return rc;
}
