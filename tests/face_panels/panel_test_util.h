#pragma once
// Helpers for the face panel tests: find a panel's widgets by role and compare records entry by
// entry.
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <variant>

#include "face_panels/face_records.h"
#include "face_panels/panel_parts.h"

namespace velm::testing {

template <class W>
W* role(QWidget* root, const char* name) {
  W* w = find_role<W>(root, QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << "no widget tagged " << name;
  return w;
}

inline std::string show(const FrameParams::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return "\"" + x + "\"";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else return std::to_string(x);
      },
      v);
}

// Same names in the same order, same value types, equal values (reals within 1e-9).
inline void expect_entries(const RecordEntries& got, const RecordEntries& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << "entry " << i;
    ASSERT_EQ(got[i].second.index(), want[i].second.index()) << want[i].first << ": type differs";
    if (std::holds_alternative<double>(want[i].second)) {
      EXPECT_NEAR(std::get<double>(got[i].second), std::get<double>(want[i].second), 1e-9)
          << want[i].first;
    } else {
      EXPECT_EQ(got[i].second, want[i].second)
          << want[i].first << ": got " << show(got[i].second) << ", want " << show(want[i].second);
    }
  }
}

// A panel page owned by the test.
using Page = std::unique_ptr<QWidget>;

}  // namespace velm::testing
