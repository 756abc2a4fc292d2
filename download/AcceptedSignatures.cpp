/*
 * Stores and reads, in the per-user INI settings file, the newest accepted signature timestamp for
 * each download file name. Each name gets its own key, derived from a SHA-256 digest. The value
 * holds a format tag, the timestamp and the name itself, and reading checks all three, so a
 * mismatching entry is reported as unreadable. RememberAcceptedSignature writes only when the new
 * timestamp is newer than the stored one, and it reports write failures on stderr instead of to
 * the caller.
 */
#include "download/AcceptedSignatures.h"

#include <QCryptographicHash>
#include <QList>
#include <cstdio>

#include "platform/base/Exception.h"
#include "platform/ini/IniFile.h"
#include "settings/QnSharedFolders.h"

namespace {

const QString kSection = QStringLiteral("SOFTWARE\\QUARNELL\\OMBREVIA\\DOWNLOAD");
constexpr char kFormat[] = "1";

// One key per file name, named by a digest of it: any name can be a key.
QString keyFor(const QString& fileName) {
  // The key is "Signed-" plus the first 32 hex digits (16 bytes) of the digest of the UTF-8 name.
  return QStringLiteral("Signed-") +
         QString::fromLatin1(QCryptographicHash::hash(fileName.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

// "1|<timestamp>|<file name, percent-encoded>".
QString valueOf(const QString& fileName, qint64 timestamp) {
  return QString::fromLatin1(QByteArray(kFormat) + '|' + QByteArray::number(timestamp) + '|' +
                             fileName.toUtf8().toPercentEncoding());
}

Refusal unreadable(const QString& fileName, const QString& where, const QString& why) {
  return Refuse(DownloadMessage::AcceptedUnreadable, why, {where, fileName});
}

}  // namespace

Result<std::optional<qint64>> NewestAcceptedSignature(const QString& fileName) {
  if (!UserSettings)
    return unreadable(fileName, QStringLiteral("qngconf.ini"), QStringLiteral("There is no per-user settings file."));
  const QString path = UserSettings->NomeFileIni();
  QString value;
  try {
    value = ini::IniDocument::Load(path).Value(kSection, keyFor(fileName));
  } catch (const Exception& cannotRead) {
    return unreadable(fileName, path, cannotRead.Message());
  }
  // A missing key means no signature was accepted yet, so the result is an empty optional, not a
  // refusal.
  if (value.isEmpty()) return std::optional<qint64>();
  const QList<QByteArray> fields = value.toLatin1().split('|');
  bool ok = false;
  const qint64 timestamp = fields.value(1).toLongLong(&ok);
  // fields.value(1) tolerates fewer than 3 fields. Comparing the decoded name with fileName
  // catches two names that share a truncated digest.
  if (fields.size() != 3 || fields[0] != kFormat || !ok || timestamp < 0 ||
      QString::fromUtf8(QByteArray::fromPercentEncoding(fields[2])) != fileName)
    return unreadable(
        fileName, path,
        QStringLiteral("The value %1 in [%2] is not one this program wrote.").arg(keyFor(fileName), kSection));
  return std::optional<qint64>(timestamp);
}

void RememberAcceptedSignature(const QString& fileName, qint64 timestamp) {
  // Without a settings file nothing is remembered and no error is reported.
  if (!UserSettings) return;
  const Result<std::optional<qint64>> newest = NewestAcceptedSignature(fileName);
  // Equal or older timestamps leave the stored value alone; an unreadable stored value does not
  // block the write and is overwritten.
  if (newest.Ok() && newest.Value() && *newest.Value() >= timestamp) return;
  try {
    ini::WriteProfileString(UserSettings->NomeFileIni(), kSection, keyFor(fileName), valueOf(fileName, timestamp));
  } catch (const Exception& unwritable) {
    std::fprintf(stderr, "ombrevia-download: later runs cannot tell an older package of %s: %s\n",
                 qUtf8Printable(fileName), qUtf8Printable(unwritable.Message()));
  }
}
