/*
 * Turns a parsed model into an XNNPACK subgraph, plans it into a runtime and runs it on OpenCV
 * matrices. The Network constructor initialises XNNPACK once and has Builder check the single
 * float NHWC input. Builder keeps only the operators that feed a model output and defines one or
 * more XNNPACK nodes for each. Builder maps model tensor indices to subgraph value ids in ids_, so
 * every computed input must be produced by an earlier operator. After building, the constructor
 * creates the runtime with an optional thread pool and binds fixed input and output buffers once.
 * forward and forward_image then copy into the bound input, invoke the runtime and copy each
 * output into a new cv::Mat.
 */
#include "net_builder.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

namespace velm::tflite {

namespace {

// The largest tensor a model may declare, and the most all its computed tensors may hold together
// (elements). The models we ship have at most 0.3 million in one tensor and 9.3 million in all;
// these bounds (16.8 million: 64 MiB; 67 million: 256 MiB) leave room for larger inputs and keep
// a patched shape from asking XNNPACK for gigabytes.
constexpr int64_t kMaxElements = int64_t{1} << 24;
constexpr int64_t kMaxTotalElements = int64_t{1} << 26;
// Strides, dilations, kernel and padding sizes above this are refused before any arithmetic.
constexpr int kMaxWindow = 1 << 14;

constexpr float kInf = std::numeric_limits<float>::infinity();

// std::call_once runs xnn_initialize exactly once per process, even when several networks are
// built at the same time. The status is static, so every later call sees the same result and
// throws again instead of retrying.
void init_xnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_uninitialized;
  std::call_once(once, [] { status = xnn_initialize(nullptr); });
  if (status != xnn_status_success)
    throw ModelError("XNNPACK cannot run on this processor (status " + std::to_string(static_cast<int>(status)) + ")");
}

// The product of the dimensions, in 64 bits; an empty shape gives 1, and [1,2,3] gives 6.
int64_t element_count(const std::vector<int>& shape) {
  int64_t n = 1;
  for (int d : shape) n *= d;
  return n;
}

// Maps a fused activation to the output range that XNNPACK nodes clamp to. Tanh, or any value
// outside the listed cases, falls through to the throw. Some callers invoke this only to reject
// unsupported activations.
std::pair<float, float> clamp_range(Activation a, const std::string& op) {
  switch (a) {
    case Activation::None: return {-kInf, kInf};
    case Activation::Relu: return {0.f, kInf};
    case Activation::Relu6: return {0.f, 6.f};
    case Activation::ReluN1To1: return {-1.f, 1.f};
    case Activation::Tanh: break;
  }
  throw ModelError("operator " + op + " with fused activation " + std::to_string(static_cast<int>(a)) +
                   " is not supported");
}

// Formats a shape for error messages, e.g. {1,224,224,3} becomes "[1,224,224,3]".
std::string shape_text(const std::vector<int>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
  return t + "]";
}

// Owns the subgraph so it is deleted when the Network constructor ends, whether it returns or
// throws.
struct Subgraph {
  xnn_subgraph_t g = nullptr;
  ~Subgraph() {
    if (g) xnn_delete_subgraph(g);
  }
};

}  // namespace

// State behind a Network. input and outputs are handed to the runtime by xnn_setup_runtime, so
// they must not be reallocated afterwards: the runtime keeps their addresses.
struct Network::Impl {
  pthreadpool_t pool = nullptr;
  xnn_runtime_t runtime = nullptr;
  int threads = 1;
  // Weights the subgraph points at; XNNPACK packs them when the runtime is made, but they are kept
  // for the runtime's life.
  std::deque<std::vector<float>> constants;
  // The NHWC input: input_count values followed by XNN_EXTRA_BYTES of slack, bound as external
  // value 0.
  std::vector<float> input;
  // One buffer per model output, in the order of the model's output list, bound as external value
  // 1 + i with the same slack.
  std::vector<std::vector<float>> outputs;
  size_t input_count = 0;
  std::vector<size_t> output_counts;

  // The runtime was created with the pool, so it is deleted before the pool.
  ~Impl() {
    if (runtime) xnn_delete_runtime(runtime);
    if (pool) pthreadpool_destroy(pool);
  }
};

namespace {

// Builds the subgraph for one model in a single run() call. It records which value id each tensor
// received and counts the elements of all computed values.
class Builder {
 public:
  // ids_ has one slot per model tensor; XNN_INVALID_VALUE_ID means the tensor has no subgraph
  // value yet.
  Builder(const Model& m, Network::Impl& net, xnn_subgraph_t g)
      : m_(m), net_(net), g_(g), ids_(m.tensors.size(), XNN_INVALID_VALUE_ID) {}

