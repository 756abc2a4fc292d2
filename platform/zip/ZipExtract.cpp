// Extracting entries: names kept inside the destination, data inflated in a stream and
// checked against its CRC-32 and size, times and permission bits applied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "platform/base/Exception.h"
#include "platform/base/Paths.h"
#include "platform/zip/ZipFile.h"

using namespace zipformat;

namespace {

constexpr qint64 kBlock = 64 * 1024;
constexpr quint32 kUnixFileTypeMask = 0170000;
constexpr quint32 kUnixSymbolicLink = 0120000;

Exception entryError(const CentralRecord& record, const QString& what) {
  return Exception(QStringLiteral("Zip entry \"%1\": %2").arg(VisibleName(record.Name()), what));
}

}  // namespace

QString ZipEntryTargetName(const QString& storedName) {
  const auto refused = [&storedName](const QString& why) {
    return Exception(QStringLiteral("Zip entry \"%1\": %2").arg(VisibleName(storedName), why));
  };
  QString name = storedName;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // A NUL would cut the path short, past every check made on the whole name.
  if (name.contains(QChar(0))) throw refused(QStringLiteral("the name holds a character a path cannot hold (\\x00)."));
  const bool isFolder = name.endsWith(QLatin1Char('/'));
  if (name.startsWith(QLatin1Char('/')) || (name.size() > 1 && name[1] == QLatin1Char(':')))
    throw refused(QStringLiteral("an absolute name may not be extracted."));
  QStringList parts;
  for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".."))
      throw refused(QStringLiteral("a name may not climb out of the destination folder."));
    if (part != QLatin1String(".")) parts << part;
  }
  if (parts.isEmpty()) return {};
  return parts.join(QLatin1Char('/')) + (isFolder ? QStringLiteral("/") : QString());
}

namespace {

// What stands in the way of writing `relative` (a folder when it ends with "/") under
// `destination`: a symbolic link on the way or at the target, which would carry the write
// elsewhere, a file where a folder is needed, or a folder where the file goes. Empty when
// nothing does.
QString obstacle(const QString& destination, const QString& relative) {
  const bool isFolder = relative.endsWith(QLatin1Char('/'));
  const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString path = destination;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    path += parts[i];
    const QFileInfo info(path);
    if (info.isSymLink()) return QStringLiteral("the path passes through a symbolic link.");
    const bool needsFolder = isFolder || i + 1 < parts.size();
    if (needsFolder && info.exists() && !info.isDir())
      return QStringLiteral("%1 is a file, where a folder is needed.").arg(path);
    if (!needsFolder && info.isDir()) return QStringLiteral("%1 is a folder, where the file goes.").arg(path);
    path += QLatin1Char('/');
  }
  return {};
}

// A file entry's data must be one this reader can decode.
void refuseUndecodable(const CentralRecord& record) {
  if (record.Flags & kFlagEncrypted) throw entryError(record, QStringLiteral("encrypted entries are not supported."));
  if (record.Method != kMethodStored && record.Method != kMethodDeflated)
    throw entryError(record, QStringLiteral("compression method %1 is not supported.").arg(record.Method));
}

// Two entries of which one makes a file where the other needs a folder (a file entry and a
// folder entry of one name, or a link entry, which is written as a file, and a path through
// it): whichever came second would fail after the first was written.
void refuseKindClashes(const std::vector<CentralRecord>& records, const std::vector<QString>& relatives) {
  struct Use {
    bool Folder;
    size_t Entry;
  };
  std::unordered_map<QString, Use> uses;
  const auto kind = [](bool folder) { return folder ? QStringLiteral("folder") : QStringLiteral("file"); };
  for (size_t i = 0; i < records.size(); ++i) {
    const QStringList parts = relatives[i].split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const bool isFolder = relatives[i].endsWith(QLatin1Char('/'));
    QString path;
    for (qsizetype p = 0; p < parts.size(); ++p) {
      path += (p == 0 ? QString() : QStringLiteral("/")) + parts[p];
      const bool folder = isFolder || p + 1 < parts.size();
      const auto [use, added] = uses.try_emplace(path, Use{folder, i});
      if (!added && use->second.Folder != folder)
        throw entryError(records[i], QStringLiteral("\"%1\" is a %2 here, but entry \"%3\" makes it a %4.")
                                         .arg(VisibleName(path), kind(folder),
                                              VisibleName(records[use->second.Entry].Name()), kind(!folder)));
    }
  }
}

