/*
 * Turns the bytes of a TensorFlow Lite file into a Model of float tensors and operators, then
 * checks that Model before returning it. Buf and Table walk the flatbuffer with a bounds check on
 * each read, and charge everything they allocate to a budget tied to the file's size. Model::read
 * pulls out the operator codes, the tensors (constants widened to float) and the first subgraph's
 * operators. It then folds half-precision constants behind DEQUANTIZE into float constants and
 * hands the remaining operators to Checker, which walks them in file order and refuses any index,
 * shape, option or workload outside the limits. window_output and window_padding hold the window
 * arithmetic that Checker relies on.
 */
#include "tflite_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace velm::tflite {

namespace {

// Read-only view of a flatbuffer with bounds checks on every access. Everything the reader makes
// from the file (strings, vectors, tensors, widened constants) is charged against a budget tied to
// the file's size: flatbuffer offsets may point many times at one table, string or buffer, so a
// small file could otherwise ask for any amount of memory.
class Buf {
 public:
  // `budget` is the number of bytes the reader may still allocate for this file. The vector is
  // held by reference, so it must outlive this Buf and every Table built on it.
  Buf(const std::vector<uint8_t>& b, size_t budget) : b_(b), left_(budget) {}

  template <typename T>
  T scalar(size_t pos) const {
    // Checked before copying. memcpy reads the value at any position, aligned or not, which a
    // pointer cast would not allow.
    need(pos, sizeof(T));
    T v;
    std::memcpy(&v, b_.data() + pos, sizeof(T));
    return v;
  }
  void need(size_t pos, size_t n) const {
    // Written as n > size - pos, after pos > size is ruled out, so pos + n is never formed and
    // cannot wrap. Example: size 100, pos 96, n 8 gives 8 > 4, which is refused. n 0 accepts pos
    // == size.
    if (pos > b_.size() || n > b_.size() - pos) throw ModelError("the model file is truncated or corrupt");
  }
  // Follows a forward offset stored at pos.
  size_t deref(size_t pos) const {
    // Offsets are unsigned 32-bit values counted from the position they are stored at: a stored 12
    // at position 40 points to 52.
    const uint32_t off = scalar<uint32_t>(pos);
    // Only requires the target to lie within the file, possibly at its very end; each read there
    // goes through scalar() and is checked again.
    need(pos + off, 0);
    return pos + off;
  }
  const uint8_t* at(size_t pos) const { return b_.data() + pos; }
  size_t size() const { return b_.size(); }
  // Callers charge before the allocation the bytes pay for, so an over-budget request throws
  // before memory is taken. left_ only ever decreases.
  void charge(size_t bytes) {
    if (bytes > left_)
      throw ModelError("the model file refers to the same data over and over: reading it would take more memory "
                       "than its size justifies");
    left_ -= bytes;
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t left_;
};

// A flatbuffer table at pos. Its first four bytes hold a signed offset back to its vtable, whose
// 16-bit slots give each field's position relative to pos. A Table is only a Buf pointer and three
// numbers, so copies are cheap.
class Table {
 public:
  Table(Buf& b, size_t pos) : b_(&b), pos_(pos) {
    const int32_t soff = b.scalar<int32_t>(pos);
    // The vtable sits at pos minus the stored offset, and a negative soff places it after the
    // table. A result outside [0, size) is refused before vt_size_ is read from it.
    const int64_t vt = static_cast<int64_t>(pos) - soff;
    if (vt < 0 || static_cast<size_t>(vt) >= b.size()) throw ModelError("the model file is truncated or corrupt");
    vt_ = static_cast<size_t>(vt);
    // The vtable's first 16-bit value is its own length in bytes; need() then confirms that the
    // whole vtable lies in the file.
    vt_size_ = b.scalar<uint16_t>(vt_);
    b.need(vt_, vt_size_);
  }
  // Position of field i, or 0 when absent.
  size_t field(int i) const {
    // Two 16-bit sizes open the vtable, so field i's slot is at byte 4 + 2i. For example, field 3
    // is at byte 10 and exists only when vt_size_ is at least 12. A slot past the vtable and a
    // stored offset of 0 both mean "absent", which get() turns into its default.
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
  // For a sub-table that must be there, since an absent field throws. Where the table is optional,
  // as with operator options, callers test has() first.
  Table table(int i) const {
    const size_t p = field(i);
    if (!p) throw ModelError("the model file lacks a required table");
    return Table(*b_, b_->deref(p));
  }
  // A vector field: (position of first element, element count); count 0 when absent.
  std::pair<size_t, uint32_t> vec(int i, size_t elem_size) const {
    const size_t p = field(i);
    if (!p) return {0, 0};
    // A vector is reached through one offset and begins with a 32-bit count; its elements follow
    // directly after the count.
    const size_t v = b_->deref(p);
    const uint32_t n = b_->scalar<uint32_t>(v);
    // The whole span of n elements must lie in the file before any element is read, so a count
    // larger than the file is refused here.
    b_->need(v + 4, static_cast<size_t>(n) * elem_size);
    return {v + 4, n};
  }
  // Element k of a vector of tables at (p, n) from vec(i, 4).
  Table item(std::pair<size_t, uint32_t> v, size_t k) const { return Table(*b_, b_->deref(v.first + 4 * k)); }
  std::string str(int i) const {
    const auto [p, n] = vec(i, 1);
    // Charged each time a string is read, even when many tables point at the same string, so
    // repeated offsets cannot multiply memory beyond the budget.
    b_->charge(n);
    return n ? std::string(reinterpret_cast<const char*>(b_->at(p)), n) : std::string();
  }
  template <typename T>
  std::vector<T> scalars(int i) const {
    const auto [p, n] = vec(i, sizeof(T));
    // Charged for the bytes the vector will hold. Each element is then read through scalar(), so
    // every read is bounds-checked and needs no alignment.
    b_->charge(static_cast<size_t>(n) * sizeof(T));
    std::vector<T> out(n);
    for (uint32_t k = 0; k < n; ++k) out[k] = b_->scalar<T>(p + k * sizeof(T));
    return out;
  }

 private:
  Buf* b_;
  size_t pos_ = 0, vt_ = 0;
  uint16_t vt_size_ = 0;
};

// Rebuilds an IEEE half as a float bit by bit. The sign moves from bit 15 to bit 31, the 5-bit
// exponent is rebased from bias 15 to bias 127, and the 10-bit mantissa is shifted up by 13.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Example: h = 0x0001 starts exp at 113; ten shifts bring the mantissa bit up to 0x400 and
      // exp down to 103, giving 2^-24, the smallest half subnormal.
      exp = 127 - 15 + 1;
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
    }
  } else if (exp == 31) {
    // The all-ones exponent gives infinity when the mantissa is 0 and NaN otherwise, with the
    // mantissa bits kept.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    // Example: 0x3C00 has exponent 15 and mantissa 0, so the float exponent becomes 127 and the
    // value is 1.0f.
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Bytes per value in the file, 0 for types this reader does not know.
size_t type_size(TensorType type) {
  // The switch has no default, so a type value outside these cases falls through to 0. The cases
  // returning a size are exactly the types widen() converts.
  switch (type) {
    case TensorType::Float32:
    case TensorType::Int32: return 4;
    case TensorType::Float16: return 2;
    case TensorType::Int64: return 8;
    case TensorType::UInt8:
    case TensorType::Int8: return 1;
  }
  return 0;
}

// Callers first check type_size() and that p holds count values of that size. Each value is copied
// out with memcpy, and integers larger than 2^24 in magnitude round to the nearest float.
std::vector<float> widen(const uint8_t* p, size_t count, TensorType type) {
  std::vector<float> out(count);
  auto take = [&](size_t elem, auto conv) {
    for (size_t i = 0; i < count; ++i) out[i] = conv(p + i * elem);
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
  }
  return out;
}

// Any tensor of more elements than this is refused before anything is counted further: constants
// hold at most one value per file byte, computed tensors are held to kMaxComputedElements.
constexpr int64_t kMaxAnyElements = std::max<int64_t>(static_cast<int64_t>(kMaxFileBytes), kMaxComputedElements);

// A name from the file as it may appear in a message: at most 48 characters, nothing unprintable.
std::string printable(const std::string& name) {
  std::string s;
  // Each non-ASCII byte becomes its own '?', so a UTF-8 character prints as several. A
  // 60-character name prints as its first 48 characters plus "...".
  for (size_t i = 0; i < name.size() && i < 48; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    s += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  if (name.size() > 48) s += "...";
  return s;
}
std::string quoted(const std::string& name) { return "\"" + printable(name) + "\""; }

std::string dims(const std::vector<int>& shape) {
  std::string s = "[";
  // Example: {1, 144, 256, 3} becomes "[1, 144, 256, 3]".
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::string number(float v) {
  char s[32];
  // Nine significant digits are enough to tell any two floats apart, so a refused value prints as
  // it was read, for example 2.5 or 1e+30.
  std::snprintf(s, sizeof s, "%.9g", static_cast<double>(v));
  return s;
}

std::string tensor_label(const Model& m, size_t i) { return "tensor " + std::to_string(i) + " " + quoted(m.tensors[i].name); }

// The element count of a shape, or an explanation of why the shape is refused.
int64_t element_count(const std::vector<int>& shape, std::string& why) {
  // Rank is checked before counting. An empty shape (a scalar) counts as 1 element.
  if (shape.size() > static_cast<size_t>(kMaxRank)) {
    why = "has " + std::to_string(shape.size()) + " dimensions, more than " + std::to_string(kMaxRank);
    return -1;
  }
  int64_t n = 1;
  for (int d : shape) {
    // Zero and negative dimensions are refused, so every counted tensor has at least one element.
    if (d < 1) {
      why = "has a dimension of " + std::to_string(d) + " in its shape " + dims(shape);
      return -1;
    }
    n *= d;  // n is at most kMaxAnyElements (2^26) before, d below 2^31: no overflow in 64 bits
    if (n > kMaxAnyElements) {
      why = "has a shape of too many elements: " + dims(shape);
      return -1;
    }
  }
  // Example: [1, 144, 256, 3] gives 36864 after the third factor and 110592 at the end.
  return n;
}

// Fills `o` from an operator's option table, using each operator's field numbers within that
// table. An absent field keeps its default: 0 for padding and activation, and 1 for strides,
// dilations, window sizes and depth multiplier. Codes not listed leave `o` as it was. Values are
// stored as read; Checker range-checks them later.
void read_options(const Table& opt, int code, OpOptions& o) {
  auto padding = [&](int i) { o.padding = static_cast<Padding>(opt.get<int8_t>(i, 0)); };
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
      // Read as given. Checker's reshape compares only element counts and does not look at these
      // values.
      o.new_shape = opt.scalars<int32_t>(0);
      break;
    default:
      break;
  }
}

// The one custom operator name that known() accepts; every other custom operator gets only the
// generic checks.
constexpr const char* kTransposeConv = "Convolution2DTransposeBias";

// Checks a model against the invariants in tflite_model.h. `index` gives each operator's index in
// the file, for the messages.
class Checker {
 public:
  // index_ must hold one entry per operator in m_.operators. run() may write a normalised axis
  // back into a concatenation's options, which is why the Model is held mutably.
  Checker(Model& m, const std::vector<size_t>& index) : m_(m), index_(index) {}

  void run() {
    const size_t n = m_.tensors.size();
    if (n > static_cast<size_t>(kMaxTensors))
      throw ModelError("the model has " + std::to_string(n) + " tensors, more than " + std::to_string(kMaxTensors));
    if (m_.operators.size() > static_cast<size_t>(kMaxOperators))
      throw ModelError("the model has " + std::to_string(m_.operators.size()) + " operators, more than " +
                       std::to_string(kMaxOperators));
    // elements_ caches each tensor's element count. computed_ marks tensors produced so far, by
    // the model's inputs or by earlier operators.
    elements_.assign(n, 0);
    computed_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const Tensor& t = m_.tensors[i];
      std::string why;
      elements_[i] = element_count(t.shape, why);
      if (elements_[i] < 0) throw ModelError(tensor_label(m_, i) + " " + why);
      if (type_size(t.type) == 0)
        throw ModelError(tensor_label(m_, i) + " has an unsupported type " + std::to_string(static_cast<int>(t.type)));
      // Model::read already matches a constant's bytes to its shape. This check covers a Model
      // whose data was set directly and passed to validate().
      if (t.constant && static_cast<int64_t>(t.data.size()) != elements_[i])
        throw ModelError(tensor_label(m_, i) + " holds " + std::to_string(t.data.size()) + " values where its shape " +
                         dims(t.shape) + " needs " + std::to_string(elements_[i]));
    }
    for (int id : m_.inputs) {
      if (id < 0 || static_cast<size_t>(id) >= n)
        throw ModelError("the model's inputs name tensor " + std::to_string(id) + ", which does not exist");
      const std::string label = "the model's input " + tensor_label(m_, id);
      if (computed_[id]) throw ModelError(label + " is listed twice");
      if (m_.tensors[id].constant) throw ModelError(label + " is a constant");
      // cur_ is still SIZE_MAX here, so a limit failure in computed() is reported without an
      // operator prefix.
      computed(id, label);
    }
    // Operators are checked in file order, so each producer must come before its consumers. An
    // operator reading a tensor made by a later operator fails as "used before it is computed".
    for (cur_ = 0; cur_ < m_.operators.size(); ++cur_) check(m_.operators[cur_]);
    // Outputs may include a model input, since inputs are marked computed. cur_ now equals
    // operators.size(), so these checks throw directly rather than through fail().
    std::vector<char> listed(n, 0);
    for (int id : m_.outputs) {
      if (id < 0 || static_cast<size_t>(id) >= n)
        throw ModelError("the model's outputs name tensor " + std::to_string(id) + ", which does not exist");
      const std::string label = "the model's output " + tensor_label(m_, id);
      if (listed[id]) throw ModelError(label + " is listed twice");
      if (!computed_[id]) throw ModelError(label + " is never computed");
      listed[id] = 1;
    }
  }

 private:
  // Only valid while cur_ indexes an operator. index_ gives the position in the file, so messages
  // stay correct after DEQUANTIZE operators have been folded away.
  [[noreturn]] void fail(const std::string& what) const {
    const Operator& o = m_.operators[cur_];
    throw ModelError("operator " + std::to_string(index_[cur_]) + " (" + printable(o.name()) +
                     "): " + what);
  }
  // Marks a model input or operator output as computed, within the limits.
  void computed(int id, const std::string& label) {
    // Every computed tensor must be float. total_ adds up the element counts of all model inputs
    // and operator outputs against one model-wide limit.
    if (m_.tensors[id].type != TensorType::Float32) throw_here(label + " is not a float tensor");
    if (elements_[id] > kMaxComputedElements)
      throw_here(label + " has " + std::to_string(elements_[id]) + " elements, more than " +
                 std::to_string(kMaxComputedElements));
    total_ += elements_[id];
    if (total_ > kMaxTotalComputedElements)
      throw_here("the computed tensors have more than " + std::to_string(kMaxTotalComputedElements) +
                 " elements together");
    computed_[id] = 1;
  }
  // computed() runs both for model inputs, when cur_ is SIZE_MAX, and for operator outputs, so
  // this picks whichever message form applies.
  [[noreturn]] void throw_here(const std::string& what) const {
    if (cur_ < m_.operators.size()) fail(what);
    throw ModelError(what);
  }

  // The operators that have a specific check. Any other builtin, or a custom name other than
  // kTransposeConv, passes through check() with only the generic index and order checks.
  static bool known(const Operator& o) {
    switch (o.builtin) {
      case op::kAdd: case op::kAveragePool2D: case op::kConcatenation: case op::kConv2D:
      case op::kDepthwiseConv2D: case op::kDequantize: case op::kLogistic: case op::kMaxPool2D: case op::kMul:
      case op::kRelu: case op::kRelu6: case op::kReshape: case op::kResizeBilinear: case op::kPad:
      case op::kMean: case op::kPrelu: case op::kHardSwish:
        return true;
      case op::kCustom:
        return o.custom == kTransposeConv;
      default:
        return false;
    }
  }

  void check(Operator& o) {
    const size_t n = m_.tensors.size();
    if (o.outputs.empty()) fail("has no output");
    for (size_t j = 0; j < o.inputs.size(); ++j) {
      const int id = o.inputs[j];
      // An input of -1 passes here; input() and present() later refuse it wherever the operator
      // needs that input.
      if (id == -1) continue;  // allowed where an input is optional, see below
      if (id < 0 || static_cast<size_t>(id) >= n)
        fail("input " + std::to_string(j) + " names tensor " + std::to_string(id) + ", which does not exist");
      // A constant input needs no producer; any other input must already be computed.
      if (!m_.tensors[id].constant && !computed_[id])
        fail("input " + std::to_string(j) + " (" + tensor_label(m_, id) + ") is used before it is computed");
    }
    // Only operators without a specific check may have more than one output.
    if (known(o) && o.outputs.size() != 1)
      fail("has " + std::to_string(o.outputs.size()) + " outputs where it makes one");
    for (size_t j = 0; j < o.outputs.size(); ++j) {
      const int id = o.outputs[j];
      if (id < 0 || static_cast<size_t>(id) >= n)
        fail("output " + std::to_string(j) + " names tensor " + std::to_string(id) + ", which does not exist");
      const std::string label = "output " + std::to_string(j) + " (" + tensor_label(m_, id) + ")";
      if (m_.tensors[id].constant) fail(label + " is a constant");
      // Each tensor has one producer. A second writer, or an operator writing a model input, is
      // refused.
      if (computed_[id]) fail(label + " is already computed before");
      computed(id, label);
    }
    // Outputs are already marked computed, so limit failures are reported before shape failures.
    if (known(o)) specific(o);
  }

  // --- Inputs and options.

  void inputs(const Operator& o, size_t lo, size_t hi) const {
    // The count includes -1 placeholders, so an omitted optional input still counts toward lo and
    // hi.
    const size_t k = o.inputs.size();
    if (k < lo || k > hi)
      fail("has " + std::to_string(k) + " inputs where it takes " + std::to_string(lo) +
           (hi != lo ? " to " + std::to_string(hi) : std::string()));
  }
  const Tensor& input(const Operator& o, size_t j) const {
    // Both a missing position and a -1 placeholder are reported as a lacking input.
    if (j >= o.inputs.size() || o.inputs[j] < 0) fail("lacks input " + std::to_string(j));
    return m_.tensors[o.inputs[j]];
  }
  // A data input: computed, not a constant.
  const Tensor& data(const Operator& o, size_t j) const {
    const Tensor& t = input(o, j);
    if (t.constant) fail("input " + std::to_string(j) + " must be computed, not a constant");
    return t;
  }
  // A parameter input: a constant.
  const Tensor& param(const Operator& o, size_t j) const {
    const Tensor& t = input(o, j);
    if (!t.constant) fail("input " + std::to_string(j) + " must be a constant");
    return t;
  }
  const Tensor& output(const Operator& o) const { return m_.tensors[o.outputs[0]]; }
  void rank(const Tensor& t, size_t r, const char* what) const {
    if (t.shape.size() != r)
      fail("its " + std::string(what) + " " + dims(t.shape) + " is not " + std::to_string(r) + "-dimensional");
  }
  void same_shape(const Tensor& x, const Tensor& y) const {
    if (x.shape != y.shape) fail("turns an input of shape " + dims(x.shape) + " into an output of shape " + dims(y.shape));
  }
  void padding(const Operator& o) const {
    if (o.options.padding != Padding::Same && o.options.padding != Padding::Valid)
      fail("has an unknown padding " + std::to_string(static_cast<int>(o.options.padding)));
  }
  void activation(const Operator& o) const {
    const int a = static_cast<int>(o.options.activation);
    if (a < 0 || a > static_cast<int>(Activation::Tanh)) fail("has an unknown fused activation " + std::to_string(a));
  }
  void in_range(int v, int lo, int hi, const char* what) const {
    if (v < lo || v > hi)
      fail("has " + std::string(what) + " of " + std::to_string(v) + " (" + std::to_string(lo) + " to " +
           std::to_string(hi) + " allowed)");
  }
  void strides(const Operator& o, bool dilated) const {
    in_range(o.options.stride_h, 1, kMaxExtent, "a stride");
    in_range(o.options.stride_w, 1, kMaxExtent, "a stride");
    if (dilated) {
      in_range(o.options.dilation_h, 1, kMaxDilation, "a dilation");
      in_range(o.options.dilation_w, 1, kMaxDilation, "a dilation");
    }
  }
  // The computed-tensor element limit as an int, used as the largest height or width a resize may
  // ask for.
  static constexpr int kMaxSize = static_cast<int>(kMaxComputedElements);
  // A value of a constant that must be a whole number in [lo, hi] (|lo|, |hi| below 2^24, so
  // exact as floats).
  int whole(float v, int lo, int hi, const char* what) const {
    // NaN fails both comparisons and is refused, and 2.5 fails the floor test. Example: 3.0 with
    // bounds 0 to 5 returns 3.
    if (!(v >= static_cast<float>(lo) && v <= static_cast<float>(hi)) || v != std::floor(v))
      fail("has " + std::string(what) + " " + number(v) + " (whole numbers " + std::to_string(lo) + " to " +
           std::to_string(hi) + " allowed)");
    return static_cast<int>(v);
  }
  void bias(const Operator& o, size_t j, int channels) const {
    // A bias is optional: when it is absent or -1, nothing is checked. When present it must be a
    // constant with one value per output channel.
    if (j >= o.inputs.size() || o.inputs[j] == -1) return;  // optional
    const Tensor& b = param(o, j);
    if (b.data.size() != static_cast<size_t>(channels))
      fail("has a bias of " + std::to_string(b.data.size()) + " values for " + std::to_string(channels) + " channels");
  }
  static std::string window_text(int kh, int kw, int dh, int dw) {
    // The extent of a dilated window: kernel 3 with dilation 2 spans 5 cells, so 3x3 dilated by 2
    // prints "5x5".
    return std::to_string((int64_t{kh} - 1) * dh + 1) + "x" + std::to_string((int64_t{kw} - 1) * dw + 1);
  }
  // The output's height and width against the window rule, and the window against its padded input.
  void window(const Tensor& x, const Tensor& y, Padding p, int kh, int kw, int sh, int sw, int dh, int dw) const {
    // Shapes are NHWC, so index 1 is height and index 2 is width. Only VALID padding can give 0,
    // when the dilated window is wider than the input. Example: input height 7, stride 2 gives 4
    // rows with SAME, and 3 rows with VALID and kernel 3.
    const int64_t oh = window_output(p, x.shape[1], kh, sh, dh), ow = window_output(p, x.shape[2], kw, sw, dw);
    if (oh < 1 || ow < 1)
      fail("its window " + window_text(kh, kw, dh, dw) + " does not fit its input " + dims(x.shape) + " without padding");
    if (y.shape[1] != oh || y.shape[2] != ow)
      fail("its output " + dims(y.shape) + " should be " + std::to_string(oh) + "x" + std::to_string(ow) +
           " for its input " + dims(x.shape));
    padded_fit(x, "input", p, oh, ow, kh, kw, sh, sw, dh, dw);
  }
  // SAME padding adds at most the padded tensor's own size on each side: a window any larger reads
  // little but padding, and the runtime still visits every cell of it.
  void padded_fit(const Tensor& t, const char* what, Padding p, int64_t oh, int64_t ow, int kh, int kw, int sh, int sw,
                  int dh, int dw) const {
    // The .second half is the larger one, placed after the tensor. Example: SAME, height 4, stride
    // 1, kernel 11 gives output 4 and total padding 3 + 11 - 4 = 10, so 5 after, which exceeds 4
    // and is refused. Kernel 9 gives 4 after, which is allowed.
    const auto ph = window_padding(p, t.shape[1], oh, kh, sh, dh), pw = window_padding(p, t.shape[2], ow, kw, sw, dw);
    if (ph.second > t.shape[1] || pw.second > t.shape[2])
      fail("its window " + window_text(kh, kw, dh, dw) + " is larger than its " + what + " " + dims(t.shape) +
           " padded by at most its own size on each side");
  }
  // What a window operator asks of the runtime: `pixels` places of a window of `area` cells, each
  // cell `per_cell` multiply-adds. Counted against the limits of one operator and of the model.
  void charge(int64_t pixels, int64_t area, int64_t per_cell) {
    // In doubles: exact below 2^53, and any product that large is far past every limit.
    const double positions = static_cast<double>(pixels) * static_cast<double>(area);
    const double mads = positions * static_cast<double>(per_cell);
    // Each limit is compared as a double, and the message prints the count without decimals.
    const auto within = [this](double v, int64_t limit, const char* before, const char* after, const char* scope) {
      if (v > static_cast<double>(limit))
        fail(before + count(v) + after + ", more than " + std::to_string(limit) + scope);
    };
    within(positions, kMaxOperatorWindowPositions, "asks for ", " window positions (output pixels x window)",
           " for one operator");
    within(mads, kMaxOperatorMultiplyAdds, "asks for ", " multiply-adds (output elements x window)", " for one operator");
    // The model-wide totals grow only after this operator's own limits have passed. Doubles keep
    // the sums from overflowing however many operators add to them.
    positions_ += positions;
    mads_ += mads;
    within(positions_, kMaxTotalWindowPositions, "brings the model's window positions to ", "", " in all");
    within(mads_, kMaxTotalMultiplyAdds, "brings the model's multiply-adds to ", "", " in all");
  }
  static std::string count(double v) {
    char s[40];
    std::snprintf(s, sizeof s, "%.0f", v);
    return s;
  }
  void keeps(const Tensor& x, const Tensor& y, size_t axis, const char* what) const {
    if (x.shape[axis] != y.shape[axis])
      fail("its output " + dims(y.shape) + " does not keep the " + std::string(what) + " of its input " + dims(x.shape));
  }
  // Any other input than those an operator takes as optional must be present.
  void present(const Operator& o, size_t optional) const {
    for (size_t j = 0; j < o.inputs.size(); ++j)
      if (o.inputs[j] == -1 && j != optional) fail("lacks input " + std::to_string(j));
  }

  // --- Operators.

  void specific(Operator& o) {
    switch (o.builtin) {
      case op::kConv2D:
      case op::kDepthwiseConv2D:
        conv(o);
        return;
      case op::kCustom:
        transpose_conv(o);
        return;
      case op::kHardSwish:
      case op::kRelu:
      case op::kRelu6:
      case op::kLogistic:
        inputs(o, 1, 1);
        same_shape(data(o, 0), output(o));
        return;
      case op::kDequantize:
        inputs(o, 1, 1);
        same_shape(input(o, 0), output(o));
        return;
      case op::kAdd:
      case op::kMul:
        binary(o);
        return;
      case op::kMean:
        mean(o);
        return;
      case op::kAveragePool2D:
      case op::kMaxPool2D:
        pool(o);
        return;
      case op::kResizeBilinear:
        resize(o);
        return;
      case op::kPrelu:
        prelu(o);
        return;
      case op::kPad:
        pad(o);
        return;
      case op::kReshape:
        reshape(o);
        return;
      case op::kConcatenation:
        concat(o);
        return;
      default:
        return;
    }
  }

  // Filters are [out, h, w, in] for a full convolution and [1, h, w, in x multiplier] for a
  // depthwise one. Shapes, options, bias, window fit and workload are checked in that order.
  void conv(const Operator& o) {
    const bool depthwise = o.builtin == op::kDepthwiseConv2D;
    inputs(o, 2, 3);
    present(o, 2);
    const Tensor& x = data(o, 0);
    const Tensor& w = param(o, 1);
    const Tensor& y = output(o);
    rank(x, 4, "input");
    rank(w, 4, "filter");
    rank(y, 4, "output");
    padding(o);
    activation(o);
    strides(o, true);
    const int kh = w.shape[1], kw = w.shape[2];
    in_range(kh, 1, kMaxExtent, "a filter height");
    in_range(kw, 1, kMaxExtent, "a filter width");
    int channels;
    if (depthwise) {
      if (w.shape[0] != 1) fail("has a filter " + dims(w.shape) + " that does not start with 1");
      channels = w.shape[3];
      // Example: an 8-channel input with depth multiplier 2 needs a filter ending in 16. The
      // product is formed in 64 bits, so a large multiplier cannot overflow before the comparison.
      in_range(o.options.depth_multiplier, 1, channels, "a depth multiplier");
      if (int64_t{x.shape[3]} * o.options.depth_multiplier != channels)
        fail("has a filter of " + std::to_string(channels) + " channels for an input of " + std::to_string(x.shape[3]) +
             " channels and a depth multiplier of " + std::to_string(o.options.depth_multiplier));
    } else {
      if (w.shape[3] != x.shape[3])
        fail("has a filter for " + std::to_string(w.shape[3]) + " channels on an input of " + std::to_string(x.shape[3]));
      channels = w.shape[0];
    }
    if (y.shape[3] != channels)
      fail("has an output of " + std::to_string(y.shape[3]) + " channels where its filter makes " + std::to_string(channels));
    keeps(x, y, 0, "batch size");
    bias(o, 2, channels);
    // The charge below counts output pixels times window cells. Example: output 1x72x128x16 from a
    // 3x3 filter on 3 input channels gives 9216 pixels, 82944 window positions and 82944 x 48 =
    // 3981312 multiply-adds.
    window(x, y, o.options.padding, kh, kw, o.options.stride_h, o.options.stride_w, o.options.dilation_h,
           o.options.dilation_w);
    // A full convolution's window spans the input's channels; a depthwise one stays in its channel.
    charge(int64_t{y.shape[0]} * y.shape[1] * y.shape[2], int64_t{kh} * kw,
           depthwise ? int64_t{channels} : int64_t{channels} * x.shape[3]);
  }

  // The custom transposed convolution: options are three 32-bit integers (padding 1 SAME, 2 VALID;
  // stride width; stride height).
  void transpose_conv(const Operator& o) {
    inputs(o, 2, 3);
    present(o, 2);
    // Twelve bytes are read with memcpy into int32_t values in host byte order, so the option
    // bytes need no alignment.
    if (o.custom_options.size() < 12)
      fail("has " + std::to_string(o.custom_options.size()) + " bytes of options where it needs 12");
    int32_t v[3];
    std::memcpy(v, o.custom_options.data(), 12);
    if (v[0] != 1 && v[0] != 2) fail("has an unknown padding " + std::to_string(v[0]));
    // v[1] is the stride along the width and v[2] along the height, as the output sizes below use
    // them.
    in_range(v[1], 1, kMaxExtent, "a stride");
    in_range(v[2], 1, kMaxExtent, "a stride");
    const Tensor& x = data(o, 0);
    const Tensor& w = param(o, 1);
    const Tensor& y = output(o);
    rank(x, 4, "input");
    rank(w, 4, "filter");
    rank(y, 4, "output");
    const int kh = w.shape[1], kw = w.shape[2];
    in_range(kh, 1, kMaxExtent, "a filter height");
    in_range(kw, 1, kMaxExtent, "a filter width");
    if (w.shape[3] != x.shape[3])
      fail("has a filter for " + std::to_string(w.shape[3]) + " channels on an input of " + std::to_string(x.shape[3]));
    if (y.shape[3] != w.shape[0])
      fail("has an output of " + std::to_string(y.shape[3]) + " channels where its filter makes " + std::to_string(w.shape[0]));
    keeps(x, y, 0, "batch size");
    bias(o, 2, w.shape[0]);
    const bool same = v[0] == 1;
    // Example: input height 8, stride 2 gives 16 with SAME, and (8 - 1) x 2 + 4 = 18 with VALID
    // and kernel 4.
    const int64_t oh = same ? int64_t{x.shape[1]} * v[2] : (int64_t{x.shape[1]} - 1) * v[2] + kh;
    const int64_t ow = same ? int64_t{x.shape[2]} * v[1] : (int64_t{x.shape[2]} - 1) * v[1] + kw;
    if (y.shape[1] != oh || y.shape[2] != ow)
      fail("its output " + dims(y.shape) + " should be " + std::to_string(oh) + "x" + std::to_string(ow) +
           " for its input " + dims(x.shape));
    // The window slides over the output, as in the convolution from output to input; each input
    // pixel spreads one window over all output channels.
    padded_fit(y, "output", same ? Padding::Same : Padding::Valid, x.shape[1], x.shape[2], kh, kw, v[2], v[1], 1, 1);
    // Example of the padded_fit call above for SAME: input 8 and kernel 4 at stride 2 against
    // output 16 gives padding (8 - 1) x 2 + 4 - 16 = 2, split 1 and 1. Roles are swapped there, so
    // the output is the padded tensor and the input height counts the window places.
    charge(int64_t{x.shape[0]} * x.shape[1] * x.shape[2], int64_t{kh} * kw, int64_t{x.shape[3]} * y.shape[3]);
  }

  // Broadcasting aligns the two shapes from the last axis and treats missing axes as 1. Example:
  // [1, 8, 8, 3] with [3] gives [1, 8, 8, 3], and [2, 1] with [1, 5] gives [2, 5]. The output must
  // equal the result exactly.
  void binary(const Operator& o) {
    inputs(o, 2, 2);
    const Tensor& a = data(o, 0);
    const Tensor& b = data(o, 1);
    activation(o);
    const size_t r = std::max(a.shape.size(), b.shape.size());
    std::vector<int> want(r);
    for (size_t i = 0; i < r; ++i) {  // from the last axis
      const int da = i < a.shape.size() ? a.shape[a.shape.size() - 1 - i] : 1;
      const int db = i < b.shape.size() ? b.shape[b.shape.size() - 1 - i] : 1;
      if (da != db && da != 1 && db != 1) fail("cannot broadcast " + dims(a.shape) + " with " + dims(b.shape));
      want[r - 1 - i] = std::max(da, db);
    }
    if (output(o).shape != want)
      fail("has an output of shape " + dims(output(o).shape) + " where its inputs make " + dims(want));
  }

  void mean(const Operator& o) {
    inputs(o, 2, 2);
    const Tensor& x = data(o, 0);
    const Tensor& axes = param(o, 1);
    const int r = static_cast<int>(x.shape.size());
    std::vector<char> reduced(r, 0);
    for (float v : axes.data) {
      // Axes may count from the end. On rank 4, axis -1 becomes 3. With empty axes nothing is
      // reduced and the output must equal the input's shape.
      int a = whole(v, -r, r - 1, "an axis");
      if (a < 0) a += r;
      if (reduced[a]) fail("names axis " + std::to_string(a) + " twice");
      reduced[a] = 1;
    }
    std::vector<int> want;
    for (int i = 0; i < r; ++i) {
      if (!reduced[i]) want.push_back(x.shape[i]);
      else if (o.options.keep_dims) want.push_back(1);
    }
    // Example: input [1, 7, 7, 64] with axes [1, 2] gives [1, 64], or [1, 1, 1, 64] with
    // keep_dims.
    if (output(o).shape != want)
      fail("has an output of shape " + dims(output(o).shape) + " where its input and axes make " + dims(want));
  }

  void pool(const Operator& o) {
    inputs(o, 1, 1);
    const Tensor& x = data(o, 0);
    const Tensor& y = output(o);
    rank(x, 4, "input");
    rank(y, 4, "output");
    padding(o);
    activation(o);
    strides(o, false);
    in_range(o.options.filter_h, 1, kMaxExtent, "a window height");
    in_range(o.options.filter_w, 1, kMaxExtent, "a window width");
    keeps(x, y, 0, "batch size");
    keeps(x, y, 3, "channels");
    window(x, y, o.options.padding, o.options.filter_h, o.options.filter_w, o.options.stride_h, o.options.stride_w, 1, 1);
    // Each window cell costs one operation per channel. Example: a 2x2 window on an output of
    // 1x16x16x32 gives 1024 positions and 32768 operations.
    charge(int64_t{y.shape[0]} * y.shape[1] * y.shape[2], int64_t{o.options.filter_h} * o.options.filter_w, y.shape[3]);
  }

  void resize(const Operator& o) {
    inputs(o, 2, 2);
    const Tensor& x = data(o, 0);
    const Tensor& size = param(o, 1);
    const Tensor& y = output(o);
    rank(x, 4, "input");
    rank(y, 4, "output");
    if (o.options.align_corners && o.options.half_pixel_centers) fail("has both align_corners and half_pixel_centers");
    if (size.data.size() != 2) fail("has a size of " + std::to_string(size.data.size()) + " values where it needs 2");
    // Height and width must be whole numbers from 1 to kMaxSize. Only batch and channels are
    // compared with the input, so the image may grow or shrink.
    const int h = whole(size.data[0], 1, kMaxSize, "a height"), w = whole(size.data[1], 1, kMaxSize, "a width");
    if (y.shape[1] != h || y.shape[2] != w)
      fail("has an output of shape " + dims(y.shape) + " where its size is " + std::to_string(h) + "x" + std::to_string(w));
    keeps(x, y, 0, "batch size");
    keeps(x, y, 3, "channels");
  }

  void prelu(const Operator& o) {
    inputs(o, 2, 2);
    const Tensor& x = data(o, 0);
    const Tensor& alpha = param(o, 1);
    same_shape(x, output(o));
    // The slope aligns with the input from the last axis, and each of its dimensions must be 1 or
    // equal to the input's. Example: [1, 1, 16] fits an input of [1, 32, 32, 16].
    bool fits = alpha.shape.size() <= x.shape.size();
    for (size_t i = 0; fits && i < alpha.shape.size(); ++i) {
      const int da = alpha.shape[alpha.shape.size() - 1 - i], dx = x.shape[x.shape.size() - 1 - i];
      fits = da == 1 || da == dx;
    }
    if (!fits) fail("has a slope of shape " + dims(alpha.shape) + " that does not fit its input " + dims(x.shape));
  }

  void pad(const Operator& o) {
    inputs(o, 2, 2);
    const Tensor& x = data(o, 0);
    const Tensor& p = param(o, 1);
    const Tensor& y = output(o);
    const size_t r = x.shape.size();
    // The paddings hold a before and an after value for each dimension. Example: [1, 8, 8, 3] with
    // paddings 0,0, 1,1, 1,1, 0,0 must give [1, 10, 10, 3].
    if (p.data.size() != 2 * r)
      fail("has " + std::to_string(p.data.size()) + " padding values for an input of " + std::to_string(r) +
           " dimensions");
    std::vector<int> want(r);
    for (size_t d = 0; d < r; ++d) {
      const int64_t sum = int64_t{x.shape[d]} + whole(p.data[2 * d], 0, kMaxExtent, "a padding") +
                          whole(p.data[2 * d + 1], 0, kMaxExtent, "a padding");
      // Shapes hold int values, so a padded size above INT32_MAX could not be stored in the output
      // shape.
      if (sum > INT32_MAX) fail("pads its input " + dims(x.shape) + " beyond any size");
      want[d] = static_cast<int>(sum);
    }
    if (y.shape != want) fail("has an output of shape " + dims(y.shape) + " where its paddings make " + dims(want));
  }

  void reshape(const Operator& o) {
    inputs(o, 1, 2);
    const Tensor& x = data(o, 0);
    // When a shape input is present it must be a constant; only element counts decide whether the
    // reshape fits.
    if (o.inputs.size() == 2) param(o, 1);
    if (elements(x) != elements(output(o)))
      fail("turns " + dims(x.shape) + " into " + dims(output(o).shape) + ", of another size");
  }

  void concat(Operator& o) {
    inputs(o, 1, static_cast<size_t>(kMaxTensors));
    activation(o);
    const Tensor& y = output(o);
    const int r = static_cast<int>(y.shape.size());
    if (r == 0) fail("has an output without dimensions");
    // A negative axis counts from the end and is written back normalised, so later users of the
    // Model see 0 to r - 1. Example: -1 on rank 4 becomes 3.
    int axis = o.options.axis;
    in_range(axis, -r, r - 1, "an axis");
    if (axis < 0) axis += r;
    o.options.axis = axis;
    int64_t along = 0;
    for (size_t j = 0; j < o.inputs.size(); ++j) {
      // data() refuses constant and omitted inputs. Every input must match the output in every
      // dimension except the axis, and the inputs' sizes along the axis must add up to the
      // output's.
      const Tensor& x = data(o, j);
      bool fits = x.shape.size() == y.shape.size();
      for (int d = 0; fits && d < r; ++d) fits = d == axis || x.shape[d] == y.shape[d];
      if (!fits) fail("cannot join its input " + dims(x.shape) + " into " + dims(y.shape) + " along axis " + std::to_string(axis));
      along += x.shape[axis];
    }
    if (along != y.shape[axis])
      fail("joins " + std::to_string(along) + " along axis " + std::to_string(axis) + " into an output of " +
           std::to_string(y.shape[axis]));
  }

  // Pointer difference into m_.tensors, so t must refer to an element of that vector, as every
  // Tensor returned by input() and output() does.
  int64_t elements(const Tensor& t) const { return elements_[&t - m_.tensors.data()]; }

  Model& m_;
  const std::vector<size_t>& index_;
  // SIZE_MAX means no operator is being checked yet.
  size_t cur_ = SIZE_MAX;
  std::vector<int64_t> elements_;
  std::vector<char> computed_;
  int64_t total_ = 0;
  double positions_ = 0, mads_ = 0;  // window positions and multiply-adds of the operators so far
};

}  // namespace

// SAME ignores kernel and dilation: input 7 at stride 2 gives (7 + 1) / 2 = 4. VALID counts the
// places where the dilated window fits: kernel 3 gives (7 - 3) / 2 + 1 = 3, and a window wider
// than the input gives 0.
int64_t window_output(Padding p, int64_t in, int64_t kernel, int64_t stride, int64_t dilation) {
  const int64_t extent = (kernel - 1) * dilation + 1;
  if (p == Padding::Same) return (in + stride - 1) / stride;
  return in >= extent ? (in - extent) / stride + 1 : 0;
}

// Returns the padding before and after. Example: SAME, input 8, output 4, kernel 3, stride 2 gives
// total max(0, 3 x 2 + 3 - 8) = 1, split {0, 1}, so an odd cell goes after.
std::pair<int64_t, int64_t> window_padding(Padding p, int64_t in, int64_t out, int64_t kernel, int64_t stride,
                                           int64_t dilation) {
  if (p == Padding::Valid) return {0, 0};
  const int64_t extent = (kernel - 1) * dilation + 1;
  const int64_t total = std::max<int64_t>(0, (out - 1) * stride + extent - in);
  return {total / 2, total - total / 2};
}

// Names for messages. Codes without a named constant still get a readable name, and anything else
// prints as "BUILTIN_" followed by its number.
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

// A custom operator is named by its custom code string rather than "CUSTOM".
std::string Operator::name() const { return builtin == op::kCustom ? custom : builtin_name(builtin); }

Model Model::read_file(const std::string& path) {
  // Opened without waiting (a FIFO without a writer would hold open() for good), then taken only
  // when it is a regular file: a FIFO or a device is refused unread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ModelError("cannot open model file " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every return and every throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ModelError("cannot open model file " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ModelError(path + ": not a regular file");
  const std::string too_large =
      path + ": the file is larger than a model may be (" + std::to_string(kMaxFileBytes >> 20) + " MB)";
  // Refused from the size fstat reports before anything is read. The read loop checks again, since
  // the file may change while it is read.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) throw ModelError(too_large);
  // Read at most one byte more than a model may have, in case the file grows meanwhile.
  std::vector<uint8_t> bytes;
  std::vector<char> chunk(65536);
  // Ends at end of file, or as soon as more than kMaxFileBytes bytes are held.
  while (bytes.size() <= kMaxFileBytes) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A read interrupted by a signal is retried rather than treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ModelError("cannot read model file " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
  }
  if (bytes.size() > kMaxFileBytes) throw ModelError(too_large);
  // Every ModelError from read() gets the path put in front of its message.
  try {
    return read(bytes);
  } catch (const ModelError& e) {
    throw ModelError(path + ": " + e.what());
  }
}

Model Model::read(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > kMaxFileBytes)
    throw ModelError("the file is larger than a model may be (" + std::to_string(kMaxFileBytes >> 20) + " MB)");
  // The first four bytes hold the root table's offset and the next four the file identifier, so a
  // file under 8 bytes cannot be a model.
  if (bytes.size() < 8 || std::memcmp(bytes.data() + 4, "TFL3", 4) != 0)
    throw ModelError("not a TensorFlow Lite model (no TFL3 identifier)");
  // What the reader may make from the file: constants widened to float take at most four bytes
  // per file byte (8-bit constants) and half-precision weights behind DEQUANTIZE twice two, so
  // eight times the file's size plus 1 MiB for the bookkeeping of a small file.
  Buf b(bytes, 8 * bytes.size() + (size_t{1} << 20));
  // Root fields used: 1 operator codes, 2 subgraphs, 3 description, 4 buffers.
  const Table root(b, b.deref(0));
  Model m;
  m.description = root.str(3);

