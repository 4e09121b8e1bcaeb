// libFuzzer target for the kernel route-table reader behind the LAN play address. Its saved
// inputs live in tests/data/fuzz/route_table and are replayed by the local-stream tests.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "components/local_stream/lan_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const QString iface = velm::local_stream::default_route_interface(text);
  if (!iface.isEmpty() && (iface.size() > 15 || !text.contains(iface.toLatin1()))) __builtin_trap();
  velm::local_stream::pick_lan_address({{iface, QStringLiteral("10.1.2.3"), true, false}}, iface);
  return 0;
}
