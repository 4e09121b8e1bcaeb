#pragma once
// This machine's address on the local network for the play address: the interface that carries
// the default route first (a VPN, container bridge or virtual cable beside it never wins over
// it), then the other interfaces.
#include <QByteArray>
#include <QList>
#include <QString>

namespace velm::local_stream {

struct InterfaceAddress {
  QString name;     // "eth0"
  QString address;  // dotted IPv4
  bool up = true;
  bool loopback = false;
};

// The IPv4 addresses of this machine's interfaces.
QList<InterfaceAddress> system_interfaces();

// The interface of the default IPv4 route (the lowest metric when there are several) in the
// kernel's route table text (/proc/net/route); empty when there is none. Only names of 1 to 15
// visible ASCII characters are taken.
QString default_route_interface(const QByteArray& route_table);

// The address of the default route's interface; else the first private address of another
// interface; else the first other address. Interfaces that are down, loopback and link-local
// addresses never count. Empty when nothing is left.
QString pick_lan_address(const QList<InterfaceAddress>& interfaces, const QString& route_interface);

// pick_lan_address over this machine's interfaces and route table.
QString system_lan_address();

}  // namespace velm::local_stream
