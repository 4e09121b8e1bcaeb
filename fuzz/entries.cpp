/*
 * Wraps each model or picture loader as a function over raw bytes that answers Accepted or
 * Refused, for the fuzz targets and the replay of saved inputs. Loaders that take a path get the
 * bytes through a scratch file that is rewritten on every call. When the reader accepts a model
 * and its estimated work stays within kRunBudget, the model is also run once, on zeros or on a
 * small flat frame. targets() pairs each entry with its name.
 */
#include "fuzz/entries.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include <QString>

#include "app/run_sources.h"
#include "components/face_engine/face_model.h"
#include "components/model_reader/face_nets.h"
#include "components/model_reader/net_builder.h"
#include "components/model_reader/tflite_model.h"
#include "components/segmentation/selfie_segmenter.h"

namespace velm::fuzz {

namespace {

using tflite::Model;
using tflite::ModelError;

// Rough multiply-adds of one run; networks above kRunBudget are built but not run: a valid but
// enormous network would stall the fuzzer, and the real ones run in their own tests. Small
// hand-made and mutated networks run.
constexpr double kRunBudget = 2e7;

// Sums, over every operator, its output element count times the multiply-adds per element. For
// example, a convolution with output 1x8x8x16 (1024 elements) and weights 16x3x3x8 costs 1024*72 =
// 73728. Operators without a case here count one per output element.
double work(const Model& m) {
  double total = 0;
  for (const tflite::Operator& o : m.operators) {
    double out = 1;
    for (int d : m.tensors[o.outputs[0]].shape) out *= d;
    double per = 1;
    // Shape of the operator's i-th input, or null when the operator has fewer inputs or marks that
    // slot absent with a negative index.
    auto shape = [&](size_t i) -> const std::vector<int>* {
      return i < o.inputs.size() && o.inputs[i] >= 0 ? &m.tensors[o.inputs[i]].shape : nullptr;
    };
    switch (o.builtin) {
      case tflite::op::kConv2D:
      case tflite::op::kDepthwiseConv2D:
      case tflite::op::kCustom:
        if (const auto* w = shape(1); w && w->size() == 4) per = static_cast<double>((*w)[1]) * (*w)[2] * (*w)[3];
        break;
      case tflite::op::kAveragePool2D:
      case tflite::op::kMaxPool2D:
        per = static_cast<double>(o.options.filter_h) * o.options.filter_w;
        break;
      // A mean reads every input element to make its output, so its cost is the input's element
      // count, counted once instead of per output element.
      case tflite::op::kMean:
        if (const auto* x = shape(0)) {
          per = 1;
          for (int d : *x) per *= d;
          out = 1;
        }
        break;
      default:
        break;
    }
    total += out * per;
  }
  return total;
}

// One file for the loaders that take a path, in a private folder removed at exit.
class ScratchFile {
 public:
  // mkdtemp replaces XXXXXX with a unique suffix and creates the folder, so separate fuzz
  // processes never share a file; failing to create it aborts.
  explicit ScratchFile(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    dir_ = dir;
    path_ = dir + "/" + name;
  }
  // Removes the file, then the folder; rmdir succeeds only once the folder is empty.
  ~ScratchFile() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Truncates and rewrites the same path on each call, aborting on any open, write or close
  // failure; a zero-length input skips fwrite and leaves an empty file.
  const std::string& write(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
    return path_;
  }

