#include "download/ResumeRecord.h"

#include <QCryptographicHash>
#include <QList>
#include <cstdio>

#include "download/PackageFile.h"
#include "download/RangePlan.h"
#include "settings/QnSharedFolders.h"

namespace {

const QString kSection = QStringLiteral("SOFTWARE\\QUARNELL\\OMBREVIA\\DOWNLOAD");
// One key per package file, named by a digest of its path.
QString keyFor(const QString& path) {
  return QStringLiteral("Resume-") +
         QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}
constexpr char kFormat[] = "1";

QByteArray encoded(const QByteArray& text) { return text.toPercentEncoding(); }
QByteArray decoded(const QByteArray& text) { return QByteArray::fromPercentEncoding(text); }

std::optional<qint64> count(const QByteArray& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok);
  return ok && value >= 0 ? std::optional(value) : std::nullopt;
}

// The record for the package file at `path`; none when there is none or it cannot be read.
std::optional<ResumeRecord> loadRecord(const QString& path) {
  if (!UserSettings) return std::nullopt;
  const QList<QByteArray> fields = UserSettings->LeggiValore(kSection, keyFor(path), {}).toLatin1().split('|');
  if (fields.size() != 6 || fields[0] != kFormat) return std::nullopt;
  const std::optional<qint64> good = count(fields[1]);
  const std::optional<qint64> length = count(fields[2]);
  if (!good || !length || *good > *length) return std::nullopt;
  ResumeRecord record;
  record.Good = *good;
  record.Length = *length;
  record.Validator = decoded(fields[3]);
  record.Url = QString::fromUtf8(decoded(fields[4]));
  record.Path = QString::fromUtf8(decoded(fields[5]));
  if (record.Path != path) return std::nullopt;
  return record;
}

// A settings file that cannot be written costs only the resume, never the download.
template <class Write>
void writeOrSay(Write&& write) {
  try {
    write();
  } catch (const std::exception& unwritable) {
    std::fprintf(stderr, "ombrevia-download: the download cannot be resumed later: %s\n", unwritable.what());
  }
}

void forgetRecord(const QString& path) {
  if (UserSettings) writeOrSay([&] { UserSettings->EliminaChiave(kSection, keyFor(path)); });
}

}  // namespace

bool ResumeRecord::SamePackage(const ResumeRecord& other) const {
  return Path == other.Path && Url == other.Url && Length == other.Length && !Validator.isEmpty() &&
         Validator == other.Validator;
}

DownloadResume::DownloadResume(ResumeRecord wanted) : FRecord(std::move(wanted)) { FRecord.Good = 0; }

bool DownloadResume::Unfinished(const QString& path) { return loadRecord(path).has_value(); }

qint64 DownloadResume::Resume(PackageFile& file) {
  const std::optional<ResumeRecord> record = loadRecord(FRecord.Path);
  if (!record) return 0;
  const bool wholeRanges = record->Good % kRangeSize == 0 || record->Good == FRecord.Length;
  if (record->SamePackage(FRecord) && wholeRanges && file.ContinueAt(record->Good)) {
    FRecord.Good = record->Good;
    return FRecord.Good;
  }
  forgetRecord(FRecord.Path);
  return 0;
}

bool DownloadResume::Keeps() const { return UserSettings && !FRecord.Validator.isEmpty(); }

void DownloadResume::Remember(qint64 good) {
  if (!Keeps() || good <= FRecord.Good) return;
  FRecord.Good = good;
  const QByteArray value = QByteArray(kFormat) + '|' + QByteArray::number(FRecord.Good) + '|' +
                           QByteArray::number(FRecord.Length) + '|' + encoded(FRecord.Validator) + '|' +
                           encoded(FRecord.Url.toUtf8()) + '|' + encoded(FRecord.Path.toUtf8());
  writeOrSay([&] { UserSettings->ScriviValore(kSection, keyFor(FRecord.Path), QString::fromLatin1(value)); });
}

void DownloadResume::Forget() { forgetRecord(FRecord.Path); }
