#include "common/text_format.h"

#include <cstdio>
#include <vector>

namespace velm {

QString cut_chars(const QString& text, int n) {
  if (n <= 0) return QString();
  int units = 0;
  for (int chars = 0; units < text.size() && chars < n; ++chars)
    units += (text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate()) ? 2 : 1;
  return text.left(units);
}

QString format_fixed(double value, int decimals) {
  // The C library rounds the exact value by the current rounding mode (to nearest, ties to
  // even); Qt's own formatting rounds ties away from zero.
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (len < 0) return QString();
  if (static_cast<std::size_t>(len) < sizeof buf) return QString::fromLatin1(buf, len);
  std::vector<char> big(static_cast<std::size_t>(len) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  return QString::fromLatin1(big.data(), len);
}

}  // namespace velm
