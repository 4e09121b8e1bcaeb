// The .tflite reader and the network builder, checked against plain NHWC reference loops written
// from each operator's definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "components/model_reader/net_builder.h"
#include "components/model_reader/tflite_model.h"
#include "support/tflite_writer.h"

namespace velm::tflite {
namespace {

// Directory of the shipped .tflite files, fixed at build time by a macro; every test joins a file
// name to it with "/".
const std::string kModelDir = VELM_MODEL_DIR;

// ---------------------------------------------------------------------------------------------
// Reference interpreter: NHWC tensors, loops straight from the definitions.

struct T {
  // Dimensions in NHWC order; at() reads shape[1] to shape[3], so it needs rank 4, while rank-3
  // results (reshape, concatenation) are only read through v.
  std::vector<int> shape;
  // All values flat in row-major order, as many as the product of the shape; channels vary
  // fastest.
  std::vector<float> v;
  // Flat offset of (n,y,x,c), widened to size_t before the products so large tensors do not
  // overflow int; e.g. shape {1,3,4,5}, at(0,1,2,3) is ((0*3+1)*4+2)*5+3 = 33. No bounds are
  // checked.
  float& at(int n, int y, int x, int c) { return v[((static_cast<size_t>(n) * shape[1] + y) * shape[2] + x) * shape[3] + c]; }
  float at(int n, int y, int x, int c) const {
    return v[((static_cast<size_t>(n) * shape[1] + y) * shape[2] + x) * shape[3] + c];
  }
};

// A zero-filled tensor; the zeros matter because transpose_conv accumulates into it and pad leaves
// its border untouched.
T make(std::vector<int> shape) {
  size_t n = 1;
  for (int d : shape) n *= d;
  return T{shape, std::vector<float>(n, 0.f)};
}

// Fused activation applied after an operator's arithmetic; None and any value not listed pass the
// input through unchanged.
float act(float x, Activation a) {
  switch (a) {
    case Activation::Relu: return std::max(0.f, x);
    case Activation::Relu6: return std::min(6.f, std::max(0.f, x));
    case Activation::ReluN1To1: return std::min(1.f, std::max(-1.f, x));
    case Activation::Tanh: return std::tanh(x);
    default: return x;
  }
}

// Padding before the image along one axis, as the file format defines SAME and VALID.
int pad_before(Padding p, int in, int out, int k, int s, int d) {
  // VALID never pads, so a window starts at the image's first cell.
  if (p == Padding::Valid) return 0;
  // Padding that lets the last window fit, never negative; e.g. input 7, output 4, kernel 3,
  // stride 2, dilation 1 gives 3*2 + 2 + 1 - 7 = 2.
  const int total = std::max(0, (out - 1) * s + (k - 1) * d + 1 - in);
  // The smaller half goes before, so an odd total puts the extra cell after; the example above
  // pads 1 before and 1 after, while input 8 gives total 1, 0 before.
  return total / 2;
}

// One loop nest for both convolutions: regular weights are [cout,kh,kw,cin], depthwise weights are
// [1,kh,kw,cout]; only batch 0 is computed.
T conv(const T& x, const Tensor& w, const Tensor* b, const OpOptions& o, const std::vector<int>& out_shape, bool depthwise) {
  T y = make(out_shape);
  const int kh = w.shape[1], kw = w.shape[2], cin = x.shape[3], cout = out_shape[3];
  // Padding comes from the declared output shape, so a wrong declared shape shifts the windows
  // rather than being caught here.
  const int pt = pad_before(o.padding, x.shape[1], y.shape[1], kh, o.stride_h, o.dilation_h);
  const int pl = pad_before(o.padding, x.shape[2], y.shape[2], kw, o.stride_w, o.dilation_w);
  for (int oy = 0; oy < y.shape[1]; ++oy)
    for (int ox = 0; ox < y.shape[2]; ++ox)
      for (int oc = 0; oc < cout; ++oc) {
        // Accumulates in double starting from the bias, or from zero when the operator has no
        // third input (conv_without_bias).
        double s = b ? b->data[oc] : 0.0;
        for (int ky = 0; ky < kh; ++ky)
          for (int kx = 0; kx < kw; ++kx) {
            // Input cell for this tap; e.g. SAME stride 2 with pt 1: output row 0, tap 0 reads row
            // -1 (padding), tap 1 reads row 0.
            const int iy = oy * o.stride_h - pt + ky * o.dilation_h, ix = ox * o.stride_w - pl + kx * o.dilation_w;
            // Taps that land in padding are skipped, which is the same as reading zeros.
            if (iy < 0 || ix < 0 || iy >= x.shape[1] || ix >= x.shape[2]) continue;
            if (depthwise) {
              // With depth multiplier 2, output channels 0 and 1 read input channel 0, channels 2
              // and 3 read input channel 1, and so on.
              const int ic = oc / o.depth_multiplier;
              // Depthwise weight index: the kernel cell times cout plus the output channel, the
              // [1,kh,kw,cout] layout flattened.
              s += x.at(0, iy, ix, ic) * w.data[(ky * kw + kx) * cout + oc];
            } else {
              // A regular convolution sums over every input channel with the [cout,kh,kw,cin]
              // index.
              for (int ic = 0; ic < cin; ++ic)
                s += x.at(0, iy, ix, ic) * w.data[((oc * kh + ky) * kw + kx) * cin + ic];
            }
          }
        // Activation after the bias, so Relu clips bias plus sum, not the sum alone.
        y.at(0, oy, ox, oc) = act(static_cast<float>(s), o.activation);
      }
  return y;
}

// Transposed convolution: every input cell spreads its value times the kernel over the output.
T transpose_conv(const T& x, const Tensor& w, const Tensor& b, int stride_h, int stride_w, Padding p,
                 const std::vector<int>& out_shape) {
  // Scatter form: each input cell adds its value times the kernel into the output, instead of each
  // output gathering.
  T y = make(out_shape);
  // Transposed weights here are [cout,kh,kw,cin].
  const int cout = w.shape[0], kh = w.shape[1], kw = w.shape[2], cin = w.shape[3];
  // Padding with the roles swapped: the larger output size plays the input of the matching forward
  // convolution; e.g. output 6, input 3, kernel 4, stride 2 gives 2*2 + 3 + 1 - 6 = 2, so 1 cell
  // is cropped before.
  const int pt = pad_before(p, y.shape[1], x.shape[1], kh, stride_h, 1);
  const int pl = pad_before(p, y.shape[2], x.shape[2], kw, stride_w, 1);
  for (int iy = 0; iy < x.shape[1]; ++iy)
    for (int ix = 0; ix < x.shape[2]; ++ix)
      for (int ky = 0; ky < kh; ++ky)
        for (int kx = 0; kx < kw; ++kx) {
          // Output cell this input tap reaches; cells reached by several taps sum.
          const int oy = iy * stride_h - pt + ky, ox = ix * stride_w - pl + kx;
          // Contributions that fall outside the output (the cropped padding) are dropped.
          if (oy < 0 || ox < 0 || oy >= y.shape[1] || ox >= y.shape[2]) continue;
          for (int oc = 0; oc < cout; ++oc)
            for (int ic = 0; ic < cin; ++ic)
              y.at(0, oy, ox, oc) += x.at(0, iy, ix, ic) * w.data[((oc * kh + ky) * kw + kx) * cin + ic];
        }
  // Bias is added once per output cell after all scatters; the flat index i*cout+oc assumes batch
  // 1.
  for (int i = 0; i < y.shape[1] * y.shape[2]; ++i)
    for (int oc = 0; oc < cout; ++oc) y.v[i * cout + oc] += b.data[oc];
  return y;
}

// Average or max pooling; windows have no dilation, and the fused activation applies to the pooled
// value.
T pool(const T& x, const OpOptions& o, const std::vector<int>& out_shape, bool max) {
  T y = make(out_shape);
  const int pt = pad_before(o.padding, x.shape[1], y.shape[1], o.filter_h, o.stride_h, 1);
  const int pl = pad_before(o.padding, x.shape[2], y.shape[2], o.filter_w, o.stride_w, 1);
  for (int oy = 0; oy < y.shape[1]; ++oy)
    for (int ox = 0; ox < y.shape[2]; ++ox)
      for (int c = 0; c < x.shape[3]; ++c) {
        // s sums for the average, m starts at minus infinity so any real cell replaces it.
        double s = 0, m = -INFINITY;
        int n = 0;
        for (int ky = 0; ky < o.filter_h; ++ky)
          for (int kx = 0; kx < o.filter_w; ++kx) {
            const int iy = oy * o.stride_h - pt + ky, ix = ox * o.stride_w - pl + kx;
            if (iy < 0 || ix < 0 || iy >= x.shape[1] || ix >= x.shape[2]) continue;  // padding not counted
            s += x.at(0, iy, ix, c);
            m = std::max<double>(m, x.at(0, iy, ix, c));
            // n counts only cells inside the image, so an average at a padded corner divides by
            // fewer; e.g. a 3x3 SAME window at the top-left covering 2x2 real cells divides by 4.
            ++n;
          }
        // Average is the in-image mean, max the in-image maximum, each then through the
        // activation.
        y.at(0, oy, ox, c) = act(static_cast<float>(max ? m : s / n), o.activation);
      }
  return y;
}

// Bilinear resize; with half-pixel centres the source of output cell i is (i + 0.5) * scale - 0.5.
T resize_bilinear(const T& x, const OpOptions& o, const std::vector<int>& out_shape) {
  // Bilinear resize of batch 0 with align-corners or half-pixel sampling as the options select.
  T y = make(out_shape);
  // For output index i this gives the two source neighbours lo and hi, clamped to the image, and
  // f, the weight of hi.
  auto src = [&](int i, int in, int out, float& f, int& lo, int& hi) {
    // Align-corners maps first to first and last to last, e.g. 4 to 7 gives 3/6 = 0.5; otherwise
    // in/out, e.g. 3 to 6 gives 0.5. A one-cell output falls back to in/out to avoid dividing by
    // zero.
    const float scale = o.align_corners && out > 1 ? static_cast<float>(in - 1) / (out - 1) : static_cast<float>(in) / out;
    // Half-pixel example with scale 0.5: output 0 maps to -0.25 and output 5 to 2.25.
    f = o.half_pixel_centers ? (i + 0.5f) * scale - 0.5f : i * scale;
    lo = std::max(static_cast<int>(std::floor(f)), 0);
    hi = std::min(static_cast<int>(std::ceil(f)), in - 1);
    // For -0.25, lo and hi both clamp to 0, so the cell repeats whatever f is; for 2.25 with 3
    // rows, lo 2 and hi 2 also repeat the edge.
    f = f - lo;
  };
  for (int oy = 0; oy < y.shape[1]; ++oy)
    for (int ox = 0; ox < y.shape[2]; ++ox) {
      float fy, fx;
      int y0, y1, x0, x1;
      src(oy, x.shape[1], y.shape[1], fy, y0, y1);
      src(ox, x.shape[2], y.shape[2], fx, x0, x1);
      // Blend of the four neighbours with weights (1-fy)(1-fx), fy(1-fx), (1-fy)fx and fy*fx,
      // which sum to one.
      for (int c = 0; c < x.shape[3]; ++c)
        y.at(0, oy, ox, c) = x.at(0, y0, x0, c) * (1 - fy) * (1 - fx) + x.at(0, y1, x0, c) * fy * (1 - fx) +
                             x.at(0, y0, x1, c) * (1 - fy) * fx + x.at(0, y1, x1, c) * fy * fx;
    }
  return y;
}

// Runs the operators in list order, keeping each computed tensor by index; an operator whose input
// was not yet computed makes t.at throw out_of_range.
std::map<int, T> reference_run(const Model& m, const T& input) {
  std::map<int, T> t;
  // Only the first model input is fed; every shipped model and test case has one.
  t[m.inputs.at(0)] = input;
  // Computed tensors come from t, constants straight from the model, so weights are never copied
  // into the map.
  auto in = [&](const Operator& o, size_t i) -> const T& { return t.at(o.inputs.at(i)); };
  auto cst = [&](const Operator& o, size_t i) -> const Tensor& { return m.tensors.at(o.inputs.at(i)); };
  for (const Operator& o : m.operators) {
    // The reference trusts the declared output shape to size its result; the check at the end
    // compares it with what was built.
    const std::vector<int>& os = m.tensors.at(o.outputs.at(0)).shape;
    T y;
    switch (o.builtin) {
      case op::kConv2D:
      case op::kDepthwiseConv2D:
        // The bias is optional; two inputs mean a convolution without bias.
        y = conv(in(o, 0), cst(o, 1), o.inputs.size() > 2 ? &cst(o, 2) : nullptr, o.options, os,
                 o.builtin == op::kDepthwiseConv2D);
        break;
      case op::kCustom: {
        // The custom options are read as three raw int32 values; v[0] 2 means VALID (anything else
        // SAME), v[1] is the width stride, v[2] the height stride. At least 12 bytes must be
        // present.
        int32_t v[3];
        std::memcpy(v, o.custom_options.data(), 12);
        y = transpose_conv(in(o, 0), cst(o, 1), cst(o, 2), v[2], v[1], v[0] == 2 ? Padding::Valid : Padding::Same, os);
        break;
      }
      case op::kHardSwish:
        y = in(o, 0);
        // Hard swish, x times relu6(x + 3) over 6: e.g. 1 gives 4/6, -4 gives 0, 4 gives 4.
        for (float& f : y.v) f = f * std::min(6.f, std::max(0.f, f + 3.f)) / 6.f;
        break;
      case op::kRelu:
        y = in(o, 0);
        for (float& f : y.v) f = std::max(0.f, f);
        break;
      case op::kRelu6:
        y = in(o, 0);
        for (float& f : y.v) f = act(f, Activation::Relu6);
        break;
      case op::kLogistic:
        y = in(o, 0);
        // Logistic (sigmoid), 1 over 1 plus e to the minus x.
        for (float& f : y.v) f = 1.f / (1.f + std::exp(-f));
        break;
      case op::kAdd:
      case op::kMul: {
        const T& a = in(o, 0);
        const T& b = in(o, 1);
        y = make(os);
        // Output loops over height, width and channels; a height or width of 1 in either input
        // repeats, while channels and batch must match.
        for (int yy = 0; yy < os[1]; ++yy)
          for (int xx = 0; xx < os[2]; ++xx)
            for (int c = 0; c < os[3]; ++c) {  // broadcast: a size-1 axis repeats
              const float p = a.at(0, a.shape[1] == 1 ? 0 : yy, a.shape[2] == 1 ? 0 : xx, c);
              const float q = b.at(0, b.shape[1] == 1 ? 0 : yy, b.shape[2] == 1 ? 0 : xx, c);
              // Fused activation after the sum or product, as the add case's Relu needs.
              y.at(0, yy, xx, c) = act(o.builtin == op::kAdd ? p + q : p * q, o.options.activation);
            }
        break;
      }
      case op::kMean: {
        // Mean over height and width per channel; the axes tensor is not read, which covers the
        // {1,2} and {2,1} cases alike.
        const T& x = in(o, 0);
        y = make(os);
        for (int c = 0; c < x.shape[3]; ++c) {
          double s = 0;
          for (int yy = 0; yy < x.shape[1]; ++yy)
            for (int xx = 0; xx < x.shape[2]; ++xx) s += x.at(0, yy, xx, c);
          // The result fills v[c], which is the layout of a [1,1,1,C] output.
          y.v[c] = static_cast<float>(s / (x.shape[1] * x.shape[2]));
        }
        break;
      }
      case op::kAveragePool2D:
      case op::kMaxPool2D:
        y = pool(in(o, 0), o.options, os, o.builtin == op::kMaxPool2D);
        break;
      case op::kResizeBilinear:
        y = resize_bilinear(in(o, 0), o.options, os);
        break;
      case op::kPrelu:
        y = in(o, 0);
        // One slope per channel: channels are innermost in NHWC, so element i uses slope i modulo
        // the channel count.
        for (size_t i = 0; i < y.v.size(); ++i)
          if (y.v[i] < 0) y.v[i] *= cst(o, 1).data[i % y.shape[3]];
        break;
      case op::kPad: {
        const T& x = in(o, 0);
        // Paddings are [4,2] before/after pairs flattened; p[2], p[4] and p[6] are the height,
        // width and channel before-pads, and the after-pads are just the zeros left in the larger
        // output. The batch pair is not read.
        const std::vector<float>& p = cst(o, 1).data;
        y = make(os);
        for (int yy = 0; yy < x.shape[1]; ++yy)
          for (int xx = 0; xx < x.shape[2]; ++xx)
            for (int c = 0; c < x.shape[3]; ++c)
              y.at(0, yy + static_cast<int>(p[2]), xx + static_cast<int>(p[4]), c + static_cast<int>(p[6])) = x.at(0, yy, xx, c);
        break;
      }
      case op::kReshape:  // same values in the same order
        // Row-major order is the same in any shape, so the values are reused as they stand.
        y = T{os, in(o, 0).v};
        break;
      case op::kConcatenation: {
        // Any rank: blocks of `inner` values taken in turn from each input.
        y = make(os);
        // A negative axis counts from the end: -2 on rank 4 is axis 2.
        const int axis = o.options.axis < 0 ? o.options.axis + static_cast<int>(os.size()) : o.options.axis;
        size_t outer = 1, pos = 0;
        // outer is the product of the dimensions before the axis; each input gives a block of
        // size/outer per slice. E.g. concat_three_widths: outer 3, inputs of 24, 24 and 12 values
        // give blocks 8, 8 and 4, 20 per row, which is width 10 times 2 channels.
        for (int d = 0; d < axis; ++d) outer *= os[d];
        for (size_t k = 0; k < outer; ++k)
          for (size_t i = 0; i < o.inputs.size(); ++i) {
            const T& x = in(o, i);
            const size_t block = x.v.size() / outer;
            std::copy_n(x.v.begin() + k * block, block, y.v.begin() + pos);
            pos += block;
          }
        // Activation applies to the joined values, after the copy.
        for (float& f : y.v) f = act(f, o.options.activation);
        break;
      }
      default:
        // Records a failure and returns what was computed so far; the caller's lookup of the model
        // output then throws.
        ADD_FAILURE() << "no reference for " << o.name();
        return t;
    }
    // Each result must match its declared shape, so a loop that sized its output wrongly is caught
    // here.
    EXPECT_EQ(y.shape, os) << o.name();
    t[o.outputs.at(0)] = std::move(y);
  }
  return t;
}

// Runs the network on an NHWC input, through its NCHW entry.
std::vector<cv::Mat> net_run(Network& net, const T& x) {
  // The network's entry takes NCHW, so dimensions are reordered to 1, C, H, W.
  const int sz[4] = {1, x.shape[3], x.shape[1], x.shape[2]};
  cv::Mat blob(4, sz, CV_32F);
  float* d = blob.ptr<float>();
  // Copies plane by plane, channel outermost, turning the NHWC reference layout into NCHW.
  for (int c = 0; c < x.shape[3]; ++c)
    for (int yy = 0; yy < x.shape[1]; ++yy)
      for (int xx = 0; xx < x.shape[2]; ++xx) *d++ = x.at(0, yy, xx, c);
  // One Mat per model output, in the model's output order.
  return net.forward(blob);
}

// The largest difference relative to the reference value's size, for outputs that reach into the
// hundreds (pixel offsets, logits) where float32 itself resolves no finer than about 1e-5.
float max_scaled_diff(const cv::Mat& a, const std::vector<float>& b) {
  // A size mismatch is reported, and the loop below stops at the shorter length instead of reading
  // past either.
  EXPECT_EQ(a.total(), b.size());
  float m = 0;
  const float* p = a.ptr<float>();
  for (size_t i = 0; i < b.size() && i < a.total(); ++i)
    m = std::max(m, std::abs(p[i] - b[i]) / std::max(1.f, std::abs(b[i])));
  return m;
}

// Plain largest absolute difference, for outputs whose values stay near or below 1.
float max_diff(const cv::Mat& a, const std::vector<float>& b) {
  EXPECT_EQ(a.total(), b.size());
  float m = 0;
  const float* p = a.ptr<float>();
  for (size_t i = 0; i < b.size() && i < a.total(); ++i) m = std::max(m, std::abs(p[i] - b[i]));
  return m;
}

// ---------------------------------------------------------------------------------------------
// Small models made in memory, one operator each.

struct Maker {
  // The model being built; operators run in the order they are added.
  Model m;
  // Fixed seed, so each case's weights and inputs are the same on every run; each test makes its
  // own Maker.
  std::mt19937 rng{7};