  // Validates the model's interface, defines the input as external value 0, and adds the live
  // operators in file order. It then checks that every output was produced. It fills input_shape
  // and appends to out_shapes for the caller.
  void run(std::vector<int>& input_shape, std::vector<std::vector<int>>& out_shapes) {
    if (m_.inputs.size() != 1) throw ModelError("only models with one input are supported");
    if (m_.outputs.empty()) throw ModelError("the model has no outputs");
    const int in_id = checked_index(m_.inputs[0], "the model input");
    const Tensor& in = m_.tensors[in_id];
    if (in.shape.size() != 4 || in.type != TensorType::Float32 || in.constant)
      throw ModelError("the model input must be a float NHWC image");
    check_shape(in, "the model input");
    for (size_t i = 0; i < m_.outputs.size(); ++i) {
      const int id = checked_index(m_.outputs[i], "a model output");
      if (id == in_id) throw ModelError("the model input is also an output");
      // A repeated output would need two external ids for one value, so duplicates are refused;
      // the check compares each entry with all earlier ones.
      for (size_t j = 0; j < i; ++j)
        if (m_.outputs[j] == id) throw ModelError("tensor " + m_.tensors[id].name + " is listed twice as an output");
    }
    input_shape = in.shape;
    // External id 0 matches the input binding made in the Network constructor.
    ids_[in_id] = define_value(in_id, 0, XNN_VALUE_FLAG_EXTERNAL_INPUT);
    const std::vector<char> live = live_operators();
    // Operators are added in the order the file lists them. A live operator reading a tensor that
    // only a later operator writes fails in value() with "used before it is computed".
    for (size_t i = 0; i < m_.operators.size(); ++i)
      if (live[i]) add(m_.operators[i]);
    // An output that no live operator wrote still holds XNN_INVALID_VALUE_ID; a constant output is
    // refused even if it holds data.
    for (int id : m_.outputs) {
      if (ids_[id] == XNN_INVALID_VALUE_ID || m_.tensors[id].constant)
        throw ModelError("the model output " + m_.tensors[id].name + " is never computed");
      out_shapes.push_back(m_.tensors[id].shape);
    }
  }

 private:
  // The operators a model output depends on. The others are left out: XNNPACK gives memory only to
  // values that a node reads or the caller sees, and a node writing a value nobody reads fails
  // its setup (an assertion in the library).
  std::vector<char> live_operators() const {
    const int n = static_cast<int>(m_.tensors.size());
    std::vector<char> needed(m_.tensors.size(), 0), live(m_.operators.size(), 0);
    for (int id : m_.outputs) needed[id] = 1;  // checked by run()
    // One backward pass is enough when producers precede consumers. With outputs {7}, if operator
    // 2 writes 7 from 5 and operator 1 writes 5, both become live, while operator 0 writing only 3
    // does not. Out-of-range indices are ignored here; add() reports them for live operators.
    for (size_t i = m_.operators.size(); i-- > 0;) {
      const Operator& o = m_.operators[i];
      for (int id : o.outputs)
        if (id >= 0 && id < n && needed[id]) live[i] = 1;
      if (live[i])
        for (int id : o.inputs)
          if (id >= 0 && id < n) needed[id] = 1;
    }
    return live;
  }

  int checked_index(int id, const std::string& what) const {
    if (id < 0 || static_cast<size_t>(id) >= m_.tensors.size())
      throw ModelError(what + " names tensor " + std::to_string(id) + ", which does not exist");
    return id;
  }

  // Refuses rank 0, a rank above XNN_MAX_TENSOR_DIMS, any non-positive dimension, and any running
  // product above kMaxElements. Checking after each multiply keeps the product below 2^24 * 2^24 =
  // 2^48, so it cannot overflow int64.
  void check_shape(const Tensor& t, const std::string& what) const {
    if (t.shape.empty() || t.shape.size() > XNN_MAX_TENSOR_DIMS)
      throw ModelError(what + " has " + std::to_string(t.shape.size()) + " dimensions");
    int64_t n = 1;
    for (int d : t.shape) {
      if (d <= 0 || d > kMaxElements) throw ModelError(what + " has the shape " + shape_text(t.shape));
      n *= d;
      if (n > kMaxElements) throw ModelError(what + " is too large: " + shape_text(t.shape));
    }
  }

  // name_ is set at the start of add(), so messages name the operator being built.
  [[noreturn]] void fail(const std::string& what) const { throw ModelError("operator " + name_ + " " + what); }

  void check(xnn_status s, const char* what) const {
    if (s != xnn_status_success)
      fail(std::string("is refused by XNNPACK (") + what + ", status " + std::to_string(static_cast<int>(s)) + ")");
  }

  // Counts a computed value against the bound of them all.
  void reserve(const std::vector<int>& shape) {
    // Every computed value adds its elements, including concatenation temporaries; constants are
    // not counted.
    total_ += element_count(shape);
    if (total_ > kMaxTotalElements)
      throw ModelError("the model's computed tensors hold more than " + std::to_string(kMaxTotalElements) + " values");
  }

  // Defines tensor `id` as a value of the subgraph (no data: computed by an operator or external).
  uint32_t define_value(int id, uint32_t external, uint32_t flags) {
    const Tensor& t = m_.tensors[id];
    check_shape(t, "tensor " + t.name);
    reserve(t.shape);
    std::vector<size_t> dims(t.shape.begin(), t.shape.end());
    uint32_t v = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(g_, xnn_datatype_fp32, dims.size(), dims.data(), nullptr, external, flags, &v),
          "value");
    return v;
  }

