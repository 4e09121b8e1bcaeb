/*
 * Builds a cv::dnn::Net from a read tflite model: Builder walks the operators in file order, adds
 * one or more OpenCV layers for each, and records in a map which layer holds each tensor, so later
 * operators connect to the layers that computed their inputs. Weights are reordered from the
 * file's [out, h, w, in] layout, and axes and paddings are remapped from NHWC to NCHW. Outputs
 * whose NCHW and NHWC memory orders differ get a final permute back to NHWC. DnnNetwork builds
 * once in its constructor; forward runs the net to the recorded output layer names and reshapes
 * each result to the model's shape, turning OpenCV failures and size mismatches into ModelError.
 */
#include "support/dnn_net.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace velm::bench {

using namespace velm::tflite;

namespace {

using cv::dnn::LayerParams;

// A place in the network: layer id and that layer's output index; run binds the model input to
// layer 0, the net's input layer.
struct Ref {
  int layer = -1;
  int out = 0;
};

// Padding as the file format computes it: (before, after) along one axis.
std::pair<int, int> same_padding(Padding p, int in, int out, int kernel, int stride, int dilation) {
  if (p == Padding::Valid) return {0, 0};
  const int effective = (kernel - 1) * dilation + 1;
  const int total = std::max(0, (out - 1) * stride + effective - in);
  return {total / 2, total - total / 2};
}

// Kernel weights stored [out, h, w, in] as OpenCV wants them: [out, in, h, w] for a
// convolution, [in, out, h, w] (input_major) for a transposed one.
cv::Mat ohwi_weights(const Tensor& w, bool input_major) {
  // Expects a 4-dimensional w whose data holds cout*kh*kw*cin floats; callers check the rank
  // first. Each (oc, ic) pair becomes one kh x kw plane, placed at oc*cin+ic or, for the
  // transposed layout, at ic*cout+oc.
  const int cout = w.shape[0], kh = w.shape[1], kw = w.shape[2], cin = w.shape[3];
  const int sz[4] = {input_major ? cin : cout, input_major ? cout : cin, kh, kw};
  cv::Mat blob(4, sz, CV_32F);
  float* d = blob.ptr<float>();
  for (int oc = 0; oc < cout; ++oc)
    for (int ic = 0; ic < cin; ++ic) {
      const int plane = input_major ? ic * cout + oc : oc * cin + ic;
      for (int y0 = 0; y0 < kh; ++y0)
        for (int x0 = 0; x0 < kw; ++x0) d[(plane * kh + y0) * kw + x0] = w.data[((oc * kh + y0) * kw + x0) * cin + ic];
    }
  return blob;
}

// NHWC axis -> NCHW axis.
int nchw_axis(int axis) {
  // N stays 0, H (1) goes to 2, W (2) to 3, C (3) to 1; axis must lie in 0..3.
  static const int map[4] = {0, 2, 3, 1};
  return map[axis];
}

// Holds the model and net by reference; refs_ maps a tensor index to the Ref that produces it, and
// layer_names_ maps layer ids to names so run can hand forward the output layer names.
class Builder {
 public:
  Builder(const Model& m, cv::dnn::Net& net) : m_(m), net_(net) {}

  // Operators must come in an order where each input is computed before use; otherwise ref throws
  // while adding.
  void run(std::vector<std::string>& out_names, std::vector<std::vector<int>>& out_shapes) {
    if (m_.inputs.size() != 1) throw ModelError("only models with one input are supported");
    const Tensor& in = m_.tensors[m_.inputs[0]];
    if (in.shape.size() != 4 || in.type != TensorType::Float32)
      throw ModelError("the model input must be a float NHWC image");
    net_.setInputsNames({in.name.empty() ? std::string("input") : in.name});
    // Only operator outputs and this input are ever entered in refs_, so constant tensors never
    // resolve through ref.
    refs_[m_.inputs[0]] = Ref{0, 0};
    for (size_t i = 0; i < m_.operators.size(); ++i) add(m_.operators[i], static_cast<int>(i));
    for (int id : m_.outputs) {
      const Tensor& t = m_.tensors[id];
      Ref r = ref(id);
      // A tensor with one channel or one pixel per channel has the same flat order in NCHW and
      // NHWC, so only other outputs need the permute back.
      if (t.shape.size() == 4 && t.shape[3] != 1 && t.shape[1] * t.shape[2] != 1) {
        LayerParams lp;
        const int order[4] = {0, 2, 3, 1};
        lp.set("order", cv::dnn::DictValue::arrayInt(order, 4));
        r = layer("out_" + std::to_string(id) + "_nhwc", "Permute", lp, {r});
      }
      out_names.push_back(layer_names_.at(r.layer));
      out_shapes.push_back(t.shape);
    }
  }

