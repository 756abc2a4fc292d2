/*
 * Creates a throwaway account with useradd, reads its ids with getpwnam, runs commands as it
 * through setpriv, and deletes it with userdel in the destructor. Every tool goes through run,
 * which merges the tool's output streams and waits at most two minutes.
 */
#include "tests/support/SystemUser.h"

#include <pwd.h>
#include <unistd.h>

#include <QProcess>
#include <atomic>

namespace {

constexpr int kLongestRunMs = 120000;

// A code of -1 covers both a timeout and a crash.
SystemUser::Ran run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  const bool ended = process.waitForFinished(kLongestRunMs);
  const QString output = QString::fromUtf8(process.readAll());
  return {ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, output};
}

}  // namespace

bool SystemUser::Available() { return ::geteuid() == 0; }

SystemUser::SystemUser(const QString& role) {
  static std::atomic<int> made{0};
  // The pid separates processes and the counter separates users within one: role "Peer" in process
  // 42 gives qnpeer42x0, then qnpeer42x1.
  FName = QStringLiteral("qn%1%2x%3").arg(role.toLower()).arg(::getpid()).arg(made++);
  if (!Available() || run(QStringLiteral("useradd"), {"-M", "-U", "-s", "/usr/sbin/nologin", FName}).Code != 0) return;
  if (const passwd* entry = ::getpwnam(FName.toLocal8Bit().constData())) {
    FUid = entry->pw_uid;
    FGid = entry->pw_gid;
  }
}

SystemUser::~SystemUser() {
  if (Made()) run(QStringLiteral("userdel"), {"-f", FName});
}

SystemUser::Ran SystemUser::Run(const QString& program, const QStringList& arguments,
                                const QStringList& environment) const {
  // env -i drops the test's own environment, so only PATH and `environment` reach the program.
  QStringList command{
      "--reuid=" + QString::number(FUid), "--regid=" + QString::number(FGid), "--clear-groups", "env", "-i",
      "PATH=/usr/local/bin:/usr/bin:/bin"};
  command << environment << program << arguments;
  return run(QStringLiteral("setpriv"), command);
}
