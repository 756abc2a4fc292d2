/*
 * Makes and removes real accounts with useradd and userdel, retrying while another test holds the
 * account files' lock, and starts programs as an account through setpriv with a reduced
 * environment. Unavailable gives the reason a test must skip before it constructs a TestUser.
 * Start is the common path; Run wraps it by closing stdin and collecting the exit code and both
 * output streams.
 */
#include "tests/support/TestUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <atomic>

namespace {

// useradd and userdel lock the account files; tests running side by side take turns.
constexpr int kAccountFileAttempts = 100;
// With 100 attempts the pauses add up to about five seconds at most, on top of each run's own
// time.
constexpr int kAccountFilePauseMs = 50;
constexpr int kRunLimitMs = 120000;

// Runs an account tool, again while another holds the account files' lock.
bool runAccountTool(const QString& tool, const QStringList& args) {
  // A failure whose error text does not mention a lock ends the retries at once, as does a tool
  // that runs past the limit.
  for (int attempt = 0; attempt < kAccountFileAttempts; ++attempt) {
    QProcess process;
    process.start(tool, args);
    if (!process.waitForFinished(kRunLimitMs)) return false;
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return true;
    if (!process.readAllStandardError().contains("lock")) return false;
    QThread::msleep(kAccountFilePauseMs);  // not a measurement: a turn at a lock
  }
  return false;
}

// Whether every user may pass through each folder of `path` (and run it, for a file).
bool reachableByAll(const QString& path) {
  // Walks from the absolute path up to the root: /tmp/a checks /tmp/a, then /tmp, then /, and
  // stops at / because its parent is itself. A stat failure counts as unreachable.
  for (QString at = QFileInfo(path).absoluteFilePath();; at = QFileInfo(at).path()) {
    struct stat status {};
    if (::stat(QFile::encodeName(at).constData(), &status) != 0 || !(status.st_mode & S_IXOTH)) return false;
    if (at == QFileInfo(at).path()) return true;
  }
}

}  // namespace

QString TestUser::Unavailable(const QString& program) {
  if (::geteuid() != 0) return QStringLiteral("needs root to make real accounts with useradd");
  // Each tool is looked for on PATH, then in /usr/sbin and /sbin; missing from both gives the
  // reason.
  for (const char* tool : {"useradd", "userdel", "setpriv"})
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty() &&
        QStandardPaths::findExecutable(QLatin1String(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
            .isEmpty())
      return QStringLiteral("%1 is missing").arg(QLatin1String(tool));
  if (!reachableByAll(QDir::tempPath())) return QStringLiteral("other users cannot reach %1").arg(QDir::tempPath());
  if (!program.isEmpty() && !reachableByAll(program))
    return QStringLiteral("other users cannot run %1 (a folder on its way is closed to them)").arg(program);
  return {};
}

TestUser::TestUser() {
  static std::atomic<int> made{0};
  // Pre-increment numbers accounts from 1 in each process, so process 42 makes qnt42-1 first.
  FName = QStringLiteral("qnt%1-%2").arg(::getpid()).arg(++made);
  FMade = runAccountTool(QStringLiteral("useradd"),
                         {QStringLiteral("--create-home"), QStringLiteral("--user-group"), QStringLiteral("--shell"),
                          QStringLiteral("/usr/sbin/nologin"), FName});
  if (!FMade) return;
  const passwd* account = ::getpwnam(FName.toLocal8Bit().constData());
  // If useradd worked but getpwnam finds nothing, FMade stays true so the destructor still removes
  // the account, while the ids stay 0 and the home empty.
  if (!account) return;
  FUid = account->pw_uid;
  FGid = account->pw_gid;
  FHome = QString::fromLocal8Bit(account->pw_dir);
}

TestUser::~TestUser() {
  if (FMade) runAccountTool(QStringLiteral("userdel"), {QStringLiteral("--remove"), FName});
}

std::unique_ptr<QProcess> TestUser::Start(const QString& program, const QStringList& args,
                                          const QProcessEnvironment& environment) const {
  QProcessEnvironment plain;
  plain.insert(QStringLiteral("HOME"), FHome);
  plain.insert(QStringLiteral("USER"), FName);
  plain.insert(QStringLiteral("LOGNAME"), FName);
  plain.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
  plain.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // The caller's variables go in after the defaults, so one with the same name replaces HOME, PATH
  // or the others.
  for (const QString& name : environment.keys()) plain.insert(name, environment.value(name));
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(plain);
  process->setWorkingDirectory(FHome);
  process->start(QStringLiteral("setpriv"),
                 QStringList{QStringLiteral("--reuid=%1").arg(FUid), QStringLiteral("--regid=%1").arg(FGid),
                             QStringLiteral("--init-groups"), program} +
                     args);
  // A failed start is not reported here; Run then sees waitForFinished fail and leaves ExitCode at
  // -1.
  process->waitForStarted(kRunLimitMs);
  return process;
}

TestUser::Ran TestUser::Run(const QString& program, const QStringList& args,
                            const QProcessEnvironment& environment) const {
  const std::unique_ptr<QProcess> process = Start(program, args, environment);
  // Closing stdin lets a program that reads its input see end of file instead of waiting out the
  // limit.
  process->closeWriteChannel();
  Ran ran;
  if (process->waitForFinished(kRunLimitMs) && process->exitStatus() == QProcess::NormalExit)
    ran.ExitCode = process->exitCode();
  ran.Out = QString::fromUtf8(process->readAllStandardOutput());
  ran.Err = QString::fromUtf8(process->readAllStandardError());
  return ran;
}

void OpenToAll(const QString& folder) { ::chmod(QFile::encodeName(folder).constData(), 0755); }
