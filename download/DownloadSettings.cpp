#include "download/DownloadSettings.h"

#include <algorithm>
#include <limits>

#include "platform/base/Exception.h"
#include "settings/QnSharedFolders.h"

namespace {

QString commonSetting(const QString& name) {
  return CommonSettings ? CommonSettings->LeggiValore(kCommonSection, name, {}).trimmed() : QString();
}

}  // namespace

QString DownloadServiceUrl() {
  QString base = commonSetting(QStringLiteral("DownloadServer"));
  if (base.isEmpty()) base = QStringLiteral(QUARNELL_DOWNLOAD_SERVER);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QStringLiteral("/web_download/GetUrlDownload.php");
}

QString CaCertificatesSetting() { return commonSetting(QStringLiteral("CaCertificates")); }

QString PackagePublicKeySetting() {
  const QString key = commonSetting(QStringLiteral("PackagePublicKey"));
  return key.isEmpty() ? QStringLiteral(QUARNELL_PACKAGE_PUBLIC_KEY) : key;
}

int DownloadConnectionsSetting() {
  constexpr int kMostConnections = 64;
  bool ok = false;
  const int connections = commonSetting(QStringLiteral("DownloadConnections")).toInt(&ok);
  return ok && connections >= 1 ? std::min(connections, kMostConnections) : kDefaultDownloadConnections;
}

RequestBounds DownloadRequestBoundsSetting() {
  const auto positive = [](const QString& name, qint64 otherwise) {
    bool ok = false;
    const qint64 value = commonSetting(name).toLongLong(&ok);
    return ok && value > 0 && value <= std::numeric_limits<int>::max() ? value : otherwise;
  };
  RequestBounds bounds;
  bounds.FloorBytesPerSecond = positive(QStringLiteral("DownloadFloorBytesPerSecond"), 1024);
  bounds.FloorWindowMs = positive(QStringLiteral("DownloadFloorSeconds"), 30) * 1000;
  bounds.DeadlineMs = positive(QStringLiteral("DownloadDeadlineSeconds"), 120) * 1000;
  return bounds;
}

Check ApplyCaCertificatesSetting(HttpClient& client) {
  try {
    client.SetTransportSecurity({CaCertificatesSetting()});
    return Passed();
  } catch (const Exception& unreadable) {
    return Refuse(DownloadMessage::SettingUnusable, unreadable.Message(), {QStringLiteral("CaCertificates")});
  }
}
