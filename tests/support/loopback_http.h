#pragma once
// Plain HTTP on loopback for tests: a GET client, and a fake UPnP gateway that answers the root
// description and the port-mapping calls (or holds connections without answering).
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <thread>

namespace velm::testing {

struct HttpReply {
  int status = 0;  // 0: no answer
  QMap<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
};

// GET http://127.0.0.1:`port``path`, waiting at most `limit_ms`.
HttpReply http_get(int port, const QByteArray& path, int limit_ms = 5000);

// The segment names an HLS playlist lists, in its order.
inline QStringList hls_segments(const QByteArray& playlist) {
  QStringList out;
  for (const QByteArray& line : playlist.split('\n'))
    if (!line.trimmed().isEmpty() && !line.startsWith('#')) out << QString::fromLatin1(line.trimmed());
  return out;
}

class FakeGateway final {
 public:
  enum class Mode { Answer, Hold };
  explicit FakeGateway(Mode mode = Mode::Answer);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  QString root_url() const;

  // What the gateway says.
  QByteArray external_ip = "203.0.113.7";
  int add_mapping_error = 0;  // a UPnP error code for AddPortMapping; 0: success
  QByteArray mapped_client = "127.0.0.1";  // GetSpecificPortMappingEntry's internal client

  struct Call {
    QByteArray action;
    QByteArray body;
  };
  QList<Call> calls() const;

 private:
  void serve();
  QByteArray answer(const QByteArray& request);

  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  QList<Call> calls_;
  QList<int> held_;
};

// The text between <name> and </name> in `xml` (first occurrence), or empty.
QByteArray xml_value(const QByteArray& xml, const QByteArray& name);

}  // namespace velm::testing
