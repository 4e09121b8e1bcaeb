#pragma once
// A reader for .tflite model files: the flatbuffer is walked by hand (tables, vtables, vectors,
// strings, buffers). Constant tensors are widened to 32-bit floats at load; half-precision weights
// behind a DEQUANTIZE operator become plain constants.
//
// What a builder may rely on once Model::read (or Model::validate) has succeeded:
// - Every tensor index in the model's inputs and outputs and in every operator's outputs names a
//   tensor. An operator input is a tensor index too, or -1 where an optional input is absent: only
//   the bias of CONV_2D, DEPTHWISE_CONV_2D and Convolution2DTransposeBias, or any input of an
//   operator this reader has no rules for.
// - Every tensor has at most kMaxRank dimensions, each at least 1; a constant holds exactly as many
//   values as its shape has elements. Computed tensors (model inputs and operator outputs) are
//   Float32, not constant, at most kMaxComputedElements each and kMaxTotalComputedElements together.
// - Each computed tensor has one source: it is a model input or the output of exactly one operator.
//   Operators come in running order: each input is a constant, a model input or an earlier
//   operator's output. Model inputs and outputs appear once each; model outputs are computed.
// - DEQUANTIZE of a half-precision constant is gone: its output is a constant of the same shape.
// - Operators the reader knows (the codes in `op`, and the custom Convolution2DTransposeBias) have
//   exactly one output and the inputs their kind takes: data inputs computed, parameter inputs
//   (filters, biases, axes, sizes, paddings, slopes) constant. A fused activation, where the
//   operator has one, is a value of Activation. Shapes are what the definitions imply, checked
//   with 64-bit arithmetic:
//   * CONV_2D x[N,H,W,C] filter[O,KH,KW,C] bias[O] -> y[N,OH,OW,O]; DEPTHWISE_CONV_2D filter
//     [1,KH,KW,O] with O = C * depth_multiplier; Convolution2DTransposeBias filter [O,KH,KW,C]
//     (options: at least three 32-bit integers: padding 1 SAME / 2 VALID, stride w, stride h);
//     AVERAGE/MAX_POOL_2D keep N and C. OH and OW are what the padding rule gives for the stride,
//     dilation and kernel (SAME: ceil(H / stride), VALID: ceil((H - (KH - 1) * dilation) /
//     stride); transposed SAME: H * stride, VALID: (H - 1) * stride + KH). Padding is Same or
//     Valid; strides, kernels and windows lie in 1..kMaxExtent, dilations in 1..kMaxDilation.
//     No window is larger than its padded input: SAME padding adds at most the input's own size
//     on each side (for the transposed convolution, the output's).
//   * What these window operators ask of the runtime is bounded (see the limits below): their
//     multiply-adds (output elements times the window, which for CONV_2D and the transposed
//     convolution spans the input channels too) and their window positions (output pixels times
//     the window's area; input pixels for the transposed convolution), per operator and in all.
//   * HARD_SWISH, RELU, RELU6, LOGISTIC: one input, output of its shape. DEQUANTIZE (of anything
//     but a half-precision constant) likewise, its input computed or a constant.
//   * ADD, MUL: two inputs, output of their broadcast shape (numpy rules).
//   * MEAN: axes integral in [-rank, rank), no repeats; output shape per keep_dims.
//   * RESIZE_BILINEAR: 4-D, N and C kept, size input = output H, W; not both align_corners and
//     half_pixel_centers.
//   * PRELU: slope broadcastable to the input, output of the input's shape.
//   * PAD: paddings [rank, 2] integral in 0..kMaxExtent, output = input + paddings.
//   * RESHAPE: same element count (the optional shape input absent or constant).
//   * CONCATENATION: options.axis in [0, rank) (negative axes are turned into this form), inputs of
//     the output's rank agreeing off the axis, their sizes on the axis summing to the output's.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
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

// Limits on what a model may ask for. The five models we ship have at most 354 operators, 544
// tensors, 404352 elements in one computed tensor and 9.7 million in all computed tensors
// together, convolution strides of 2, kernels of 5, pooling windows and strides of 128; their
// files are 0.2 to 1.3 MB. The limits leave room above that and keep a hostile file from asking
// for more than a few hundred MB.
inline constexpr size_t kMaxFileBytes = size_t{64} << 20;
inline constexpr int kMaxOperators = 4096;
inline constexpr int kMaxTensors = 16384;
inline constexpr int kMaxRank = 6;
inline constexpr int64_t kMaxComputedElements = int64_t{1} << 22;        // 16 MiB of floats
inline constexpr int64_t kMaxTotalComputedElements = int64_t{1} << 25;   // 128 MiB of floats
inline constexpr int kMaxExtent = 4096;  // kernel sizes, pool windows, strides, paddings
inline constexpr int kMaxDilation = 32;
// What the convolutions and pooling windows may ask of the runtime. The tensor limits above do not
// bound it: a 1024x1024 window over a 64x64 input has small tensors, yet the runtime plans a
// pointer for every window position and runs every multiply-add on every frame. The shipped
// models ask at most 8.0 million multiply-adds of one operator and 106 million in all, and
// 147 thousand window positions of one operator and 731 thousand in all (their largest window is
// 128x128, an average over a 128x128 input).
inline constexpr int64_t kMaxOperatorMultiplyAdds = int64_t{1} << 26;   // 67 million
inline constexpr int64_t kMaxTotalMultiplyAdds = int64_t{1} << 29;      // 537 million
inline constexpr int64_t kMaxOperatorWindowPositions = int64_t{1} << 24;  // 16.8 million: 128 MiB of pointers
inline constexpr int64_t kMaxTotalWindowPositions = int64_t{1} << 25;     // 256 MiB of pointers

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

  // Throws ModelError ("not a model", "truncated", ...) with the file name in the text. Files
  // larger than kMaxFileBytes are refused unread.
  static Model read_file(const std::string& path);
  // Reads and validates; ModelError names the operator (its index in the file) or the tensor and
  // what is wrong with it.
  static Model read(const std::vector<uint8_t>& bytes);

  // Checks the invariants listed at the top of this header (read() does so already; a model made
  // in memory can be checked the same way) and turns a negative concatenation axis into its
  // positive form. Throws ModelError naming the operator by its index in `operators`.
  void validate();
};

// "CONV_2D" for 3, "BUILTIN_<n>" for codes this reader has no name for.
std::string builtin_name(int code);

// Output size along one axis of a convolution or pooling window, as the file format defines the
// padding rules; 0 when a VALID window does not fit. For values within the limits above, 64 bits
// hold every intermediate.
int64_t window_output(Padding p, int64_t in, int64_t kernel, int64_t stride, int64_t dilation);
// The padding (before, after) that the padding rule puts around that axis of the input to give
// `out` outputs: none for VALID; for SAME what the windows reach past the input, the odd cell after.
std::pair<int64_t, int64_t> window_padding(Padding p, int64_t in, int64_t out, int64_t kernel, int64_t stride,
                                           int64_t dilation);

}  // namespace velm::tflite
