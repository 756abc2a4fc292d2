#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <iostream>
#include <thread>

#include "fileutils/_QnFileUtils.h"
#include "platform/os/Shell.h"
#include "settings/QnSharedFolders.h"
#include "tests/app/MainFormFixture.h"
#include "tests/app/Minisign.h"
#include "tools/DemoDownloadService.h"

namespace {

// Makes a zip of `files` (stored name, content), in that order.
void makeZip(const TempFolder& temp, const QString& archive, const QList<QPair<QString, QByteArray>>& files) {
  QDir().mkpath(QFileInfo(archive).absolutePath());
  ZipFile zip;
  zip.Open(archive, ZipMode::Write);
  for (const auto& [name, content] : files) {
    const QString source = temp.Write("zipsrc/" + name, content);
    QFile::setPermissions(source, QFile::permissions(source) | QFileDevice::ExeOwner);
    zip.Add(source, name);
  }
  zip.Close();
}

// The packages are the maker's, signed with the key in force: verified, they are started.
class CompletionFixture : public MainFormFixture {
 protected:
  void SetUp() override {
    CommonSettings = std::make_unique<TQngIniFile>(root.Path() + "qngcommon.ini");
    UserSettings = std::make_unique<TQngIniFile>(root.Path() + "qngconf.ini");
    CommonSettings->ScriviValore(kCommonSection, "PackagePublicKey", MakeKeyPair(keys, "maker"));
  }
  void TearDown() override {
    MainFormFixture::TearDown();
    CommonSettings.reset();
    UserSettings.reset();
  }

  // Downloads `package` from a demo service over "Salva e Installa", once the window has
  // taken the service's reply. The package is signed by the maker first.
  void Install(const QString& packagesFolder, const QString& package) {
    Sign(packagesFolder + package, keys.Path() + "maker.key");
    DemoDownloadService demo(packagesFolder.toStdString(), package.toStdString(), "");
    MakeForm(QString::fromStdString(demo.BaseUrl() + "/web_download/GetUrlDownload.php"));
    ShowAndRunStart();
    ASSERT_EQ(Progress(), "Download... " + package);
    Click("ButtonSalvaEInstalla");
  }
  QString Folder() const { return root.Path() + "Quarnell/Download/"; }

  TempFolder keys;
};

// The one thing handed to the shell: a file in a folder made for the install (`folder`, or a
// fresh one named `folder`-XXXXXX when that name was taken) in the download folder.
void ExpectOpenedInItsOwnFolder(const RecordingShell& shell, const QString& downloads, const QString& folder,
                                const QString& file) {
  ASSERT_EQ(shell.Opened.size(), 1) << shell.Opened.join(',').toStdString();
  const QFileInfo opened(shell.Opened[0]);
  const QString made = opened.path() + '/';
  EXPECT_EQ(opened.fileName(), file);
  EXPECT_TRUE(made == downloads + folder + '/' ||
              (made.startsWith(downloads + folder + '-') && made.size() == (downloads + folder).size() + 8))
      << made.toStdString();
  EXPECT_EQ(shell.WorkingFolder, made);
  EXPECT_EQ(QFileInfo(made).permissions() & 0x0077, 0) << "the install folder is open to others";
}

}  // namespace

TEST_F(CompletionFixture, WhatIsOpenedAfterTheDownload) {
  TempFolder packages;
  makeZip(packages, packages.Path() + "Pkg.ZIP", {{"setup", "#!/bin/sh\n"}, {"data/lib.bin", "lib"}});
  makeZip(packages, packages.Path() + "Empty.zip", {});
  packages.Write("Broken.zip", "not an archive");
  packages.Write("setup", "#!/bin/sh\n");
  packages.Write("Tool.msi", "msi");
  struct Case {
    QString package;
    QString opened;  // relative to the download folder; the install folder's name, a "*" when it is made fresh
    QString lastLabel;
  };
  const Case cases[] = {
      // Extracted into a folder of its own; the first entry is the setup.
      {"Pkg.ZIP", "Pkg/setup", "Sto installando...Pkg.ZIP"},
      // Nothing to start: what the package holds is shown.
      {"Empty.zip", "Empty/", "Sto estraendo...Empty.zip"},
      // Any other package is itself the setup, from a folder of its own.
      {"Broken.zip", "Broken/Broken.zip", "Sto installando...Broken.zip"},
      {"Tool.msi", "Tool/Tool.msi", "Sto installando...Tool.msi"},
      {"setup", "setup-*/setup", "Sto installando...setup"},  // "setup" is the package's own name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package.toStdString());
    shell.Opened.clear();
    Install(packages.Path(), c.package);
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    ASSERT_EQ(shell.Opened.size(), 1);
    const QString opened = shell.Opened[0].mid(Folder().size());
    if (c.opened.contains('*'))
      EXPECT_TRUE(
          QRegularExpression(QRegularExpression::wildcardToRegularExpression(c.opened)).match(opened).hasMatch())
          << opened.toStdString();
    else
      EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(Progress(), c.lastLabel);
    EXPECT_TRUE(QFileInfo::exists(Folder() + c.package));  // the package stays in place
    application->ProcessMessages();
    EXPECT_TRUE(application->Terminated());  // the window was closed
  }
  EXPECT_EQ(ReadFile(Folder() + "Pkg/data/lib.bin"), "lib");  // extracted into the package's own folder
  EXPECT_TRUE(QFileInfo(Folder() + "Pkg/setup").isExecutable());
  EXPECT_FALSE(QFileInfo::exists(Folder() + "data/lib.bin"));  // not next to the package
}