  // n values uniform in [lo, hi), drawn in order from the shared generator.
  std::vector<float> random(size_t n, float lo = -1.f, float hi = 1.f) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& f : v) f = d(rng);
    return v;
  }
  // Adds a tensor named t plus its index; it is constant exactly when data is given, so a runtime
  // tensor is made by passing none.
  int tensor(std::vector<int> shape, std::vector<float> data = {}) {
    Tensor t;
    t.name = "t" + std::to_string(m.tensors.size());
    t.shape = std::move(shape);
    t.constant = !data.empty();
    t.data = std::move(data);
    m.tensors.push_back(t);
    // Returns the new tensor's index, which later operators name as an input.
    return static_cast<int>(m.tensors.size()) - 1;
  }
  // Constant tensor filled with random values in [-1, 1), sized by the product of the shape.
  int weights(std::vector<int> shape) {
    size_t n = 1;
    for (int d : shape) n *= d;
    return tensor(shape, random(n));
  }
  // Appends an operator with a fresh output tensor of out_shape and returns that tensor's index
  // for chaining.
  int op(int code, std::vector<int> ins, std::vector<int> out_shape, OpOptions o = {}, std::string custom = {},
         std::vector<uint8_t> copts = {}) {
    Operator p;
    p.builtin = code;
    p.custom = std::move(custom);
    p.inputs = std::move(ins);
    p.options = std::move(o);
    p.custom_options = std::move(copts);
    // The output tensor is created before the operator is pushed, so output indices grow with
    // operator order.
    const int out = tensor(std::move(out_shape));
    p.outputs = {out};
    m.operators.push_back(p);
    return out;
  }
};

