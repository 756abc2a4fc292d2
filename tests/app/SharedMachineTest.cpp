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
const QString kCompiledInService = QStringLiteral(QUARNELL_DOWNLOAD_SERVER "/web_download/GetUrlDownload.php");

// What the start-up said: the default folder and the boxes it showed (one line each).
struct StartUp {
  int ExitCode = -1;
  QString Folder;
  QStringList Boxes;
  QString Server, Keys;  // the trust settings in force after it
  QString Errors;
};

StartUp parsed(const TestUser::Ran& ran) {
  StartUp startUp{ran.ExitCode, {}, {}, {}, {}, ran.Err};
  for (const QString& line : ran.Out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (line.startsWith(QLatin1String("folder="))) startUp.Folder = line.mid(7);
    if (line.startsWith(QLatin1String("server="))) startUp.Server = line.mid(7);
    if (line.startsWith(QLatin1String("keys="))) startUp.Keys = line.mid(5);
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
    // What another user would do there: plant a file at the package's name, make the folder
    // an extraction writes into, list what is there. None of it reaches the folder.
    for (const QStringList& attempt : {QStringList{"touch", startUp.Folder + "Ombrevia.zip"},
                                       QStringList{"mkdir", startUp.Folder + "lib"}, QStringList{"ls", startUp.Folder}})
      EXPECT_NE(b.Run("/usr/bin/env", attempt).ExitCode, 0) << attempt.join(' ').toStdString();
    EXPECT_TRUE(QDir(startUp.Folder).isEmpty());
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
    QString box;           // "%1": the folder, "%2": the maker
  };
  const QString unusable = "Error:I pacchetti scaricati non possono essere salvati nella cartella \"%1\": ";
  const QString notOwn =
      "Warning:La cartella \"%1\", dove vengono salvati i pacchetti scaricati, non è solo dell'utente attuale: ";
  const Case cases[] = {
      {"another-users-open-folder", &b, {"mkdir -m 0777 %1"}, notOwn + "appartiene all'utente %2"},
      {"another-users-closed-folder",
       &b,
       {"mkdir -m 0755 %1"},
       unusable + "l'utente attuale non ha il permesso di scrivervi"},
      {"link-to-another-users-folder", &b, {"mkdir -m 0777 %2", "ln -s %2 %1"}, notOwn + "appartiene all'utente %2"},
      {"own-folder-open-to-all", &a, {"mkdir -m 0777 %1"}, notOwn + "anche altri utenti possono scrivervi"},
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
    EXPECT_TRUE(box.startsWith(QString(c.box).replace("%1", folder + "/").replace("%2", c.maker->Name())))
        << box.toStdString();
    EXPECT_TRUE(box.contains("pulsante \"...\"")) << box.toStdString();
  }
}