 private:
  // The message tells whether the tensor is a constant, which never gets a Ref, or a computed
  // tensor not yet produced.
  Ref ref(int tensor) const {
    const auto it = refs_.find(tensor);
    if (it == refs_.end()) {
      const Tensor& t = m_.tensors.at(tensor);
      throw ModelError("tensor " + t.name + (t.constant ? " is a constant where a computed value is needed"
                                                         : " is used before it is computed"));
    }
    return it->second;
  }
  const Tensor& tensor(const Operator& o, size_t i) const {
    // A negative index marks an absent optional input.
    if (i >= o.inputs.size() || o.inputs[i] < 0)
      throw ModelError("operator " + o.name() + " lacks input " + std::to_string(i));
    return m_.tensors[o.inputs[i]];
  }
  const Tensor& constant(const Operator& o, size_t i) const {
    const Tensor& t = tensor(o, i);
    if (!t.constant) throw ModelError("operator " + o.name() + " needs a constant input " + std::to_string(i));
    return t;
  }
  const Tensor& output(const Operator& o) const {
    if (o.outputs.empty() || o.outputs[0] < 0) throw ModelError("operator " + o.name() + " has no output");
    return m_.tensors[o.outputs[0]];
  }

  // Each input Ref is connected to input slot i in the given order; the new layer's first output
  // is what later operators use.
  Ref layer(const std::string& name, const std::string& type, LayerParams& lp, const std::vector<Ref>& inputs) {
    lp.name = name;
    lp.type = type;
    const int id = net_.addLayer(name, type, lp);
    if (id < 0) throw ModelError("OpenCV has no layer " + type);
    for (size_t i = 0; i < inputs.size(); ++i) net_.connect(inputs[i].layer, inputs[i].out, id, static_cast<int>(i));
    layer_names_[id] = name;
    return Ref{id, 0};
  }

  // None adds no layer and returns r unchanged; ReluN1To1 reuses the ReLU6 layer with bounds -1
  // and 1. Enum values outside the cases fall through to the throw.
  Ref activation(Ref r, Activation a, const std::string& name) {
    LayerParams lp;
    switch (a) {
      case Activation::None:
        return r;
      case Activation::Relu:
        return layer(name + "_relu", "ReLU", lp, {r});
      case Activation::Relu6:
        lp.set("min_value", 0.f);
        lp.set("max_value", 6.f);
        return layer(name + "_relu6", "ReLU6", lp, {r});
      case Activation::ReluN1To1:
        lp.set("min_value", -1.f);
        lp.set("max_value", 1.f);
        return layer(name + "_relu1", "ReLU6", lp, {r});
      case Activation::Tanh:
        return layer(name + "_tanh", "TanH", lp, {r});
    }
    throw ModelError("fused activation " + std::to_string(static_cast<int>(a)) + " is not supported");
  }

  static void set_pads(LayerParams& lp, std::pair<int, int> ph, std::pair<int, int> pw) {
    lp.set("pad_t", ph.first);
    lp.set("pad_b", ph.second);
    lp.set("pad_l", pw.first);
    lp.set("pad_r", pw.second);
  }

  static void require_4d(const Operator& o, const Tensor& t) {
    if (t.shape.size() != 4) throw ModelError("operator " + o.name() + " needs a 4-dimensional tensor");
  }