  // A fresh intermediate value of the given shape.
  uint32_t temporary(const std::vector<int>& shape) {
    reserve(shape);
    std::vector<size_t> dims(shape.begin(), shape.end());
    uint32_t v = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(g_, xnn_datatype_fp32, dims.size(), dims.data(), nullptr, XNN_INVALID_VALUE_ID, 0,
                                  &v),
          "value");
    return v;
  }

  // A constant with the given shape; `data` must hold exactly its elements.
  uint32_t constant_value(std::vector<float> data, const std::vector<int>& shape) {
    if (static_cast<int64_t>(data.size()) != element_count(shape)) fail("has a constant of a wrong size");
    // XNNPACK kernels may read up to XNN_EXTRA_BYTES past the end of a buffer, so zero floats are
    // appended after the real elements.
    data.resize(data.size() + XNN_EXTRA_BYTES / sizeof(float));
    net_.constants.push_back(std::move(data));
    std::vector<size_t> dims(shape.begin(), shape.end());
    uint32_t v = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(g_, xnn_datatype_fp32, dims.size(), dims.data(), net_.constants.back().data(),
                                  XNN_INVALID_VALUE_ID, 0, &v),
          "constant");
    return v;
  }

  // A missing input slot or a negative index (an absent optional input) fails with the operator's
  // name.
  const Tensor& input(const Operator& o, size_t i) const {
    if (i >= o.inputs.size() || o.inputs[i] < 0) fail("lacks input " + std::to_string(i));
    return m_.tensors[checked_index(o.inputs[i], "operator " + name_)];
  }
  // The value of a computed input.
  uint32_t value(const Operator& o, size_t i) const {
    const Tensor& t = input(o, i);
    const uint32_t v = ids_[o.inputs[i]];
    if (v == XNN_INVALID_VALUE_ID)
      throw ModelError("tensor " + t.name + (t.constant ? " is a constant where a computed value is needed"
                                                        : " is used before it is computed"));
    return v;
  }
  // Returns a constant input only if its shape is valid and its data length matches the shape.
  const Tensor& constant(const Operator& o, size_t i) const {
    const Tensor& t = input(o, i);
    if (!t.constant) fail("needs a constant input " + std::to_string(i));
    check_shape(t, "constant " + t.name);
    if (static_cast<int64_t>(t.data.size()) != element_count(t.shape))
      fail("has a constant input whose data does not match its shape");
    return t;
  }
  // Checks that input i is computed without using its id, so operators can validate all inputs
  // before defining anything.
  const Tensor& computed(const Operator& o, size_t i) const {
    value(o, i);
    return input(o, i);
  }
  // Each operator must write exactly one float tensor that is not constant and was not written
  // before, so every value has a single producer.
  const Tensor& output_tensor(const Operator& o) const {
    if (o.outputs.size() != 1) fail("with " + std::to_string(o.outputs.size()) + " outputs is not supported");
    const int id = checked_index(o.outputs[0], "operator " + name_);
    const Tensor& t = m_.tensors[id];
    if (t.constant || ids_[id] != XNN_INVALID_VALUE_ID) fail("writes tensor " + t.name + ", which already has a value");
    if (t.type != TensorType::Float32) fail("has an output that is not float");
    check_shape(t, "the output of operator " + name_);
    return t;
  }
  // Defines the operator's output value (external when it is a model output).
  uint32_t output_value(const Operator& o) {
    // Model output i becomes external value 1 + i, matching the buffer bound in the Network
    // constructor; any other tensor is internal.
    const int id = o.outputs[0];
    for (size_t i = 0; i < m_.outputs.size(); ++i)
      if (m_.outputs[i] == id) return ids_[id] = define_value(id, static_cast<uint32_t>(1 + i), XNN_VALUE_FLAG_EXTERNAL_OUTPUT);
    return ids_[id] = define_value(id, XNN_INVALID_VALUE_ID, 0);
  }

  void require_rank(const Tensor& t, size_t rank) const {
    if (t.shape.size() != rank) fail("needs a " + std::to_string(rank) + "-dimensional tensor, not " + shape_text(t.shape));
  }
  void require_shape(const Tensor& y, const std::vector<int>& want) const {
    if (y.shape != want) fail("declares the output shape " + shape_text(y.shape) + " where it computes " + shape_text(want));
  }
  void check_window(int v, const char* what) const {
    if (v < 1 || v > kMaxWindow) fail(std::string("has a bad ") + what + " (" + std::to_string(v) + ")");
  }

  // An absent bias (index beyond the inputs or negative) becomes cout zeros; a given bias must be
  // a constant with exactly cout values.
  std::vector<float> bias(const Operator& o, size_t i, int cout) const {
    if (i < o.inputs.size() && o.inputs[i] >= 0) {
      const Tensor& b = constant(o, i);
      if (static_cast<int64_t>(b.data.size()) != cout) fail("has a bias of a wrong size");
      return b.data;
    }
    return std::vector<float>(static_cast<size_t>(cout), 0.f);
  }

  // A convolution's or pooling's output shape and padding; checks the declared output.
  struct Window {
    uint32_t top, right, bottom, left;
  };
  Window window(const Tensor& x, const Tensor& y, int cout, int kh, int kw, int sh, int sw, int dh, int dw,
                Padding p) const {
    check_window(kh, "kernel height");
    check_window(kw, "kernel width");
    check_window(sh, "stride");
    check_window(sw, "stride");
    check_window(dh, "dilation");
    check_window(dw, "dilation");
    // The stride, dilation and kernel sizes were bounded just above, before window_output and
    // window_padding use them. Padding pairs are (before, after), so top and left come from
    // .first.
    const int64_t oh = window_output(p, x.shape[1], kh, sh, dh), ow = window_output(p, x.shape[2], kw, sw, dw);
    if (oh <= 0 || ow <= 0) fail("has a window larger than its input");
    // The declared output must be [N, oh, ow, cout]; a mismatch fails instead of being corrected.
    require_shape(y, {x.shape[0], static_cast<int>(oh), static_cast<int>(ow), cout});
    const auto ph = window_padding(p, x.shape[1], oh, kh, sh, dh);
    const auto pw = window_padding(p, x.shape[2], ow, kw, sw, dw);
    return Window{static_cast<uint32_t>(ph.first), static_cast<uint32_t>(pw.second), static_cast<uint32_t>(ph.second),
                  static_cast<uint32_t>(pw.first)};
  }

  // out = clamp(in) as its own node, for operators without a built-in output range.
  void clamp_into(uint32_t in, uint32_t out, Activation a) {
    const auto r = clamp_range(a, name_);
    check(xnn_define_clamp(g_, r.first, r.second, in, out, 0), "clamp");
  }

  // Dispatches on the operator code. Each case validates shapes first and then defines constants.
  // Input ids and the output value come last, so ids_ gains the output only once the operator has
  // been accepted.
  void add(const Operator& o) {
    name_ = o.name();
    const OpOptions& opt = o.options;
    switch (o.builtin) {
      case op::kConv2D:
      case op::kDepthwiseConv2D: {
        const Tensor& x = computed(o, 0);
        const Tensor& w = constant(o, 1);
        const Tensor& y = output_tensor(o);
        require_rank(x, 4);
        require_rank(w, 4);
        require_rank(y, 4);
        // Convolution weights are [cout, kh, kw, cin]; depthwise weights are [1, kh, kw, cin *
        // multiplier].
        const int kh = w.shape[1], kw = w.shape[2], cin = x.shape[3];
        const bool depthwise = o.builtin == op::kDepthwiseConv2D;
        // For depthwise, input 32 channels and weights [1,3,3,64] give cout 64 and a channel
        // multiplier of 2, passed as cout / cin below.
        const int cout = depthwise ? w.shape[3] : w.shape[0];
        if (depthwise ? (w.shape[0] != 1 || cout % cin != 0) : w.shape[3] != cin)
          fail("has weights of a wrong shape " + shape_text(w.shape) + " for the input " + shape_text(x.shape));
        const Window p = window(x, y, cout, kh, kw, opt.stride_h, opt.stride_w, opt.dilation_h, opt.dilation_w,
                                opt.padding);
        const auto r = clamp_range(opt.activation, name_);
        const uint32_t wv = constant_value(w.data, w.shape);
        const uint32_t bv = constant_value(bias(o, 2, cout), {cout});
        const uint32_t xv = value(o, 0), yv = output_value(o);
        // Depthwise passes cin input channels with multiplier cout / cin; the ordinary convolution
        // uses one group of cin to cout.
        if (depthwise)
          check(xnn_define_depthwise_convolution_2d(g_, p.top, p.right, p.bottom, p.left, kh, kw, opt.stride_h,
                                                    opt.stride_w, opt.dilation_h, opt.dilation_w, cout / cin, cin,
                                                    r.first, r.second, xv, wv, bv, yv, 0),
                "depthwise convolution");
        else
          check(xnn_define_convolution_2d(g_, p.top, p.right, p.bottom, p.left, kh, kw, opt.stride_h, opt.stride_w,
                                          opt.dilation_h, opt.dilation_w, 1, cin, cout, r.first, r.second, xv, wv, bv,
                                          yv, 0),
                "convolution");
        break;
      }
      case op::kCustom: {
        if (o.custom != "Convolution2DTransposeBias") fail("is not supported");
        // Options: padding (1 same, 2 valid), stride width, stride height, as three 32-bit integers.
        if (o.custom_options.size() < 12) fail("has truncated options");
        // The three options are copied out of the byte buffer in host byte order.
        int32_t v[3];
        std::memcpy(v, o.custom_options.data(), 12);
        const Tensor& x = computed(o, 0);
        const Tensor& w = constant(o, 1);
        const Tensor& y = output_tensor(o);
        require_rank(x, 4);
        require_rank(w, 4);
        require_rank(y, 4);
        const int cout = w.shape[0], kh = w.shape[1], kw = w.shape[2], cin = w.shape[3];
        if (cin != x.shape[3] || cout != y.shape[3] || y.shape[0] != x.shape[0]) fail("has weights of a wrong shape");
        // Options are padding, stride width, stride height, so height is v[2] and width is v[1].
        const int sh = v[2], sw = v[1];
        check_window(sh, "stride");
        check_window(sw, "stride");
        check_window(kh, "kernel height");
        check_window(kw, "kernel width");
        // The padding of the forward convolution from output to input; the adjustment adds the
        // rows and columns that convolution would not have read.
        const Padding pad = v[0] == 2 ? Padding::Valid : Padding::Same;
        // The transposed convolution is valid only if the forward convolution, run from the
        // declared output, gives back the input's height and width.
        if (window_output(pad, y.shape[1], kh, sh, 1) != x.shape[1] || window_output(pad, y.shape[2], kw, sw, 1) != x.shape[2])
          fail("has an output size it cannot produce");
        const auto ph = window_padding(pad, y.shape[1], x.shape[1], kh, sh, 1);
        const auto pw = window_padding(pad, y.shape[2], x.shape[2], kw, sw, 1);
        // The span a transposed convolution covers without adjustment. With pads summing to 0,
        // input height 4, stride 2 and kernel 3 cover (4-1)*2+3 = 9 rows. A declared height of 10
        // gives adj_h 1; the adjustment must stay below the stride.
        const int64_t adj_h = y.shape[1] - ((int64_t{x.shape[1]} - 1) * sh + kh - ph.first - ph.second);
        const int64_t adj_w = y.shape[2] - ((int64_t{x.shape[2]} - 1) * sw + kw - pw.first - pw.second);
        if (adj_h < 0 || adj_w < 0 || adj_h >= sh || adj_w >= sw) fail("has an output size it cannot produce");
        const uint32_t wv = constant_value(w.data, w.shape);
        const uint32_t bv = constant_value(bias(o, 2, cout), {cout});
        const uint32_t xv = value(o, 0), yv = output_value(o);
        // Dilation and group count are 1, and there is no fused activation, so the output range is
        // infinite.
        check(xnn_define_deconvolution_2d(g_, static_cast<uint32_t>(ph.first), static_cast<uint32_t>(pw.second),
                                          static_cast<uint32_t>(ph.second), static_cast<uint32_t>(pw.first),
                                          static_cast<uint32_t>(adj_h), static_cast<uint32_t>(adj_w), kh, kw, sh, sw, 1,
                                          1, 1, cin, cout, -kInf, kInf, xv, wv, bv, yv, 0),
              "deconvolution");
        break;
      }
      case op::kHardSwish:
      case op::kRelu:
      case op::kRelu6:
      case op::kLogistic: {
        const Tensor& x = computed(o, 0);
        const Tensor& y = output_tensor(o);
        require_shape(y, x.shape);
        const uint32_t xv = value(o, 0), yv = output_value(o);
        // Relu and Relu6 become clamp nodes with the ranges [0, inf) and [0, 6].
        if (o.builtin == op::kHardSwish)
          check(xnn_define_hardswish(g_, xv, yv, 0), "hard swish");
        else if (o.builtin == op::kLogistic)
          check(xnn_define_sigmoid(g_, xv, yv, 0), "sigmoid");
        else
          clamp_into(xv, yv, o.builtin == op::kRelu ? Activation::Relu : Activation::Relu6);
        break;
      }
      case op::kAdd:
      case op::kMul: {
        const Tensor& a = computed(o, 0);
        const Tensor& b = computed(o, 1);
        const Tensor& y = output_tensor(o);
        if (a.shape.size() > 4 || b.shape.size() > 4) fail("with more than four dimensions is not supported");
        // NumPy broadcasting, aligned at the last dimension.
        const size_t rank = std::max(a.shape.size(), b.shape.size());
        std::vector<int> want(rank);
        for (size_t i = 0; i < rank; ++i) {
          const int da = i < rank - a.shape.size() ? 1 : a.shape[i - (rank - a.shape.size())];
          const int db = i < rank - b.shape.size() ? 1 : b.shape[i - (rank - b.shape.size())];
          if (da != db && da != 1 && db != 1) fail("cannot broadcast " + shape_text(a.shape) + " with " + shape_text(b.shape));
          want[i] = std::max(da, db);
        }
        require_shape(y, want);
        const auto r = clamp_range(opt.activation, name_);
        const uint32_t av = value(o, 0), bv = value(o, 1), yv = output_value(o);
        if (o.builtin == op::kAdd)
          check(xnn_define_add2(g_, r.first, r.second, av, bv, yv, 0), "add");
        else
          check(xnn_define_multiply2(g_, r.first, r.second, av, bv, yv, 0), "multiply");
        break;
      }
      case op::kMean: {
        const Tensor& x = computed(o, 0);
        const Tensor& axes = constant(o, 1);
        const Tensor& y = output_tensor(o);
        require_rank(x, 4);
        std::vector<int> ax;
        // Axes arrive as float data and must be whole numbers in [-4, 4); a negative axis wraps,
        // so -1 becomes 3.
        for (float f : axes.data) {
          if (!(f >= -4.f && f < 4.f) || f != std::floor(f)) fail("has a bad axis");
          ax.push_back(f < 0 ? static_cast<int>(f) + 4 : static_cast<int>(f));
        }
        std::sort(ax.begin(), ax.end());
        // After sorting, the axes must be exactly {1, 2}: [2,1] and [-3,-2] pass, while [1,1] or
        // [1,2,3] fail. keep_dims must be set so the output stays four-dimensional.
        if (ax != std::vector<int>{1, 2} || !opt.keep_dims)
          throw ModelError("operator MEAN over axes other than height and width is not supported");
        require_shape(y, {x.shape[0], 1, 1, x.shape[3]});
        const uint32_t xv = value(o, 0), yv = output_value(o);
        check(xnn_define_global_average_pooling_2d(g_, -kInf, kInf, xv, yv, 0), "global average pooling");
        break;
      }
      case op::kAveragePool2D:
      case op::kMaxPool2D: {
        const Tensor& x = computed(o, 0);
        const Tensor& y = output_tensor(o);
        require_rank(x, 4);
        require_rank(y, 4);
        // Pooling keeps the channel count and uses no dilation. The Window call also checks the
        // declared output shape, even when the 1x1 path ignores its padding.
        const Window p = window(x, y, x.shape[3], opt.filter_h, opt.filter_w, opt.stride_h, opt.stride_w, 1, 1,
                                opt.padding);
        const auto r = clamp_range(opt.activation, name_);
        const uint32_t xv = value(o, 0), yv = output_value(o);
        // The 1x1 path passes no padding at all.
        if (opt.filter_h == 1 && opt.filter_w == 1) {
          // A 1x1 window only subsamples: a 1x1 convolution with the identity as weights.
          const int c = x.shape[3];
          std::vector<float> eye(static_cast<size_t>(c) * c, 0.f);
          for (int i = 0; i < c; ++i) eye[static_cast<size_t>(i) * c + i] = 1.f;
          // The weights are [c,1,1,c] in [cout, kh, kw, cin] order, with ones at i*c+i, so output
          // channel i copies input channel i.
          const uint32_t wv = constant_value(std::move(eye), {c, 1, 1, c});
          const uint32_t bv = constant_value(std::vector<float>(static_cast<size_t>(c), 0.f), {c});
          check(xnn_define_convolution_2d(g_, 0, 0, 0, 0, 1, 1, opt.stride_h, opt.stride_w, 1, 1, 1, c, c, r.first,
                                          r.second, xv, wv, bv, yv, 0),
                "subsampling");
        } else if (o.builtin == op::kMaxPool2D) {
          check(xnn_define_max_pooling_2d(g_, p.top, p.right, p.bottom, p.left, opt.filter_h, opt.filter_w,
                                          opt.stride_h, opt.stride_w, 1, 1, r.first, r.second, xv, yv, 0),
                "max pooling");
        } else {
          // Padded cells are left out of the average, as the file format defines it.
          check(xnn_define_average_pooling_2d(g_, p.top, p.right, p.bottom, p.left, opt.filter_h, opt.filter_w,
                                              opt.stride_h, opt.stride_w, r.first, r.second, xv, yv, 0),
                "average pooling");
        }
        break;
      }
      case op::kResizeBilinear: {
        const Tensor& x = computed(o, 0);
        const Tensor& y = output_tensor(o);
        require_rank(x, 4);
        require_rank(y, 4);
        // Batch and channels must be unchanged; the target height and width are taken from the
        // declared output.
        require_shape(y, {x.shape[0], y.shape[1], y.shape[2], x.shape[3]});
        // The optional size input is compared only when it is a constant with two values; in other
        // cases it is ignored.
        if (o.inputs.size() > 1 && o.inputs[1] >= 0) {
          const Tensor& size = input(o, 1);
          if (size.constant && size.data.size() == 2 &&
              (size.data[0] != static_cast<float>(y.shape[1]) || size.data[1] != static_cast<float>(y.shape[2])))
            fail("has a size input that disagrees with its output");
        }
        if (opt.align_corners && opt.half_pixel_centers) fail("cannot align corners and centres at once");
        // align_corners selects XNN_FLAG_ALIGN_CORNERS, half_pixel_centers uses XNNPACK's default
        // (no flag), and neither selects TensorFlow's legacy sampling.
        const uint32_t flags = opt.align_corners        ? XNN_FLAG_ALIGN_CORNERS
                               : opt.half_pixel_centers ? 0u
                                                        : static_cast<uint32_t>(XNN_FLAG_TENSORFLOW_LEGACY_MODE);
        const uint32_t xv = value(o, 0), yv = output_value(o);
        check(xnn_define_static_resize_bilinear_2d(g_, static_cast<size_t>(y.shape[1]), static_cast<size_t>(y.shape[2]),
                                                   xv, yv, flags),
              "bilinear resize");
        break;
      }
      case op::kPrelu: {
        const Tensor& x = computed(o, 0);
        const Tensor& alpha = constant(o, 1);
        const Tensor& y = output_tensor(o);
        require_rank(x, 4);
        require_shape(y, x.shape);
        const int c = x.shape[3];
        // Only one slope per channel (c values) is accepted; it applies along the last dimension.
        if (static_cast<int64_t>(alpha.data.size()) != c) throw ModelError("operator PRELU with a slope per element is not supported");
        const uint32_t av = constant_value(alpha.data, {c});
        const uint32_t xv = value(o, 0), yv = output_value(o);
        check(xnn_define_prelu(g_, xv, av, yv, 0), "prelu");
        break;
      }
      case op::kPad: {
        const Tensor& x = computed(o, 0);
        const Tensor& p = constant(o, 1);
        const Tensor& y = output_tensor(o);
        const size_t n = x.shape.size();
        if (p.data.size() != 2 * n) fail("has paddings of a wrong shape");
        std::vector<size_t> pre(n), post(n);
        std::vector<int> want(n);
        for (size_t d = 0; d < n; ++d) {
          // Paddings are stored flat as before/after pairs per dimension. x [1,4,4,3] with [0,0,
          // 1,1, 2,2, 0,0] gives [1,6,8,3]. Each amount must be a whole number in [0, kMaxWindow],
          // and NaN fails the comparison.
          const float a = p.data[2 * d], b = p.data[2 * d + 1];
          if (!(a >= 0.f && a <= kMaxWindow && b >= 0.f && b <= kMaxWindow) || a != std::floor(a) || b != std::floor(b))
            fail("has a bad padding");
          pre[d] = static_cast<size_t>(a);
          post[d] = static_cast<size_t>(b);
          want[d] = x.shape[d] + static_cast<int>(a) + static_cast<int>(b);
        }
        require_shape(y, want);
        const uint32_t xv = value(o, 0), yv = output_value(o);
        check(xnn_define_static_constant_pad(g_, pre.data(), post.data(), 0.f, xv, yv, 0), "pad");
        break;
      }
      case op::kReshape: {
        const Tensor& x = computed(o, 0);
        const Tensor& y = output_tensor(o);
        check_shape(y, "the output of operator " + name_);
        // The new shape comes from the declared output tensor, and any shape input is not read;
        // only the element counts must agree.
        if (element_count(x.shape) != element_count(y.shape)) fail("changes the number of elements");
        const uint32_t xv = value(o, 0), yv = output_value(o);
        std::vector<size_t> dims(y.shape.begin(), y.shape.end());
        check(xnn_define_static_reshape(g_, dims.size(), dims.data(), xv, yv, 0), "reshape");
        break;
      }
      case op::kConcatenation:
        concatenate(o);
        break;
      default:
        fail("is not supported");
    }
  }

  // Joining along one axis: each input padded with zeros to the output's extent on that axis at
  // its own offset, and the padded inputs summed (adding zeros changes no value).
  void concatenate(const Operator& o) {
    if (o.inputs.empty()) fail("has no inputs");
    const Tensor& y = output_tensor(o);
    check_shape(y, "the output of operator " + name_);
    const int rank = static_cast<int>(y.shape.size());
    // A negative axis counts from the end, so -1 with rank 4 becomes 3.
    const int axis = o.options.axis < 0 ? o.options.axis + rank : o.options.axis;
    if (axis < 0 || axis >= rank) fail("has the axis " + std::to_string(o.options.axis) + " for a rank " + std::to_string(rank));
    int64_t sum = 0;
    for (size_t i = 0; i < o.inputs.size(); ++i) {
      const Tensor& t = input(o, i);
      if (t.constant) fail("with a constant input is not supported");
      computed(o, i);
      if (static_cast<int>(t.shape.size()) != rank) fail("joins tensors of different ranks");
      for (int d = 0; d < rank; ++d)
        if (d != axis && t.shape[d] != y.shape[d]) fail("joins tensors of different shapes");
      sum += t.shape[axis];
    }
    if (sum != y.shape[axis]) fail("declares the output shape " + shape_text(y.shape) + " where it computes another");
    const Activation act = o.options.activation;
    // Called only to reject unsupported activations before any node is defined; the range is
    // applied later by clamp_into.
    clamp_range(act, name_);
    const uint32_t yv = output_value(o);
    uint32_t acc = XNN_INVALID_VALUE_ID;
    int64_t offset = 0;
    for (size_t i = 0; i < o.inputs.size(); ++i) {
      const Tensor& t = input(o, i);
      const bool last = i + 1 == o.inputs.size();
      // The last add writes straight into the output when there is no activation and more than one
      // input. Otherwise every step writes a temporary, and a final clamp node copies it into the
      // output.
      const uint32_t target = last && act == Activation::None && o.inputs.size() > 1 ? yv : temporary(y.shape);
      std::vector<size_t> pre(rank, 0), post(rank, 0);
      pre[axis] = static_cast<size_t>(offset);
      // Three inputs of widths 2, 3 and 1 on an axis of extent 6 get before/after pads of (0,4),
      // (2,1) and (5,0).
      post[axis] = static_cast<size_t>(y.shape[axis] - offset - t.shape[axis]);
      offset += t.shape[axis];
      if (acc == XNN_INVALID_VALUE_ID) {
        // With more than one input, the first padded input starts the accumulator in a temporary.
        // With a single input it goes to a temporary too, and the clamp at the end copies it into
        // the output.
        const uint32_t first = o.inputs.size() == 1 ? target : temporary(y.shape);
        check(xnn_define_static_constant_pad(g_, pre.data(), post.data(), 0.f, value(o, i), first, 0), "pad");
        acc = first;
        continue;
      }
      const uint32_t padded = temporary(y.shape);
      check(xnn_define_static_constant_pad(g_, pre.data(), post.data(), 0.f, value(o, i), padded, 0), "pad");
      check(xnn_define_add2(g_, -kInf, kInf, acc, padded, target, 0), "add");
      acc = target;
    }
    // acc differs from yv whenever an activation is set or there is only one input.
    if (acc != yv) clamp_into(acc, yv, act);
  }

  const Model& m_;
  Network::Impl& net_;
  xnn_subgraph_t g_;
  // Subgraph value id for each model tensor index, or XNN_INVALID_VALUE_ID.
  std::vector<uint32_t> ids_;
  // The current operator's name, used in fail() messages.
  std::string name_;
  int64_t total_ = 0;
};

}  // namespace

