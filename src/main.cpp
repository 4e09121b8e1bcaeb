// Launcher: start-up of the window component, the application object, the main window and the
// event loop.
#include <QDir>
#include <QFileInfo>

#include "app/guarded_application.h"
#include "app/halvane.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  const QString program = velm::program_file_path();
  const QString bin_dir = QFileInfo(program).absolutePath();
  // Components sit in lib/velmora beside the program's folder, as in an installed tree.
  velm::load_component(program, {QDir::cleanPath(bin_dir + "/../lib/velmora")});

  velm::GuardedApplication app(argc, argv);
  velm::Halvane window;
  window.show();
  return app.exec();
}
