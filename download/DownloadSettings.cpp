#include "download/DownloadSettings.h"

#include <QRegularExpression>
#include <algorithm>

#include "platform/base/Exception.h"
#include "platform/net/HttpClient.h"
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

QStringList PackagePublicKeysSetting() {
  // Base64 has no blank, comma or semicolon (CMake's list separator): any of them parts keys.
  static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
  QStringList keys = QStringLiteral(QUARNELL_PACKAGE_PUBLIC_KEY).split(separators, Qt::SkipEmptyParts);
  if (keys.isEmpty()) keys = commonSetting(QStringLiteral("PackagePublicKey")).split(separators, Qt::SkipEmptyParts);
  return keys;
}

Result<std::optional<int>> MaxSignatureAgeSetting() {
  const QString text = commonSetting(QStringLiteral("MaxSignatureAge"));
  if (text.isEmpty()) return std::optional<int>();
  bool ok = false;
  const int days = text.toInt(&ok);
  if (!ok || days < 1)
    return Refuse(DownloadMessage::SettingUnusable,
                  QStringLiteral("\"%1\" is not a whole number of days from 1 on.").arg(text.left(80)),
                  {QStringLiteral("MaxSignatureAge")});
  return std::optional<int>(days);
}

int DownloadConnectionsSetting() {
  constexpr int kMostConnections = 16;
  bool ok = false;
  const int connections = commonSetting(QStringLiteral("DownloadConnections")).toInt(&ok);
  return ok && connections >= 1 ? std::min(connections, kMostConnections) : kDefaultDownloadConnections;
}

Check ApplyCaCertificatesSetting(HttpClient& client) {
  try {
    client.SetTransportSecurity({CaCertificatesSetting()});
    return Passed();
  } catch (const Exception& unreadable) {
    return Refuse(DownloadMessage::SettingUnusable, unreadable.Message(), {QStringLiteral("CaCertificates")});
  }
}
