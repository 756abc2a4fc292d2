#include "download/DownloadSettings.h"

#include <QRegularExpression>
#include <algorithm>
#include <limits>

#include "platform/base/Exception.h"
#include "platform/base/TrustedFile.h"
#include "platform/net/HttpClient.h"
#include "settings/QnSharedFolders.h"
#include "settings/TrustedSettings.h"

namespace {

constexpr int kMostSignatureAgeDays = 36500;

// Whether a download's tuning may come from the common settings: only from a file taken as
// trusted, since whoever may change it could hold every download to a slow server for a day.
bool tuningTaken() { return CommonSettings && !CommonSettingsDistrust(); }

// A setting of the common section, as given there.
QString commonSetting(const QString& name) { return CommonSettings->LeggiValore(kCommonSection, name, {}).trimmed(); }

Refusal unusable(const QString& name, const QString& why) {
  return Refuse(DownloadMessage::SettingUnusable, why, {name});
}

// The trust setting `name` as given in a trusted file; nullopt when it is not (absent, or in
// a file that is not taken); refused when it is there but unusable.
Result<std::optional<QString>> trustSetting(const QString& name) {
  const TrustSetting setting = ReadTrustSetting(name);
  switch (setting.State) {
    case TrustSetting::Stands::Given: return std::optional<QString>(setting.Value);
    case TrustSetting::Stands::Unusable: return unusable(name, setting.Why);
    case TrustSetting::Stands::Absent:
    case TrustSetting::Stands::FileNotTrusted: break;
  }
  return std::optional<QString>();
}

// The setting's text when it is given and not empty, else "".
QString nonEmpty(const Result<std::optional<QString>>& setting) {
  return setting.Ok() && setting.Value() ? *setting.Value() : QString();
}

// Keys separated by commas; a blank inside one is the key's (malformed) text.
// Base64 has no blank, comma or semicolon (CMake's list separator): any of them parts keys.
QStringList keyList(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
  return text.split(separators, Qt::SkipEmptyParts);
}

// The CAs of the file `path` names, read by the rule of the settings file.
Check applyCaFile(HttpClient& client, const QString& path) {
  const QString name = QStringLiteral("CaCertificates");
  const trustedfile::Read file = trustedfile::ReadTrusted(path);
  switch (file.Is) {
    case trustedfile::Read::Outcome::Absent:
      return unusable(name, QStringLiteral("The CA certificates file %1 does not exist.").arg(path));
    case trustedfile::Read::Outcome::NotTrusted:
      return unusable(name, QStringLiteral("The CA certificates file %1 is not taken: %2")
                                .arg(path, trustedfile::DistrustText(file.Distrusted)));
    case trustedfile::Read::Outcome::Unreadable: return unusable(name, file.Error);
    case trustedfile::Read::Outcome::Taken: break;
  }
  try {
    client.SetExtraCaCertificates(file.Bytes, path);
    return Passed();
  } catch (const Exception& unreadable) {
    return unusable(name, unreadable.Message());
  }
}

}  // namespace

QString DownloadServiceUrl() {
  QString base = nonEmpty(trustSetting(QStringLiteral("DownloadServer")));
  if (base.isEmpty()) base = QStringLiteral(QUARNELL_DOWNLOAD_SERVER);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QStringLiteral("/web_download/GetUrlDownload.php");
}

Result<QStringList> PackagePublicKeysSetting() {
  return PackagePublicKeysInForce(keyList(QStringLiteral(QUARNELL_PACKAGE_PUBLIC_KEY)));
}

Result<QStringList> PackagePublicKeysInForce(const QStringList& compiledIn) {
  if (!compiledIn.isEmpty()) return compiledIn;
  const Result<std::optional<QString>> given = trustSetting(QStringLiteral("PackagePublicKey"));
  if (!given.Ok()) return given.Pass<QStringList>();
  return keyList(nonEmpty(given));
}

Result<std::optional<int>> MaxSignatureAgeSetting() {
  const QString name = QStringLiteral("MaxSignatureAge");
  const Result<std::optional<QString>> given = trustSetting(name);
  if (!given.Ok()) return given.Pass<std::optional<int>>();
  const QString text = nonEmpty(given);
  if (text.isEmpty()) return std::optional<int>();
  bool number = false;
  const int days = text.toInt(&number);
  if (!number || days < 1 || days > kMostSignatureAgeDays)
    return unusable(name, QStringLiteral("MaxSignatureAge is a number of days from 1 to %1, not \"%2\".")
                              .arg(QString::number(kMostSignatureAgeDays), text));
  return std::optional<int>(days);
}

int DownloadConnectionsSetting() {
  constexpr int kMostConnections = 64;
  if (!tuningTaken()) return kDefaultDownloadConnections;
  bool ok = false;
  const int connections = commonSetting(QStringLiteral("DownloadConnections")).toInt(&ok);
  return ok && connections >= 1 ? std::min(connections, kMostConnections) : kDefaultDownloadConnections;
}

RequestBounds DownloadRequestBoundsSetting() {
  // Capped so that no request may wait more than a day, and the floor's arithmetic stays exact.
  const bool taken = tuningTaken();
  const auto positive = [taken](const QString& name, qint64 otherwise, qint64 most) {
    bool ok = false;
    const qint64 value = taken ? commonSetting(name).toLongLong(&ok) : 0;
    return ok && value > 0 ? std::min(value, most) : otherwise;
  };
  constexpr qint64 kDaySeconds = 24 * 60 * 60;
  RequestBounds bounds;
  bounds.FloorBytesPerSecond =
      positive(QStringLiteral("DownloadFloorBytesPerSecond"), 1024, std::numeric_limits<int>::max());
  bounds.FloorWindowMs = positive(QStringLiteral("DownloadFloorSeconds"), 30, kDaySeconds) * 1000;
  bounds.DeadlineMs = positive(QStringLiteral("DownloadDeadlineSeconds"), 120, kDaySeconds) * 1000;
  return bounds;
}

Check ApplyConnectionSettings(HttpClient& client) {
  // The service's address was read before the query: an unusable one stops it here.
  const Result<std::optional<QString>> server = trustSetting(QStringLiteral("DownloadServer"));
  if (!server.Ok()) return server.Pass<std::monostate>();
  const Result<std::optional<QString>> proxy = trustSetting(QStringLiteral("Proxy"));
  if (!proxy.Ok()) return proxy.Pass<std::monostate>();
  const Result<std::optional<QString>> caFile = trustSetting(QStringLiteral("CaCertificates"));
  if (!caFile.Ok()) return caFile.Pass<std::monostate>();
  client.SetProxy(proxy.Value());
  if (nonEmpty(caFile).isEmpty()) {
    client.SetTransportSecurity({});
    return Passed();
  }
  return applyCaFile(client, nonEmpty(caFile));
}
