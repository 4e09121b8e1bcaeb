#pragma once
// The translation table's texts: one row per key, Chinese and English.
#include <cstddef>

namespace velm::lang {

struct TextEntry {
  const char* key;
  const char* zh;
  const char* en;
};

extern const TextEntry kTexts[];
extern const std::size_t kTextCount;

}  // namespace velm::lang