  // Layer names are prefixed with the operator's index, keeping them distinct between operators.
  // After the switch, the single output tensor is mapped to the last layer added.
  void add(const Operator& o, int index) {
    const std::string name = "op" + std::to_string(index) + "_" + o.name();
    const OpOptions& opt = o.options;
    LayerParams lp;
    Ref r;
    switch (o.builtin) {
      case op::kConv2D:
      case op::kDepthwiseConv2D: {
        const Tensor& x = tensor(o, 0);
        const Tensor& w = constant(o, 1);
        const Tensor& y = output(o);
        require_4d(o, x);
        require_4d(o, w);
        const int kh = w.shape[1], kw = w.shape[2];
        // Input channels come from the input tensor, output channels from the output tensor; the
        // weight shape is checked against them.
        const int cin = x.shape[3], cout = y.shape[3];
        cv::Mat blob;
        if (o.builtin == op::kConv2D) {
          if (w.shape[0] != cout || w.shape[3] != cin) throw ModelError("operator CONV_2D has weights of a wrong shape");
          blob = ohwi_weights(w, false);
          lp.set("group", 1);
        } else {
          // Depthwise weights are [1, kh, kw, cout] with cout a multiple of cin; they are copied
          // per output channel, and group = cin lets each input channel feed cout/cin outputs.
          if (w.shape[3] != cout || cout % cin != 0)
            throw ModelError("operator DEPTHWISE_CONV_2D has weights of a wrong shape");
          const int sz[4] = {cout, 1, kh, kw};
          blob.create(4, sz, CV_32F);
          float* d = blob.ptr<float>();
          for (int oc = 0; oc < cout; ++oc)
            for (int y0 = 0; y0 < kh; ++y0)
              for (int x0 = 0; x0 < kw; ++x0) d[(oc * kh + y0) * kw + x0] = w.data[(y0 * kw + x0) * cout + oc];
          lp.set("group", cin);
        }
        lp.blobs.push_back(blob);
        add_bias(o, 2, cout, lp);
        lp.set("kernel_h", kh);
        lp.set("kernel_w", kw);
        lp.set("stride_h", opt.stride_h);
        lp.set("stride_w", opt.stride_w);
        lp.set("dilation_h", opt.dilation_h);
        lp.set("dilation_w", opt.dilation_w);
        lp.set("num_output", cout);
        // OpenCV's convolution pads both sides alike: the extra row and column that the file
        // format puts after the image (stride 2 on even sizes) comes from a padding layer.
        auto ph = same_padding(opt.padding, x.shape[1], y.shape[1], kh, opt.stride_h, opt.dilation_h);
        auto pw = same_padding(opt.padding, x.shape[2], y.shape[2], kw, opt.stride_w, opt.dilation_w);
        Ref in = ref(o.inputs[0]);
        // Example: padding (0, 1) along height gives sh 0 and pads {0,0, 0,0, 0,1, ...} as
        // before/after pairs per NCHW axis, so the Padding layer adds one row after the image and
        // the convolution pads 0 on both sides.
        if (ph.first != ph.second || pw.first != pw.second) {
          const int sh = std::min(ph.first, ph.second), sw = std::min(pw.first, pw.second);
          const int pads[8] = {0, 0, 0, 0, ph.first - sh, ph.second - sh, pw.first - sw, pw.second - sw};
          LayerParams pp;
          pp.set("paddings", cv::dnn::DictValue::arrayInt(pads, 8));
          pp.set("value", 0.f);
          in = layer(name + "_pad", "Padding", pp, {in});
          ph = {sh, sh};
          pw = {sw, sw};
        }
        set_pads(lp, ph, pw);
        r = activation(layer(name, "Convolution", lp, {in}), opt.activation, name);
        break;
      }
      // Only this one custom operator is handled; every other custom code throws.
      case op::kCustom: {
        if (o.custom != "Convolution2DTransposeBias") throw ModelError("operator " + o.name() + " is not supported");
        // Options: padding (1 same, 2 valid), stride width, stride height, as three 32-bit integers.
        if (o.custom_options.size() < 12) throw ModelError("operator " + o.name() + " has truncated options");
        int32_t v[3];
        std::memcpy(v, o.custom_options.data(), 12);
        const Tensor& x = tensor(o, 0);
        const Tensor& w = constant(o, 1);
        const Tensor& y = output(o);
        require_4d(o, x);
        require_4d(o, w);
        const int cout = w.shape[0], kh = w.shape[1], kw = w.shape[2], cin = w.shape[3];
        if (cin != x.shape[3] || cout != y.shape[3]) throw ModelError("operator " + o.name() + " has weights of a wrong shape");
        // v[0] is the padding mode, v[1] the width stride, v[2] the height stride.
        const int sh = v[2], sw = v[1];
        if (sh <= 0 || sw <= 0) throw ModelError("operator " + o.name() + " has a bad stride");
        lp.blobs.push_back(ohwi_weights(w, true));
        add_bias(o, 2, cout, lp);
        // Transposed convolution: the padding of the forward convolution from output to input.
        const Padding pad = v[0] == 2 ? Padding::Valid : Padding::Same;
        // Input and output are swapped: the padding is that of the forward convolution from y back
        // to x.
        const auto ph = same_padding(pad, y.shape[1], x.shape[1], kh, sh, 1);
        const auto pw = same_padding(pad, y.shape[2], x.shape[2], kw, sw, 1);
        lp.set("kernel_h", kh);
        lp.set("kernel_w", kw);
        lp.set("stride_h", sh);
        lp.set("stride_w", sw);
        lp.set("num_output", cout);
        set_pads(lp, ph, pw);
        // Adjustment adds output rows beyond (x-1)*s + k - pads and must lie in [0, s). Example: x
        // 4, s 2, k 3, y 8, Same: padding (0, 1), base 3*2+3-1 = 8, adj 0.
        const int adj_h = y.shape[1] - ((x.shape[1] - 1) * sh + kh - ph.first - ph.second);
        const int adj_w = y.shape[2] - ((x.shape[2] - 1) * sw + kw - pw.first - pw.second);
        if (adj_h < 0 || adj_w < 0 || adj_h >= sh || adj_w >= sw)
          throw ModelError("operator " + o.name() + " has an output size it cannot produce");
        lp.set("adj_h", adj_h);
        lp.set("adj_w", adj_w);
        r = layer(name, "Deconvolution", lp, {ref(o.inputs[0])});
        break;
      }
      case op::kHardSwish:
        r = layer(name, "HardSwish", lp, {ref(o.inputs[0])});
        break;
      case op::kRelu:
        r = layer(name, "ReLU", lp, {ref(o.inputs[0])});
        break;
      case op::kRelu6:
        r = activation(ref(o.inputs[0]), Activation::Relu6, name);
        break;
      case op::kLogistic:
        r = layer(name, "Sigmoid", lp, {ref(o.inputs[0])});
        break;
      case op::kAdd:
      case op::kMul: {
        const Tensor& a = tensor(o, 0);
        const Tensor& b = tensor(o, 1);
        // Constant operands are rejected here, before ref would throw a less specific error.
        if (a.constant || b.constant) throw ModelError("operator " + o.name() + " with a constant input is not supported");
        if (a.shape == b.shape) {
          lp.set("operation", o.builtin == op::kAdd ? "sum" : "prod");
          r = layer(name, "Eltwise", lp, {ref(o.inputs[0]), ref(o.inputs[1])});
        } else if (o.builtin == op::kMul && a.shape.size() == 4 && b.shape.size() == 4) {
          // Channel gate: one side is 1x1 per channel.
          auto gate = [](const Tensor& t, const Tensor& full) {
            return t.shape[0] == 1 && t.shape[1] == 1 && t.shape[2] == 1 && t.shape[3] == full.shape[3];
          };
          int xi = 0, gi = 1;
          if (gate(a, b)) std::swap(xi, gi);
          if (!gate(tensor(o, gi), tensor(o, xi)))
            throw ModelError("operator MUL with this broadcast is not supported");
          lp.set("axis", 1);
          lp.set("bias_term", false);
          r = layer(name, "Scale", lp, {ref(o.inputs[xi]), ref(o.inputs[gi])});
        } else {
          throw ModelError("operator " + o.name() + " with broadcasting is not supported");
        }
        r = activation(r, opt.activation, name);
        break;
      }
      case op::kMean: {
        const Tensor& x = tensor(o, 0);
        const Tensor& axes = constant(o, 1);
        require_4d(o, x);
        // Axis values are taken from the constant's data and converted to int; negative axes are
        // wrapped by adding 4.
        std::vector<int> ax(axes.data.begin(), axes.data.end());
        for (int& v : ax)
          if (v < 0) v += 4;
        std::sort(ax.begin(), ax.end());
        // Only a mean over height and width with kept dimensions is accepted; it becomes global
        // average pooling.
        if (ax != std::vector<int>{1, 2} || !opt.keep_dims)
          throw ModelError("operator MEAN over axes other than height and width is not supported");
        lp.set("pool", "ave");
        lp.set("global_pooling", true);
        r = layer(name, "Pooling", lp, {ref(o.inputs[0])});
        break;
      }
      case op::kAveragePool2D:
      case op::kMaxPool2D: {
        const Tensor& x = tensor(o, 0);
        const Tensor& y = output(o);
        require_4d(o, x);
        lp.set("pool", o.builtin == op::kMaxPool2D ? "max" : "ave");
        lp.set("kernel_h", opt.filter_h);
        lp.set("kernel_w", opt.filter_w);
        lp.set("stride_h", opt.stride_h);
        lp.set("stride_w", opt.stride_w);
        // Padded cells are left out of the average, as the file format defines it.
        lp.set("ave_pool_padded_area", false);
        set_pads(lp, same_padding(opt.padding, x.shape[1], y.shape[1], opt.filter_h, opt.stride_h, 1),
                 same_padding(opt.padding, x.shape[2], y.shape[2], opt.filter_w, opt.stride_w, 1));
        r = activation(layer(name, "Pooling", lp, {ref(o.inputs[0])}), opt.activation, name);
        break;
      }
      case op::kResizeBilinear: {
        const Tensor& y = output(o);
        require_4d(o, y);
        lp.set("interpolation", "bilinear");
        // The target size is taken from the output tensor's height and width.
        lp.set("height", y.shape[1]);
        lp.set("width", y.shape[2]);
        lp.set("align_corners", opt.align_corners);
        lp.set("half_pixel_centers", opt.half_pixel_centers);
        r = layer(name, "Resize", lp, {ref(o.inputs[0])});
        break;
      }
      case op::kPrelu: {
        const Tensor& x = tensor(o, 0);
        const Tensor& alpha = constant(o, 1);
        require_4d(o, x);
        const int c = x.shape[3];
        // Only one slope per channel is accepted; clone gives the blob its own copy of the tensor
        // data, which the wrapping Mat does not own.
        if (static_cast<int>(alpha.data.size()) != c)
          throw ModelError("operator PRELU with a slope per element is not supported");
        lp.blobs.push_back(cv::Mat(1, c, CV_32F, const_cast<float*>(alpha.data.data())).clone());
        r = layer(name, "PReLU", lp, {ref(o.inputs[0])});
        break;
      }
      case op::kPad: {
        const Tensor& x = tensor(o, 0);
        const Tensor& p = constant(o, 1);
        // The paddings tensor holds a before/after pair per axis; for 4 dimensions each pair moves
        // to its NCHW axis, so height padding (d 1) lands in pair 2.
        const size_t n = x.shape.size();
        if (p.data.size() != 2 * n) throw ModelError("operator PAD has paddings of a wrong shape");
        std::vector<int> pads(2 * n);
        for (size_t d = 0; d < n; ++d) {
          const size_t to = n == 4 ? static_cast<size_t>(nchw_axis(static_cast<int>(d))) : d;
          pads[2 * to] = static_cast<int>(p.data[2 * d]);
          pads[2 * to + 1] = static_cast<int>(p.data[2 * d + 1]);
        }
        lp.set("paddings", cv::dnn::DictValue::arrayInt(pads.data(), static_cast<int>(pads.size())));
        lp.set("value", 0.f);
        r = layer(name, "Padding", lp, {ref(o.inputs[0])});
        break;
      }
      // OpenCV reshapes the NCHW memory, so a 4-dimensional input is permuted to NHWC first to
      // flatten in the model's order, and a 4-dimensional result is permuted back to NCHW
      // afterwards.
      case op::kReshape: {
        const Tensor& x = tensor(o, 0);
        const Tensor& y = output(o);
        r = ref(o.inputs[0]);
        if (x.shape.size() == 4) r = permute(r, {0, 2, 3, 1}, name + "_nhwc");
        std::vector<int> dims = y.shape;
        lp.set("dim", cv::dnn::DictValue::arrayInt(dims.data(), static_cast<int>(dims.size())));
        r = layer(name, "Reshape", lp, {r});
        if (y.shape.size() == 4) r = permute(r, {0, 3, 1, 2}, name + "_nchw");
        break;
      }
      case op::kConcatenation: {
        const Tensor& y = output(o);
        // A negative axis is wrapped by the output rank, then mapped to NCHW for 4 dimensions: -1
        // on a 4-dimensional output becomes 3, then 1 (channels).
        int axis = opt.axis < 0 ? opt.axis + static_cast<int>(y.shape.size()) : opt.axis;
        if (y.shape.size() == 4) axis = nchw_axis(axis);
        lp.set("axis", axis);
        std::vector<Ref> ins;
        // A constant input throws from inside the argument expression before ref is reached.
        for (size_t i = 0; i < o.inputs.size(); ++i) ins.push_back(ref(tensor(o, i).constant ? throw ModelError("operator CONCATENATION with a constant input is not supported") : o.inputs[i]));
        r = activation(layer(name, "Concat", lp, ins), opt.activation, name);
        break;
      }
      default:
        throw ModelError("operator " + o.name() + " is not supported");
    }
    // Checked after the layers are added; the operator is refused when it has anything other than
    // one output.
    if (o.outputs.size() != 1) throw ModelError("operator " + o.name() + " with several outputs is not supported");
    refs_[o.outputs[0]] = r;
  }

