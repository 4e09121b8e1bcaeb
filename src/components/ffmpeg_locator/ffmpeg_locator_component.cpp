// The ffmpeg locator: finds a named tool's executable in the absolute entries of PATH, then in
// /usr/bin. Relative and empty PATH entries are never used, so the current folder cannot supply
// the program.
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QStringList>
#include <QtPlugin>
#include <cstdlib>
#include <stdexcept>

#include "outside/tool_locator.h"

namespace velm {

class FfmpegLocatorComponent final : public QObject, public outside::ToolLocatorModule {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID VELM_TOOL_LOCATOR_IID)
  Q_INTERFACES(velm::outside::ToolLocatorModule)

 public:
  QString _resolve_tool(const QString& name) override {
    if (name.isEmpty() || name.contains('/') || name == "." || name == "..")
      throw std::runtime_error("invalid tool name: " + name.toStdString());
    QStringList dirs;
    if (const char* path = std::getenv("PATH")) {
      for (const QString& d : QString::fromLocal8Bit(path).split(':'))
        if (d.startsWith('/')) dirs << d;
    }
    dirs << QStringLiteral("/usr/bin");
    for (const QString& d : dirs) {
      const QFileInfo f(QDir(d).filePath(name));
      if (f.isFile() && f.isExecutable()) return f.absoluteFilePath();
    }
    throw std::runtime_error(name.toStdString() + " not found in PATH or /usr/bin");
  }
};

}  // namespace velm

#include "ffmpeg_locator_component.moc"