  struct Code {
    int builtin;
    std::string custom;
    int version;
  };
  std::vector<Code> codes;
  const auto code_vec = root.vec(1, 4);
  if (code_vec.second > static_cast<uint32_t>(kMaxOperators))
    throw ModelError("the model lists " + std::to_string(code_vec.second) + " operator codes, more than " +
                     std::to_string(kMaxOperators));
  for (uint32_t k = 0; k < code_vec.second; ++k) {
    const Table c = root.item(code_vec, k);
    // Each entry is charged at its in-memory size, so a long list of codes pointing at one table
    // still costs memory.
    b.charge(sizeof(Code));
    const int deprecated = c.get<int8_t>(0, 0);
    const int builtin = c.get<int32_t>(3, 0);
    // The larger of the 8-bit and the 32-bit code fields is kept, so a code stored in either field
    // is found. The version defaults to 1.
    codes.push_back({std::max(deprecated, builtin), c.str(1), c.get<int32_t>(2, 1)});
  }

  const auto buffers = root.vec(4, 4);
  const auto subgraphs = root.vec(2, 4);
  // Only the first subgraph is read; any further subgraphs are ignored.
  if (subgraphs.second == 0) throw ModelError("the model has no subgraph");
  const Table g = root.item(subgraphs, 0);

