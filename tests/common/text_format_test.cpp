// Cutting texts by characters and numbers with a fixed count of decimals.
#include <gtest/gtest.h>

#include "common/text_format.h"

namespace velm {
namespace {

TEST(TextFormat, CutCountsCharactersNotUnits) {
  const QString face = QString::fromUtf8("😀");  // one character, two UTF-16 units
  const struct {
    QString text;
    int n;
    QString want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"abc", 0, ""},
      {face + face + face, 2, face + face},
      {"a" + face + "b", 2, "a" + face},
      {QString::fromUtf8("推流失败"), 2, QString::fromUtf8("推流")},
      {QString(face).repeated(130), 120, QString(face).repeated(120)},
      {QString(QChar(0xD83D)) + "x", 1, QString(QChar(0xD83D))},  // a lone surrogate counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(cut_chars(c.text, c.n), c.want) << c.text.toStdString() << " " << c.n;
}

TEST(TextFormat, FixedDecimalsRoundHalvesToEven) {
  const struct {
    double value;
    int decimals;
    const char* want;
  } cases[] = {
      {12.5, 0, "12"}, {13.5, 0, "14"}, {12.4999, 0, "12"}, {0.5, 0, "0"}, {1.5, 0, "2"},
      {0.25, 1, "0.2"}, {0.75, 1, "0.8"}, {0.35, 1, "0.3"},  // 0.35 is a little below its decimal
      {40.4, 0, "40"}, {12.5, 1, "12.5"}, {1e20, 0, "100000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.want) << c.value << " " << c.decimals;
}

}  // namespace
}  // namespace velm
