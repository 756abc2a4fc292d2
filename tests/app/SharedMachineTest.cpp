// One machine, several users: what one user leaves in the places another user's run uses
// must not be taken as that user's own. Real accounts (useradd), the real start-up in a
// process of its own (startup_probe) run as them through setpriv.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <memory>

#include "tests/support/TempFolder.h"
#include "tests/support/TestUser.h"

namespace {

const QString kProbe = QStringLiteral(STARTUP_PROBE_EXE);

// What the start-up said: the default folder and the boxes it showed (one line each).
struct StartUp {
  int ExitCode = -1;
  QString Folder;
  QStringList Boxes;
  QString Errors;
};

StartUp parsed(const TestUser::Ran& ran) {
  StartUp startUp{ran.ExitCode, {}, {}, ran.Err};
  for (const QString& line : ran.Out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (line.startsWith(QLatin1String("folder="))) startUp.Folder = line.mid(7);
    if (line.startsWith(QLatin1String("box:"))) startUp.Boxes << line.mid(4).replace(QLatin1String("\\n"), "\n");
  }
  return startUp;
}

struct Status {
  uid_t Owner = 0;
  mode_t Mode = 0;
};

Status statusOf(const QString& path) {
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0) return {};
  return {status.st_uid, static_cast<mode_t>(status.st_mode & 07777)};
}

class SharedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const QString why = TestUser::Unavailable(kProbe); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    OpenToAll(temp.Path());
    ASSERT_TRUE(a.Made() && b.Made()) << "useradd failed";
  }

  // The start-up as `user`, with QUARNELL_ROOT set to `systemRoot` unless it is empty.
  StartUp StartUpAs(const TestUser& user, const QString& systemRoot) const {
    QProcessEnvironment environment;
    if (!systemRoot.isEmpty()) environment.insert("QUARNELL_ROOT", systemRoot);
    return parsed(user.Run(kProbe, {"places"}, environment));
  }

  // A system root of its own, open to all, whose Quarnell/ every user may add to (as a
  // shared layout of old had it).
  QString SharedRoot(const QString& name) const {
    const QString systemRoot = temp.Path() + name + "/";
    EXPECT_TRUE(QDir().mkpath(systemRoot + "Quarnell"));
    OpenToAll(systemRoot);
    EXPECT_EQ(::chmod(QFile::encodeName(systemRoot + "Quarnell").constData(), 01777), 0);
    return systemRoot;
  }

  TempFolder temp;
  TestUser a, b;
};

}  // namespace

TEST_F(SharedMachine, TheDefaultFolderIsMadeTheUsersOwn) {
  struct Case {
    const char* name;
    bool rootGiven;
  };
  for (const Case c : {Case{"downloads-folder", false}, Case{"root-given", true}}) {
    SCOPED_TRACE(c.name);
    const QString systemRoot = c.rootGiven ? SharedRoot(c.name) : QString();
    const StartUp startUp = StartUpAs(a, systemRoot);
    ASSERT_EQ(startUp.ExitCode, 0) << startUp.Errors.toStdString();
    EXPECT_EQ(startUp.Folder, c.rootGiven ? systemRoot + "Quarnell/Download/" : a.Home() + "/Downloads/Quarnell/");
    const Status folder = statusOf(startUp.Folder);
    EXPECT_EQ(folder.Owner, a.Uid());
    EXPECT_EQ(folder.Mode, 0700);
    EXPECT_TRUE(startUp.Boxes.isEmpty()) << startUp.Boxes.join("\n---\n").toStdString();
  }
}