// An older program of the package's name without extension, beside it (the user's own, another
// user's, a link to one) is never started in its place: the package starts itself.
TEST_F(CompletionFixture, ATwinProgramBesideAPackageIsNeverStartedInItsPlace) {
  TempFolder packages;
  packages.Write("Tool.run", "#!/bin/sh\necho the verified new release\n");
  const QString elsewhere = root.Write("elsewhere/Tool", "#!/bin/sh\necho stale\n");
  QFile::setPermissions(elsewhere, QFile::permissions(elsewhere) | QFileDevice::ExeOwner);
  struct Case {
    const char* name;
    std::function<bool()> plantTwin;  // false: the row cannot be made here
  };
  const Case cases[] = {
      {"the user's own older program",
       [this] {
         const QString twin = root.Write("Quarnell/Download/Tool", "#!/bin/sh\necho stale\n");
         return QFile::setPermissions(twin, QFile::permissions(twin) | QFileDevice::ExeOwner);
       }},
      {"a link to a program elsewhere", [&] { return QFile::link(elsewhere, Folder() + "Tool"); }},
      {"another user's program",
       [this] {
         if (::geteuid() != 0) return false;
         const QString twin = root.Write("Quarnell/Download/Tool", "#!/bin/sh\necho stale\n");
         return ::chown(QFile::encodeName(twin).constData(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(Folder()).removeRecursively();
    QDir().mkpath(Folder());
    if (!c.plantTwin()) {
      std::cout << "skipped \"" << c.name << "\": a file of another user needs root to be made\n";
      continue;
    }
    shell.Opened.clear();
    Install(packages.Path(), "Tool.run");
    ExpectOpenedInItsOwnFolder(shell, Folder(), "Tool", "Tool.run");
    ASSERT_FALSE(shell.Opened.isEmpty());
    EXPECT_EQ(ReadFile(shell.Opened[0]), "#!/bin/sh\necho the verified new release\n");
    EXPECT_TRUE(QFileInfo(shell.Opened[0]).isExecutable());
  }
}

TEST_F(CompletionFixture, AnExtractionErrorLeavesTheWindowOpen) {
  TempFolder packages;
  makeZip(packages, packages.Path() + "Bad.zip", {{"zz/x", "payload"}});
  QByteArray bytes = ReadFile(packages.Path() + "Bad.zip");
  bytes.replace("zz/x", "../x");
  packages.Write("Bad.zip", bytes);
  Install(packages.Path(), "Bad.zip");
  EXPECT_FALSE(QFileInfo::exists(Folder() + "Bad"));  // what the extraction made goes with it
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  EXPECT_EQ(boxes.Boxes[0].Kind, MessageKind::Error);
  const QString text = boxes.Boxes[0].Text;
  EXPECT_EQ(FirstLine(text), "Il pacchetto Bad.zip non può essere estratto: nulla è stato avviato.");
  EXPECT_TRUE(Cause(text).contains("../x")) << text.toStdString();
  EXPECT_TRUE(shell.Opened.isEmpty());
  application->ProcessMessages();
  EXPECT_FALSE(application->Terminated());  // the window stays open
}

// The whole road, as a user runs it: the real program, the real shell, a real service, a
// package signed with the maker's key.
TEST(OmbreviaDownload, InstallaRunsTheSetupProgramAndEnds) {
  TempFolder temp;
  makeZip(temp, temp.Path() + "packages/Ombrevia.zip",
          {{"setup", "#!/bin/sh\npwd > \"$(dirname \"$0\")/setup-trace.txt\"\n"}, {"readme.txt", "hello"}});
  const QString key = MakeKeyPair(temp, "maker");
  Sign(temp.Path() + "packages/Ombrevia.zip", temp.Path() + "maker.key");
  DemoDownloadService demo(temp.StdPath() + "/packages", "Ombrevia.zip", "installa");
  const QString root = temp.Path() + "root/";
  temp.Write("root/Quarnell/Common/qngcommon.ini", QByteArray("[SOFTWARE\\QUARNELL\\COMMON]\r\nDownloadServer=") +
                                                       demo.BaseUrl().c_str() +
                                                       "\r\nPackagePublicKey=" + key.toLatin1() + "\r\n");
  QProcess tool;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QUARNELL_ROOT", root);
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("HOME", temp.Path() + "home");
  tool.setProcessEnvironment(environment);
  tool.start(OMBREVIA_DOWNLOAD_EXE, {});
  ASSERT_TRUE(tool.waitForFinished(60000));
  EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  // Extracted into a folder of its own, which is the setup's working folder.
  const QString installed = root + "Quarnell/Download/Ombrevia/";
  const QString trace = installed + "setup-trace.txt";
  for (int i = 0; i < 100 && !ReadFile(trace).endsWith('\n'); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFile(trace), QFileInfo(installed).canonicalFilePath().toUtf8() + "\n");
  EXPECT_EQ(ReadFile(installed + "readme.txt"), "hello");

  // The settings start-up made the whole layout.
  const QString program = QFileInfo(OMBREVIA_DOWNLOAD_EXE).absoluteDir().dirName();
  EXPECT_TRUE(QFileInfo(temp.Path() + "home/Documents/Quarnell/impostazioni/" + program).isDir());
  EXPECT_TRUE(QFileInfo(root + "Quarnell/Common/Liste").isDir());
}

TEST_F(CompletionFixture, TheSetupIsTheFileExtractedForTheFirstEntry) {
  TempFolder packages;
  makeZip(packages, packages.Path() + "Win.zip", {{"bin\\setup", "#!/bin/sh\n"}, {"bin\\data.bin", "data"}});
  Install(packages.Path(), "Win.zip");
  EXPECT_EQ(shell.Opened, QStringList{Folder() + "Win/bin/setup"});
  EXPECT_EQ(shell.WorkingFolder, Folder() + "Win/");  // the install folder, not the entry's own
  EXPECT_TRUE(QFileInfo(Folder() + "Win/bin/setup").isExecutable());
  EXPECT_FALSE(QFileInfo::exists(Folder() + "Win/bin\\setup"));
}

TEST_F(CompletionFixture, OnlyAProgramIsMadeExecutable) {
  // Made by Info-ZIP from files without execute bits: a document first, then a program.
  TempFolder packages;
  packages.Write("src/readme.txt", "read me first\n");
  packages.Write("src/setup", "#!/bin/sh\n");
  QProcess zip;
  zip.setWorkingDirectory(packages.Path() + "src");
  zip.start("zip", {"-q", "-X", packages.Path() + "Doc.zip", "readme.txt", "setup"});
  ASSERT_TRUE(zip.waitForFinished(10000));
  ASSERT_EQ(zip.exitCode(), 0);
  packages.Write("notes", "plain text without extension");
  for (const QString& package : {QStringLiteral("Doc.zip"), QStringLiteral("notes")}) {
    SCOPED_TRACE(package.toStdString());
    shell.Opened.clear();
    Install(packages.Path(), package);
    // Handed to the program registered for it.
    ExpectOpenedInItsOwnFolder(shell, Folder(), package == "Doc.zip" ? "Doc" : "notes",
                               package == "Doc.zip" ? "readme.txt" : "notes");
    ASSERT_EQ(shell.Opened.size(), 1);
    EXPECT_FALSE(QFileInfo(shell.Opened[0]).isExecutable());
    EXPECT_FALSE(IsProgramFile(shell.Opened[0]));
  }
}

// The desktop's shell starts a file only when it is a program; anything else, execute bit or
// not, goes to the desktop's opener (here a stand-in on PATH that notes what it was given).
TEST(DesktopShellOpen, StartsProgramsAndHandsEverythingElseToTheOpener) {
  TempFolder temp;
  const QString opener =
      temp.Write("bin/xdg-open", ("#!/bin/sh\necho \"$1\" >> '" + temp.Path() + "opened.txt'\n").toUtf8());
  const QString program = temp.Write("setup", ("#!/bin/sh\necho ran > '" + temp.Path() + "ran.txt'\n").toUtf8());
  const QString document = temp.Write("readme.txt", "hello\n");
  for (const QString& file : {opener, program, document})
    QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ExeOwner);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", (temp.Path() + "bin:").toUtf8() + path);
  const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

  EXPECT_TRUE(IsProgramFile(program));
  EXPECT_TRUE(IsProgramFile("/bin/sh"));  // an ELF file
  EXPECT_FALSE(IsProgramFile(document));
  EXPECT_FALSE(IsProgramFile(temp.Path() + "missing"));

  DesktopShell shell;
  shell.Open(document);
  shell.Open(program);
  // Each waited for until written whole: a file the script has only created reads empty.
  const auto waitForLine = [](const QString& path) {
    for (int i = 0; i < 100 && !ReadFile(path).endsWith('\n'); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ReadFile(path);
  };
  EXPECT_EQ(waitForLine(temp.Path() + "opened.txt"), (document + "\n").toUtf8());
  EXPECT_EQ(waitForLine(temp.Path() + "ran.txt"), "ran\n");

  // A program started in the working folder it is given.
  QDir().mkpath(temp.Path() + "work");
  const QString pwd = temp.Write("pwd", ("#!/bin/sh\npwd > '" + temp.Path() + "pwd.txt'\n").toUtf8());
  QFile::setPermissions(pwd, QFile::permissions(pwd) | QFileDevice::ExeOwner);
  shell.OpenIn(pwd, temp.Path() + "work");
  EXPECT_EQ(waitForLine(temp.Path() + "pwd.txt"), QFileInfo(temp.Path() + "work").canonicalFilePath().toUtf8() + "\n");
}
