// What the reader checks before a builder sees a model: a valid small network, broken one way at a
// time, must be refused with a message that names the operator or tensor and what is wrong.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "components/model_reader/tflite_model.h"
#include "support/tflite_writer.h"

namespace velm::tflite {
namespace {

// input [1,6,6,2] -> CONV_2D 3x3 SAME (filter [3,3,3,2], bias [3]) -> [1,6,6,3] -> RELU; output.
// A tensor "t<index>" added to the model; a constant holds 0.5 everywhere.
int add_tensor(Model& m, std::vector<int> shape, bool constant) {
  Tensor t;
  // The name comes from the tensor's index before it is pushed, so in a Net x, w, b, y and z are
  // t0 to t4, which the refusal messages quote.
  t.name = "t" + std::to_string(m.tensors.size());
  t.shape = std::move(shape);
  if (constant) {
    size_t n = 1;
    for (int d : t.shape) n *= static_cast<size_t>(d);
    // A constant gets one value per element, the product of its dimensions: the filter [3,3,3,2]
    // gets 54 values and the bias [3] gets 3, so the base model passes the value-count rule; an
    // empty shape gives one value.
    t.data.assign(n, 0.5f);
    t.constant = true;
  }
  m.tensors.push_back(t);
  // The index returned is the new tensor's place in m.tensors, which is what operators and the
  // model's inputs and outputs list.
  return static_cast<int>(m.tensors.size()) - 1;
}

// Net builds the smallest model the refusal cases start from: one input, a convolution with filter
// and bias, then a RELU whose result is the only model output; each case changes it in one way.
struct Net {
  Model m;
  // Indices of the tensors made by the constructor, 0 to 4 in this order; w and b are constants.
  int x, w, b, y, z;

