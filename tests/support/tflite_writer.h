#pragma once
// .tflite files written byte by byte for tests and benchmarks: tables with their vtables, vectors,
// strings, buffers, each field where the test puts it (broken files included).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velm::fbwrite {

// One flatbuffer object: a table (fields by slot), a vector of scalars or a vector of tables.
struct Fb {
  enum Kind { Table, Scalars, Tables } kind = Table;
  // Table fields: slot -> (size in bytes, value) for scalars, or a child object.
  std::map<int, std::pair<int, int64_t>> scalars;
  std::map<int, std::shared_ptr<Fb>> children;
  std::vector<uint8_t> bytes;  // Scalars: the elements; count = bytes / elem
  int elem = 1;
  std::vector<std::shared_ptr<Fb>> items;  // Tables
};
using FbP = std::shared_ptr<Fb>;

inline FbP table(std::map<int, std::pair<int, int64_t>> s, std::map<int, FbP> c = {}) {
  auto f = std::make_shared<Fb>();
  f->scalars = std::move(s);
  f->children = std::move(c);
  return f;
}
template <typename V>
FbP scalars(std::vector<V> v) {
  auto f = std::make_shared<Fb>();
  f->kind = Fb::Scalars;
  f->elem = sizeof(V);
  f->bytes.resize(v.size() * sizeof(V));
  std::memcpy(f->bytes.data(), v.data(), f->bytes.size());
  return f;
}
inline FbP str(const std::string& s) { return scalars(std::vector<char>(s.begin(), s.end())); }
inline FbP tables(std::vector<FbP> items) {
  auto f = std::make_shared<Fb>();
  f->kind = Fb::Tables;
  f->items = std::move(items);
  return f;
}

// The 12 bytes of options of a Convolution2DTransposeBias operator: padding, stride across, stride
// down, as three native int32.
inline std::vector<uint8_t> transpose_opts(int pad, int sw, int sh) {
  std::vector<uint8_t> b(12);
  const int32_t v[3] = {pad, sw, sh};
  std::memcpy(b.data(), v, 12);
  return b;
}

class FbWriter {
 public:
  std::vector<uint8_t> finish(const FbP& root) {
    out_.assign(8, 0);
    std::memcpy(out_.data() + 4, "TFL3", 4);
    patch(0, write(root));
    return out_;
  }

 private:
  void align(size_t n) {
    while (out_.size() % n) out_.push_back(0);
  }
  template <typename T>
  void put(T v) {
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    std::memcpy(out_.data() + at, &v, sizeof(T));
  }
  // A forward offset stored at `at` pointing to `target`.
  void patch(size_t at, size_t target) {
    const uint32_t off = static_cast<uint32_t>(target - at);
    std::memcpy(out_.data() + at, &off, 4);
  }
  // An object met again (the same pointer) is pointed at where it was first written, as
  // flatbuffers allow; it is written after the slot that first points at it, so every offset
  // still points forward.
  size_t write(const FbP& f) {
    const auto seen = written_.find(f.get());
    if (seen != written_.end()) return seen->second;
    const size_t at = write_new(f);
    written_[f.get()] = at;
    return at;
  }
  size_t write_new(const FbP& f) {
    if (f->kind == Fb::Scalars) {
      align(std::max(4, f->elem));
      put<uint32_t>(static_cast<uint32_t>(f->bytes.size() / f->elem));
      const size_t at = out_.size();
      out_.insert(out_.end(), f->bytes.begin(), f->bytes.end());
      out_.push_back(0);  // strings end in a zero
      return at - 4;
    }
    if (f->kind == Fb::Tables) {
      align(4);
      const size_t at = out_.size();
      put<uint32_t>(static_cast<uint32_t>(f->items.size()));
      std::vector<size_t> cells;  // (not "slots": Qt makes that word a macro)
      for (size_t i = 0; i < f->items.size(); ++i) {
        cells.push_back(out_.size());
        put<uint32_t>(0);
      }
      for (size_t i = 0; i < f->items.size(); ++i) patch(cells[i], write(f->items[i]));
      return at;
    }
    // Table: vtable first, then the table: a 4-byte back offset, then 8-byte field cells.
    int fields = 0;
    for (const auto& [k, v] : f->scalars) fields = std::max(fields, k + 1);
    for (const auto& [k, v] : f->children) fields = std::max(fields, k + 1);
    align(4);
    const size_t vt = out_.size();
    put<uint16_t>(static_cast<uint16_t>(4 + 2 * fields));
    put<uint16_t>(static_cast<uint16_t>(4 + 8 * fields));
    for (int i = 0; i < fields; ++i) put<uint16_t>(f->scalars.count(i) || f->children.count(i) ? 4 + 8 * i : 0);
    align(8);
    const size_t t = out_.size();
    put<int32_t>(static_cast<int32_t>(t - vt));
    out_.resize(t + 4 + 8 * fields, 0);
    for (const auto& [k, v] : f->scalars) std::memcpy(out_.data() + t + 4 + 8 * k, &v.second, v.first);
    for (const auto& [k, c] : f->children) {
      const size_t cell = t + 4 + 8 * k;
      patch(cell, write(c));
    }
    return t;
  }
  std::vector<uint8_t> out_;
  std::map<const Fb*, size_t> written_;
};