struct InflateStream {
  z_stream z{};
  bool ready = false;
  InflateStream() { ready = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~InflateStream() {
    if (ready) inflateEnd(&z);
  }
};

// Copies the entry's data from `archive` (positioned at it) to `out` (named `target` in
// messages), inflating it when deflated; answers the CRC-32 and size of what was written.
void copyEntryData(QFile& archive, QFile& out, const QString& target, const CentralRecord& record, quint32& crc,
                   qint64& written) {
  crc = static_cast<quint32>(::crc32(0, nullptr, 0));
  written = 0;
  qint64 left = record.CompressedSize;
  QByteArray input(kBlock, Qt::Uninitialized), output(kBlock, Qt::Uninitialized);
  auto writeOut = [&](const char* data, qint64 size) {
    if (written + size > record.UncompressedSize)
      throw entryError(record, QStringLiteral("the data is longer than recorded."));
    if (out.write(data, size) != size)
      throw entryError(record, QStringLiteral("cannot write %1 (%2).").arg(target, out.errorString()));
    crc = static_cast<quint32>(::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
    written += size;
  };
  if (record.Method == kMethodStored) {
    while (left > 0) {
      const qint64 got = archive.read(input.data(), std::min(left, kBlock));
      if (got <= 0) throw entryError(record, QStringLiteral("the archive ends inside the entry's data."));
      writeOut(input.constData(), got);
      left -= got;
    }
    return;
  }
  InflateStream inflater;
  if (!inflater.ready) throw entryError(record, QStringLiteral("cannot start inflating."));
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (inflater.z.avail_in == 0) {
      if (left == 0) throw entryError(record, QStringLiteral("the compressed data is truncated."));
      const qint64 got = archive.read(input.data(), std::min(left, kBlock));
      if (got <= 0) throw entryError(record, QStringLiteral("the archive ends inside the entry's data."));
      left -= got;
      inflater.z.next_in = reinterpret_cast<Bytef*>(input.data());
      inflater.z.avail_in = static_cast<uInt>(got);
    }
    inflater.z.next_out = reinterpret_cast<Bytef*>(output.data());
    inflater.z.avail_out = static_cast<uInt>(output.size());
    status = inflate(&inflater.z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      throw entryError(record, QStringLiteral("the compressed data is damaged."));
    writeOut(output.constData(), output.size() - inflater.z.avail_out);
  }
}

// The mode an extracted file gets: the entry's read, write and execute bits when it was made
// on Unix (set-user-ID, set-group-ID and sticky never), else what the file has; a DOS
// read-only entry loses its write bits. Whatever the archive says, only the owner may write
// it: a file others could change between the extraction and its use is not the one extracted.
mode_t extractedMode(const CentralRecord& record, mode_t current) {
  mode_t mode = current & 0777;
  const quint32 unixMode = record.ExternalAttributes >> 16;
  if (record.Host() == kHostUnix && unixMode != 0) mode = unixMode & 0777;
  if (record.Host() == kHostDos && (record.ExternalAttributes & kDosReadOnly)) mode &= ~0222;
  return mode & ~(S_IWGRP | S_IWOTH);
}

void applyStampAndAttributes(QFile& file, const QString& target, const CentralRecord& record) {
  const QDateTime stamp = FromDosStamp(record.ModDate, record.ModTime);
  file.setFileTime(stamp, QFileDevice::FileModificationTime);
  file.setFileTime(stamp, QFileDevice::FileAccessTime);
  struct stat status {};
  if (::fstat(file.handle(), &status) != 0 || ::fchmod(file.handle(), extractedMode(record, status.st_mode)) != 0)
    throw entryError(
        record,
        QStringLiteral("cannot set the mode of %1 (%2).").arg(target, QString::fromLocal8Bit(std::strerror(errno))));
}

bool isLinkEntry(const CentralRecord& record) {
  return record.Host() == kHostUnix && ((record.ExternalAttributes >> 16) & kUnixFileTypeMask) == kUnixSymbolicLink;
}

// Descriptors of the folders on one entry's way, closed on every way out.
class FolderWalk {
 public:
  explicit FolderWalk(int root) : FAt(root) {}
  ~FolderWalk() {
    for (const int folder : FOpened) ::close(folder);
  }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  int At() const { return FAt; }
  // Goes into the sub-folder `name` of the current one; false (errno set) when it is no folder.
  bool Enter(const QString& name) {
    const int next =
        ::openat(FAt, QFile::encodeName(name).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return false;
    FOpened.push_back(next);
    FAt = next;
    return true;
  }

 private:
  int FAt;
  std::vector<int> FOpened;
};

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

void ZipFile::Extract(const QString& name, const QString& folder) {
  if (FMode != ZipMode::Read && FMode != ZipMode::ReadWrite)
    fail(QStringLiteral("the archive is not open for reading."));
  const int index = IndexOf(name);
  if (index < 0) fail(QStringLiteral("no entry \"%1\" in the archive.").arg(name));
  const CentralRecord& record = FRecords[static_cast<size_t>(index)];
  const QString destination = paths::IncludeTrailingPathDelimiter(folder);
  const PlannedEntry planned = planEntry(record, ZipEntryTargetName(record.Name()), sortedStarts(), destination);
  checkRoom(record.UncompressedSize, folder);
  extractRecord(record, planned, destination);
}

void ZipFile::ExtractAll(const QString& folder) {
  const QString destination = paths::IncludeTrailingPathDelimiter(folder);
  const std::vector<PlannedEntry> plan = plannedEntries(folder);
  for (size_t i = 0; i < FRecords.size(); ++i) extractRecord(FRecords[i], plan[i], destination);
}

void ZipFile::ExtractAllInto(int folderDescriptor, const QString& folderPath) {
  const std::vector<PlannedEntry> plan = plannedEntries(folderPath);
  std::set<QString> made;
  for (size_t i = 0; i < FRecords.size(); ++i) extractRecordInto(FRecords[i], plan[i], folderDescriptor, made);
}

std::vector<ZipFile::PlannedEntry> ZipFile::plannedEntries(const QString& folder) {
  if (FMode != ZipMode::Read && FMode != ZipMode::ReadWrite)
    fail(QStringLiteral("the archive is not open for reading."));
  // Everything that can refuse the archive is looked at before the first file is written.
  const QString destination = paths::IncludeTrailingPathDelimiter(folder);
  std::vector<QString> relatives;
  relatives.reserve(FRecords.size());
  for (const CentralRecord& record : FRecords) relatives.push_back(ZipEntryTargetName(record.Name()));
  refuseKindClashes(FRecords, relatives);
  const std::vector<quint32> starts = sortedStarts();
  std::vector<PlannedEntry> plan;
  plan.reserve(FRecords.size());
  quint64 total = 0;
  for (size_t i = 0; i < FRecords.size(); ++i) {
    plan.push_back(planEntry(FRecords[i], relatives[i], starts, destination));
    total += FRecords[i].UncompressedSize;
  }
  checkRoom(total, folder);
  return plan;
}

ZipFile::PlannedEntry ZipFile::planEntry(const CentralRecord& record, const QString& relative,
                                         const std::vector<quint32>& starts, const QString& destination) {
  const bool isFile = !relative.isEmpty() && !relative.endsWith(QLatin1Char('/'));
  if (isFile) refuseUndecodable(record);
  const qint64 dataStart = locateData(record, starts);
  if (const QString why = obstacle(destination, relative); !why.isEmpty()) throw entryError(record, why);
  return {relative, dataStart};
}

std::vector<quint32> ZipFile::sortedStarts() const {
  std::vector<quint32> starts;
  starts.reserve(FRecords.size());
  for (const CentralRecord& record : FRecords) starts.push_back(record.LocalHeaderOffset);
  std::sort(starts.begin(), starts.end());
  return starts;
}

qint64 ZipFile::locateData(const CentralRecord& record, const std::vector<quint32>& starts) {
  char header[kLocalHeaderSize];
  if (!FStream.seek(record.LocalHeaderOffset) || FStream.read(header, kLocalHeaderSize) != kLocalHeaderSize ||
      read32(header) != kLocalHeaderSignature)
    throw entryError(record, QStringLiteral("its local header is missing or damaged."));
  const quint16 localFlags = read16(header + 6);
  const quint16 nameLength = read16(header + 26);
  if (FStream.read(nameLength) != record.RawName)
    throw entryError(record, QStringLiteral("its local header names another entry."));
  if (read16(header + 8) != record.Method)
    throw entryError(record, QStringLiteral("its local header gives another compression method."));
  // With a data descriptor the local header may hold zeros; otherwise it must agree.
  const bool descriptor = (record.Flags | localFlags) & kFlagDataDescriptor;
  if (!descriptor && (read32(header + 14) != record.Crc32 || read32(header + 18) != record.CompressedSize ||
                      read32(header + 22) != record.UncompressedSize))
    throw entryError(record, QStringLiteral("its local header gives other sizes or another CRC-32."));

  // An entry's data ends before the next local header: entries whose data overlap would
  // inflate the same bytes more than once.
  const auto next = std::upper_bound(starts.begin(), starts.end(), record.LocalHeaderOffset);
  const qint64 dataStart = qint64(record.LocalHeaderOffset) + kLocalHeaderSize + nameLength + read16(header + 28);
  const qint64 dataEnd = dataStart + record.CompressedSize;
  if (next == starts.end() ? dataEnd > FDataEnd : dataEnd > qint64(*next))
    throw entryError(record, next == starts.end()
                                 ? QStringLiteral("its data lies outside the archive.")
                                 : QStringLiteral("its data overlaps the next entry: a zip bomb is refused."));
  return dataStart;
}

void ZipFile::checkRoom(quint64 total, const QString& folder) const {
  if (total > FExtractLimit)
    fail(QStringLiteral("the extraction would write %1 bytes, more than the limit of %2 bytes.")
             .arg(total)
             .arg(FExtractLimit));
  QString existing = QFileInfo(folder).absoluteFilePath();
  while (!QFileInfo::exists(existing) && !QDir(existing).isRoot()) existing = QFileInfo(existing).absolutePath();
  const QStorageInfo storage(existing);
  if (storage.isValid() && storage.isReady() && storage.bytesAvailable() >= 0 &&
      total > static_cast<quint64>(storage.bytesAvailable()))
    fail(QStringLiteral("the extraction would write %1 bytes, but only %2 bytes are free in %3.")
             .arg(total)
             .arg(storage.bytesAvailable())
             .arg(storage.rootPath()));
}

void ZipFile::extractRecord(const CentralRecord& record, const PlannedEntry& planned, const QString& destination) {
  const QString& relative = planned.Relative;
  if (relative.isEmpty()) return;
  // Looked at again: the destination may have changed since the archive was checked.
  if (const QString why = obstacle(destination, relative); !why.isEmpty()) throw entryError(record, why);
  const QString target = destination + relative;
  paths::ForceDirectories(paths::ExtractFilePath(target));
  if (relative.endsWith(QLatin1Char('/'))) return;  // a folder entry
  // An existing file is removed and a new one made: opening it for writing would carry the
  // write through a hard link to every other name of that file.
  QFile out(target);
  if (out.exists() && !out.remove())
    throw entryError(record, QStringLiteral("cannot replace %1 (%2).").arg(target, out.errorString()));
  if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
    throw entryError(record, QStringLiteral("cannot create %1 (%2).").arg(target, out.errorString()));
  try {
    writeEntry(record, planned.DataStart, out, target);
  } catch (...) {
    out.close();
    QFile::remove(target);  // corrupt data is not left behind as if it were the file
    throw;
  }
}

void ZipFile::extractRecordInto(const CentralRecord& record, const PlannedEntry& planned, int folderDescriptor,
                                std::set<QString>& made) {
  const QString& relative = planned.Relative;
  if (relative.isEmpty()) return;
  QStringList folders = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  const QString fileName = relative.endsWith(QLatin1Char('/')) ? QString() : folders.takeLast();
  FolderWalk walk(folderDescriptor);
  QString walked;
  for (const QString& folder : folders) {
    walked += folder + QLatin1Char('/');
    // A folder is made once, by the first entry that needs it; anything else in its place
    // is not ours to write into.
    if (made.insert(walked).second && ::mkdirat(walk.At(), QFile::encodeName(folder).constData(), 0755) != 0)
      throw entryError(record, QStringLiteral("cannot make the folder %1 (%2).").arg(walked, systemError()));
    if (!walk.Enter(folder))
      throw entryError(record,
                       QStringLiteral("%1 is not a folder this extraction made (%2).").arg(walked, systemError()));
  }
  if (fileName.isEmpty()) return;  // a folder entry
  const QByteArray name = QFile::encodeName(fileName);
  const int created = ::openat(walk.At(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (created < 0)
    throw entryError(record, errno == EEXIST ? QStringLiteral("%1 is there already: two entries of one name are "
                                                              "refused.")
                                                   .arg(relative)
                                             : QStringLiteral("cannot create %1 (%2).").arg(relative, systemError()));
  QFile out;
  if (!out.open(created, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(created);
    throw entryError(record, QStringLiteral("cannot write %1 (%2).").arg(relative, out.errorString()));
  }
  try {
    writeEntry(record, planned.DataStart, out, relative);
  } catch (...) {
    ::unlinkat(walk.At(), name.constData(), 0);  // corrupt data is not left behind as if it were the file
    throw;
  }
}

void ZipFile::writeEntry(const CentralRecord& record, qint64 dataStart, QFile& out, const QString& target) {
  if (!FStream.seek(dataStart)) throw entryError(record, QStringLiteral("its data lies outside the archive."));
  quint32 crc = 0;
  qint64 written = 0;
  copyEntryData(FStream, out, target, record, crc, written);
  if (written != record.UncompressedSize)
    throw entryError(record, QStringLiteral("the data is shorter than recorded."));
  if (crc != record.Crc32) throw entryError(record, QStringLiteral("CRC-32 mismatch: the data is corrupt."));
  out.flush();
  // A link entry is written as a plain file holding the link's text: nothing is ever
  // created that points out of the destination.
  if (!isLinkEntry(record)) applyStampAndAttributes(out, target, record);
  out.close();
}