  int tensor(std::vector<int> shape, bool constant = false) { return add_tensor(m, std::move(shape), constant); }
  // The returned reference points into m.operators and holds only until the next operator is
  // pushed, so callers set its options before adding more.
  Operator& add(int code, std::vector<int> ins, std::vector<int> outs) {
    Operator o;
    o.builtin = code;
    o.inputs = std::move(ins);
    o.outputs = std::move(outs);
    m.operators.push_back(o);
    return m.operators.back();
  }
  // The tensors are made before the operators so the operators can name them; conv() relies on
  // CONV_2D being operator 0 and the RELU operator 1.
  Net() {
    x = tensor({1, 6, 6, 2});
    w = tensor({3, 3, 3, 2}, true);
    b = tensor({3}, true);
    y = tensor({1, 6, 6, 3});
    z = tensor({1, 6, 6, 3});
    add(op::kConv2D, {x, w, b}, {y});
    add(op::kRelu, {y}, {z});
    m.inputs = {x};
    m.outputs = {z};
  }
  Operator& conv() { return m.operators[0]; }
  Tensor& t(int i) { return m.tensors[i]; }
};

// An extra operator appended after the base network, from z.
struct Extra {
  int code;
  std::vector<std::vector<int>> const_shapes;  // constants, after z among the inputs
  std::vector<float> const_values;             // for the first constant, when given
  std::vector<int> out_shape;
};

// Feeds z, then each constant in order, to one new operator and makes its output the model's only
// output; z stays computed but is no longer listed. The returned index lets a later operator read
// the new tensor.
int append(Net& n, const Extra& e) {
  std::vector<int> ins = {n.z};
  for (size_t i = 0; i < e.const_shapes.size(); ++i) {
    const int c = n.tensor(e.const_shapes[i], true);
    // Only the first constant takes the given values, and they replace its data regardless of its
    // shape: MEAN with {{2}} and {1, 4} gets the axes 1 and 4.
    if (i == 0 && !e.const_values.empty()) n.t(c).data = e.const_values;
    ins.push_back(c);
  }
  const int out = n.tensor(e.out_shape);
  n.add(e.code, ins, {out});
  // Replacing rather than adding keeps one model output, so several appends, each reading z, leave
  // the earlier results computed but unlisted.
  n.m.outputs = {out};
  return out;
}

// One refusal case: name labels the test instance, breakit changes a valid Net in one way, and
// message must occur somewhere in the refusal's text, so a case may quote a whole message or only
// its telling part.
struct Case {
  const char* name;
  std::function<void(Net&)> breakit;
  const char* message;  // a part of the ModelError's text
};

// gtest looks up PrintTo in the parameter's namespace; with it a failing instance prints the
// case's name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A private folder, removed with what it holds.
class TempDir final {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is passed;
  // when it fails path_ stays empty and valid() is false, which each test asserts before using the
  // folder.
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "velm-model-XXXXXX").string();
    if (::mkdtemp(t.data())) path_ = t;
  }
  // remove_all with an error_code reports failure there instead of throwing, so the destructor
  // cannot throw.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool valid() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns the ModelError's text, or "accepted" when validate returns normally; other exceptions
// pass through. validate may also rewrite the model, as the negative concatenation axis below
// shows.
std::string refusal(Model& m) {
  try {
    m.validate();
  } catch (const ModelError& e) {
    return e.what();
  }
  return "accepted";
}

// Indices in the messages follow Net: operator 0 is CONV_2D, 1 is RELU, appended operators start
// at 2, and tensors 0 to 4 are x, w, b, y and z, with new ones from 5. A constant listed as model
// output counts as never computed, and a model input as already computed, so writing either is
// refused.
const std::vector<Case> kBroken = {
    {"filter_index_minus1", [](Net& n) { n.conv().inputs[1] = -1; }, "operator 0 (CONV_2D): lacks input 1"},
    {"input_index_past_end", [](Net& n) { n.conv().inputs[0] = 99; }, "input 0 names tensor 99, which does not exist"},
    {"input_index_below_minus1", [](Net& n) { n.conv().inputs[0] = -2; }, "input 0 names tensor -2"},
    {"output_index_minus1", [](Net& n) { n.m.operators[1].outputs = {-1}; },
     "operator 1 (RELU): output 0 names tensor -1, which does not exist"},
    {"no_output", [](Net& n) { n.m.operators[1].outputs.clear(); }, "operator 1 (RELU): has no output"},
    {"two_outputs", [](Net& n) { n.m.operators[1].outputs.push_back(n.tensor({1})); },
     "operator 1 (RELU): has 2 outputs where it makes one"},
    {"model_input_past_end", [](Net& n) { n.m.inputs = {5}; }, "the model's inputs name tensor 5"},
    {"model_input_twice", [](Net& n) { n.m.inputs = {n.x, n.x}; }, "the model's input tensor 0 \"t0\" is listed twice"},
    {"model_input_constant", [](Net& n) { n.m.inputs = {n.x, n.b}; }, "the model's input tensor 2 \"t2\" is a constant"},
    {"model_output_minus1", [](Net& n) { n.m.outputs = {-1}; }, "the model's outputs name tensor -1"},
    {"model_output_twice", [](Net& n) { n.m.outputs = {n.z, n.z}; }, "is listed twice"},
    {"model_output_never_computed", [](Net& n) { n.m.outputs = {n.tensor({1, 2})}; },
     "the model's output tensor 5 \"t5\" is never computed"},
    {"model_output_constant", [](Net& n) { n.m.outputs = {n.w}; }, "the model's output tensor 1 \"t1\" is never computed"},
    {"used_before_computed", [](Net& n) { std::swap(n.m.operators[0], n.m.operators[1]); },
     "operator 0 (RELU): input 0 (tensor 3 \"t3\") is used before it is computed"},
    {"computed_twice", [](Net& n) { n.m.operators[1].outputs = {n.y}; },
     "operator 1 (RELU): output 0 (tensor 3 \"t3\") is already computed before"},
    {"writes_model_input", [](Net& n) { n.m.operators[1].outputs = {n.x}; }, "is already computed before"},
    {"writes_constant", [](Net& n) { n.m.operators[1].outputs = {n.b}; }, "output 0 (tensor 2 \"t2\") is a constant"},
    {"computed_not_float", [](Net& n) { n.t(n.z).type = TensorType::Int32; }, "(tensor 4 \"t4\") is not a float tensor"},
    {"unknown_type", [](Net& n) { n.t(n.b).type = static_cast<TensorType>(5); }, "tensor 2 \"t2\" has an unsupported type 5"},
    {"constant_short_of_values", [](Net& n) { n.t(n.b).data.pop_back(); },
     "tensor 2 \"t2\" holds 2 values where its shape [3] needs 3"},
    {"dimension_zero", [](Net& n) { n.t(n.y).shape[1] = 0; }, "tensor 3 \"t3\" has a dimension of 0 in its shape [1, 0, 6, 3]"},
    {"dimension_negative", [](Net& n) { n.t(n.y).shape[2] = -6; }, "has a dimension of -6"},
    {"rank_7", [](Net& n) { n.t(n.z).shape = {1, 1, 1, 1, 1, 1, 1}; }, "has 7 dimensions, more than 6"},
    {"shape_overflows", [](Net& n) { n.t(n.z).shape = {65536, 65536, 65536, 65536, 65536, 65536}; },
     "has a shape of too many elements"},
    {"computed_too_large", [](Net& n) { n.t(n.z).shape = {1, 4096, 4096, 1}; },
     "operator 1 (RELU): output 0 (tensor 4 \"t4\") has 16777216 elements, more than 4194304"},
    {"computed_too_large_together",
     [](Net& n) {
       // 1x1024x1024x3 is 3145728 elements, under the 4194304 allowed for one tensor, so only the
       // sum can refuse: y, z and the nine RELUs make 11 x 3145728 = 34603008, over 33554432,
       // while ten such tensors, even with x's 2097152, would reach exactly 33554432 and not more.
       n.t(n.x).shape = {1, 1024, 1024, 2};
       n.t(n.y).shape = n.t(n.z).shape = {1, 1024, 1024, 3};
       // Each RELU reads z, so the nine are siblings rather than a chain, and only the last is a
       // model output.
       for (int i = 0; i < 9; ++i) append(n, {op::kRelu, {}, {}, {1, 1024, 1024, 3}});
     },
     "the computed tensors have more than 33554432 elements together"},
    {"conv_input_constant", [](Net& n) { n.conv().inputs[0] = n.w; }, "operator 0 (CONV_2D): input 0 must be computed, not a constant"},
    {"conv_filter_computed", [](Net& n) { n.conv().inputs[1] = n.x; }, "input 1 must be a constant"},
    {"conv_one_input", [](Net& n) { n.conv().inputs = {n.x}; }, "operator 0 (CONV_2D): has 1 inputs where it takes 2 to 3"},
    {"conv_filter_3d", [](Net& n) { n.t(n.w).shape = {3, 9, 2}; }, "its filter [3, 9, 2] is not 4-dimensional"},
    {"conv_input_3d", [](Net& n) { n.t(n.x).shape = {6, 6, 2}; }, "its input [6, 6, 2] is not 4-dimensional"},
    {"conv_filter_channels", [](Net& n) { n.t(n.x).shape[3] = 4; }, "has a filter for 2 channels on an input of 4"},
    {"conv_output_channels",
     [](Net& n) {
       // y and z change together so the RELU still keeps its input's shape and only the
       // convolution's channel rule is broken.
       n.t(n.y).shape[3] = 4;
       n.t(n.z).shape[3] = 4;
     },
     "has an output of 4 channels where its filter makes 3"},
    {"conv_bias_size", [](Net& n) { n.t(n.b).shape = {2}, n.t(n.b).data.resize(2); }, "has a bias of 2 values for 3 channels"},
    {"conv_bias_computed", [](Net& n) { n.conv().inputs[2] = n.x; }, "input 2 must be a constant"},
    {"conv_output_size", [](Net& n) { n.conv().options.stride_h = 2; }, "its output [1, 6, 6, 3] should be 3x6 for its input"},
    {"conv_valid_window_too_big",
     [](Net& n) {
       // Dilation 4 makes the window (3 - 1) x 4 + 1 = 9 columns wide, as the message's 3x9 says,
       // and without padding 9 does not fit in 6.
       n.conv().options.padding = Padding::Valid;
       n.conv().options.dilation_w = 4;
     },
     "its window 3x9 does not fit its input [1, 6, 6, 2] without padding"},
    {"conv_batch", [](Net& n) { n.t(n.y).shape[0] = 2, n.t(n.z).shape[0] = 2; }, "does not keep the batch size"},
    {"conv_stride_zero", [](Net& n) { n.conv().options.stride_w = 0; }, "has a stride of 0 (1 to 4096 allowed)"},
    {"conv_stride_huge", [](Net& n) { n.conv().options.stride_h = 1 << 30; }, "has a stride of 1073741824"},
    {"conv_dilation_33", [](Net& n) { n.conv().options.dilation_h = 33; }, "has a dilation of 33 (1 to 32 allowed)"},
    {"conv_padding_2", [](Net& n) { n.conv().options.padding = static_cast<Padding>(2); }, "has an unknown padding 2"},
    {"conv_activation_9", [](Net& n) { n.conv().options.activation = static_cast<Activation>(9); },
     "has an unknown fused activation 9"},
    {"depthwise_filter_start",
     [](Net& n) {
       // The base filter [3, 3, 3, 2] is kept, while a depthwise filter must start with 1.
       n.conv().builtin = op::kDepthwiseConv2D;
       n.t(n.w).shape = {3, 3, 3, 2};
     },
     "operator 0 (DEPTHWISE_CONV_2D): has a filter [3, 3, 3, 2] that does not start with 1"},
    {"depthwise_multiplier",
     [](Net& n) {
       // The filter [1, 3, 3, 6] needs 1 x 3 x 3 x 6 = 54 values, reset so the value count holds;
       // 2 input channels times a multiplier of 2 make 4, not the filter's 6.
       n.conv().builtin = op::kDepthwiseConv2D;
       n.t(n.w).shape = {1, 3, 3, 6};
       n.t(n.w).data.assign(54, 0.f);
       n.conv().options.depth_multiplier = 2;
     },
     "has a filter of 6 channels for an input of 2 channels and a depth multiplier of 2"},
    {"depthwise_multiplier_zero",
     [](Net& n) {
       // 27 values fit [1, 3, 3, 3], so the multiplier of 0 is what is refused.
       n.conv().builtin = op::kDepthwiseConv2D;
       n.t(n.w).shape = {1, 3, 3, 3};
       n.t(n.w).data.assign(27, 0.f);
       n.conv().options.depth_multiplier = 0;
     },
     "has a depth multiplier of 0"},
    {"relu_two_inputs", [](Net& n) { n.m.operators[1].inputs = {n.y, n.y}; }, "operator 1 (RELU): has 2 inputs where it takes 1"},
    {"relu_shape", [](Net& n) { n.t(n.z).shape = {1, 36, 3}; },
     "operator 1 (RELU): turns an input of shape [1, 6, 6, 3] into an output of shape [1, 36, 3]"},
    {"hard_swish_constant_input", [](Net& n) { n.m.operators[1].builtin = op::kHardSwish, n.m.operators[1].inputs = {n.b}; },
     "operator 1 (HARD_SWISH): input 0 must be computed"},
    {"add_cannot_broadcast", [](Net& n) { append(n, {op::kAdd, {}, {}, {1, 6, 6, 3}}), n.m.operators[2].inputs = {n.z, n.x}; },
     "operator 2 (ADD): cannot broadcast [1, 6, 6, 3] with [1, 6, 6, 2]"},
    {"mul_output_shape", [](Net& n) { append(n, {op::kMul, {}, {}, {1, 6, 6, 1}}), n.m.operators[2].inputs = {n.z, n.y}; },
     "operator 2 (MUL): has an output of shape [1, 6, 6, 1] where its inputs make [1, 6, 6, 3]"},
    {"mean_axis_out_of_range", [](Net& n) { append(n, {op::kMean, {{2}}, {1, 4}, {1, 6}}); },
     "operator 2 (MEAN): has an axis 4 (whole numbers -4 to 3 allowed)"},
    {"mean_axis_fraction", [](Net& n) { append(n, {op::kMean, {{2}}, {1, 1.5f}, {1, 6}}); }, "has an axis 1.5"},
    {"mean_axis_twice", [](Net& n) { append(n, {op::kMean, {{2}}, {1, -3}, {1, 3}}); }, "names axis 1 twice"},
    {"mean_output_shape", [](Net& n) { append(n, {op::kMean, {{2}}, {1, 2}, {1, 1, 1, 3}}); },
     "has an output of shape [1, 1, 1, 3] where its input and axes make [1, 3]"},
    {"pool_window_zero",
     [](Net& n) {
       // append returns the output's index, so the new operator's options are reached as operator
       // 2 after it returns.
       append(n, {op::kMaxPool2D, {}, {}, {1, 6, 6, 3}});
       n.m.operators[2].options.filter_w = 0;
     },
     "operator 2 (MAX_POOL_2D): has a window width of 0"},
    {"pool_channels", [](Net& n) { append(n, {op::kAveragePool2D, {}, {}, {1, 6, 6, 2}}); },
     "does not keep the channels of its input"},
    {"pool_output_size",
     [](Net& n) {
       // Per the expected text, a 2x2 window on the 6x6 input with the options otherwise left as
       // they are should keep 6x6, so the 3x3 output is refused.
       append(n, {op::kAveragePool2D, {}, {}, {1, 3, 3, 3}});
       n.m.operators[2].options.filter_h = n.m.operators[2].options.filter_w = 2;
     },
     "its output [1, 3, 3, 3] should be 6x6"},
    {"resize_size_mismatch", [](Net& n) { append(n, {op::kResizeBilinear, {{2}}, {12, 12}, {1, 12, 10, 3}}); },
     "operator 2 (RESIZE_BILINEAR): has an output of shape [1, 12, 10, 3] where its size is 12x12"},
    {"resize_size_values", [](Net& n) { append(n, {op::kResizeBilinear, {{3}}, {12, 12, 1}, {1, 12, 12, 3}}); },
     "has a size of 3 values where it needs 2"},
    {"resize_both_corner_rules",
     [](Net& n) {
       // Size 12x12 and output [1, 12, 12, 3] agree, so only the two corner options set together
       // are refused.
       append(n, {op::kResizeBilinear, {{2}}, {12, 12}, {1, 12, 12, 3}});
       n.m.operators[2].options.align_corners = n.m.operators[2].options.half_pixel_centers = true;
     },
     "has both align_corners and half_pixel_centers"},
    {"resize_one_input", [](Net& n) { append(n, {op::kResizeBilinear, {}, {}, {1, 12, 12, 3}}); },
     "has 1 inputs where it takes 2"},
    {"prelu_slope", [](Net& n) { append(n, {op::kPrelu, {{2}}, {}, {1, 6, 6, 3}}); },
     "operator 2 (PRELU): has a slope of shape [2] that does not fit its input [1, 6, 6, 3]"},
    {"pad_negative", [](Net& n) { append(n, {op::kPad, {{4, 2}}, {0, 0, -1, 0, 0, 0, 0, 0}, {1, 5, 6, 3}}); },
     "operator 2 (PAD): has a padding -1 (whole numbers 0 to 4096 allowed)"},
    {"pad_count", [](Net& n) { append(n, {op::kPad, {{3, 2}}, {}, {1, 7, 7, 4}}); },
     "has 6 padding values for an input of 4 dimensions"},
    {"pad_output", [](Net& n) { append(n, {op::kPad, {{4, 2}}, {0, 0, 1, 1, 0, 0, 0, 0}, {1, 8, 8, 3}}); },
     "has an output of shape [1, 8, 8, 3] where its paddings make [1, 8, 6, 3]"},
    {"reshape_size", [](Net& n) { append(n, {op::kReshape, {}, {}, {1, 100}}); },
     "operator 2 (RESHAPE): turns [1, 6, 6, 3] into [1, 100], of another size"},
    {"reshape_shape_computed",
     [](Net& n) {
       // 1 x 108 equals 1 x 6 x 6 x 3, so the size rule passes and the computed second input y is
       // what is refused.
       append(n, {op::kReshape, {}, {}, {1, 108}});
       n.m.operators[2].inputs.push_back(n.y);
     },
     "input 1 must be a constant"},
    {"concat_axis", [](Net& n) { append(n, {op::kConcatenation, {}, {}, {1, 6, 6, 3}}), n.m.operators[2].options.axis = 4; },
     "operator 2 (CONCATENATION): has an axis of 4 (-4 to 3 allowed)"},
    {"concat_sum",
     [](Net& n) {
       // The message reads axis -1 as 3: z's 3 channels and y's 3 join into 6, not the output's 7.
       append(n, {op::kConcatenation, {}, {}, {1, 6, 6, 7}});
       n.m.operators[2].inputs = {n.z, n.y};
       n.m.operators[2].options.axis = -1;
     },
     "joins 6 along axis 3 into an output of 7"},
    {"concat_off_axis",
     [](Net& n) {
       // Along axis 2 the widths would add, but x has 2 channels where the output has 5, so x's
       // other dimensions do not match.
       append(n, {op::kConcatenation, {}, {}, {1, 6, 6, 5}});
       n.m.operators[2].inputs = {n.z, n.x};
       n.m.operators[2].options.axis = 2;
     },
     "cannot join its input [1, 6, 6, 3] into [1, 6, 6, 5] along axis 2"},
    {"transpose_conv_padding",
     [](Net& n) {
       // The constants are the filter [3, 2, 2, 3] and the bias [3]; the first argument of
       // transpose_opts is the padding code, which the message reports as unknown when it is 0.
       // The 12x12 output is the size the next case's message expects for these options.
       append(n, {op::kCustom, {{3, 2, 2, 3}, {3}}, {}, {1, 12, 12, 3}});
       Operator& o = n.m.operators[2];
       o.custom = "Convolution2DTransposeBias";
       o.custom_options = fbwrite::transpose_opts(0, 2, 2);
     },
     "operator 2 (Convolution2DTransposeBias): has an unknown padding 0"},
    {"transpose_conv_output",
     [](Net& n) {
       // Padding 1 passes here, so the 13 rows against the expected 12 are what is refused.
       append(n, {op::kCustom, {{3, 2, 2, 3}, {3}}, {}, {1, 13, 12, 3}});
       Operator& o = n.m.operators[2];
       o.custom = "Convolution2DTransposeBias";
       o.custom_options = fbwrite::transpose_opts(1, 2, 2);
     },
     "its output [1, 13, 12, 3] should be 12x12"},
    {"dequantize_two_inputs", [](Net& n) { append(n, {op::kDequantize, {{1}}, {}, {1, 6, 6, 3}}); },
     "operator 2 (DEQUANTIZE): has 2 inputs where it takes 1"},
    {"too_many_operators",
     [](Net& n) {
       // kMaxOperators appended to the Net's two operators makes the 4098 the message counts
       // against a limit of 4096.
       for (int i = 0; i < kMaxOperators; ++i) append(n, {op::kRelu, {}, {}, {1, 1, 1, 1}});
     },
     "the model has 4098 operators, more than 4096"},
};

class BrokenModel : public ::testing::TestWithParam<Case> {};

TEST_P(BrokenModel, IsRefusedWithItsReason) {
  Net n;
  // The unbroken Net must pass first, so any refusal afterwards comes from the case's change;
  // ASSERT ends the instance if the base model is refused.
  ASSERT_EQ(refusal(n.m), "accepted");
  GetParam().breakit(n);
  const std::string what = refusal(n.m);
  // find over the whole text lets a case match part of a message; the full text is printed when it
  // does not.
  EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
}

// Instances are named after their cases, so kBroken's names must be unique and use only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Reader, BrokenModel, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// What the rules must still let through.
TEST(ModelValidation, AcceptsWhatTheBuildersTake) {
  {
    Net n;  // the bias may be absent or -1
    // A bias of -1 and no third input are both accepted, matching "takes 2 to 3" in
    // conv_one_input.
    n.conv().inputs = {n.x, n.w, -1};
    EXPECT_EQ(refusal(n.m), "accepted");
    n.conv().inputs = {n.x, n.w};
    EXPECT_EQ(refusal(n.m), "accepted");
  }
  {
    Net n;  // an operator without rules here keeps -1 inputs and several outputs; the builder decides
    // Per its comment the reader has no rules for code 25, so the -1 input and the second output,
    // tensors 5 and 6, pass.
    n.add(25, {n.z, -1}, {n.tensor({1, 6, 6, 3}), n.tensor({2})});
    EXPECT_EQ(refusal(n.m), "accepted");
  }
  {
    Net n;  // a negative concatenation axis comes out counted from the front
    // z and y, both [1, 6, 6, 3], joined along the last axis make [1, 6, 6, 6].
    append(n, {op::kConcatenation, {}, {}, {1, 6, 6, 6}});
    n.m.operators[2].inputs = {n.z, n.y};
    n.m.operators[2].options.axis = -1;
    EXPECT_EQ(refusal(n.m), "accepted");
    // validate stores the axis it resolved, so -1 on four dimensions reads back as 3.
    EXPECT_EQ(n.m.operators[2].options.axis, 3);
  }
  {
    Net n;  // stride 2 SAME on an odd size, VALID with a dilated kernel, and a channel gate
    // SAME with stride 2 rounds up: 7 rows give 4 and 9 columns give 5, the output shape set
    // below.
    n.t(n.x).shape = {1, 7, 9, 2};
    n.conv().options.stride_h = n.conv().options.stride_w = 2;
    n.t(n.y).shape = n.t(n.z).shape = {1, 4, 5, 3};
    EXPECT_EQ(refusal(n.m), "accepted");
    // VALID with dilation 2 in height makes a 5-row window, leaving 7 - 5 + 1 = 3 rows; the
    // 3-column window leaves 9 - 3 + 1 = 7 columns.
    n.conv().options.padding = Padding::Valid;
    n.conv().options.stride_h = n.conv().options.stride_w = 1;
    n.conv().options.dilation_h = 2;
    n.t(n.y).shape = n.t(n.z).shape = {1, 3, 7, 3};
    EXPECT_EQ(refusal(n.m), "accepted");
    // MEAN over axes 1 and 2 with keep_dims gives [1, 1, 1, 3], one value per channel; keep_dims
    // is set after append because Extra carries no options.
    const int g = append(n, {op::kMean, {{2}}, {1, 2}, {1, 1, 1, 3}});
    n.m.operators[2].options.keep_dims = true;
    const int out = n.tensor({1, 3, 7, 3});
    // MUL broadcasts the [1, 1, 1, 3] gate over z's [1, 3, 7, 3]; the gate stays computed but is
    // no longer a model output.
    n.add(op::kMul, {g, n.z}, {out});
    n.m.outputs = {out};
    EXPECT_EQ(refusal(n.m), "accepted");
  }
}

// A chain of window operators after one input, each made to the reader's shape rules, so that only
// what a case is about can refuse it.
struct Chain {
  // Chain builds a linear model: each added operator reads the previous result, and last names the
  // newest computed tensor, which is also the model's only output.
  Model m;
  int last;

