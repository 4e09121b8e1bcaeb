#pragma once
// A reader for .tflite model files: the flatbuffer is walked by hand (tables, vtables, vectors,
// strings, buffers). Constant tensors are widened to 32-bit floats at load; half-precision weights
// behind a DEQUANTIZE operator become plain constants.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velm::tflite {

// A model file that cannot be read, or a model that cannot be built.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TensorType : int8_t { Float32 = 0, Float16 = 1, Int32 = 2, UInt8 = 3, Int64 = 4, Int8 = 9 };

// Built-in operator codes used by the models we run (the file format's numbering).
namespace op {
inline constexpr int kAdd = 0, kAveragePool2D = 1, kConcatenation = 2, kConv2D = 3, kDepthwiseConv2D = 4,
                     kDequantize = 6, kLogistic = 14, kMaxPool2D = 17, kMul = 18, kRelu = 19, kRelu6 = 21,
                     kReshape = 22, kResizeBilinear = 23, kCustom = 32, kPad = 34, kMean = 40, kPrelu = 54,
                     kHardSwish = 117;
}  // namespace op

enum class Padding { Same = 0, Valid = 1 };
enum class Activation { None = 0, Relu = 1, ReluN1To1 = 2, Relu6 = 3, Tanh = 4 };

struct Tensor {
  std::string name;
  std::vector<int> shape;
  TensorType type = TensorType::Float32;
  // Constant contents widened to float (empty for activations).
  std::vector<float> data;
  bool constant = false;
};

// The options of the operators we understand; fields not used by an operator keep their defaults.
struct OpOptions {
  Padding padding = Padding::Same;
  int stride_w = 1, stride_h = 1;
  int dilation_w = 1, dilation_h = 1;
  int filter_w = 1, filter_h = 1;
  int depth_multiplier = 1;
  Activation activation = Activation::None;
  bool keep_dims = false;
  bool align_corners = false, half_pixel_centers = false;
  int axis = 0;
  std::vector<int> new_shape;
};

struct Operator {
  int builtin = -1;     // builtin operator code (op::kCustom for custom operators)
  std::string custom;   // custom operator name
  int version = 1;
  std::vector<int> inputs, outputs;  // tensor indices, -1 for an absent optional input
  OpOptions options;
  std::vector<uint8_t> custom_options;
  // "CONV_2D", or the custom name.
  std::string name() const;
};

struct Model {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;
  std::vector<int> inputs, outputs;
  std::string description;

  // Throws ModelError ("not a model", "truncated", ...) with the file name in the text.
  static Model read_file(const std::string& path);
  static Model read(const std::vector<uint8_t>& bytes);
};

// "CONV_2D" for 3, "BUILTIN_<n>" for codes this reader has no name for.
std::string builtin_name(int code);

}  // namespace velm::tflite
