// Assembling the screen-target list.
#include "sources/screen_targets.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QVariant>
#include <QVector>

#include "outside/lang.h"

namespace velm {

// The list label of a monitor, with its pixel size.
QString monitor_target_text(int width, int height) {
  return QStringLiteral("桌面屏幕 (") + QString::number(width) + QStringLiteral("×") +
         QString::number(height) + QStringLiteral(")");
}

QString window_target_text(const QString& title) {
  constexpr int kMax = 50;
  // Code points are counted through UCS-4, so a character outside the BMP is never split at the
  // cut. Example: a 60-point title keeps 50 points plus "…".
  const QVector<uint> points = title.toUcs4();
  if (points.size() <= kMax) return title;
  return QString::fromUcs4(points.constData(), kMax) + QStringLiteral("…");
}

std::vector<ScreenTarget> assemble_screen_targets(
    bool with_monitors, const std::function<std::vector<PixelRect>()>& monitors,
    const std::function<std::vector<WindowInfo>()>& windows) {
  std::vector<ScreenTarget> out;
  if (with_monitors) {
    try {
      if (!monitors) throw GrabError("no monitor source");
      const std::vector<PixelRect> rects = monitors();
      // Starts at 1 to leave out entry 0, the whole desktop. Each target keeps its index in the
      // grabber's list, which is what grab_screen_frame looks up.
      for (size_t i = 1; i < rects.size(); ++i) {
        out.push_back(ScreenTarget::monitor(
            static_cast<int>(i), monitor_target_text(rects[i].width, rects[i].height)));
      }
    } catch (...) {
      // Any failure to list the monitors still offers monitor 1, under the translated desktop
      // label.
      out.push_back(ScreenTarget::monitor(1, t("src_desktop")));
    }
  }
  try {
    const std::vector<WindowInfo> wins = windows ? windows() : std::vector<WindowInfo>{};
    // Built apart and added only at the end, so a throw partway through adds no window at all.
    std::vector<ScreenTarget> entries;
    for (const WindowInfo& w : wins) {
      // Windows without a title are left out of the list.
      if (w.title.isEmpty()) continue;
      entries.push_back(ScreenTarget::window(w.id, window_target_text(w.title)));
    }
    out.insert(out.end(), entries.begin(), entries.end());
  } catch (...) {
    // No window entries: the list keeps its monitors.
  }
  return out;
}

std::vector<ScreenTarget> list_screen_targets(bool with_monitors) {
  auto monitors = []() -> std::vector<PixelRect> {
    ScreenGrabberPtr g = make_screen_grabber();
    if (!g) throw GrabError("no screen grabber");
    // Closes the grabber on every way out of the lambda, including when open() or monitors()
    // throws. The unique_ptr then frees it.
    struct Closer {
      ScreenGrabber* g;
      ~Closer() { g->close(); }
    } closer{g.get()};
    g->open();
    return g->monitors();
  };
  return assemble_screen_targets(with_monitors, monitors, list_top_level_windows);
}

void fill_screen_target_combo(QComboBox* win_cb, const std::vector<ScreenTarget>& targets) {
  if (!win_cb) return;
  // Blocks the combo's signals, so clearing, refilling and choosing the first item emit no change
  // signals.
  const QSignalBlocker block(win_cb);
  win_cb->clear();
  for (const ScreenTarget& target : targets)
    win_cb->addItem(target.text, QVariant::fromValue(target));
  if (win_cb->count() > 0) win_cb->setCurrentIndex(0);
}

}  // namespace velm