  // The input is both model input and output, so a Chain with no operators is already a model.
  explicit Chain(std::vector<int> input) {
    last = tensor(std::move(input));
    m.inputs = {last};
    m.outputs = {last};
  }
  int tensor(std::vector<int> shape, bool constant = false) { return add_tensor(m, std::move(shape), constant); }
  const std::vector<int>& shape() const { return m.tensors[last].shape; }
  Operator& add(int code, std::vector<int> ins, std::vector<int> out_shape) {
    Operator o;
    o.builtin = code;
    o.inputs = std::move(ins);
    // The output tensor is made inside add, after the caller built ins while last still named the
    // input, and last is moved to it before the operator is stored.
    last = tensor(std::move(out_shape));
    o.outputs = {last};
    m.operators.push_back(o);
    m.outputs = {last};
    return m.operators.back();
  }
  // Output size along axis 1 (height) or 2 (width) of the current tensor, from the reader's own
  // window_output, so the chain's shapes follow the reader's rules.
  int out(Padding p, int axis, int k, int stride, int dilation) const {
    return static_cast<int>(window_output(p, shape()[axis], k, stride, dilation));
  }
  // The shape is copied because add moves last; batch s[0] and channels s[3] pass through
  // unchanged.
  Chain& pool(int code, int k, int stride, Padding p) {
    const std::vector<int> s = shape();
    Operator& o = add(code, {last}, {s[0], out(p, 1, k, stride, 1), out(p, 2, k, stride, 1), s[3]});
    o.options.filter_h = o.options.filter_w = k;
    o.options.stride_h = o.options.stride_w = stride;
    o.options.padding = p;
    return *this;
  }
  // The filter [cout, k, k, cin] is made before add, while shape() still describes the input, and
  // there is no bias; dilation d widens the window to (k - 1) x d + 1, so k 3 and d 32 make the 65
  // used below.
  Chain& conv(int cout, int k, Padding p, int dilation = 1) {
    const std::vector<int> s = shape();
    const int w = tensor({cout, k, k, s[3]}, true);
    Operator& o = add(op::kConv2D, {last, w}, {s[0], out(p, 1, k, 1, dilation), out(p, 2, k, 1, dilation), cout});
    o.options.padding = p;
    o.options.dilation_h = o.options.dilation_w = dilation;
    return *this;
  }
  // The filter [1, k, k, c] covers the input's c channels and the output keeps c; only padding is
  // set.
  Chain& depthwise(int k, Padding p) {
    const std::vector<int> s = shape();
    const int w = tensor({1, k, k, s[3]}, true);
    add(op::kDepthwiseConv2D, {last, w}, {s[0], out(p, 1, k, 1, 1), out(p, 2, k, 1, 1), s[3]}).options.padding = p;
    return *this;
  }
  // Convolution2DTransposeBias with SAME padding and stride 1: the output keeps the input's size.
  Chain& transpose_conv(int cout, int k) {
    // The output keeps the input's height and width, so its window is measured against that
    // output, as the 7-over-2 case below shows.
    const std::vector<int> s = shape();
    const int w = tensor({cout, k, k, s[3]}, true);
    Operator& o = add(op::kCustom, {last, w}, {s[0], s[1], s[2], cout});
    o.custom = "Convolution2DTransposeBias";
    o.custom_options = fbwrite::transpose_opts(1, 1, 1);
    return *this;
  }
  // step runs n times on this same chain, each time reading the previous step's output.
  Chain& times(int n, const std::function<void(Chain&)>& step) {
    for (int i = 0; i < n; ++i) step(*this);
    return *this;
  }
};

// Like Case, but make builds the whole model and message may be "accepted", the text refusal
// returns for a model that passes.
struct WindowCase {
  const char* name;
  std::function<Chain()> make;
  const char* message;  // a part of the refusal, or "accepted"
};

// What a model may ask of the runtime beyond its tensors: no window larger than its padded input,
// and a budget of multiply-adds and window positions per operator and in all.
TEST(ModelValidation, WindowsAndTheirWorkAreBounded) {
  // The window rule these cases follow: a side may be at most three times the side it is measured
  // against (that side plus its own size on each side), so 5 over 1 is refused (limit 3), 5 over 2
  // passes (limit 6), 3 over 1 passes, 65 over 16 is refused (limit 48) and 7 over 2 is refused
  // (limit 6).
  const std::vector<WindowCase> cases = {
      {"max_pool_1024_over_64", [] { return Chain({1, 64, 64, 1}).pool(op::kMaxPool2D, 1024, 1, Padding::Same); },
       "operator 0 (MAX_POOL_2D): its window 1024x1024 is larger than its input [1, 64, 64, 1] padded by at most its "
       "own size on each side"},
      {"average_pool_4096_over_64",
       [] { return Chain({1, 64, 64, 3}).pool(op::kAveragePool2D, 4096, 2, Padding::Same); },
       "operator 0 (AVERAGE_POOL_2D): its window 4096x4096 is larger than its input [1, 64, 64, 3]"},
      {"conv_dilated_to_65_over_16", [] { return Chain({1, 16, 16, 2}).conv(2, 3, Padding::Same, 32); },
       "operator 0 (CONV_2D): its window 65x65 is larger than its input [1, 16, 16, 2]"},
      {"depthwise_5_over_1", [] { return Chain({1, 1, 1, 8}).depthwise(5, Padding::Same); },
       "operator 0 (DEPTHWISE_CONV_2D): its window 5x5 is larger than its input [1, 1, 1, 8]"},
      {"transpose_conv_7_over_2", [] { return Chain({1, 2, 2, 4}).transpose_conv(4, 7); },
       "operator 0 (Convolution2DTransposeBias): its window 7x7 is larger than its output [1, 2, 2, 4] padded by at "
       "most its own size on each side"},
      {"conv_3_over_1", [] { return Chain({1, 1, 1, 8}).conv(8, 3, Padding::Same); }, "accepted"},
      {"depthwise_5_over_2", [] { return Chain({1, 2, 2, 8}).depthwise(5, Padding::Same); }, "accepted"},
      {"pool_window_of_its_input",
       [] { return Chain({1, 128, 128, 16}).pool(op::kAveragePool2D, 128, 128, Padding::Valid); }, "accepted"},
      {"conv_multiply_adds", [] { return Chain({1, 256, 256, 32}).conv(64, 3, Padding::Same); },
       "operator 0 (CONV_2D): asks for 1207959552 multiply-adds (output elements x window), more than 67108864 for "
       "one operator"},
      {"pool_window_positions",
       [] { return Chain({1, 1024, 1024, 1}).pool(op::kAveragePool2D, 5, 1, Padding::Same); },
       "operator 0 (AVERAGE_POOL_2D): asks for 26214400 window positions (output pixels x window), more than "
       "16777216 for one operator"},
      {"multiply_adds_at_the_model_budget",
       [] { return Chain({1, 64, 64, 64}).times(32, [](Chain& c) { c.conv(64, 1, Padding::Same); }); }, "accepted"},
      {"multiply_adds_over_the_model_budget",
       [] { return Chain({1, 64, 64, 64}).times(33, [](Chain& c) { c.conv(64, 1, Padding::Same); }); },
       "operator 32 (CONV_2D): brings the model's multiply-adds to 553648128, more than 536870912 in all"},
      {"window_positions_over_the_model_budget",
       [] {
         // Budget arithmetic: 256x256x64 outputs times a 3x3x32 window is 1207959552; 1024x1024
         // pixels times 25 is 26214400. Each 1x1 conv on 64x64x64 costs 262144 x 64 = 16777216, so
         // 32 reach exactly 536870912 and pass, 33 make 553648128. Each 5x5 pool on 512x512 costs
         // 6553600, under one operator's 16777216; six make 39321600.
         return Chain({1, 512, 512, 1}).times(6, [](Chain& c) { c.pool(op::kAveragePool2D, 5, 1, Padding::Same); });
       },
       "operator 5 (AVERAGE_POOL_2D): brings the model's window positions to 39321600, more than 33554432 in all"},
  };
  // All cases run in one test, each traced by name, and EXPECT lets the loop go on after a failing
  // case.
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain = c.make();
    const std::string what = refusal(chain.m);
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

TEST(ModelValidation, TheShippedModelsAreAccepted) {
  for (const char* f : {"face_detection_full_range.tflite", "face_detection_short_range.tflite", "face_landmark.tflite",
                        "selfie_segmentation.tflite", "selfie_segmentation_landscape.tflite"}) {
    SCOPED_TRACE(f);
    // VELM_MODEL_DIR comes from the build; a ModelError thrown while reading fails the test on its
    // own, before the comparison.
    Model m = Model::read_file(std::string(VELM_MODEL_DIR) + "/" + f);
    EXPECT_EQ(refusal(m), "accepted");
  }
}

TEST(ModelValidation, OversizedFilesAreRefusedUnread) {
  EXPECT_THROW(
      {
        try {
          // One byte past kMaxFileBytes; the message checked is the one about size.
          Model::read(std::vector<uint8_t>(kMaxFileBytes + 1, 0));
        } catch (const ModelError& e) {
          EXPECT_NE(std::string(e.what()).find("larger than a model may be (64 MB)"), std::string::npos) << e.what();
          // Rethrowing lets EXPECT_THROW see the ModelError after its text is checked; without it
          // the block would end normally and the expectation fail.
          throw;
        }
      },
      ModelError);
  // A file one byte over the limit (sparse: it takes no room on disk) is refused by its size.
  TempDir dir;
  ASSERT_TRUE(dir.valid());
  const std::string big = dir.file("oversized_model.tflite");
  {
    // Creates an empty file; the stream is closed at the end of the block, before the size is set.
    std::ofstream f(big, std::ios::binary);
  }
  // Growing the empty file leaves a hole the filesystem need not store, so the test takes no disk
  // space for the 64 MB.
  std::filesystem::resize_file(big, kMaxFileBytes + 1);
  try {
    Model::read_file(big);
    FAIL() << "read an oversized file as a model";
  } catch (const ModelError& e) {
    // The path leads the message, so a refusal names the file it came from.
    EXPECT_NE(std::string(e.what()).find(big + ": the file is larger than a model may be (64 MB)"), std::string::npos)
        << e.what();
  }
}

// Only a regular file is read as a model: a FIFO in a model's place (which nobody writes), a
// device that never ends and a folder are each refused at once, naming the file, without waiting
// for a writer or reading anything.
TEST(ModelValidation, OnlyRegularFilesAreRead) {
  TempDir dir;
  ASSERT_TRUE(dir.valid());
  // The FIFO takes a model's name, so the name alone does not tell it apart from a model.
  const std::string fifo = dir.file("selfie_segmentation_landscape.tflite");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.path();
  // /dev/zero is a device that reads without end, and the folder is the temporary folder itself.
  for (const std::string& path : {fifo, std::string("/dev/zero"), folder}) {
    SCOPED_TRACE(path);
    std::promise<std::string> refused;
    std::future<std::string> what = refused.get_future();
    // The read runs on its own thread so that a read which blocks, as opening a FIFO with no
    // writer can, cannot hang the test; the promise carries "accepted" or the error text.
    std::thread reader([&] {
      try {
        Model::read_file(path);
        refused.set_value("accepted");
      } catch (const ModelError& e) {
        refused.set_value(e.what());
      }
    });
    // A reader that waits for a FIFO's writer is let go by opening the FIFO for writing.
    const bool prompt = what.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!prompt) {
      // A nonblocking open for writing succeeds only while a reader has the FIFO open, and then
      // lets a reader stuck in open go on; when it fails there is nothing to close.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    // Joining before the checks keeps the promise and path, which the thread holds by reference,
    // alive until it ends.
    reader.join();
    EXPECT_TRUE(prompt) << "the reader waited on " << path;
    const std::string text = what.get();
    // Each of the three paths must be refused with the same "not a regular file" text after its
    // name.
    EXPECT_NE(text.find(path + ": not a regular file"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velm::tflite