  const auto tensor_vec = g.vec(0, 4);
  if (tensor_vec.second > static_cast<uint32_t>(kMaxTensors))
    throw ModelError("the model has " + std::to_string(tensor_vec.second) + " tensors, more than " +
                     std::to_string(kMaxTensors));
  m.tensors.reserve(tensor_vec.second);
  for (uint32_t i = 0; i < tensor_vec.second; ++i) {
    const Table t = g.item(tensor_vec, i);
    b.charge(sizeof(Tensor));
    Tensor tensor;
    tensor.name = t.str(3);
    const std::string label = "tensor " + std::to_string(i) + " " + quoted(tensor.name);
    // The rank is checked on the vector's count before scalars() builds the shape, so an oversized
    // shape is never allocated.
    if (t.vec(0, 4).second > static_cast<uint32_t>(kMaxRank))
      throw ModelError(label + " has " + std::to_string(t.vec(0, 4).second) + " dimensions, more than " +
                       std::to_string(kMaxRank));
    tensor.shape = t.scalars<int32_t>(0);
    tensor.type = static_cast<TensorType>(t.get<int8_t>(1, 0));
    const size_t elem = type_size(tensor.type);
    if (elem == 0) throw ModelError(label + " has an unsupported type " + std::to_string(static_cast<int>(tensor.type)));
    std::string why;
    const int64_t count = element_count(tensor.shape, why);
    if (count < 0) throw ModelError(label + " " + why);
    const uint32_t buf = t.get<uint32_t>(2, 0);
    // Buffer 0 is accepted even when the file lists no buffers. It then brings no data, and the
    // tensor stays a computed one.
    if (buf >= buffers.second && buf != 0) throw ModelError(label + " names a missing buffer " + std::to_string(buf));
    if (buf < buffers.second) {
      // Contents inline, or (for large models) by offset and size from the start of the file.
      const Table bt = root.item(buffers, buf);
      auto [p, n] = bt.vec(0, 1);
      size_t size = n;
      const uint64_t off = bt.get<uint64_t>(1, 0), len = bt.get<uint64_t>(2, 0);
      // With no inline bytes and an offset above 1, the bytes are taken by offset and size from
      // the start of the file; otherwise the inline vector is used.
      if (n == 0 && off > 1) {
        // Compared as len > size - off after off > size is ruled out, so off + len is never
        // formed.
        if (off > bytes.size() || len > bytes.size() - off) throw ModelError(label + " has its data outside the file");
        p = static_cast<size_t>(off);
        size = static_cast<size_t>(len);
      }
      if (size > 0) {
        // A buffer of any size other than 0 must match the shape exactly. Example: Float32 [1, 3,
        // 3, 8] is 72 values and needs 288 bytes.
        if (size != static_cast<size_t>(count) * elem)
          throw ModelError(label + " holds " + std::to_string(size) + " bytes where its shape " + dims(tensor.shape) +
                           " needs " + std::to_string(count) + " values of " + std::to_string(elem) + " bytes");
        // Widening stores 4 bytes per value whatever the file's type, so 8-bit constants cost four
        // times their bytes against the budget.
        b.charge(static_cast<size_t>(count) * sizeof(float));
        tensor.data = widen(b.at(p), static_cast<size_t>(count), tensor.type);
        tensor.constant = true;
      }
    }
    m.tensors.push_back(std::move(tensor));
  }
  // Used below to bound indices before Checker has run.
  const int ntensors = static_cast<int>(m.tensors.size());
  m.inputs = g.scalars<int32_t>(1);
  m.outputs = g.scalars<int32_t>(2);

