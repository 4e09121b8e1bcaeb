#pragma once
// One camera found by the camera scan: its capture index and its display name.
#include <QMetaType>
#include <QString>
#include <vector>

namespace velm {

struct CameraEntry {
  int index = 0;
  QString name;
  bool operator==(const CameraEntry& o) const { return index == o.index && name == o.name; }
};
using CameraEntryList = std::vector<CameraEntry>;

}  // namespace velm

Q_DECLARE_METATYPE(velm::CameraEntry)
Q_DECLARE_METATYPE(velm::CameraEntryList)