  Ref permute(Ref r, std::vector<int> order, const std::string& name) {
    LayerParams lp;
    lp.set("order", cv::dnn::DictValue::arrayInt(order.data(), static_cast<int>(order.size())));
    return layer(name, "Permute", lp, {r});
  }

  // Input i is optional: when absent or negative, bias_term is false; otherwise it must be a
  // constant of cout floats, copied in as the second blob.
  void add_bias(const Operator& o, size_t i, int cout, LayerParams& lp) {
    if (i < o.inputs.size() && o.inputs[i] >= 0) {
      const Tensor& b = constant(o, i);
      if (static_cast<int>(b.data.size()) != cout) throw ModelError("operator " + o.name() + " has a bias of a wrong size");
      lp.blobs.push_back(cv::Mat(1, cout, CV_32F, const_cast<float*>(b.data.data())).clone());
      lp.set("bias_term", true);
    } else {
      lp.set("bias_term", false);
    }
  }

  const Model& m_;
  cv::dnn::Net& net_;
  std::map<int, Ref> refs_;
  std::map<int, std::string> layer_names_;
};

}  // namespace

// Builder errors propagate out of the constructor; the net is then set to run on the CPU with
// OpenCV's own backend.
DnnNetwork::DnnNetwork(const Model& model) {
  Builder(model, net_).run(output_names_, output_shapes_);
  net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

// Results come back in output_names_ order, which matches output_shapes_ index for index.
std::vector<cv::Mat> DnnNetwork::forward(const cv::Mat& nchw_blob) {
  net_.setInput(nchw_blob);
  std::vector<cv::Mat> outs;
  try {
    net_.forward(outs, output_names_);
  } catch (const cv::Exception& e) {
    throw ModelError(std::string("the network failed to run: ") + e.what());
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::vector<int>& s = output_shapes_[i];
    size_t n = 1;
    for (int d : s) n *= static_cast<size_t>(d);
    // The final permute already made the data NHWC, so the element count must equal the model
    // shape's product and reshape only relabels the dimensions as a single-channel Mat.
    if (outs[i].total() != n)
      throw ModelError("the network produced an output of a wrong size");
    outs[i] = outs[i].reshape(1, static_cast<int>(s.size()), s.data());
  }
  return outs;
}

}  // namespace velm::bench