// Options tables: a 1x1-stride VALID convolution; a VALID pooling of a k x k window, stride k;
// a reshape to `shape`.
inline FbP conv_options() { return table({{0, {1, 1}}, {1, {4, 1}}, {2, {4, 1}}}); }
inline FbP pool_options(int k) { return table({{0, {1, 1}}, {1, {4, k}}, {2, {4, k}}, {3, {4, k}}, {4, {4, k}}}); }
inline FbP reshape_options(std::vector<int32_t> shape) { return table({}, {{0, scalars(std::move(shape))}}); }

// The bytes of a vector of numbers, as a buffer holds them.
template <typename T>
std::vector<uint8_t> raw(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A model file from its parts: tensors (shape, type, buffer bytes or none, name), operators (code,
// inputs, outputs, options table) and the model's input and output.
struct ModelSpec {
  struct T {
    std::vector<int32_t> shape;
    int type = 0;
    std::vector<uint8_t> data;
    std::string name;
  };
  struct O {
    int code;
    std::vector<int32_t> ins, outs;
    FbP options;
  };
  std::vector<T> tensors;
  std::vector<O> ops;
  std::vector<int32_t> inputs, outputs;

  int tensor(std::vector<int32_t> shape, std::vector<uint8_t> data = {}, int type = 0, std::string name = {}) {
    tensors.push_back({std::move(shape), type, std::move(data), name.empty() ? "t" + std::to_string(tensors.size()) : name});
    return static_cast<int>(tensors.size()) - 1;
  }

  // `tensor_list` may replace the list of tensor tables (to point at one table many times).
  std::vector<uint8_t> bytes(std::function<std::vector<FbP>(std::vector<FbP>)> tensor_list = {}) const {
    std::vector<int> codes;
    for (const O& o : ops)
      if (std::find(codes.begin(), codes.end(), o.code) == codes.end()) codes.push_back(o.code);
    std::vector<FbP> code_tabs, buffers = {table({})}, tensor_tabs, op_tabs;
    for (int c : codes) code_tabs.push_back(table({{0, {1, std::min(c, 127)}}, {3, {4, c}}}));
    for (const T& t : tensors) {
      int buf = 0;
      if (!t.data.empty()) {
        buffers.push_back(table({}, {{0, scalars(t.data)}}));
        buf = static_cast<int>(buffers.size()) - 1;
      }
      tensor_tabs.push_back(table({{1, {1, t.type}}, {2, {4, buf}}}, {{0, scalars(t.shape)}, {3, str(t.name)}}));
    }
    if (tensor_list) tensor_tabs = tensor_list(tensor_tabs);
    for (const O& o : ops) {
      const int ci = static_cast<int>(std::find(codes.begin(), codes.end(), o.code) - codes.begin());
      std::map<int, FbP> c = {{1, scalars(o.ins)}, {2, scalars(o.outs)}};
      std::map<int, std::pair<int, int64_t>> s = {{0, {4, ci}}};
      if (o.options) {
        c[4] = o.options;
        s[3] = {1, 1};
      }
      op_tabs.push_back(table(s, c));
    }
    const FbP g = table({}, {{0, tables(tensor_tabs)}, {1, scalars(inputs)}, {2, scalars(outputs)}, {3, tables(op_tabs)}});
    return FbWriter().finish(
        table({{0, {4, 3}}}, {{1, tables(code_tabs)}, {2, tables({g})}, {3, str("spec")}, {4, tables(buffers)}}));
  }
};

}  // namespace velm::fbwrite