// Settings another user could have written are not taken: the run goes on with the values
// compiled in, and the start-up names the file and why (an attacker's own service, and a key
// of theirs, were what such a file gave before). A file of root's or the user's own in a
// folder nobody else may write is taken; one the user cannot read refuses what depends on it.
TEST_F(SharedMachine, CommonSettingsAreTakenOnlyFromAFileNobodyElseCanChange) {
  const QString planted = temp.Write("planted.ini",
                                     "[SOFTWARE\\QUARNELL\\COMMON]\r\nDownloadServer=http://127.0.0.1:9/theirs\r\n"
                                     "PackagePublicKey=RWQtheirs\r\n");
  ::chmod(QFile::encodeName(planted).constData(), 0644);
  struct Case {
    const char* name;
    mode_t commonMode;
    const TestUser* commonOwner;  // null: root
    const TestUser* writer;       // null: root writes the file
    mode_t fileMode;
    QString server, keys, box;  // box "%1": the file, "%2": its folder, "%3": the other user
  };
  const Case cases[] = {
      {"written-by-another-user-in-a-shared-folder", 01777, nullptr, &b, 0644, kCompiledInService, "",
       "Warning:Le impostazioni di \"%1\" non sono state usate: \"%1\" appartiene all'utente %3"},
      // Unreadable to the user, but another user's: not taken, and no reason to refuse the run.
      {"unreadable-file-of-another-user", 01777, nullptr, &b, 0600, kCompiledInService, "",
       "Warning:Le impostazioni di \"%1\" non sono state usate: \"%1\" appartiene all'utente %3"},
      {"roots-file-in-a-shared-folder", 01777, nullptr, nullptr, 0644, kCompiledInService, "",
       "Warning:Le impostazioni di \"%1\" non sono state usate: anche altri utenti possono modificare \"%2\""},
      {"roots-file-others-may-write", 0755, nullptr, nullptr, 0666, kCompiledInService, "",
       "Warning:Le impostazioni di \"%1\" non sono state usate: anche altri utenti possono modificare \"%1\""},
      {"roots-file-in-roots-folder", 0755, nullptr, nullptr, 0644,
       "http://127.0.0.1:9/theirs/web_download/GetUrlDownload.php", "RWQtheirs", ""},
      {"users-own-file-in-own-folder", 0755, &a, &a, 0644, "http://127.0.0.1:9/theirs/web_download/GetUrlDownload.php",
       "RWQtheirs", ""},
      {"roots-file-the-user-cannot-read", 0755, nullptr, nullptr, 0600, kCompiledInService, "refused", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString systemRoot = SharedRoot(c.name);
    const QString common = systemRoot + "Quarnell/Common";
    const QString file = common + "/qngcommon.ini";
    ASSERT_TRUE(QDir().mkpath(common));
    ASSERT_EQ(::chmod(QFile::encodeName(common).constData(), c.commonMode), 0);
    if (c.commonOwner) {
      ASSERT_EQ(::chown(QFile::encodeName(common).constData(), c.commonOwner->Uid(), c.commonOwner->Gid()), 0);
    }
    if (c.writer)
      ASSERT_EQ(c.writer->Run("/bin/cp", {planted, file}).ExitCode, 0);
    else
      ASSERT_TRUE(QFile::copy(planted, file));
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), c.fileMode), 0);

    const StartUp startUp = StartUpAs(a, systemRoot);
    ASSERT_EQ(startUp.ExitCode, 0) << startUp.Errors.toStdString();
    EXPECT_EQ(startUp.Server, c.server);
    EXPECT_EQ(startUp.Keys, c.keys);
    if (c.box.isEmpty()) {
      EXPECT_TRUE(startUp.Boxes.isEmpty()) << startUp.Boxes.join("\n---\n").toStdString();
      continue;
    }
    ASSERT_EQ(startUp.Boxes.size(), 1);
    const QString expected = QString(c.box).replace("%1", file).replace("%2", common).replace("%3", b.Name());
    EXPECT_TRUE(startUp.Boxes[0].startsWith(expected)) << startUp.Boxes[0].toStdString();
  }
}

// Root's shared folders are root's to make and fill: a normal user's start-up makes no folder
// and brings no list into them, even where it could write, and says nothing about it; it
// makes the user's own settings folder.
TEST_F(SharedMachine, ANormalUsersStartUpLeavesRootsFoldersAlone) {
  const QString archive = temp.Path() + "archive/";
  temp.Write("archive/vie.txt", "Strada\n");
  OpenToAll(archive);
  struct Case {
    const char* name;
    bool listsFolder;  // root made Common/Liste/ (open to all); else it is missing
  };
  for (const Case c : {Case{"lists-folder-missing", false}, Case{"lists-folder-open-to-all", true}}) {
    SCOPED_TRACE(c.name);
    const QString systemRoot = temp.Path() + c.name + "/";
    const QString common = systemRoot + "Quarnell/Common/";
    ASSERT_TRUE(QDir().mkpath(common));
    for (const QString& folder : {systemRoot, systemRoot + "Quarnell", common}) OpenToAll(folder);
    temp.Write(QString(c.name) + "/Quarnell/Common/qngcommon.ini",
               "[SOFTWARE\\QUARNELL\\COMMON]\r\nPercorsoArchivi=" + archive.toUtf8() + "\r\n");
    // The user's own download folder there, as the test's root has one: only the lists are asked about.
    ASSERT_TRUE(QDir().mkpath(systemRoot + "Quarnell/Download"));
    ASSERT_EQ(::chown(QFile::encodeName(systemRoot + "Quarnell/Download").constData(), a.Uid(), a.Gid()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(systemRoot + "Quarnell/Download").constData(), 0700), 0);
    if (c.listsFolder) {
      ASSERT_TRUE(QDir().mkpath(common + "Liste"));
      ASSERT_EQ(::chmod(QFile::encodeName(common + "Liste").constData(), 0777), 0);
    }

    const StartUp startUp = StartUpAs(a, systemRoot);
    ASSERT_EQ(startUp.ExitCode, 0) << startUp.Errors.toStdString();
    EXPECT_TRUE(startUp.Boxes.isEmpty()) << startUp.Boxes.join("\n---\n").toStdString();
    EXPECT_EQ(QDir(common + "Liste").exists(), c.listsFolder);
    EXPECT_FALSE(QFileInfo::exists(common + "Liste/vie.txt"));
    EXPECT_TRUE(QDir(a.Home() + "/Documents/Quarnell/impostazioni").exists());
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
