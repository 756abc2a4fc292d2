/*
 * Opens a zip archive from a path or a descriptor, reads its central directory into FRecords, and
 * on Close writes a new directory at FDataEnd for the writing modes. Reading sets FDataEnd to
 * where the old directory began. Close clears all state whether or not that write succeeds, and
 * every error is an Exception carrying the archive's name.
 */
#include "platform/zip/ZipFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFileInfo>

#include "platform/base/Exception.h"
#include "platform/base/OpenFile.h"

using namespace zipformat;

ZipFile::~ZipFile() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report: the archive stays as far as it was written.
  }
}

// Device and inode match hard links and differently spelled paths; cleaned absolute paths are
// compared only when either cannot be stat'ed.
bool ZipFile::SameFile(const QString& a, const QString& b) {
  struct stat first {
  }, second{};
  if (::stat(QFile::encodeName(a).constData(), &first) == 0 && ::stat(QFile::encodeName(b).constData(), &second) == 0)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  return QDir::cleanPath(QFileInfo(a).absoluteFilePath()) == QDir::cleanPath(QFileInfo(b).absoluteFilePath());
}

// Never returns: "a.zip" and "bad data." become "a.zip: bad data.".
void ZipFile::fail(const QString& what) const { throw Exception(QStringLiteral("%1: %2").arg(FName, what)); }

void ZipFile::Open(const QString& path, ZipMode mode) {
  Close();
  FName = path;
  FStream.setFileName(path);
  const QIODevice::OpenMode openMode = mode == ZipMode::Read        ? QIODevice::ReadOnly
                                       : mode == ZipMode::ReadWrite ? QIODevice::ReadWrite
                                                                    : QIODevice::ReadWrite | QIODevice::Truncate;
  // Closed only records the name and leaves the archive closed.
  if (mode == ZipMode::Closed) return;
  if (!FStream.open(openMode)) fail(QStringLiteral("cannot open the archive (%1).").arg(FStream.errorString()));
  FMode = mode;
  // Write truncates the file, so there is no directory to read.
  if (mode == ZipMode::Write) return;
  readDirectoryOrClose();
}

void ZipFile::readDirectoryOrClose() {
  try {
    readCentralDirectory();
  } catch (...) {
    // Left Closed, so neither Close nor the destructor writes a directory over a rejected file.
    FStream.close();
    FRecords.clear();
    FMode = ZipMode::Closed;
    throw;
  }
  // The old directory counts as free space that Close overwrites.
  FDataEnd = FDirectoryStart;
}

void ZipFile::OpenDescriptor(int descriptor, const QString& name) {
  Close();
  FName = name;
  const int own = ReopenForReading(descriptor);
  if (own < 0) fail(QStringLiteral("cannot open the archive (%1).").arg(QString::fromLocal8Bit(std::strerror(errno))));
  // Once open, FStream closes the descriptor; if it fails to open, the descriptor is closed here.
  if (!FStream.open(own, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(own);
    fail(QStringLiteral("cannot open the archive (%1).").arg(FStream.errorString()));
  }
  // A descriptor archive is read-only, so Close never writes it.
  FMode = ZipMode::Read;
  readDirectoryOrClose();
}

void ZipFile::Close() {
  if (FMode == ZipMode::Closed) return;
  const bool writes = FMode == ZipMode::ReadWrite || FMode == ZipMode::Write;
  // Set first, so when the directory write throws, the destructor's call to Close does not write
  // again.
  FMode = ZipMode::Closed;
  // Its destructor clears the state whether writeCentralDirectory returns or throws.
  struct Release {
    ZipFile* zip;
    ~Release() {
      zip->FStream.close();
      zip->FRecords.clear();
      zip->FComment.clear();
      zip->FDataEnd = zip->FDirectoryStart = 0;
    }
  } release{this};
  if (writes) writeCentralDirectory();
}

int ZipFile::IndexOf(const QString& name) const {
  // ASCII case only, as the format's own tools compare names.
  auto asciiLower = [](const QString& text) {
    QString lowered = text;
    for (QChar& c : lowered)
      if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + 32);
    return lowered;
  };
  // "DIR\A.TXT" finds "dir/a.txt"; the first match wins.
  const QString wanted = asciiLower(QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')));
  for (size_t i = 0; i < FRecords.size(); ++i)
    if (asciiLower(FRecords[i].PathName()) == wanted) return static_cast<int>(i);
  return -1;
}

void ZipFile::writeCentralDirectory() {
  if (FRecords.size() > kMaxEntries)
    fail(QStringLiteral("more than 65,535 entries need zip64, which is not supported."));
  QByteArray directory;
  for (const CentralRecord& record : FRecords) directory += record.Serialized();
  // The end record keeps the directory's offset in 32 bits.
  if (quint64(FDataEnd) + directory.size() + kEndOfDirectorySize > 0xFFFFFFFFull)
    fail(QStringLiteral("the archive would pass 4 GiB, which needs zip64 (not supported)."));
  const auto directorySize = static_cast<quint32>(directory.size());
  append32(directory, kEndOfDirectorySignature);
  // Disk numbers zero: a single-disk archive.
  append16(directory, 0);
  append16(directory, 0);
  append16(directory, static_cast<quint16>(FRecords.size()));
  append16(directory, static_cast<quint16>(FRecords.size()));
  append32(directory, directorySize);
  append32(directory, FDataEnd);
  append16(directory, static_cast<quint16>(FComment.size()));
  directory += FComment;
  // Resize cuts what a longer old directory leaves: ending at 900 instead of 1,000 trims 100
  // bytes.
  if (!FStream.seek(FDataEnd) || FStream.write(directory) != directory.size() ||
      !FStream.resize(FDataEnd + directory.size()) || !FStream.flush())
    fail(QStringLiteral("cannot write the central directory (%1).").arg(FStream.errorString()));
}