// One single-operator model: its NHWC input shape and a function that adds operators after the
// input.
struct OpCase {
  const char* name;
  std::vector<int> input;  // NHWC
  // Gets the Maker and the input tensor's index; the last tensor it creates becomes the model
  // output.
  std::function<void(Maker&, int)> build;
};

// Lets gtest print the case by name in failure messages.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// Options with the same stride and dilation on both axes and the given padding and activation.
OpOptions conv_opts(Padding p, int s, Activation a = Activation::None, int dil = 1) {
  OpOptions o;
  o.padding = p;
  o.stride_h = o.stride_w = s;
  o.activation = a;
  o.dilation_h = o.dilation_w = dil;
  return o;
}

using fbwrite::transpose_opts;

// Each case checks one mapping against the reference loops; the shapes are picked to hit even and
// odd padding, strides, dilation and broadcasting.
const std::vector<OpCase> kOpCases = {
    {"conv_same_stride2_even", {1, 8, 10, 3},
     [](Maker& k, int x) {
       // SAME stride 2 on 8x10 gives 4x5; height padding is 3*2 + 3 - 8 = 1, all after.
       k.op(op::kConv2D, {x, k.weights({5, 3, 3, 3}), k.weights({5})}, {1, 4, 5, 5}, conv_opts(Padding::Same, 2));
     }},
    {"conv_same_stride2_odd_relu", {1, 7, 9, 4},
     [](Maker& k, int x) {
       // Odd 7x9 input: 4x5 output with height padding 2, one on each side.
       k.op(op::kConv2D, {x, k.weights({6, 3, 3, 4}), k.weights({6})}, {1, 4, 5, 6},
            conv_opts(Padding::Same, 2, Activation::Relu));
     }},
    {"conv_same_5x5_stride2", {1, 8, 8, 3},
     [](Maker& k, int x) {
       // A 5x5 kernel at stride 2 on 8x8 pads 3*2 + 5 - 8 = 3, 1 before and 2 after.
       k.op(op::kConv2D, {x, k.weights({4, 5, 5, 3}), k.weights({4})}, {1, 4, 4, 4}, conv_opts(Padding::Same, 2));
     }},
    {"conv_valid_1x1", {1, 5, 6, 7},
     [](Maker& k, int x) {
       // A 1x1 VALID convolution keeps the size and mixes 7 channels into 3, clipped by Relu6.
       k.op(op::kConv2D, {x, k.weights({3, 1, 1, 7}), k.weights({3})}, {1, 5, 6, 3},
            conv_opts(Padding::Valid, 1, Activation::Relu6));
     }},
    {"conv_valid_3x3", {1, 6, 6, 2},
     [](Maker& k, int x) {
       // VALID 3x3 shrinks 6 to 4.
       k.op(op::kConv2D, {x, k.weights({3, 3, 3, 2}), k.weights({3})}, {1, 4, 4, 3}, conv_opts(Padding::Valid, 1));
     }},
    {"conv_same_dilated", {1, 7, 8, 3},
     [](Maker& k, int x) {
       // Dilation 2 widens the 3x3 kernel to span 5; height padding is 6 + 4 + 1 - 7 = 4, 2
       // before.
       k.op(op::kConv2D, {x, k.weights({4, 3, 3, 3}), k.weights({4})}, {1, 7, 8, 4},
            conv_opts(Padding::Same, 1, Activation::None, 2));
     }},
    {"depthwise_same_stride1", {1, 6, 7, 5},
     [](Maker& k, int x) {
       // Depthwise weights [1,3,3,5], one kernel per channel.
       k.op(op::kDepthwiseConv2D, {x, k.weights({1, 3, 3, 5}), k.weights({5})}, {1, 6, 7, 5},
            conv_opts(Padding::Same, 1));
     }},
    {"depthwise_same_stride2_5x5", {1, 10, 12, 4},
     [](Maker& k, int x) {
       // 10x12 at stride 2 gives 5x6; height padding 4*2 + 5 - 10 = 3, 1 before.
       k.op(op::kDepthwiseConv2D, {x, k.weights({1, 5, 5, 4}), k.weights({4})}, {1, 5, 6, 4},
            conv_opts(Padding::Same, 2, Activation::Relu));
     }},
    {"depthwise_multiplier2", {1, 5, 5, 3},
     [](Maker& k, int x) {
       OpOptions o = conv_opts(Padding::Same, 1);
       o.depth_multiplier = 2;
       // Multiplier 2 turns 3 input channels into 6 outputs, each input feeding two.
       k.op(op::kDepthwiseConv2D, {x, k.weights({1, 3, 3, 6}), k.weights({6})}, {1, 5, 5, 6}, o);
     }},
    {"transpose_conv_bias_2x2", {1, 4, 5, 6},
     [](Maker& k, int x) {
       // A 2x2 kernel at stride 2 doubles 4x5 to 8x10 with no overlap; weights are 2 outputs by 6
       // inputs.
       k.op(op::kCustom, {x, k.weights({2, 2, 2, 6}), k.weights({2})}, {1, 8, 10, 2}, {},
            "Convolution2DTransposeBias", transpose_opts(1, 2, 2));
     }},
    {"transpose_conv_bias_4x4", {1, 3, 4, 2},
     [](Maker& k, int x) {
       // A 4x4 kernel at stride 2 overlaps neighbouring scatters; 3x4 becomes 6x8 with 1 row and
       // column cropped before.
       k.op(op::kCustom, {x, k.weights({3, 4, 4, 2}), k.weights({3})}, {1, 6, 8, 3}, {},
            "Convolution2DTransposeBias", transpose_opts(1, 2, 2));
     }},
    {"hard_swish", {1, 3, 4, 5},
     [](Maker& k, int x) { k.op(op::kHardSwish, {x}, {1, 3, 4, 5}); }},
    {"relu", {1, 3, 4, 5}, [](Maker& k, int x) { k.op(op::kRelu, {x}, {1, 3, 4, 5}); }},
    {"logistic", {1, 3, 4, 5}, [](Maker& k, int x) { k.op(op::kLogistic, {x}, {1, 3, 4, 5}); }},
    {"add", {1, 3, 4, 5},
     [](Maker& k, int x) {
       // x plus relu(x) with a fused Relu: negative inputs end at 0, positive ones double.
       const int r = k.op(op::kRelu, {x}, {1, 3, 4, 5});
       OpOptions o;
       o.activation = Activation::Relu;
       k.op(op::kAdd, {x, r}, {1, 3, 4, 5}, o);
     }},
    {"mul_channel_gate", {1, 4, 6, 5},
     [](Maker& k, int x) {
       OpOptions mean;
       mean.keep_dims = true;
       // Mean over height and width kept as [1,1,1,5], gated through a sigmoid and multiplied
       // back, the channel-gate pattern.
       const int g = k.op(op::kMean, {x, k.tensor({2}, {1, 2})}, {1, 1, 1, 5}, mean);
       const int s = k.op(op::kLogistic, {g}, {1, 1, 1, 5});
       k.op(op::kMul, {x, s}, {1, 4, 6, 5});
     }},
    {"mul_gate_first", {1, 4, 6, 5},
     [](Maker& k, int x) {
       OpOptions mean;
       mean.keep_dims = true;
       const int g = k.op(op::kMean, {x, k.tensor({2}, {1, 2})}, {1, 1, 1, 5}, mean);
       // The broadcast operand comes first here, to check that either input may be the small one.
       k.op(op::kMul, {g, x}, {1, 4, 6, 5});
     }},
    {"average_pool_same", {1, 5, 7, 3},
     [](Maker& k, int x) {
       OpOptions o = conv_opts(Padding::Same, 2);
       o.filter_h = o.filter_w = 3;
       // SAME 3x3 at stride 2 on 5x7 gives 3x4; edge windows average fewer cells.
       k.op(op::kAveragePool2D, {x}, {1, 3, 4, 3}, o);
     }},
    {"average_pool_global", {1, 8, 8, 4},
     [](Maker& k, int x) {
       OpOptions o = conv_opts(Padding::Valid, 8);
       o.filter_h = o.filter_w = 8;
       // A window as large as the input at stride 8 reduces 8x8 to one value per channel.
       k.op(op::kAveragePool2D, {x}, {1, 1, 1, 4}, o);
     }},
    {"max_pool_valid", {1, 6, 8, 3},
     [](Maker& k, int x) {
       OpOptions o = conv_opts(Padding::Valid, 2);
       o.filter_h = o.filter_w = 2;
       // 2x2 at stride 2 halves 6x8 to 3x4 without padding.
       k.op(op::kMaxPool2D, {x}, {1, 3, 4, 3}, o);
     }},
    {"max_pool_same", {1, 6, 8, 3},
     [](Maker& k, int x) {
       OpOptions o = conv_opts(Padding::Same, 2);
       o.filter_h = o.filter_w = 2;
       // Even sizes with a 2x2 window at stride 2 need no padding, so SAME gives the same result
       // as VALID.
       k.op(op::kMaxPool2D, {x}, {1, 3, 4, 3}, o);
     }},
    {"resize_bilinear_half_pixel", {1, 3, 5, 4},
     [](Maker& k, int x) {
       OpOptions o;
       o.half_pixel_centers = true;
       // The size tensor {6,10} matches the declared output; the reference ignores it and uses the
       // shape.
       k.op(op::kResizeBilinear, {x, k.tensor({2}, {6, 10})}, {1, 6, 10, 4}, o);
     }},
    {"resize_bilinear_odd_factor", {1, 4, 4, 2},
     [](Maker& k, int x) {
       OpOptions o;
       o.half_pixel_centers = true;
       // 4 to 7 and 4 to 9 give scales that are not whole steps, so the fractions vary from cell
       // to cell.
       k.op(op::kResizeBilinear, {x, k.tensor({2}, {7, 9})}, {1, 7, 9, 2}, o);
     }},
    {"prelu", {1, 4, 5, 3},
     [](Maker& k, int x) { k.op(op::kPrelu, {x, k.weights({1, 1, 3})}, {1, 4, 5, 3}); }},
    {"pad_channels", {1, 3, 4, 3},
     [](Maker& k, int x) { k.op(op::kPad, {x, k.tensor({4, 2}, {0, 0, 0, 0, 0, 0, 0, 2})}, {1, 3, 4, 5}); }},
    {"reshape_concat_3d", {1, 4, 4, 6},
     [](Maker& k, int x) {
       // Two heads flattened to anchors x values, joined along the anchors.
       const int a = k.op(op::kConv2D, {x, k.weights({4, 1, 1, 6}), k.weights({4})}, {1, 4, 4, 4},
                          conv_opts(Padding::Same, 1));
       // The second head at stride 2 gives 2x2 from 4x4.
       const int b = k.op(op::kConv2D, {x, k.weights({4, 3, 3, 6}), k.weights({4})}, {1, 2, 2, 4},
                          conv_opts(Padding::Same, 2));
       // 4x4x4 is 64 values, 32 anchors of 2; the other head's 16 values give 8; joined, 40.
       const int ra = k.op(op::kReshape, {a}, {1, 32, 2});
       const int rb = k.op(op::kReshape, {b}, {1, 8, 2});
       OpOptions o;
       o.axis = 1;
       k.op(op::kConcatenation, {ra, rb}, {1, 40, 2}, o);
     }},
    {"concat_channels", {1, 3, 4, 2},
     [](Maker& k, int x) {
       // Channels of x followed by channels of relu(x), 2 plus 2.
       const int r = k.op(op::kRelu, {x}, {1, 3, 4, 2});
       OpOptions o;
       o.axis = 3;
       k.op(op::kConcatenation, {x, r}, {1, 3, 4, 4}, o);
     }},
    {"concat_three_widths_relu6", {1, 3, 4, 2},
     [](Maker& k, int x) {
       const int a = k.op(op::kHardSwish, {x}, {1, 3, 4, 2});
       // Stride 2 only along width halves 4 to 2 while the height stays 3.
       const int b = k.op(op::kMaxPool2D, {x}, {1, 3, 2, 2}, [] {
         OpOptions o = conv_opts(Padding::Valid, 1);
         o.stride_w = 2;
         o.filter_w = 2;
         return o;
       }());
       OpOptions o;
       // Axis -2 is width on rank 4: 4 + 4 + 2 = 10, clipped by Relu6 after joining.
       o.axis = -2;
       o.activation = Activation::Relu6;
       k.op(op::kConcatenation, {a, x, b}, {1, 3, 10, 2}, o);
     }},
    {"concat_single_input", {1, 2, 3, 4},
     [](Maker& k, int x) {
       OpOptions o;
       o.axis = 1;
       // A single input makes the concatenation a copy.
       k.op(op::kConcatenation, {x}, {1, 2, 3, 4}, o);
     }},
    {"relu6", {1, 3, 4, 5}, [](Maker& k, int x) { k.op(op::kRelu6, {x}, {1, 3, 4, 5}); }},
    {"conv_fused_relu_n1_to_1", {1, 5, 5, 3},
     [](Maker& k, int x) {
       // ReluN1To1 clamps the convolution's result to [-1, 1].
       k.op(op::kConv2D, {x, k.weights({4, 3, 3, 3}), k.weights({4})}, {1, 5, 5, 4},
            conv_opts(Padding::Same, 1, Activation::ReluN1To1));
     }},
    {"conv_without_bias", {1, 4, 4, 3},
     [](Maker& k, int x) {
       // Only two inputs, so the sum starts from zero without a bias.
       k.op(op::kConv2D, {x, k.weights({2, 1, 1, 3})}, {1, 4, 4, 2}, conv_opts(Padding::Valid, 1));
     }},
    {"max_pool_1x1_stride2", {1, 5, 6, 3},
     [](Maker& k, int x) {
       OpOptions o = conv_opts(Padding::Valid, 2);
       // With the default window and stride 2, VALID takes every other cell: 5 gives 3 and 6 gives
       // 3.
       k.op(op::kMaxPool2D, {x}, {1, 3, 3, 3}, o);
     }},
    {"add_broadcast_row", {1, 3, 4, 5},
     [](Maker& k, int x) {
       OpOptions mean;
       mean.keep_dims = true;
       // Axes given as {2,1}, the reverse order, over the same two dimensions.
       const int g = k.op(op::kMean, {x, k.tensor({2}, {2, 1})}, {1, 1, 1, 5}, mean);
       k.op(op::kAdd, {x, g}, {1, 3, 4, 5});
     }},
};

