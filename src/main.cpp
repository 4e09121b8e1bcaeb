// Launcher: start-up of the window component, the application object, the main window and the
// event loop.
#include <QDir>
#include <QFileInfo>

#include "app/guarded_application.h"
#include "app/halvane.h"
#include "app/startup.h"
#include "app/model_load_worker.h"
#include "common/allocator.h"
#include "sources/camera_scan.h"

int main(int argc, char** argv) {
  velm::tune_allocator();
  const QString program = velm::program_file_path();
  const QString bin_dir = QFileInfo(program).absolutePath();
  // Components sit in lib/velmora beside the program's folder, as in an installed tree.
  velm::load_component(program, {QDir::cleanPath(bin_dir + "/../lib/velmora")});

  velm::GuardedApplication app(argc, argv);
  int rc = 0;
  {
    velm::Halvane window;
    window.show();
    rc = app.exec();
  }
  // A camera scan still probing ends after its current device; wait for it before leaving.
  velm::stop_camera_scans(3000);
  velm::ModelLoadWorker::wait_all(3000);
  return rc;
}