// The folder the start-up would use was there before it: made by another user (open to the
// user, or not), a link another user planted to a folder of theirs, or the user's own left
// open to everyone. Each is named at start-up with the reason, never taken silently.
TEST_F(SharedMachine, ADefaultFolderThatIsNotTheUsersOwnIsNamedAtStartUp) {
  struct Case {
    const char* name;
    const TestUser* maker;
    QStringList commands;  // "%1": the folder, "%2": a folder of the maker's elsewhere
    QString reason;        // "%1": the maker
  };
  const Case cases[] = {
      {"another-users-open-folder", &b, {"mkdir -m 0777 %1"}, "appartiene all'utente %1"},
      {"another-users-closed-folder", &b, {"mkdir -m 0755 %1"}, "l'utente attuale non ha il permesso di scrivervi"},
      {"link-to-another-users-folder", &b, {"mkdir -m 0777 %2", "ln -s %2 %1"}, "appartiene all'utente %1"},
      {"own-folder-open-to-all", &a, {"mkdir -m 0777 %1"}, "anche altri utenti possono scrivervi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString systemRoot = SharedRoot(c.name);
    const QString folder = systemRoot + "Quarnell/Download";
    for (const QString& command : c.commands) {
      const QStringList words =
          QString(command).replace("%1", folder).replace("%2", systemRoot + "Quarnell/elsewhere").split(' ');
      ASSERT_EQ(c.maker->Run("/usr/bin/env", words).ExitCode, 0) << command.toStdString();
    }
    const StartUp startUp = StartUpAs(a, systemRoot);
    ASSERT_EQ(startUp.ExitCode, 0) << startUp.Errors.toStdString();
    ASSERT_EQ(startUp.Boxes.size(), 1);
    const QString box = startUp.Boxes[0];
    EXPECT_TRUE(box.startsWith("Error:I pacchetti scaricati non possono essere salvati nella cartella \"" + folder +
                               "/\": " + QString(c.reason).replace("%1", c.maker->Name())))
        << box.toStdString();
    EXPECT_TRUE(box.contains("pulsante \"...\"")) << box.toStdString();
  }
}

namespace {

// The probe holding (or refused) the download lock of `target`, with `environment` as its whole
// environment; its first line says which.
struct LockHolder {
  std::unique_ptr<QProcess> Process = std::make_unique<QProcess>();
  QString Answer;
};

LockHolder takeLock(const QString& target, const QProcessEnvironment& environment) {
  LockHolder holder;
  holder.Process->setProcessEnvironment(environment);
  holder.Process->start(kProbe, {"lock", target});
  while (!holder.Process->canReadLine() && holder.Process->waitForReadyRead(60000)) {
  }
  holder.Answer = QString::fromUtf8(holder.Process->readLine()).trimmed();
  return holder;
}

void release(LockHolder& holder) {
  holder.Process->closeWriteChannel();
  EXPECT_TRUE(holder.Process->waitForFinished(60000));
}

}  // namespace

// Two windows of one user that do not share an environment (one started from a session with
// a runtime folder, one from a bare shell) and name the folder differently meet one lock.
TEST(DownloadLockAcrossProcesses, TwoWindowsWithDifferentEnvironmentsMeetOneLock) {
  TempFolder temp;
  ASSERT_TRUE(QDir().mkpath(temp.Path() + "run") && QDir().mkpath(temp.Path() + "Download"));
  ASSERT_TRUE(QFile::link(temp.Path() + "Download", temp.Path() + "link"));
  QProcessEnvironment session;
  session.insert("PATH", "/usr/bin:/bin");
  session.insert("XDG_RUNTIME_DIR", temp.Path() + "run");
  QProcessEnvironment bareShell;
  bareShell.insert("PATH", "/usr/bin:/bin");

  LockHolder first = takeLock(temp.Path() + "Download/pkg.zip", session);
  EXPECT_EQ(first.Answer, "held");
  LockHolder second = takeLock(temp.Path() + "link/./pkg.zip", bareShell);
  EXPECT_EQ(second.Answer, "refused");
  release(second);
  release(first);
  LockHolder third = takeLock(temp.Path() + "link/pkg.zip", bareShell);
  EXPECT_EQ(third.Answer, "held");  // the first one's lock ended with it
  release(third);
}
