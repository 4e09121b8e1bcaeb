#include "tflite_model.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace velm::tflite {

namespace {

// Read-only view of a flatbuffer with bounds checks on every access.
class Buf {
 public:
  explicit Buf(const std::vector<uint8_t>& b) : b_(b) {}

  template <typename T>
  T scalar(size_t pos) const {
    need(pos, sizeof(T));
    T v;
    std::memcpy(&v, b_.data() + pos, sizeof(T));
    return v;
  }
  void need(size_t pos, size_t n) const {
    if (pos > b_.size() || n > b_.size() - pos) throw ModelError("the model file is truncated or corrupt");
  }
  // Follows a forward offset stored at pos.
  size_t deref(size_t pos) const {
    const uint32_t off = scalar<uint32_t>(pos);
    need(pos + off, 0);
    return pos + off;
  }
  const uint8_t* at(size_t pos) const { return b_.data() + pos; }
  size_t size() const { return b_.size(); }

 private:
  const std::vector<uint8_t>& b_;
};

class Table {
 public:
  Table(const Buf& b, size_t pos) : b_(&b), pos_(pos) {
    const int32_t soff = b.scalar<int32_t>(pos);
    const int64_t vt = static_cast<int64_t>(pos) - soff;
    if (vt < 0 || static_cast<size_t>(vt) >= b.size()) throw ModelError("the model file is truncated or corrupt");
    vt_ = static_cast<size_t>(vt);
    vt_size_ = b.scalar<uint16_t>(vt_);
    b.need(vt_, vt_size_);
  }
  // Position of field i, or 0 when absent.
  size_t field(int i) const {
    const size_t slot = 4 + 2 * static_cast<size_t>(i);
    if (slot + 2 > vt_size_) return 0;
    const uint16_t off = b_->scalar<uint16_t>(vt_ + slot);
    return off ? pos_ + off : 0;
  }
  template <typename T>
  T get(int i, T def) const {
    const size_t p = field(i);
    return p ? b_->scalar<T>(p) : def;
  }
  bool has(int i) const { return field(i) != 0; }
  Table table(int i) const {
    const size_t p = field(i);
    if (!p) throw ModelError("the model file lacks a required table");
    return Table(*b_, b_->deref(p));
  }
  // A vector field: (position of first element, element count); count 0 when absent.
  std::pair<size_t, uint32_t> vec(int i, size_t elem_size) const {
    const size_t p = field(i);
    if (!p) return {0, 0};
    const size_t v = b_->deref(p);
    const uint32_t n = b_->scalar<uint32_t>(v);
    b_->need(v + 4, static_cast<size_t>(n) * elem_size);
    return {v + 4, n};
  }
  std::string str(int i) const {
    const auto [p, n] = vec(i, 1);
    return n ? std::string(reinterpret_cast<const char*>(b_->at(p)), n) : std::string();
  }
  template <typename T>
  std::vector<T> scalars(int i) const {
    const auto [p, n] = vec(i, sizeof(T));
    std::vector<T> out(n);
    for (uint32_t k = 0; k < n; ++k) out[k] = b_->scalar<T>(p + k * sizeof(T));
    return out;
  }
  std::vector<Table> tables(int i) const {
    const auto [p, n] = vec(i, 4);
    std::vector<Table> out;
    out.reserve(n);
    for (uint32_t k = 0; k < n; ++k) out.emplace_back(*b_, b_->deref(p + 4 * k));
    return out;
  }

 private:
  const Buf* b_;
  size_t pos_ = 0, vt_ = 0;
  uint16_t vt_size_ = 0;
};

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      exp = 127 - 15 + 1;
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::vector<float> widen(const uint8_t* p, size_t bytes, TensorType type, const std::string& name) {
  std::vector<float> out;
  auto take = [&](size_t elem, auto conv) {
    out.resize(bytes / elem);
    for (size_t i = 0; i < out.size(); ++i) out[i] = conv(p + i * elem);
  };
  switch (type) {
    case TensorType::Float32:
      take(4, [](const uint8_t* q) { float v; std::memcpy(&v, q, 4); return v; });
      break;
    case TensorType::Float16:
      take(2, [](const uint8_t* q) { uint16_t v; std::memcpy(&v, q, 2); return half_to_float(v); });
      break;
    case TensorType::Int32:
      take(4, [](const uint8_t* q) { int32_t v; std::memcpy(&v, q, 4); return static_cast<float>(v); });
      break;
    case TensorType::Int64:
      take(8, [](const uint8_t* q) { int64_t v; std::memcpy(&v, q, 8); return static_cast<float>(v); });
      break;
    case TensorType::UInt8:
      take(1, [](const uint8_t* q) { return static_cast<float>(*q); });
      break;
    case TensorType::Int8:
      take(1, [](const uint8_t* q) { return static_cast<float>(static_cast<int8_t>(*q)); });
      break;
    default:
      throw ModelError("tensor " + name + " has an unsupported type " + std::to_string(static_cast<int>(type)));
  }
  return out;
}

size_t element_count(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d < 0 ? 0 : d);
  return n;
}

