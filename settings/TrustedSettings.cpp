/*
 * Reads the trust settings straight from the bytes that trustedfile::ReadTrusted accepts, not
 * through the profile functions, so a file failing the trust rule yields nothing. ReadTrustSetting
 * turns the read's outcome and the matching values into a TrustSetting. CommonSettingsDistrust
 * reports why the same read refused the file. Both answer as if no file were there until the
 * start-up has made CommonSettings.
 */
#include "settings/TrustedSettings.h"

#include "platform/base/TextCodec.h"
#include "platform/ini/IniFile.h"
#include "settings/QnSharedFolders.h"

namespace {

trustedfile::Read readCommonSettings() {
  if (!CommonSettings) return {};
  return trustedfile::ReadTrusted(CommonSettings->NomeFileIni());
}

}  // namespace

TrustSetting ReadTrustSetting(const QString& name) {
  Q_ASSERT(kTrustSettingNames.contains(name));
  const trustedfile::Read file = readCommonSettings();
  switch (file.Is) {
    case trustedfile::Read::Outcome::Absent: return {};
    case trustedfile::Read::Outcome::NotTrusted: return {TrustSetting::Stands::FileNotTrusted, {}, {}};
    case trustedfile::Read::Outcome::Unreadable:
      return {
          TrustSetting::Stands::Unusable, {}, QStringLiteral("The settings file cannot be read: %1").arg(file.Error)};
    case trustedfile::Read::Outcome::Taken: break;
  }
  // Every match is gathered, not just the first, so a repeat is caught: two "Proxy=" lines give a
  // size of 2 and Unusable.
  const std::vector<ini::ProfileValue> values = ini::ProfileValues(DecodeText(file.Bytes).Text, kCommonSection, name);
  if (values.empty()) return {};
  const QString where = QStringLiteral("section [%1] of %2").arg(kCommonSection, CommonSettings->NomeFileIni());
  if (values.size() > 1)
    return {TrustSetting::Stands::Unusable,
            {},
            QStringLiteral("%1 is given %2 times in %3, and only one can be meant.")
                .arg(name, QString::number(values.size()), where)};
  // A plain read of the file (other programs, older versions) would not see it.
  if (!values.front().InFirstSection)
    return {TrustSetting::Stands::Unusable,
            {},
            QStringLiteral("%1 is in a second %2, which readers of the file do not see.").arg(name, where)};
  // Surrounding blanks are dropped: " x " is given as "x".
  return {TrustSetting::Stands::Given, values.front().Value.trimmed(), {}};
}

std::optional<trustedfile::Distrust> CommonSettingsDistrust() {
  const trustedfile::Read file = readCommonSettings();
  // Only NotTrusted carries a Distrust. Absent, Unreadable and Taken all give nullopt.
  if (file.Is != trustedfile::Read::Outcome::NotTrusted) return std::nullopt;
  return file.Distrusted;
}
