#include "download/ResumeRecord.h"

#include <QCryptographicHash>
#include <QList>
#include <cstdio>

#include "download/PackageFile.h"
#include "download/RangePlan.h"
#include "platform/base/Exception.h"
#include "settings/QnSharedFolders.h"

namespace {

const QString kSection = QStringLiteral("SOFTWARE\\QUARNELL\\OMBREVIA\\DOWNLOAD");
// "2": the URL and the path by their digests. "1", which held them as they are, is still read.
constexpr char kFormat[] = "2";
constexpr char kPlainFormat[] = "1";

QByteArray digestOf(const QString& text) {
  return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
}
// One key per package file, named by a digest of its path.
QString keyFor(const QString& path) { return QStringLiteral("Resume-") + QString::fromLatin1(digestOf(path).left(32)); }

QByteArray encoded(const QByteArray& text) { return text.toPercentEncoding(); }
QByteArray decoded(const QByteArray& text) { return QByteArray::fromPercentEncoding(text); }

std::optional<qint64> count(const QByteArray& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok);
  return ok && value >= 0 ? std::optional(value) : std::nullopt;
}

// A record as stored: what tells whether a later run fetches the very same package into the
// very same file.
struct StoredRecord {
  qint64 Good = 0;
  qint64 Length = 0;
  QByteArray Validator;
  QByteArray UrlDigest;
  QByteArray PathDigest;

  bool Names(const ResumeRecord& wanted) const {
    return Length == wanted.Length && !Validator.isEmpty() && Validator == wanted.Validator &&
           UrlDigest == digestOf(wanted.Url) && PathDigest == digestOf(wanted.Path);
  }
};

QString storedValue(const ResumeRecord& record) {
  return QString::fromLatin1(QByteArray(kFormat) + '|' + QByteArray::number(record.Good) + '|' +
                             QByteArray::number(record.Length) + '|' + encoded(record.Validator) + '|' +
                             digestOf(record.Url) + '|' + digestOf(record.Path));
}

// The record for the package file at `path`; none when there is none or it cannot be read.
std::optional<StoredRecord> loadRecord(const QString& path) {
  if (!UserSettings) return std::nullopt;
  const QList<QByteArray> fields = UserSettings->LeggiValore(kSection, keyFor(path), {}).toLatin1().split('|');
  if (fields.size() != 6 || (fields[0] != kFormat && fields[0] != kPlainFormat)) return std::nullopt;
  const std::optional<qint64> good = count(fields[1]);
  const std::optional<qint64> length = count(fields[2]);
  if (!good || !length || *good > *length) return std::nullopt;
  const bool plain = fields[0] == kPlainFormat;
  StoredRecord record;
  record.Good = *good;
  record.Length = *length;
  record.Validator = decoded(fields[3]);
  record.UrlDigest = plain ? digestOf(QString::fromUtf8(decoded(fields[4]))) : fields[4];
  record.PathDigest = plain ? digestOf(QString::fromUtf8(decoded(fields[5]))) : fields[5];
  if (record.PathDigest != digestOf(path)) return std::nullopt;
  return record;
}

void sayUnwritable(const QString& why) {
  std::fprintf(stderr, "ombrevia-download: the download cannot be resumed later: %s\n", why.toLocal8Bit().constData());
}

void forgetRecord(const QString& path) {
  if (!UserSettings) return;
  try {
    UserSettings->EliminaChiave(kSection, keyFor(path));
  } catch (const Exception& unwritable) {
    sayUnwritable(unwritable.Message());
  }
}

}  // namespace

DownloadResume::DownloadResume(ResumeRecord wanted) : FRecord(std::move(wanted)) { FRecord.Good = 0; }

bool DownloadResume::Unfinished(const QString& path) { return loadRecord(path).has_value(); }

qint64 DownloadResume::RememberedOf(const QString& path) {
  const std::optional<StoredRecord> record = loadRecord(path);
  return record ? record->Good : 0;
}

qint64 DownloadResume::Resume(PackageFile& file) {
  const std::optional<StoredRecord> record = loadRecord(FRecord.Path);
  if (!record) return 0;
  const bool wholeRanges = record->Good % kRangeSize == 0 || record->Good == FRecord.Length;
  if (record->Names(FRecord) && wholeRanges && file.ContinueAt(record->Good)) {
    FRecord.Good = record->Good;
    return FRecord.Good;
  }
  forgetRecord(FRecord.Path);
  return 0;
}

bool DownloadResume::Keeps() const { return UserSettings && !FRecord.Validator.isEmpty() && !FUnwritable; }

void DownloadResume::Remember(qint64 good) {
  if (!Keeps() || good <= FRecord.Good) return;
  ResumeRecord next = FRecord;
  next.Good = good;
  const QString value = storedValue(next);
  // Written straight through the settings file's engine, which says when a write failed
  // (the settings file's own writes give up quietly).
  try {
    if (value.size() > ini::kMaxProfileValueLength)
      throw Exception(QStringLiteral("its record would hold %1 characters, more than the settings file reads back.")
                          .arg(value.size()));
    if (!UserSettings->FileIni().WriteString(kSection, keyFor(FRecord.Path), value))
      throw Exception(QStringLiteral("its record cannot be stored in %1.").arg(UserSettings->NomeFileIni()));
    FRecord.Good = good;
  } catch (const Exception& unwritable) {
    FUnwritable = true;
    sayUnwritable(unwritable.Message());
  }
}

void DownloadResume::Forget() {
  if (!FUnwritable) forgetRecord(FRecord.Path);  // already said: the settings cannot be written
}