 private:
  std::string dir_, path_;
};

// One file per process, shared by the detector, landmarker and segmenter entries; each call
// overwrites the previous input.
const std::string& scratch(const uint8_t* data, size_t size) {
  static ScratchFile file("model.tflite");
  return file.write(data, size);
}

// The model in the bytes, when the reader takes it.
std::optional<Model> model_of(const uint8_t* data, size_t size) {
  try {
    return Model::read(std::vector<uint8_t>(data, data + size));
  } catch (const ModelError&) {
    return std::nullopt;
  }
}

// False when the reader refused the bytes, so a loader that still accepted them is created but not
// run.
bool cheap(const std::optional<Model>& m) { return m && work(*m) <= kRunBudget; }

// A 64-wide, 48-high, three-channel frame of one flat colour, small enough to keep each run short.
cv::Mat frame() { return cv::Mat(48, 64, CV_8UC3, cv::Scalar(90, 120, 150)); }

}  // namespace

Outcome read_model(const uint8_t* data, size_t size) {
  try {
    Model::read(std::vector<uint8_t>(data, data + size));
    return Outcome::Accepted;
  } catch (const ModelError&) {
    return Outcome::Refused;
  }
}

Outcome build_network(const uint8_t* data, size_t size) {
  try {
    const Model m = Model::read(std::vector<uint8_t>(data, data + size));
    tflite::Network net(m);
    if (work(m) <= kRunBudget) {
      const std::vector<int>& in = net.input_shape();  // NHWC
      // NHWC input shape reordered for a 4-d NCHW tensor of zeros; for example {1,192,192,3}
      // becomes {1,3,192,192}.
      const int nchw[4] = {in[0], in[3], in[1], in[2]};
      net.forward(cv::Mat(4, nchw, CV_32F, cv::Scalar(0)));
    }
    return Outcome::Accepted;
  } catch (const ModelError&) {
    return Outcome::Refused;
  }
}

Outcome create_detector(const uint8_t* data, size_t size) {
  const std::string& path = scratch(data, size);
  // Read again from the bytes only to pick the range and the run budget; the detector itself loads
  // the file at path.
  const std::optional<Model> m = model_of(data, size);
  // The range the model's input size suggests (192: full range); the other one is refused at its
  // input size.
  bool full = false;
  if (m && m->inputs.size() == 1) {
    const std::vector<int>& in = m->tensors[m->inputs[0]].shape;
    // One input of shape 1x192x192x3 gives full range and 1x128x128x3 short range; zero or several
    // inputs, or a refused read, also give short range.
    full = in.size() == 4 && in[1] == 192;
  }
  try {
    auto det = face::FaceDetector::create(path, full);
    if (cheap(m)) det->detect(frame(), 0.5f);
    return Outcome::Accepted;
  } catch (const ModelError&) {
    return Outcome::Refused;
  }
}

Outcome create_landmarker(const uint8_t* data, size_t size) {
  const std::string& path = scratch(data, size);
  try {
    auto lm = face::FaceLandmarker::create(path);
    if (cheap(model_of(data, size))) lm->run(frame(), {32, 24}, 40, 0.3f);
    return Outcome::Accepted;
  } catch (const ModelError&) {
    return Outcome::Refused;
  }
}

Outcome create_segmenter(const uint8_t* data, size_t size) {
  const std::string& path = scratch(data, size);
  try {
    segmentation::SelfieSegmenter seg(path);
    if (cheap(model_of(data, size))) seg.process(frame());
    return Outcome::Accepted;
  } catch (const ModelError&) {
    return Outcome::Refused;
  }
}

Outcome decode_photo(const uint8_t* data, size_t size) {
  try {
    faceeng::decode_model_picture(std::vector<uint8_t>(data, data + size), "photo.dfm");
    return Outcome::Accepted;
  } catch (const std::runtime_error&) {
    return Outcome::Refused;
  }
}

Outcome read_picture_file(const uint8_t* data, size_t size) {
  // A scratch file of its own, named "picture", apart from the one the model entries share.
  static ScratchFile file("picture");
  const std::string& path = file.write(data, size);
  // Any problem the reader reports counts as Refused; no exception is caught here.
  return read_picture(QString::fromStdString(path)).problem == PictureProblem::none ? Outcome::Accepted
                                                                                    : Outcome::Refused;
}

const std::vector<Target>& targets() {
  // Built once on the first call; each name is paired with its entry function.
  static const std::vector<Target> all = {{"reader", read_model},
                                          {"builder", build_network},
                                          {"detector", create_detector},
                                          {"landmarker", create_landmarker},
                                          {"segmenter", create_segmenter},
                                          {"photo", decode_photo},
                                          {"picture", read_picture_file}};
  return all;
}

}  // namespace velm::fuzz