// Builds, plans and binds in one step: once the constructor returns, run() only needs to invoke
// the runtime.
Network::Network(const Model& model, int threads) : impl_(std::make_unique<Impl>()) {
  if (threads < 1 || threads > 64) throw ModelError("a network runs on 1 to 64 threads, not " + std::to_string(threads));
  init_xnnpack();
  Subgraph sg;
  // External ids are 0 for the input and 1 to n for the n outputs.
  const uint32_t externals = static_cast<uint32_t>(1 + model.outputs.size());
  if (xnn_create_subgraph(externals, 0, &sg.g) != xnn_status_success) throw ModelError("XNNPACK cannot make a subgraph");
  // The model is built and checked before any thread is started, so a rejected model costs no
  // threads.
  Builder(model, *impl_, sg.g).run(input_shape_, output_shapes_);

  impl_->threads = threads;
  // With one thread the pool stays null, and XNNPACK runs every node on the calling thread.
  if (threads > 1) {
    impl_->pool = pthreadpool_create(static_cast<size_t>(threads));
    if (!impl_->pool) throw ModelError("cannot start " + std::to_string(threads) + " threads");
  }
  // Workers sleep between runs instead of spinning for the next one.
  const xnn_status s = xnn_create_runtime_v2(sg.g, impl_->pool, XNN_FLAG_YIELD_WORKERS, &impl_->runtime);
  if (s != xnn_status_success)
    throw ModelError("XNNPACK cannot plan the network (status " + std::to_string(static_cast<int>(s)) + ")");

  constexpr size_t kExtra = XNN_EXTRA_BYTES / sizeof(float);
  impl_->input_count = static_cast<size_t>(element_count(input_shape_));
  // The buffers are sized once with XNN_EXTRA_BYTES of slack and never resized, so the addresses
  // given to setup stay valid.
  impl_->input.assign(impl_->input_count + kExtra, 0.f);
  std::vector<xnn_external_value> ext;
  ext.push_back({0, impl_->input.data()});
  for (size_t i = 0; i < output_shapes_.size(); ++i) {
    impl_->output_counts.push_back(static_cast<size_t>(element_count(output_shapes_[i])));
    impl_->outputs.emplace_back(impl_->output_counts.back() + kExtra, 0.f);
  }
  for (size_t i = 0; i < impl_->outputs.size(); ++i)
    ext.push_back({static_cast<uint32_t>(1 + i), impl_->outputs[i].data()});
  // Binding happens once here; later runs reuse these buffers, so input_data() and output_data()
  // always point at the bound memory.
  const xnn_status st = xnn_setup_runtime(impl_->runtime, ext.size(), ext.data());
  if (st != xnn_status_success)
    throw ModelError("XNNPACK cannot set the network up (status " + std::to_string(static_cast<int>(st)) + ")");
}

