// Test entry point: one QApplication for the whole run (offscreen unless the binary runs under X).
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "common/metatypes.h"

int main(int argc, char** argv) {
#ifndef VELM_X11_TESTS
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
  velm::register_metatypes();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