// Runs MatchesReference once per entry of kOpCases.
class OperatorMapping : public ::testing::TestWithParam<OpCase> {};

TEST_P(OperatorMapping, MatchesReference) {
  const OpCase& c = GetParam();
  Maker k;
  // The input is tensor 0, created before the case adds anything.
  const int x = k.tensor(c.input);
  k.m.inputs = {x};
  c.build(k, x);
  // The last tensor created is the model output, as the case functions are written.
  k.m.outputs = {static_cast<int>(k.m.tensors.size()) - 1};
  T input = make(c.input);
  // Inputs in [-4, 4] cross hard swish's bends at -3 and 3 and both sides of every Relu.
  input.v = k.random(input.v.size(), -4.f, 4.f);
  // Reference first, so a model it cannot run fails before the builder is blamed.
  const auto ref = reference_run(k.m, input);
  Network net(k.m);
  const auto outs = net_run(net, input);
  ASSERT_EQ(outs.size(), 1u);
  const T& want = ref.at(k.m.outputs[0]);
  // Compares the network's output dimensions, as given, with the NHWC reference shape.
  EXPECT_EQ(std::vector<int>(outs[0].size.p, outs[0].size.p + outs[0].dims), want.shape);
  // Within 1e-4 absolute, enough for these small single-operator sums in float.
  EXPECT_LE(max_diff(outs[0], want.v), 1e-4f) << c.name;
}

