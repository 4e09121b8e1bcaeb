#pragma once
// A test fixture for the face engine with its real networks: skipped when the build has no network
// runner, with a temporary folder for model copies and clips, and one set of networks made on
// first use.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <memory>
#include <string>

#include "components/face_engine/face_nets_seam.h"

namespace velm::faceeng {

class RealNetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_face_nets_built()) GTEST_SKIP() << "this build has no face network runner";
    ASSERT_TRUE(dir_.isValid());
  }
  FaceNets& nets() {
    if (!nets_) nets_ = make_real_face_nets(VELM_MODEL_DIR);
    return *nets_;
  }
  std::string path(const std::string& name) const { return dir_.filePath(QString::fromStdString(name)).toStdString(); }
  // Copies `src` into the temporary folder as `name`; gives the copy's path.
  std::string copy_as_model(const std::string& src, const std::string& name) {
    std::ifstream in(src, std::ios::binary);
    std::ofstream out(path(name), std::ios::binary);
    out << in.rdbuf();
    return path(name);
  }

  QTemporaryDir dir_;
  std::unique_ptr<FaceNets> nets_;
};

}  // namespace velm::faceeng