void read_options(const Table& opt, int code, OpOptions& o) {
  auto padding = [&](int i) { o.padding = opt.get<int8_t>(i, 0) == 1 ? Padding::Valid : Padding::Same; };
  auto act = [&](int i) { o.activation = static_cast<Activation>(opt.get<int8_t>(i, 0)); };
  // Width then height, at fields i and i + 1.
  auto stride = [&](int i) {
    o.stride_w = opt.get<int32_t>(i, 1);
    o.stride_h = opt.get<int32_t>(i + 1, 1);
  };
  auto dilation = [&](int i) {
    o.dilation_w = opt.get<int32_t>(i, 1);
    o.dilation_h = opt.get<int32_t>(i + 1, 1);
  };
  switch (code) {
    case op::kConv2D:
      padding(0);
      stride(1);
      act(3);
      dilation(4);
      break;
    case op::kDepthwiseConv2D:
      padding(0);
      stride(1);
      o.depth_multiplier = opt.get<int32_t>(3, 1);
      act(4);
      dilation(5);
      break;
    case op::kAveragePool2D:
    case op::kMaxPool2D:
      padding(0);
      stride(1);
      o.filter_w = opt.get<int32_t>(3, 1);
      o.filter_h = opt.get<int32_t>(4, 1);
      act(5);
      break;
    case op::kAdd:
    case op::kMul:
      act(0);
      break;
    case op::kConcatenation:
      o.axis = opt.get<int32_t>(0, 0);
      act(1);
      break;
    case op::kMean:
      o.keep_dims = opt.get<uint8_t>(0, 0) != 0;
      break;
    case op::kResizeBilinear:
      o.align_corners = opt.get<uint8_t>(2, 0) != 0;
      o.half_pixel_centers = opt.get<uint8_t>(3, 0) != 0;
      break;
    case op::kReshape:
      o.new_shape = opt.scalars<int32_t>(0);
      break;
    default:
      break;
  }
}

}  // namespace

std::string builtin_name(int code) {
  switch (code) {
    case op::kAdd: return "ADD";
    case op::kAveragePool2D: return "AVERAGE_POOL_2D";
    case op::kConcatenation: return "CONCATENATION";
    case op::kConv2D: return "CONV_2D";
    case op::kDepthwiseConv2D: return "DEPTHWISE_CONV_2D";
    case op::kDequantize: return "DEQUANTIZE";
    case 9: return "FULLY_CONNECTED";
    case op::kLogistic: return "LOGISTIC";
    case op::kMaxPool2D: return "MAX_POOL_2D";
    case op::kMul: return "MUL";
    case op::kRelu: return "RELU";
    case op::kRelu6: return "RELU6";
    case op::kReshape: return "RESHAPE";
    case op::kResizeBilinear: return "RESIZE_BILINEAR";
    case 25: return "SOFTMAX";
    case 28: return "TANH";
    case op::kCustom: return "CUSTOM";
    case op::kPad: return "PAD";
    case 39: return "TRANSPOSE";
    case op::kMean: return "MEAN";
    case 41: return "SUB";
    case 42: return "DIV";
    case 45: return "STRIDED_SLICE";
    case op::kPrelu: return "PRELU";
    case 67: return "TRANSPOSE_CONV";
    case op::kHardSwish: return "HARD_SWISH";
    default: return "BUILTIN_" + std::to_string(code);
  }
}

std::string Operator::name() const { return builtin == op::kCustom ? custom : builtin_name(builtin); }

