/*
 * Answers the Environment queries for the real machine from the process environment, Qt's standard
 * paths and system info, read afresh on every call; Default hands out one function-local
 * SystemEnvironment.
 */
#include "platform/os/Environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>

#include "platform/base/Paths.h"

Environment& Environment::Default() {
  static SystemEnvironment system;
  return system;
}

QString SystemEnvironment::SystemRoot() const {
  const QString root = qEnvironmentVariable("QUARNELL_ROOT");
  // For example QUARNELL_ROOT=/srv/q gives "/srv/q/".
  return root.isEmpty() ? QStringLiteral("/opt/") : paths::IncludeTrailingPathDelimiter(root);
}

// Uses the same emptiness test as SystemRoot, so a variable that is set but empty counts as not
// overridden.
bool SystemEnvironment::RootOverridden() const { return !qEnvironmentVariableIsEmpty("QUARNELL_ROOT"); }

QString SystemEnvironment::DocumentsFolder() const {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString SystemEnvironment::DownloadsFolder() const {
  // Qt reads the user's folder settings but not the variable a session may set.
  QString folder = qEnvironmentVariable("XDG_DOWNLOAD_DIR");
  // A relative or empty value falls back to Qt's download location; cleanPath then drops any
  // trailing slash, e.g. "/home/u/Dl/" becomes "/home/u/Dl".
  if (!QDir::isAbsolutePath(folder)) folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return QDir::cleanPath(folder);
}

QString SystemEnvironment::ExecutablePath() const { return QCoreApplication::applicationFilePath(); }

bool SystemEnvironment::Is64BitSystem() const {
  // Judged by the architecture name alone, e.g. "x86_64" or "arm64".
  return QSysInfo::currentCpuArchitecture().contains(QLatin1String("64"));
}
