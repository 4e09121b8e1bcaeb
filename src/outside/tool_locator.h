#pragma once
// The ffmpeg locator: the path of a named tool's executable.
#include <QObject>
#include <QString>

namespace velm::outside {

inline constexpr const char* kToolLocatorName = "quendra.ffmpeg.ffmpeg";

class ToolLocatorModule {
 public:
  virtual ~ToolLocatorModule() = default;
  // The executable's path for `name` (for example "ffmpeg"); throws when it cannot be found.
  virtual QString _resolve_tool(const QString& name) = 0;
};

}  // namespace velm::outside

#define VELM_TOOL_LOCATOR_IID "org.velmora.ToolLocatorModule/1"
Q_DECLARE_INTERFACE(velm::outside::ToolLocatorModule, VELM_TOOL_LOCATOR_IID)
