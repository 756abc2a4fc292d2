/*
 * Runs the settings start-up against a throwaway layout and checks what it builds. The first
 * fixture points a fake environment's root, documents folder and executable path into a temporary
 * folder; each test then calls SettingsStartUp and inspects the folders it made, the settings file
 * names, the folder globals and the product list. Some tests first write a qngcommon.ini whose
 * PercorsoArchivi or PercorsoCommon decides where the list files are copied from. The second
 * fixture runs the start-up in a separate process, so a test can kill it mid-copy or find out
 * whether it hangs.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "settings/QnSharedFolders.h"
#include "settings/_QnProductManager.h"
#include "tests/support/Fakes.h"
#include "tests/support/TempFolder.h"

namespace {

class SettingsStartUpTest : public ::testing::Test {
 protected:
  // The executable's parent folder becomes the program folder name, as GetLastFolderName shows:
  // "…/apps/Prog/ombrevia-download" gives "Prog". Documents is created beforehand because the user
  // settings folder is made under it.
  SettingsStartUpTest() {
    // Root ends in a separator because Common() and the expected paths append "Quarnell/Common/"
    // straight onto it.
    environment.Root = temp.Path() + "root/";
    environment.Documents = temp.Path() + "home/Documents";
    environment.Executable = temp.Path() + "apps/Prog/ombrevia-download";
    QDir().mkpath(environment.Documents);
    // The list must exist before start-up, which fills it; the first test expects two products in
    // it afterwards.
    ProductList = std::make_unique<TQnQuarnellProductList>();
  }
  // Shutting down here keeps one test's settings globals from carrying into the next. Tests that
  // already called SettingsShutDown get a second call here, so a repeated shutdown must be
  // harmless.
  ~SettingsStartUpTest() override {
    SettingsShutDown();
    ProductList.reset();
  }
  QString Common() const { return environment.Root + "Quarnell/Common/"; }

  TempFolder temp;
  FakeEnvironment environment;
};

}  // namespace

// GetLastFolderName gives the name of the folder holding the file: "/a/b/c.txt" gives "b", while a
// bare name or a file directly under "/" gives an empty string.
TEST(SharedFolders, LastFolderName) {
  EXPECT_EQ(GetLastFolderName("/a/b/c.txt"), "b");
  EXPECT_EQ(GetLastFolderName("c.txt"), "");
  EXPECT_EQ(GetLastFolderName("/c.txt"), "");
  EXPECT_FALSE(IsRemovableDrive(""));
  EXPECT_FALSE(IsRemovableDrive("/proc/self"));
}

TEST_F(SettingsStartUpTest, MakesTheLayoutAndTheTwoSettingsFiles) {
  SettingsStartUp();
  const QString userFolder = environment.Documents + "/Quarnell/impostazioni/Prog";
  EXPECT_TRUE(QFileInfo(userFolder).isDir());
  // Covers the new user folder and its parent ".../Quarnell/impostazioni". Start-up created both,
  // so neither may carry any group or other permission bits.
  for (const QString& level : {userFolder, QFileInfo(userFolder).path()})  // made new: the user's alone
    EXPECT_EQ(QFileInfo(level).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                                QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
  EXPECT_EQ(UserSettingsFolder, userFolder);
  EXPECT_EQ(ProgramFolderName, "Prog");
  EXPECT_EQ(UserSettings->NomeFileIni(), userFolder + "/qngconf.ini");
  EXPECT_EQ(CommonSettings->NomeFileIni(), Common() + "qngcommon.ini");
  EXPECT_TRUE(QFileInfo(Common() + "Liste").isDir());
  // With no PercorsoArchivi in qngcommon.ini, the lists folder and the archives folder are both
  // Common/Liste/, and the DXF folder is the documents folder plus a separator.
  EXPECT_EQ(ListsFolder, Common() + "Liste/");
  EXPECT_EQ(ArchivesFolder, Common() + "Liste/");
  EXPECT_EQ(DxfFolder, environment.Documents + "/");
  // ASSERT rather than EXPECT, so that with fewer than two products the test stops before
  // GetProduct(1) is reached.
  ASSERT_EQ(ProductList->Count(), 2);
  EXPECT_EQ(ProductList->GetProduct(0)->ProductId, 2700);
  EXPECT_EQ(ProductList->GetProduct(0)->VendorName(), "Ardisca");
  EXPECT_EQ(ProductList->GetProduct(0)->UltimaVersioneDistribuita(), "14.00");
  EXPECT_EQ(ProductList->GetProduct(1)->ProductName, "Corvane");
  EXPECT_EQ(ProductList->GetProduct(1)->UltimaVersioneDistribuita(), "12.00");
  // After shutdown the user settings pointer is null and the folder string is empty.
  SettingsShutDown();
  EXPECT_EQ(UserSettings, nullptr);
  EXPECT_TRUE(UserSettingsFolder.isEmpty());
}

// Only regular files at the top of the archive folder are copied, and hidden ones are included.
// The "sub" folder is not copied, and f1, which already exists in Liste, keeps its old content.
TEST_F(SettingsStartUpTest, BringsInArchiveFilesWithoutReplacingExistingOnes) {
  temp.Write("archive/f1", "new f1");
  temp.Write("archive/f2", "f2");
  temp.Write("archive/.hidden", "h");
  temp.Write("archive/sub/inner", "not copied");
  temp.Write("root/Quarnell/Common/Liste/f1", "old f1");
  // The setting sits in a section named like a registry path, with CRLF line endings; the value
  // ends in a separator.
  temp.Write("root/Quarnell/Common/qngcommon.ini",
             "[SOFTWARE\\QUARNELL\\COMMON]\r\nPercorsoArchivi=" + temp.Path().toUtf8() + "archive/\r\n");
  SettingsStartUp();
  EXPECT_EQ(ReadFile(Common() + "Liste/f1"), "old f1");
  EXPECT_EQ(ReadFile(Common() + "Liste/f2"), "f2");
  EXPECT_EQ(ReadFile(Common() + "Liste/.hidden"), "h");
  EXPECT_FALSE(QFileInfo::exists(Common() + "Liste/sub"));
}

TEST_F(SettingsStartUpTest, AListFileThatCannotBeCopiedIsPassedOver) {
  temp.Write("archive/a", "a");
  temp.Write("archive/b", "b");
  // With a folder named b in Liste, copying b fails. Start-up must not throw and must still copy
  // c, which comes after it.
  QDir().mkpath(Common() + "Liste/b");  // a folder in the way: the copy of b cannot be made
  temp.Write("archive/c", "c");
  temp.Write("root/Quarnell/Common/qngcommon.ini",
             "[SOFTWARE\\QUARNELL\\COMMON]\r\nPercorsoArchivi=" + temp.Path().toUtf8() + "archive/\r\n");
  EXPECT_NO_THROW(SettingsStartUp());
  EXPECT_EQ(ReadFile(Common() + "Liste/a"), "a");
  EXPECT_EQ(ReadFile(Common() + "Liste/c"), "c");
}

TEST_F(SettingsStartUpTest, AnArchiveFolderSettingWithoutTrailingSeparatorWorks) {
  temp.Write("archive/f", "f");
  temp.Write("root/Quarnell/Common/qngcommon.ini",
             "[SOFTWARE\\QUARNELL\\COMMON]\r\nPercorsoArchivi=" + temp.Path().toUtf8() + "archive\r\n");
  SettingsStartUp();
  // A missing separator is added: ".../archive" becomes ".../archive/".
  EXPECT_EQ(ArchivesFolder, temp.Path() + "archive/");
  EXPECT_EQ(ReadFile(Common() + "Liste/f"), "f");
}

// A PercorsoCommon folder that has the Liste subfolder supplies the archives ("shared/Liste/").
// Other subfolders, such as "Other", still resolve under the root's Common folder.
TEST_F(SettingsStartUpTest, PercorsoCommonTakesThePlaceOfTheCommonFolderWhereItHasTheSubFolder) {
  QDir().mkpath(temp.Path() + "shared/Liste");
  temp.Write("root/Quarnell/Common/qngcommon.ini",
             "[SOFTWARE\\QUARNELL\\COMMON]\r\nPercorsoCommon=" + temp.Path().toUtf8() + "shared\r\n");
  SettingsStartUp();
  EXPECT_EQ(ArchivesFolder, temp.Path() + "shared/Liste/");
  EXPECT_EQ(GetCommonSubFolder("Other"), Common() + "Other/");
}

namespace {

// The settings start-up in a process of its own, with the layout under `temp` and the
// archive folder `archive` (set without a trailing separator).
class StartUpProcessTest : public ::testing::Test {
 protected:
  StartUpProcessTest() {
    // The archive setting here has no trailing separator, which the earlier test showed is
    // accepted.
    temp.Write("root/Quarnell/Common/qngcommon.ini",
               "[SOFTWARE\\QUARNELL\\COMMON]\r\nPercorsoArchivi=" + temp.Path().toUtf8() + "archive\r\n");
    QDir().mkpath(temp.Path() + "archive");
  }
  std::unique_ptr<QProcess> Start() const {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These variables move the child's root, home and config folders into the temporary folder, so
    // its layout lands where this test looks.
    environment.insert("QUARNELL_ROOT", temp.Path() + "root");
    environment.insert("HOME", temp.Path() + "home");
    environment.insert("XDG_CONFIG_HOME", temp.Path() + "home/.config");
    process->setProcessEnvironment(environment);
    // The child's stderr goes to the test's output, so start-up messages show up in failures. Ten
    // seconds are allowed for it to start.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(SETTINGS_WRITER_EXE, {"start-up"});
    EXPECT_TRUE(process->waitForStarted(10000));
    return process;
  }
  // Its exit status, or -1 when it crashed or did not end within a minute.
  static int Finish(QProcess& process) {
    // A SIGKILL counts as a crash exit, so a killed run also gives -1 here; a test comparing
    // against 0 fails on a crash or on a timeout.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
  }
  QString Lists() const { return temp.Path() + "root/Quarnell/Common/Liste/"; }
  QStringList ListFiles() const {
    // Hidden and System entries are listed too, so a leftover partial copy under a hidden name, or
    // a copied fifo, shows up and fails the comparisons.
    QStringList names = QDir(Lists()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.sort();
    return names;
  }

  TempFolder temp;
};

// Whether `pid` has a file of `folder` open (the copy is under way).
bool writesInto(qint64 pid, const QString& folder) {
  // Each entry under /proc/<pid>/fd is a symlink to the open file. Once the process has exited the
  // folder is empty and this returns false.
  const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System))
    if (QFileInfo(fds + "/" + fd).symLinkTarget().startsWith(folder)) return true;
  return false;
}

}  // namespace

TEST_F(StartUpProcessTest, AListCopyCutShortLeavesNoTruncatedFile) {
  // 48 << 20 is 50331648 bytes, large enough that the copy lasts long enough to be caught with a
  // file in Liste open.
  const QByteArray big = PatternBytes(48 << 20);
  temp.Write("archive/big.lst", big);
  temp.Write("archive/small.lst", "small");
  bool killedMidCopy = false;
  // Each attempt starts from an empty Liste and polls every millisecond. If the copy finishes
  // before it is seen, the run ends normally and the next attempt tries again, up to five times.
  for (int attempt = 0; attempt < 5 && !killedMidCopy; ++attempt) {
    QDir(Lists()).removeRecursively();
    auto process = Start();
    while (!process->waitForFinished(1))
      if (writesInto(process->processId(), Lists())) {
        ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
        killedMidCopy = true;
      }
    // A file that is present must equal its source byte for byte, so a copy cut short must never
    // appear under its final name.
    for (const QString& name : ListFiles())  // whatever is there is whole
      EXPECT_EQ(ReadFile(Lists() + name), ReadFile(temp.Path() + "archive/" + name)) << name.toStdString();
  }
  EXPECT_TRUE(killedMidCopy);
  // A fresh run after the kill exits with 0, leaves exactly the two list files, and finishes the
  // big one whole.
  auto again = Start();
  EXPECT_EQ(Finish(*again), 0);
  EXPECT_EQ(ListFiles(), (QStringList{"big.lst", "small.lst"}));
  EXPECT_EQ(ReadFile(Lists() + "big.lst"), big);
}

TEST_F(StartUpProcessTest, AFifoInTheArchiveFolderDoesNotHangTheStartUp) {
  temp.Write("archive/f.lst", "f");
  ASSERT_EQ(::mkfifo(QFile::encodeName(temp.Path() + "archive/pipe.lst").constData(), 0600), 0);
  auto process = Start();
  EXPECT_EQ(Finish(*process), 0);
  EXPECT_EQ(ListFiles(), QStringList{"f.lst"});
}
