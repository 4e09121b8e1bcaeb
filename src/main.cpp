// Launcher: start-up of the window component, the application object, the main window and the
// event loop.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>

#include "app/startup.h"
#include "outside/lang.h"

int main(int argc, char** argv) {
  const QString program = velm::program_file_path();
  const QString bin_dir = QFileInfo(program).absolutePath();
  // Components sit in lib/velmora beside the program's folder, as in an installed tree.
  velm::load_component(program, {QDir::cleanPath(bin_dir + "/../lib/velmora")});

  QApplication app(argc, argv);
  QLabel window(velm::t("app_title") + velm::VX);
  window.setWindowTitle(velm::t("app_title") + velm::VX);
  window.setAlignment(Qt::AlignCenter);
  window.resize(640, 360);
  window.show();
  return app.exec();
}