// Names each instance after its case so a failure names the operator.
INSTANTIATE_TEST_SUITE_P(Operators, OperatorMapping, ::testing::ValuesIn(kOpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Operators with no mapping are refused when the network is built, with the operator named.
TEST(NetBuilder, UnknownOperatorIsNamed) {
  Maker k;
  const int x = k.tensor({1, 2, 2, 3});
  k.m.inputs = {x};
  // Builtin code 25 is reported under the name SOFTMAX.
  k.op(25, {x}, {1, 2, 2, 3});  // SOFTMAX
  // Tensor 1 is the operator's output.
  k.m.outputs = {1};
  try {
    Network net(k.m);
    FAIL() << "built a network with an unknown operator";
  } catch (const ModelError& e) {
    // The whole message is checked, not a part of it.
    EXPECT_STREQ(e.what(), "operator SOFTMAX is not supported");
  }
  Maker c;
  const int y = c.tensor({1, 2, 2, 3});
  c.m.inputs = {y};
  // A custom operator is named by its custom code string.
  c.op(op::kCustom, {y}, {1, 2, 2, 3}, {}, "MaxPoolingWithArgmax2D");
  c.m.outputs = {1};
  // The inner catch checks the text and rethrows, so EXPECT_THROW still sees the ModelError type.
  EXPECT_THROW(
      {
        try {
          Network net(c.m);
        } catch (const ModelError& e) {
          EXPECT_STREQ(e.what(), "operator MaxPoolingWithArgmax2D is not supported");
          throw;
        }
      },
      ModelError);
}

// Operators whose results no output needs (after the output, or feeding only such operators) are
// left out of the network; the outputs are what the reference loops give.
TEST(NetBuilder, OperatorsNoOutputNeedsAreLeftOut) {
  // The model has a live path x to relu to add and two dead branches, one beside the output and
  // one after it.
  Maker k;
  const int x = k.tensor({1, 3, 4, 2});
  k.m.inputs = {x};
  const int r = k.op(op::kRelu, {x}, {1, 3, 4, 2});
  const int y = k.op(op::kAdd, {x, r}, {1, 3, 4, 2});
  // Logistic on x feeds only the hard swish, which nothing reads.
  const int dead = k.op(op::kLogistic, {x}, {1, 3, 4, 2});
  k.op(op::kHardSwish, {dead}, {1, 3, 4, 2});
  // Reads the output but is not itself an output, so no output needs it.
  k.op(op::kRelu, {y}, {1, 3, 4, 2});
  k.m.outputs = {y};
  // The model passes validate even with the dead operators in it.
  k.m.validate();
  T input = make({1, 3, 4, 2});
  input.v = k.random(input.v.size(), -4.f, 4.f);
  const auto ref = reference_run(k.m, input);
  Network net(k.m);
  const auto outs = net_run(net, input);
  ASSERT_EQ(outs.size(), 1u);
  // 1e-6 suffices here since only relu and add run on the live path.
  EXPECT_LE(max_diff(outs[0], ref.at(y).v), 1e-6f);
}

// ---------------------------------------------------------------------------------------------
// The real files.

std::vector<uint8_t> file_bytes(const std::string& path) {
  // Whole file as bytes; a file that cannot be opened gives an empty vector.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Counts by name(), so builtin and custom operators share one map.
std::map<std::string, int> op_counts(const Model& m) {
  std::map<std::string, int> c;
  for (const Operator& o : m.operators) ++c[o.name()];
  return c;
}

// Operator counts, shapes and first-layer options read from the landscape segmentation file.
TEST(TfliteReader, ReadsTheLandscapeSegmentationModel) {
  const Model m = Model::read_file(kModelDir + "/selfie_segmentation_landscape.tflite");
  const std::map<std::string, int> want = {
      {"ADD", 14}, {"CONV_2D", 43}, {"Convolution2DTransposeBias", 1}, {"DEPTHWISE_CONV_2D", 11},
      {"HARD_SWISH", 11}, {"LOGISTIC", 11}, {"MEAN", 10}, {"MUL", 10}, {"RELU", 22}, {"RESIZE_BILINEAR", 3}};
  EXPECT_EQ(op_counts(m), want);
  ASSERT_EQ(m.inputs.size(), 1u);
  ASSERT_EQ(m.outputs.size(), 1u);
  // Input 144 rows by 256 columns with 3 channels, NHWC.
  EXPECT_EQ(m.tensors[m.inputs[0]].shape, (std::vector<int>{1, 144, 256, 3}));
  EXPECT_EQ(m.tensors[m.outputs[0]].shape, (std::vector<int>{1, 144, 256, 1}));
  // The first operator: a 3x3 stride-2 convolution to 16 channels, SAME padded.
  const Operator& first = m.operators.front();
  EXPECT_EQ(first.name(), "CONV_2D");
  // Weights [16,3,3,3]: 16 outputs, 3x3 kernel, 3 input channels.
  EXPECT_EQ(m.tensors[first.inputs[1]].shape, (std::vector<int>{16, 3, 3, 3}));
  EXPECT_TRUE(m.tensors[first.inputs[1]].constant);
  // 16 times 27 floats, the whole kernel read into data.
  EXPECT_EQ(m.tensors[first.inputs[1]].data.size(), 16u * 27u);
  EXPECT_EQ(first.options.stride_h, 2);
  EXPECT_EQ(first.options.padding, Padding::Same);
  // The up-sampling at the end: 2x2 kernel, stride 2, SAME.
  for (const Operator& o : m.operators)
    if (o.builtin == op::kCustom) {
      EXPECT_EQ(m.tensors[o.inputs[1]].shape, (std::vector<int>{1, 2, 2, 16}));
      // The custom options match what the writer produces for the values 1, 2, 2 that the tests
      // use.
      EXPECT_EQ(o.custom_options, transpose_opts(1, 2, 2));
    }
  for (const Operator& o : m.operators) {
    if (o.builtin == op::kResizeBilinear) {
      // Every resize in the file uses half-pixel centres.
      EXPECT_TRUE(o.options.half_pixel_centers);
    }
  }
}

// Each shipped model: operator counts, output shapes, and that the builder accepts it.
TEST(TfliteReader, ListsTheOperatorsOfEveryModel) {
  struct Case {
    const char* file;
    std::map<std::string, int> ops;
    std::vector<std::vector<int>> outputs;
  };
  const std::vector<Case> cases = {
      {"selfie_segmentation.tflite",
       {{"ADD", 14}, {"AVERAGE_POOL_2D", 10}, {"CONV_2D", 43}, {"Convolution2DTransposeBias", 1},
        {"DEPTHWISE_CONV_2D", 11}, {"HARD_SWISH", 11}, {"LOGISTIC", 11}, {"MUL", 10}, {"RELU", 22},
        {"RESIZE_BILINEAR", 3}},
       {{1, 256, 256, 1}}},
      {"face_detection_short_range.tflite",
       {{"ADD", 16}, {"CONCATENATION", 2}, {"CONV_2D", 21}, {"DEPTHWISE_CONV_2D", 16}, {"MAX_POOL_2D", 3},
        {"PAD", 11}, {"RELU", 17}, {"RESHAPE", 4}},
       {{1, 896, 16}, {1, 896, 1}}},
      {"face_detection_full_range.tflite",
       {{"ADD", 23}, {"CONV_2D", 49}, {"DEPTHWISE_CONV_2D", 40}, {"MAX_POOL_2D", 4}, {"PAD", 8}, {"RELU", 47},
        {"RESHAPE", 2}, {"RESIZE_BILINEAR", 3}},
       {{1, 2304, 16}, {1, 2304, 1}}},
      {"face_landmark.tflite",
       {{"ADD", 20}, {"CONV_2D", 25}, {"DEPTHWISE_CONV_2D", 20}, {"MAX_POOL_2D", 6}, {"PAD", 3}, {"PRELU", 23}},
       {{1, 1, 1, 1404}, {1, 1, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Read fresh for each case; a read failure throws and ends this test.
    const Model m = Model::read_file(kModelDir + "/" + c.file);
    EXPECT_EQ(op_counts(m), c.ops);
    std::vector<std::vector<int>> outs;
    for (int id : m.outputs) outs.push_back(m.tensors[id].shape);
    EXPECT_EQ(outs, c.outputs);
    // Every one of them builds.
    Network net(m);
    // The built network reports the same output shapes as the file declares.
    EXPECT_EQ(net.output_shapes(), c.outputs);
  }
}

// Cut files, a picture and a missing path must all end in ModelError.
TEST(TfliteReader, RejectsTruncatedFilesAndOtherFiles) {
  const std::vector<uint8_t> bytes = file_bytes(kModelDir + "/selfie_segmentation_landscape.tflite");
  ASSERT_GT(bytes.size(), 100000u);
  // Cuts from half the file down to 7 bytes, deep inside and near the start.
  for (size_t keep : {bytes.size() / 2, bytes.size() - 1000, size_t{64}, size_t{7}}) {
    SCOPED_TRACE(keep);
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + keep);
    try {
      Model::read(cut);
      FAIL() << "read a truncated model";
    } catch (const ModelError& e) {
      const std::string what = e.what();
      // Either message is accepted, as a cut may fall before or after what identifies the format.
      EXPECT_TRUE(what.find("truncated") != std::string::npos || what.find("not a TensorFlow Lite model") != std::string::npos)
          << what;
    }
  }
  // A picture is not a model; the file name is in the message.
  const std::string jpg = std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg";
  // The message names both the problem and the file.
  try {
    Model::read_file(jpg);
    FAIL() << "read a picture as a model";
  } catch (const ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("not a TensorFlow Lite model"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("astronaut.jpg"), std::string::npos) << e.what();
  }
  // A path that does not exist is a ModelError too, not some other exception.
  EXPECT_THROW(Model::read_file(kModelDir + "/no_such_model.tflite"), ModelError);
}

// ---------------------------------------------------------------------------------------------
// A tiny model file written byte by byte: tables with their vtables, vectors, strings, buffers.

using namespace velm::fbwrite;

// input [1,2,2,2] -> CONV_2D 1x1 (half-precision weights behind DEQUANTIZE, float bias) -> [1,2,2,2].
std::vector<uint8_t> tiny_model(int op_code) {
  // The last value is a subnormal half, to check that widening keeps the smallest magnitudes.
  const std::vector<uint16_t> half = {0x3C00, 0xC000, 0x3800, 0x0001};  // 1, -2, 0.5, 2^-24
  const std::vector<float> bias = {0.25f, -1.f};
  // Four halves and two floats, 8 bytes each, copied as raw bytes into buffers.
  std::vector<uint8_t> half_bytes(8), bias_bytes(8);
  std::memcpy(half_bytes.data(), half.data(), 8);
  std::memcpy(bias_bytes.data(), bias.data(), 8);
  // Tensor table: shape vector, element type, buffer index and name; type 1 is what the reader
  // reports as Float16 for w16, and buffer 0 is the empty one used by tensors without data.
  auto tensor = [](std::vector<int32_t> shape, int type, int buffer, const char* name) {
    return table({{1, {1, type}}, {2, {4, buffer}}}, {{0, scalars(shape)}, {3, str(name)}});
  };
  // Operator table: an index into the operator-code list (0 DEQUANTIZE, 1 the code under test),
  // input and output tensor lists, and optional options.
  auto op = [](int code_index, std::vector<int32_t> in, std::vector<int32_t> out, FbP options = nullptr) {
    std::map<int, FbP> c = {{1, scalars(in)}, {2, scalars(out)}};
    std::map<int, std::pair<int, int64_t>> s = {{0, {4, code_index}}};
    if (options) {
      c[4] = options;
      s[3] = {1, 1};  // options type: the convolution's
    }
    return table(s, c);
  };
  const FbP conv_opts = table({{0, {1, 1}}, {1, {4, 1}}, {2, {4, 1}}});  // VALID, stride 1
  // Five tensors; input 0 and output 4; DEQUANTIZE widens tensor 1 into tensor 2, then the
  // convolution reads 0, 2 and 3 into 4.
  const FbP subgraph = table(
      {}, {{0, tables({tensor({1, 2, 2, 2}, 0, 0, "input"), tensor({2, 1, 1, 2}, 1, 1, "w16"),
                       tensor({2, 1, 1, 2}, 0, 0, "w"), tensor({2}, 0, 2, "bias"), tensor({1, 2, 2, 2}, 0, 0, "out")})},
           {1, scalars(std::vector<int32_t>{0})},
           {2, scalars(std::vector<int32_t>{4})},
           {3, tables({op(0, {1}, {2}), op(1, {0, 2, 3}, {4}, conv_opts)})}});
  // Root table: operator codes, the one subgraph, the description "tiny" and three buffers (empty,
  // halves, bias).
  return FbWriter().finish(table(
      {{0, {4, 3}}},
      {{1, tables({table({{0, {1, op::kDequantize}}, {3, {4, op::kDequantize}}}),
                   table({{0, {1, op_code}}, {3, {4, op_code}}})})},
       {2, tables({subgraph})},
       {3, str("tiny")},
       {4, tables({table({}), table({}, {{0, scalars(half_bytes)}}), table({}, {{0, scalars(bias_bytes)}})})}}));
}

// The reader folds DEQUANTIZE of constant half weights into a float constant, and the network then
// uses it.
TEST(TfliteReader, WidensHalfPrecisionWeightsBehindDequantize) {
  const Model m = Model::read(tiny_model(op::kConv2D));
  EXPECT_EQ(m.description, "tiny");
  ASSERT_EQ(m.operators.size(), 1u);  // DEQUANTIZE folded into a constant
  EXPECT_EQ(m.operators[0].name(), "CONV_2D");
  EXPECT_EQ(m.operators[0].options.padding, Padding::Valid);
  // Tensor 2, the DEQUANTIZE output, now holds the widened values and is a constant.
  const Tensor& w = m.tensors[2];
  EXPECT_TRUE(w.constant);
  ASSERT_EQ(w.data.size(), 4u);
  EXPECT_EQ(w.data[0], 1.f);
  EXPECT_EQ(w.data[1], -2.f);
  EXPECT_EQ(w.data[2], 0.5f);
  EXPECT_EQ(w.data[3], std::ldexp(1.f, -24));
  // The source tensor keeps its half type.
  EXPECT_EQ(m.tensors[1].type, TensorType::Float16);
  EXPECT_EQ(m.tensors[3].data, (std::vector<float>{0.25f, -1.f}));

  // Runs: out[c] = sum_i w[c][i] * x[i] + bias[c].
  Network net(m);
  T x = make({1, 2, 2, 2});
  // Four pixels of two channels, NHWC; pixel 0 is (1, 2).
  x.v = {1, 2, 3, 4, -1, 0.5f, 2, -2};
  const auto outs = net_run(net, x);
  const float* o = outs.at(0).ptr<float>();
  for (int p = 0; p < 4; ++p) {
    // The output is read channel-innermost; pixel 0 gives 1*1 - 2*2 + 0.25 = -2.75 and 0.5*1 +
    // 2^-24*2 - 1, about -0.5.
    EXPECT_NEAR(o[2 * p], 1.f * x.v[2 * p] - 2.f * x.v[2 * p + 1] + 0.25f, 1e-6);
    EXPECT_NEAR(o[2 * p + 1], 0.5f * x.v[2 * p] + std::ldexp(1.f, -24) * x.v[2 * p + 1] - 1.f, 1e-6);
  }
}

TEST(TfliteReader, UnknownOperatorInAFileIsNamed) {
  // Code 1054 has no name, so it is reported as BUILTIN_ plus the number; reading succeeds and
  // only building refuses it.
  const Model m = Model::read(tiny_model(op::kPrelu + 1000));
  try {
    Network net(m);
    FAIL() << "built a network with an unknown operator";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "operator BUILTIN_1054 is not supported");
  }
}

// The whole segmentation network against the reference loops, on the photograph.
TEST(NetBuilder, WholeSegmentationModelMatchesReference) {
  // The full segmentation model on a real photograph against the reference loops.
  const Model m = Model::read_file(kModelDir + "/selfie_segmentation_landscape.tflite");
  cv::Mat bgr = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg");
  ASSERT_FALSE(bgr.empty());
  cv::Mat rgb, f;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // 256 wide by 144 high, the model's input size; INTER_AREA averages when shrinking.
  cv::resize(rgb, rgb, cv::Size(256, 144), 0, 0, cv::INTER_AREA);
  // Values in [0, 1].
  rgb.convertTo(f, CV_32F, 1.0 / 255.0);
  T input = make({1, 144, 256, 3});
  // A continuous 144x256x3 float image is already NHWC order for batch 1.
  std::memcpy(input.v.data(), f.ptr<float>(), input.v.size() * sizeof(float));
  const auto ref = reference_run(m, input);
  Network net(m);
  const auto outs = net_run(net, input);
  ASSERT_EQ(outs.size(), 1u);
  const T& want = ref.at(m.outputs[0]);
  EXPECT_LE(max_diff(outs[0], want.v), 1e-4f);
  // And the result means something: a good share of the picture is person, not all of it.
  const double mean = cv::mean(cv::Mat(144, 256, CV_32F, const_cast<float*>(want.v.data())))[0];
  EXPECT_GT(mean, 0.2);
  EXPECT_LT(mean, 0.9);
}

// The photograph at a model's input size, scaled into the model's input range.
T photo_input(const std::vector<int>& shape, float lo, float hi) {
  // Read on every call; an empty image is reported but the function goes on.
  cv::Mat bgr = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg");
  EXPECT_FALSE(bgr.empty());
  cv::Mat rgb, f;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, rgb, cv::Size(shape[2], shape[1]), 0, 0, cv::INTER_AREA);
  // Maps 0..255 to lo..hi; with -1 and 1, 0 gives -1 and 255 gives 1.
  rgb.convertTo(f, CV_32F, (hi - lo) / 255.0, lo);
  T input = make(shape);
  // Copies H*W*3 floats, so the shape must have 3 channels.
  std::memcpy(input.v.data(), f.ptr<float>(), input.v.size() * sizeof(float));
  return input;
}

// Every shipped model against the reference loops, every output.
TEST(NetBuilder, EveryModelMatchesReference) {
  // Each model with the input range its case gives.
  struct Case {
    const char* file;
    float lo, hi;
  };
  const std::vector<Case> cases = {{"face_detection_short_range.tflite", -1.f, 1.f},
                                   {"face_detection_full_range.tflite", -1.f, 1.f},
                                   {"face_landmark.tflite", 0.f, 1.f},
                                   {"selfie_segmentation.tflite", 0.f, 1.f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Model m = Model::read_file(kModelDir + "/" + c.file);
    // The input is sized from the model's own declared input shape.
    const T input = photo_input(m.tensors[m.inputs[0]].shape, c.lo, c.hi);
    const auto ref = reference_run(m, input);
    Network net(m);
    const auto outs = net_run(net, input);
    ASSERT_EQ(outs.size(), m.outputs.size());
    for (size_t i = 0; i < outs.size(); ++i) {
      const T& want = ref.at(m.outputs[i]);
      EXPECT_EQ(std::vector<int>(outs[i].size.p, outs[i].size.p + outs[i].dims), want.shape);
      // The largest reference magnitude goes only into the failure message.
      float largest = 0;
      for (float v : want.v) largest = std::max(largest, std::abs(v));
      // Scaled difference, since detector and landmark outputs reach into the hundreds.
      EXPECT_LE(max_scaled_diff(outs[i], want.v), 1e-4f) << "output " << i << ", values up to " << largest;
    }
  }
}

// The three ways in give the same outputs, also on two threads, and a moved network still runs.
TEST(NetBuilder, EntryPointsAndThreadsAgree) {
  // The landmark model, whose two outputs hold 1404 and 1 values.
  const Model m = Model::read_file(kModelDir + "/face_landmark.tflite");
  const T input = photo_input({1, 192, 192, 3}, 0.f, 1.f);
  Network one(m);
  // A network built without a thread count runs on one thread.
  EXPECT_EQ(one.threads(), 1);
  const auto want = net_run(one, input);
  ASSERT_EQ(want.size(), 2u);
  auto same = [&](const std::vector<cv::Mat>& got, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].total(), want[i].total()) << what;
      EXPECT_LE(cv::norm(got[i].reshape(1, 1), want[i].reshape(1, 1), cv::NORM_INF), 1e-6) << what << " output " << i;
    }
  };
  // A Mat header over the NHWC input without copying: 192x192 pixels of 3 interleaved floats.
  const cv::Mat image(192, 192, CV_32FC3, const_cast<float*>(input.v.data()));
  same(one.forward_image(image), "forward_image");
  // Writes the same NHWC values straight into the network's input buffer.
  std::memcpy(one.input_data(), input.v.data(), input.v.size() * sizeof(float));
  one.run();
  // The output buffers are cloned, since they belong to the network and the next run overwrites
  // them.
  same({cv::Mat(1, 1404, CV_32F, const_cast<float*>(one.output_data(0))).clone(),
        cv::Mat(1, 1, CV_32F, const_cast<float*>(one.output_data(1))).clone()},
       "input_data");
  // The same model on two threads must give the same values within 1e-6.
  Network two(m, 2);
  EXPECT_EQ(two.threads(), 2);
  same(net_run(two, input), "two threads");
  // The moved-from network is not used again; the new one must run.
  Network moved(std::move(two));
  same(net_run(moved, input), "moved");
  // Inputs of another size are refused, not read past.
  EXPECT_THROW(one.forward_image(cv::Mat(100, 192, CV_32FC3, cv::Scalar::all(0))), ModelError);
  // An NCHW blob 100 wide instead of 192.
  EXPECT_THROW(one.forward(cv::Mat(std::vector<int>{1, 3, 192, 100}, CV_32F, cv::Scalar(0))), ModelError);
  // Zero threads is refused when the network is built.
  EXPECT_THROW(Network(m, 0), ModelError);
}

// Models whose declared shapes, indices or options disagree with what the operators compute are
// refused by name before XNNPACK sees them.
struct BadCase {
  // Test name shown by gtest.
  const char* name;
  // Builds the bad part after the 8x8x3 input.
  std::function<void(Maker&, int)> build;
  // Part of the error text; found by substring search.
  const char* says;  // part of the error
};

// Lets gtest print the case by name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Each case breaks one rule, and the builder must refuse it with a message that contains says.
const std::vector<BadCase> kBadCases = {
    {"conv_output_too_large",
     [](Maker& k, int x) {
       // SAME stride 1 keeps 8x8, so a declared 9 rows is wrong.
       k.op(op::kConv2D, {x, k.weights({4, 3, 3, 3}), k.weights({4})}, {1, 9, 8, 4}, conv_opts(Padding::Same, 1));
     },
     "declares the output shape [1,9,8,4] where it computes [1,8,8,4]"},
    {"conv_channels_disagree",
     [](Maker& k, int x) {
       // Weights for 5 input channels against an input with 3.
       k.op(op::kConv2D, {x, k.weights({4, 3, 3, 5}), k.weights({4})}, {1, 8, 8, 4}, conv_opts(Padding::Same, 1));
     },
     "has weights of a wrong shape"},
    {"conv_stride_zero",
     [](Maker& k, int x) {
       k.op(op::kConv2D, {x, k.weights({4, 3, 3, 3}), k.weights({4})}, {1, 8, 8, 4}, conv_opts(Padding::Same, 0));
     },
     "has a bad stride (0)"},
    {"conv_window_beyond_input",
     [](Maker& k, int x) {
       // A 9x9 window does not fit an 8x8 input without padding.
       k.op(op::kConv2D, {x, k.weights({4, 9, 9, 3}), k.weights({4})}, {1, 1, 1, 4}, conv_opts(Padding::Valid, 1));
     },
     "has a window larger than its input"},
    {"conv_bias_short",
     [](Maker& k, int x) {
       // 3 bias values for 4 output channels.
       k.op(op::kConv2D, {x, k.weights({4, 1, 1, 3}), k.weights({3})}, {1, 8, 8, 4}, conv_opts(Padding::Same, 1));
     },
     "has a bias of a wrong size"},
    {"conv_fused_tanh",
     [](Maker& k, int x) {
       // Tanh is a fused activation the builder refuses, though the reference could compute it.
       k.op(op::kConv2D, {x, k.weights({4, 1, 1, 3}), k.weights({4})}, {1, 8, 8, 4},
            conv_opts(Padding::Same, 1, Activation::Tanh));
     },
     "with fused activation 4 is not supported"},
    {"depthwise_output_not_4d",
     [](Maker& k, int x) {
       // A depthwise convolution declared with a rank-3 output.
       k.op(op::kDepthwiseConv2D, {x, k.weights({1, 3, 3, 3}), k.weights({3})}, {8, 8, 3}, conv_opts(Padding::Same, 1));
     },
     "needs a 4-dimensional tensor"},
    {"transpose_conv_stride_zero",
     [](Maker& k, int x) {
       // The zero is one of the values passed to transpose_opts; it must be refused as a stride.
       k.op(op::kCustom, {x, k.weights({2, 2, 2, 3}), k.weights({2})}, {1, 16, 16, 2}, {}, "Convolution2DTransposeBias",
            transpose_opts(1, 0, 2));
     },
     "has a bad stride (0)"},
    {"transpose_conv_wrong_size",
     [](Maker& k, int x) {
       // Stride 2 on 8 rows can give 16, not 17.
       k.op(op::kCustom, {x, k.weights({2, 2, 2, 3}), k.weights({2})}, {1, 17, 16, 2}, {}, "Convolution2DTransposeBias",
            transpose_opts(1, 2, 2));
     },
     "has an output size it cannot produce"},
    {"relu_without_input", [](Maker& k, int) { k.op(op::kRelu, {}, {1, 8, 8, 3}); }, "operator RELU lacks input 0"},
    {"relu_input_out_of_range", [](Maker& k, int) { k.op(op::kRelu, {1000}, {1, 8, 8, 3}); },
     "names tensor 1000, which does not exist"},
    {"relu_changes_shape", [](Maker& k, int x) { k.op(op::kRelu, {x}, {1, 8, 4, 6}); }, "declares the output shape"},
    {"input_before_it_is_computed",
     [](Maker& k, int x) {
       // A runtime tensor nothing produces, read by the add.
       const int later = k.tensor({1, 8, 8, 3});
       k.op(op::kAdd, {x, later}, {1, 8, 8, 3});
     },
     "is used before it is computed"},
    {"output_written_twice",
     [](Maker& k, int x) {
       const int r = k.op(op::kRelu, {x}, {1, 8, 8, 3});
       // A copy of the last operator, reading r and writing r again.
       Operator again = k.m.operators.back();
       again.inputs = {r};
       k.m.operators.push_back(again);
     },
     "which already has a value"},
    {"add_cannot_broadcast",
     [](Maker& k, int x) {
       // A 4x4 tensor cannot broadcast against 8x8; only size 1 repeats.
       const int r = k.op(op::kMaxPool2D, {x}, {1, 4, 4, 3}, [] {
         OpOptions o = conv_opts(Padding::Valid, 2);
         o.filter_h = o.filter_w = 2;
         return o;
       }());
       k.op(op::kAdd, {x, r}, {1, 8, 8, 3});
     },
     "cannot broadcast"},
    {"pad_negative",
     [](Maker& k, int x) { k.op(op::kPad, {x, k.tensor({4, 2}, {0, 0, -1, 0, 0, 0, 0, 0})}, {1, 7, 8, 3}); },
     "has a bad padding"},
    {"pad_short_table", [](Maker& k, int x) { k.op(op::kPad, {x, k.tensor({2, 2}, {0, 0, 1, 1})}, {1, 8, 8, 3}); },
     "has paddings of a wrong shape"},
    {"concat_axis_out_of_range",
     [](Maker& k, int x) {
       OpOptions o;
       o.axis = 4;
       // Valid axes for rank 4 run from -4 to 3.
       k.op(op::kConcatenation, {x, x}, {1, 8, 8, 6}, o);
     },
     "has the axis 4 for a rank 4"},
    {"concat_sizes_disagree",
     [](Maker& k, int x) {
       OpOptions o;
       o.axis = 3;
       // 3 plus 3 channels is 6, not the declared 7.
       k.op(op::kConcatenation, {x, x}, {1, 8, 8, 7}, o);
     },
     "declares the output shape"},
    {"reshape_changes_count", [](Maker& k, int x) { k.op(op::kReshape, {x}, {1, 190}); },
     "changes the number of elements"},
    {"huge_output_shape", [](Maker& k, int x) { k.op(op::kReshape, {x}, {1 << 20, 1 << 20, 1, 1}); }, "is too large"},
    {"too_many_values",
     [](Maker& k, int x) {
       // 4 million values each, 16 of them at most.
       int t = k.op(op::kPad, {x, k.tensor({4, 2}, {0, 0, 0, 1016, 0, 1016, 0, 1})}, {1, 1024, 1024, 4});
       // The pad makes 1024x1024x4 values and 20 relus add as many again, 21 such tensors in all.
       for (int i = 0; i < 20; ++i) t = k.op(op::kRelu, {t}, {1, 1024, 1024, 4});
     },
     "computed tensors hold more than 67108864 values"},
    {"negative_output_shape", [](Maker& k, int x) { k.op(op::kReshape, {x}, {-1, -192}); }, "has the shape [-1,-192]"},
    {"prelu_slope_per_element", [](Maker& k, int x) { k.op(op::kPrelu, {x, k.weights({8, 8, 3})}, {1, 8, 8, 3}); },
     "operator PRELU with a slope per element is not supported"},
    {"resize_align_and_half_pixel",
     [](Maker& k, int x) {
       OpOptions o;
       o.align_corners = o.half_pixel_centers = true;
       // Both sampling modes set on one resize.
       k.op(op::kResizeBilinear, {x, k.tensor({2}, {16, 16})}, {1, 16, 16, 3}, o);
     },
     "cannot align corners and centres at once"},
    {"resize_size_disagrees",
     [](Maker& k, int x) {
       OpOptions o;
       o.half_pixel_centers = true;
       // The size tensor says 16x12 while the output is 16x16.
       k.op(op::kResizeBilinear, {x, k.tensor({2}, {16, 12})}, {1, 16, 16, 3}, o);
     },
     "has a size input that disagrees with its output"},
    {"mean_over_channels",
     [](Maker& k, int x) {
       OpOptions o;
       o.keep_dims = true;
       // Axis 3 is channels, which the builder does not reduce.
       k.op(op::kMean, {x, k.tensor({1}, {3})}, {1, 8, 8, 1}, o);
     },
     "operator MEAN over axes other than height and width is not supported"},
    {"model_output_out_of_range",
     [](Maker& k, int x) {
       k.op(op::kRelu, {x}, {1, 8, 8, 3});
       // This case sets its own outputs, so the fallback in the test keeps them.
       k.m.outputs = {-1};
     },
     "a model output names tensor -1, which does not exist"},
    {"model_output_never_computed",
     [](Maker& k, int x) {
       k.op(op::kRelu, {x}, {1, 8, 8, 3});
       // A fresh tensor no operator writes.
       k.m.outputs = {k.tensor({1, 8, 8, 3})};
     },
     "is never computed"},
    {"model_input_out_of_range",
     [](Maker& k, int x) {
       k.op(op::kRelu, {x}, {1, 8, 8, 3});
       // Replaces the valid input index with one past the tensor list.
       k.m.inputs = {99};
     },
     "the model input names tensor 99, which does not exist"},
};

// Runs AreRefusedWithTheReason once per entry of kBadCases.
class RefusedModels : public ::testing::TestWithParam<BadCase> {};

// Builds each bad model and checks that building throws ModelError naming the reason.
TEST_P(RefusedModels, AreRefusedWithTheReason) {
  const BadCase& c = GetParam();
  Maker k;
  const int x = k.tensor({1, 8, 8, 3});
  k.m.inputs = {x};
  // Empty outputs, so the line below can tell whether the case set its own.
  k.m.outputs = {};
  const size_t before = k.m.tensors.size();
  c.build(k, x);
  // When a case sets no outputs but added tensors, the last tensor becomes the output, as in the
  // operator cases.
  if (k.m.outputs.empty() && k.m.tensors.size() > before) k.m.outputs = {static_cast<int>(k.m.tensors.size()) - 1};
  try {
    Network net(k.m);
    FAIL() << "built " << c.name;
  } catch (const ModelError& e) {
    // Substring search, so says may be any part of the message.
    EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
  }
}

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Builder, RefusedModels, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velm::tflite
