#include "streaming/push_address.h"

#include <QStringList>

namespace velm {

namespace {

const QString kMask = QStringLiteral("••••");

bool is_space_or_control(QChar c) {
  return c.isSpace() || c.category() == QChar::Other_Control;
}

}  // namespace

std::optional<QString> push_address_problem(const QString& url) {
  const QString u = url.trimmed();
  for (const QChar c : u)
    if (is_space_or_control(c)) return QStringLiteral("推流地址无效：地址中不能有空白或控制字符");
  int rest = -1;
  for (const char* scheme : {"rtmp://", "rtmps://"})
    if (u.startsWith(QLatin1String(scheme))) rest = static_cast<int>(qstrlen(scheme));
  const QString refused = QStringLiteral("推流地址无效：只接受带主机名的 rtmp:// 或 rtmps:// 地址");
  if (rest < 0) return refused;
  // The authority runs to the first "/", "?" or "#"; the host follows any user information and
  // ends at the port's colon (an IPv6 host keeps its brackets).
  int end = rest;
  while (end < u.size() && u[end] != '/' && u[end] != '?' && u[end] != '#') ++end;
  QString host = u.mid(rest, end - rest);
  host = host.mid(host.lastIndexOf('@') + 1);
  if (host.startsWith('[')) {
    const int close = host.indexOf(']');
    // At least one character must lie between the brackets: "[::1]:1935" keeps "[::1]", while "[]"
    // or a missing ']' leaves the host empty and so refused.
    host = close > 1 ? host.left(close + 1) : QString();
  } else {
    host = host.left(host.indexOf(':') < 0 ? host.size() : host.indexOf(':'));
  }
  if (host.isEmpty()) return refused;
  return std::nullopt;
}

std::optional<QString> push_encoder_problem(const QString& vcodec) {
  if (vcodec == QLatin1String("libx265") || vcodec == QLatin1String("hevc_nvenc"))
    return QStringLiteral("FLV 推流不支持 HEVC 编码器 ") + vcodec + QStringLiteral("，请选择 libx264 或 h264_nvenc");
  return std::nullopt;
}

std::optional<QString> push_refusal(const RtmpSettings& settings) {
  // The address goes first, so a bad address is reported even when the encoder is also HEVC.
  if (auto problem = push_address_problem(settings.url)) return problem;
  return push_encoder_problem(settings.vcodec);
}

QString mask_push_address(const QString& url) {
  const int scheme_end = url.indexOf(QLatin1String("://"));
  if (scheme_end < 0) return url;
  const int auth_begin = scheme_end + 3;
  int auth_end = auth_begin;
  while (auth_end < url.size() && url[auth_end] != '/' && url[auth_end] != '?' && url[auth_end] != '#') ++auth_end;
  QString authority = url.mid(auth_begin, auth_end - auth_begin);
  if (const int at = authority.lastIndexOf('@'); at >= 0) {
    const int colon = authority.indexOf(':');
    // The password is masked only when a colon comes before the last '@': "u:pw@h" becomes
    // "u:••••@h", and "u@h" stays as it is.
    if (colon >= 0 && colon < at) authority = authority.left(colon + 1) + kMask + authority.mid(at);
  }
  QString shown = url.left(auth_begin) + authority;
  if (auth_end >= url.size()) return shown;
  // The application name is the first path segment; whatever follows it names the stream.
  int app_end = auth_end;
  if (url[auth_end] == '/') {
    app_end = auth_end + 1;
    while (app_end < url.size() && url[app_end] != '/' && url[app_end] != '?' && url[app_end] != '#') ++app_end;
  }
  shown += url.mid(auth_end, app_end - auth_end);
  if (app_end >= url.size()) return shown;
  shown += url[app_end];
  return app_end + 1 < url.size() ? shown + kMask : shown;
}

}  // namespace velm
