// Test entry point: one QApplication for the whole run (offscreen unless the binary runs under X).
// Started with VELM_TEST_CHILD set, the binary runs that child body instead (support/test_children.h).
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "app/runtime_dir.h"
#include "common/metatypes.h"
#include "support/test_children.h"

int main(int argc, char** argv) {
#ifndef VELM_X11_TESTS
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
  velm::give_private_runtime_dir();  // as the launcher does: Qt says nothing of a missing one
  velm::register_metatypes();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  if (const char* child = std::getenv(velm::testing::kTestChildVariable)) return velm::testing::run_child_body(child);
  return RUN_ALL_TESTS();
}