Model Model::read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw ModelError("cannot open model file " + path);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  try {
    return read(bytes);
  } catch (const ModelError& e) {
    throw ModelError(path + ": " + e.what());
  }
}

Model Model::read(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data() + 4, "TFL3", 4) != 0)
    throw ModelError("not a TensorFlow Lite model (no TFL3 identifier)");
  const Buf b(bytes);
  const Table root(b, b.deref(0));
  Model m;
  m.description = root.str(3);

  struct Code {
    int builtin;
    std::string custom;
    int version;
  };
  std::vector<Code> codes;
  for (const Table& c : root.tables(1)) {
    const int deprecated = c.get<int8_t>(0, 0);
    const int builtin = c.get<int32_t>(3, 0);
    codes.push_back({std::max(deprecated, builtin), c.str(1), c.get<int32_t>(2, 1)});
  }

  // Buffer contents: (position, size) in the file.
  std::vector<std::pair<size_t, size_t>> buffers;
  for (const Table& t : root.tables(4)) {
    auto [p, n] = t.vec(0, 1);
    const uint64_t off = t.get<uint64_t>(1, 0), size = t.get<uint64_t>(2, 0);
    if (n == 0 && off > 1) {
      b.need(static_cast<size_t>(off), static_cast<size_t>(size));
      p = static_cast<size_t>(off);
      n = static_cast<uint32_t>(size);
    }
    buffers.emplace_back(p, n);
  }

  const auto subgraphs = root.tables(2);
  if (subgraphs.empty()) throw ModelError("the model has no subgraph");
  const Table& g = subgraphs.front();
  for (const Table& t : g.tables(0)) {
    Tensor tensor;
    tensor.name = t.str(3);
    tensor.shape = t.scalars<int32_t>(0);
    tensor.type = static_cast<TensorType>(t.get<int8_t>(1, 0));
    const uint32_t buf = t.get<uint32_t>(2, 0);
    if (buf >= buffers.size() && buf != 0) throw ModelError("tensor " + tensor.name + " names a missing buffer");
    if (buf < buffers.size() && buffers[buf].second > 0) {
      tensor.data = widen(b.at(buffers[buf].first), buffers[buf].second, tensor.type, tensor.name);
      if (tensor.data.size() != element_count(tensor.shape))
        throw ModelError("tensor " + tensor.name + " holds " + std::to_string(tensor.data.size()) +
                         " values where its shape needs " + std::to_string(element_count(tensor.shape)));
      tensor.constant = true;
    }
    m.tensors.push_back(std::move(tensor));
  }
  const int ntensors = static_cast<int>(m.tensors.size());
  auto check_ids = [&](const std::vector<int>& ids) {
    for (int id : ids)
      if (id < -1 || id >= ntensors) throw ModelError("an operator names a missing tensor " + std::to_string(id));
  };
  m.inputs = g.scalars<int32_t>(1);
  m.outputs = g.scalars<int32_t>(2);
  check_ids(m.inputs);
  check_ids(m.outputs);
  for (const Table& t : g.tables(3)) {
    Operator o;
    const uint32_t ci = t.get<uint32_t>(0, 0);
    if (ci >= codes.size()) throw ModelError("an operator names a missing operator code");
    o.builtin = codes[ci].builtin;
    o.custom = codes[ci].custom;
    o.version = codes[ci].version;
    o.inputs = t.scalars<int32_t>(1);
    o.outputs = t.scalars<int32_t>(2);
    check_ids(o.inputs);
    check_ids(o.outputs);
    if (t.has(4)) read_options(t.table(4), o.builtin, o.options);
    o.custom_options = t.scalars<uint8_t>(5);
    m.operators.push_back(std::move(o));
  }

  // Half-precision constants behind DEQUANTIZE become float constants; the operator goes.
  std::vector<Operator> kept;
  for (Operator& o : m.operators) {
    if (o.builtin == op::kDequantize && o.inputs.size() == 1 && o.outputs.size() == 1 && o.inputs[0] >= 0 &&
        m.tensors[o.inputs[0]].constant && m.tensors[o.inputs[0]].type == TensorType::Float16) {
      Tensor& out = m.tensors[o.outputs[0]];
      out.data = m.tensors[o.inputs[0]].data;
      out.constant = true;
      continue;
    }
    kept.push_back(std::move(o));
  }
  m.operators = std::move(kept);
  return m;
}

}  // namespace velm::tflite
