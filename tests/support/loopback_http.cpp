/*
 * Loopback HTTP helpers for tests. http_get sends one GET request, reads until the peer closes or
 * the limit passes, and splits the reply into status, lowercased headers and body. FakeGateway
 * listens on a port the system picks and serves one request per connection on its own thread. A
 * plain request gets the root description; a SOAP request gets a reply chosen by its SOAPAction
 * header. Each call is recorded under a mutex. In Hold mode connections are accepted but never
 * answered, and they stay open until the gateway is destroyed.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velm::testing {

namespace {

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit_ms` passes.
QByteArray read_all(int fd, int limit_ms) {
  QByteArray out;
  // One deadline covers the whole read, not each single read.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    // Waits only for the time left (0 once it has passed) and stops on a timeout, an error, or
    // when the peer closes (a read of 0).
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<int>(n));
  }
  return out;
}

// One HTTP request: headers, then the body that Content-Length announces.
QByteArray read_request(int fd, int limit_ms) {
  QByteArray req;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    // Checked before each read, so a request that is already complete returns without another
    // poll.
    const int head_end = req.indexOf("\r\n\r\n");
    if (head_end >= 0) {
      int length = 0;
      for (const QByteArray& line : req.left(head_end).split('\n'))
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
      if (req.size() >= head_end + 4 + length) return req;
    }
    pollfd p{fd, POLLIN, 0};
    // Short polls keep the deadline checked; a quiet 100 ms loops instead of ending.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // If the peer closes, whatever arrived is returned, possibly incomplete.
    if (n <= 0) break;
    req.append(buf, static_cast<int>(n));
  }
  return req;
}

QByteArray soap(const QByteArray& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

const char* const kRootDescription =
    "<?xml version=\"1.0\"?>\r\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor></specVersion>"
    "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<friendlyName>Test gateway</friendlyName>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
    "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
    "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>"
    "</device></deviceList></device></deviceList></device></root>\r\n";

}  // namespace

// Takes the first opening tag and the first closing tag after it: "<a>5</a>" with name "a" gives
// "5". If either tag is missing, the result is empty.
QByteArray xml_value(const QByteArray& xml, const QByteArray& name) {
  const QByteArray open = "<" + name + ">", close = "</" + name + ">";
  const int b = xml.indexOf(open);
  if (b < 0) return {};
  const int e = xml.indexOf(close, b);
  return e < 0 ? QByteArray() : xml.mid(b + open.size(), e - b - open.size());
}

HttpReply http_get(int port, const QByteArray& path, int limit_ms) {
  HttpReply r;
  const int fd = connect_loopback(port);
  if (fd < 0) return r;
  // read_all below ends when the server closes the connection, or at limit_ms otherwise.
  const QByteArray req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: http://viewer.test\r\n\r\n";
  if (::write(fd, req.constData(), static_cast<size_t>(req.size())) != req.size()) {
    ::close(fd);
    return r;
  }
  const QByteArray all = read_all(fd, limit_ms);
  ::close(fd);
  const int head_end = all.indexOf("\r\n\r\n");
  // Without a blank line ending the headers, the reply stays as default-built.
  if (head_end < 0) return r;
  const QList<QByteArray> lines = all.left(head_end).split('\n');
  // The status is the second word of the first line: "HTTP/1.1 404 Not Found" gives 404.
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  r.status = first.value(1).toInt();
  for (int i = 1; i < lines.size(); ++i) {
    const int colon = lines[i].indexOf(':');
    // Lines are split on '\n' only; trimming removes the '\r' and spaces, and names are lowercased
    // so lookups do not depend on case.
    if (colon > 0) r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
  }
  r.body = all.mid(head_end + 4);
  return r;
}

FakeGateway::FakeGateway(Mode mode) : mode_(mode) {
  // The zeroed port in `a` lets the system choose one, which getsockname then reads back into
  // port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once port_ and the socket are ready.
  thread_ = std::thread([this] { serve(); });
}

FakeGateway::~FakeGateway() {
  // serve() checks stop_ between 50 ms polls, so the join waits for that poll plus any request
  // being read (up to 3 s).
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  // Connections taken in Hold mode are closed only here.
  for (int fd : held_) ::close(fd);
}

QString FakeGateway::root_url() const { return QStringLiteral("http://127.0.0.1:%1/rootDesc.xml").arg(port_); }

QList<FakeGateway::Call> FakeGateway::calls() const {
  std::lock_guard<std::mutex> lock(m_);
  return calls_;
}

void FakeGateway::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (mode_ == Mode::Hold) {
      held_ << fd;  // never answered; closed when the gateway goes away
      continue;
    }
    // Reads one request for up to 3 s, answers it, and closes the connection; a request cut off by
    // that limit is still answered.
    const QByteArray reply = answer(read_request(fd, 3000));
    ::write(fd, reply.constData(), static_cast<size_t>(reply.size()));
    ::close(fd);
  }
}

QByteArray FakeGateway::answer(const QByteArray& request) {
  const int head_end = request.indexOf("\r\n\r\n");
  const QByteArray head = request.left(head_end), body = request.mid(head_end + 4);
  QByteArray action;
  for (const QByteArray& line : head.split('\n'))
    if (line.toLower().startsWith("soapaction:")) action = line.mid(line.indexOf('#') + 1).replace('"', "").trimmed();
  {
    std::lock_guard<std::mutex> lock(m_);
    // A request without an action is recorded under its request line, for example "GET
    // /rootDesc.xml HTTP/1.1".
    calls_ << Call{action.isEmpty() ? head.left(head.indexOf('\r')) : action, body};
  }
  int status = 200;
  QByteArray content;
  const QByteArray u = "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"";
  if (action.isEmpty()) {
    // Every request without a SOAPAction gets the root description, whatever its path.
    content = kRootDescription;
  } else if (action == "AddPortMapping" && add_mapping_error != 0) {
    // A nonzero add_mapping_error makes AddPortMapping fail with 500 and that number as the UPnP
    // errorCode.
    status = 500;
    content = soap("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                   "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                   QByteArray::number(add_mapping_error) +
                   "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail></s:Fault>");
  } else if (action == "AddPortMapping") {
    content = soap("<u:AddPortMappingResponse " + u + "/>");
  } else if (action == "GetExternalIPAddress") {
    content = soap("<u:GetExternalIPAddressResponse " + u + "><NewExternalIPAddress>" + external_ip +
                   "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
  } else if (action == "GetSpecificPortMappingEntry") {
    // Echoes the request's NewExternalPort as the internal port and reports mapped_client as the
    // mapped client.
    content = soap("<u:GetSpecificPortMappingEntryResponse " + u + "><NewInternalPort>" +
                   xml_value(body, "NewExternalPort") + "</NewInternalPort><NewInternalClient>" + mapped_client +
                   "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>x"
                   "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"
                   "</u:GetSpecificPortMappingEntryResponse>");
  } else {
    // Any other action gets a 500 fault with no error code.
    status = 500;
    content = soap("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring></s:Fault>");
  }
  // Content-Length and Connection: close let a client find the end of the body either way.
  return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Internal Server Error") +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
         QByteArray::number(content.size()) + "\r\n\r\n" + content;
}

}  // namespace velm::testing