// Defaulted here, where Impl is a complete type, so unique_ptr can delete it.
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;
Network::~Network() = default;

// Reads and parses the file, then builds the network as the constructor does.
Network Network::from_file(const std::string& path, int threads) { return Network(Model::read_file(path), threads); }

int Network::threads() const { return impl_->threads; }

// The bound NHWC input of input_count floats; values written here are used by the next run().
float* Network::input_data() { return impl_->input.data(); }

// at() throws std::out_of_range for an index past the last output. The data is overwritten by the
// next run.
const float* Network::output_data(size_t i) const { return impl_->outputs.at(i).data(); }

// Runs every node on the buffers bound at construction.
void Network::run() {
  const xnn_status s = xnn_invoke_runtime(impl_->runtime);
  if (s != xnn_status_success)
    throw ModelError("the network failed to run (status " + std::to_string(static_cast<int>(s)) + ")");
}

namespace {

// Copies each output into a new Mat with the output's shape, so results survive later runs;
// [1,1,1,1000] becomes a four-dimensional Mat.
std::vector<cv::Mat> copy_outputs(const Network& net) {
  std::vector<cv::Mat> outs;
  for (size_t i = 0; i < net.output_shapes().size(); ++i) {
    const std::vector<int>& s = net.output_shapes()[i];
    cv::Mat m(static_cast<int>(s.size()), s.data(), CV_32F);
    std::memcpy(m.ptr<float>(), net.output_data(i), m.total() * sizeof(float));
    outs.push_back(m);
  }
  return outs;
}

}  // namespace

