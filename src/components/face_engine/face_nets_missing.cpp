// Stand-in used when this build has no network runner: every attempt to build the nets fails with
// a reason the model information shows.
#include <stdexcept>

#include "components/face_engine/face_nets_seam.h"

namespace velm::faceeng {

bool real_face_nets_built() { return false; }

std::unique_ptr<FaceNets> make_real_face_nets(const std::string&, int) {
  throw std::runtime_error("this build has no face detection network runner");
}

}  // namespace velm::faceeng