  const auto op_vec = g.vec(3, 4);
  if (op_vec.second > static_cast<uint32_t>(kMaxOperators))
    throw ModelError("the model has " + std::to_string(op_vec.second) + " operators, more than " +
                     std::to_string(kMaxOperators));
  m.operators.reserve(op_vec.second);
  for (uint32_t k = 0; k < op_vec.second; ++k) {
    const Table t = g.item(op_vec, k);
    b.charge(sizeof(Operator));
    Operator o;
    const uint32_t ci = t.get<uint32_t>(0, 0);
    // The operator code index defaults to 0 when the field is absent, and must name an entry read
    // above.
    if (ci >= codes.size())
      throw ModelError("operator " + std::to_string(k) + " names a missing operator code " + std::to_string(ci));
    o.builtin = codes[ci].builtin;
    o.custom = codes[ci].custom;
    o.version = codes[ci].version;
    o.inputs = t.scalars<int32_t>(1);
    o.outputs = t.scalars<int32_t>(2);
    // Without an option table the operator keeps OpOptions' defaults.
    if (t.has(4)) read_options(t.table(4), o.builtin, o.options);
    o.custom_options = t.scalars<uint8_t>(5);
    m.operators.push_back(std::move(o));
  }

  // Half-precision constants behind DEQUANTIZE become float constants; the operator goes.
  std::vector<Operator> kept;
  std::vector<size_t> index;  // of each kept operator in the file
  for (size_t k = 0; k < m.operators.size(); ++k) {
    Operator& o = m.operators[k];
    // These bounds checks are needed because Checker has not yet checked any index.
    if (o.builtin == op::kDequantize && o.inputs.size() == 1 && o.outputs.size() == 1 && o.inputs[0] >= 0 &&
        o.inputs[0] < ntensors && o.outputs[0] >= 0 && o.outputs[0] < ntensors) {
      const Tensor& in = m.tensors[o.inputs[0]];
      // Only a constant Float16 input is folded. Other DEQUANTIZE operators are kept and checked
      // later as ordinary operators.
      if (in.constant && in.type == TensorType::Float16) {
        Tensor& out = m.tensors[o.outputs[0]];
        auto fail = [&](const std::string& what) {
          throw ModelError("operator " + std::to_string(k) + " (DEQUANTIZE): " + what);
        };
        if (out.constant) fail("its output " + tensor_label(m, o.outputs[0]) + " is a constant");
        if (out.shape != in.shape)
          fail("turns a constant of shape " + dims(in.shape) + " into an output of shape " + dims(out.shape));
        b.charge(in.data.size() * sizeof(float));
        // The widened values are copied into the output, which becomes a constant. The Float16
        // input tensor stays in the list.
        out.data = in.data;
        out.constant = true;
        // A folded operator is dropped, and its file index is not recorded.
        continue;
      }
    }
    kept.push_back(std::move(o));
    index.push_back(k);
  }
  m.operators = std::move(kept);
  // Checker receives each kept operator's file index, so its messages name operators as numbered
  // in the file.
  Checker(m, index).run();
  return m;
}

// Checks a Model that was built or changed in memory. The identity index makes messages name
// positions in `operators` as they stand, and concatenation axes may be normalised in place.
void Model::validate() {
  std::vector<size_t> index(operators.size());
  for (size_t k = 0; k < index.size(); ++k) index[k] = k;
  Checker(*this, index).run();
}

}  // namespace velm::tflite