// Converts an NCHW blob into the bound NHWC input, runs the network and returns copies of the
// outputs. The blob must be continuous because it is read with plain pointer offsets.
std::vector<cv::Mat> Network::forward(const cv::Mat& nchw_blob) {
  const int n = input_shape_[0], h = input_shape_[1], w = input_shape_[2], c = input_shape_[3];
  if (nchw_blob.type() != CV_32F || nchw_blob.dims != 4 || nchw_blob.size[0] != n || nchw_blob.size[1] != c ||
      nchw_blob.size[2] != h || nchw_blob.size[3] != w || !nchw_blob.isContinuous())
    throw ModelError("the network's input must be a float blob of shape " +
                     shape_text({n, c, h, w}) + " (NCHW)");
  const float* src = nchw_blob.ptr<float>();
  float* dst = impl_->input.data();
  const size_t plane = static_cast<size_t>(h) * w;
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < c; ++ch) {
      const float* s = src + (static_cast<size_t>(b) * c + ch) * plane;
      // Value p of channel ch in batch b lands at index b*plane*c + p*c + ch. With c = 3, one
      // channel's plane fills every third float.
      float* d = dst + static_cast<size_t>(b) * plane * c + ch;
      for (size_t p = 0; p < plane; ++p) d[p * c] = s[p];
    }
  run();
  return copy_outputs(*this);
}

// Accepts only batch-1 networks and an h-by-w Mat with c float channels. Each row of w*c floats is
// copied separately, so a Mat that is a view into a larger image also works.
std::vector<cv::Mat> Network::forward_image(const cv::Mat& hwc_float) {
  const int h = input_shape_[1], w = input_shape_[2], c = input_shape_[3];
  if (input_shape_[0] != 1 || hwc_float.type() != CV_MAKETYPE(CV_32F, c) || hwc_float.rows != h || hwc_float.cols != w)
    throw ModelError("the network's input must be a " + std::to_string(w) + "x" + std::to_string(h) + " image of " +
                     std::to_string(c) + " float channels");
  const size_t row = static_cast<size_t>(w) * c;
  for (int y = 0; y < h; ++y) std::memcpy(impl_->input.data() + y * row, hwc_float.ptr<float>(y), row * sizeof(float));
  run();
  return copy_outputs(*this);
}

}  // namespace velm::tflite
