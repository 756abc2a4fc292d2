/*
 * Shows one warning box when CommonSettingsDistrust reports the common settings file refused,
 * naming that file and the path behind the refusal.
 */
#include "app/TrustedSettingsReport.h"

#include <QDir>

#include "app/DownloadMessages.h"
#include "platform/base/Dialogs.h"
#include "settings/QnSharedFolders.h"
#include "settings/TrustedSettings.h"

void ReportUntrustedSettings() {
  const std::optional<trustedfile::Distrust> why = CommonSettingsDistrust();
  if (!why) return;
  const DownloadMessages messages;
  const QString file = QDir::toNativeSeparators(CommonSettings->NomeFileIni());
  const QString where = QDir::toNativeSeparators(why->Path);
  // Only the OwnedByOther case passes the owner's name as a third value to the text.
  ShowBox(MessageKind::Warning,
          why->Reason == trustedfile::Distrust::Why::OwnedByOther
              ? messages.Text(QStringLiteral("SettingsFileOwnedBy"), {file, where, why->OwnerName})
              : messages.Text(QStringLiteral("SettingsFileShared"), {file, where}));
}
