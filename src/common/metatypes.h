#pragma once
// Types carried by queued signals between threads, registered once before any queued connection.
#include <QMetaType>
#include <functional>
#include <opencv2/core.hpp>

#include "common/camera_entry.h"

Q_DECLARE_METATYPE(cv::Mat)

namespace velm {
using UiCallable = std::function<void()>;
// Registers cv::Mat, UiCallable and the list types; safe to call more than once.
void register_metatypes();
}  // namespace velm

Q_DECLARE_METATYPE(velm::UiCallable)
