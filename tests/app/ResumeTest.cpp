// A download that did not finish continues where it stopped, if the package on the server
// is still the same one: after the window was closed, and after the program was killed. A
// package replaced on the server, between runs or during one, is fetched anew.
#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <atomic>
#include <cstdio>

#include "tests/app/PackageServerFixture.h"

namespace {

using namespace std::chrono_literals;

// What the program writes on its standard error stream while this lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : FSaved(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(::open(QFile::encodeName(FFolder.Path() + "stderr").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
           STDERR_FILENO);
  }
  ~StandardErrorCapture() { Restore(); }
  // Ends the capture; what was written.
  QStringList Lines() {
    Restore();
    const QString text = QString::fromLocal8Bit(ReadFile(FFolder.Path() + "stderr"));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

 private:
  void Restore() {
    if (FSaved < 0) return;
    std::fflush(stderr);
    ::dup2(FSaved, STDERR_FILENO);
    ::close(FSaved);
    FSaved = -1;
  }
  TempFolder FFolder;
  int FSaved;
};

const QString kResumeSection = QStringLiteral("SOFTWARE\\QUARNELL\\OMBREVIA\\DOWNLOAD");

constexpr qint64 kStalled = 6 * kRangeSize;  // the range the server stops in on the first run

class Resume : public PackageServerFixture {
 protected:
  // Downloads until the server falls silent in the range at kStalled, and closes the window
  // then: the ranges before it are in the file.
  void CloseWhileTheServerIsSilent() {
    Script([](const HttpRequest& request, HttpReply& reply) {
      if (request.Method != "GET" || FirstByte(request) != kStalled) return;
      reply.StallAfterBytes = 1000;
      reply.StallMilliseconds = 20000;
    });
    OpenWindow();
    WatchTheFile();
    // The file cannot grow past the silent range: the user closes while it is silent.
    AtEveryPump([this, closing = false]() mutable {
      if (closing || TargetSize() < kStalled) return;
      closing = true;
      form->close();
    });
    Download();
    Script(nullptr);
  }

  // Runs the download again to its end; returns the package bytes it fetched.
  std::uint64_t DownloadAgain() {
    const std::uint64_t sentBefore = SettledBodyBytes();
    OpenWindow();
    Download();
    return SettledBodyBytes() - sentBefore;
  }
};

}  // namespace

TEST_F(Resume, AClosedWindowKeepsWholeRangesAndTheNextRunFetchesOnlyTheRest) {
  Publish(PatternBytes(30 * kRangeSize + 500));
  CloseWhileTheServerIsSilent();
  EXPECT_TRUE(application->Terminated());
  EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
  EXPECT_TRUE(shell.Opened.isEmpty());
  EXPECT_TRUE(fileFaults.empty()) << fileFaults.front();
  EXPECT_EQ(Target(), package.left(kStalled));  // the ranges held after the stalled one are not written
  const std::string validator = Gets().front().Header("If-Range");
  ASSERT_FALSE(validator.empty());
  EXPECT_EQ(validator.front(), '"');  // the HEAD's strong ETag
  // Remembered for this file, URL, length and version.
  EXPECT_EQ(ResumableBytes(QByteArray::fromStdString(validator)), kStalled);

  const std::size_t getsBefore = Gets().size();
  EXPECT_EQ(DownloadAgain(), static_cast<std::uint64_t>(package.size() - kStalled));
  EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
  EXPECT_EQ(Target(), package);
  const std::vector<HttpRequest> gets = Gets();
  ASSERT_GT(gets.size(), getsBefore);
  EXPECT_EQ(gets[getsBefore].Header("Range"), "bytes=196608-229375");
  for (std::size_t i = getsBefore; i < gets.size(); ++i) EXPECT_EQ(gets[i].Header("If-Range"), validator);
  EXPECT_FALSE(DownloadResume::Unfinished(TargetPath()));  // a finished download is forgotten
  EXPECT_EQ(shell.Opened, QStringList{root.Path() + "Quarnell/Download/"});
}

// Only the remembered bytes that are still in a plain file of ours are trusted: fewer, or
// a link in the file's place, and the package is fetched whole (the link's target left
// alone); more, written after the last record, and they are cut off.
TEST_F(Resume, TheNextRunContinuesOnlyAFileThatStillHoldsTheRememberedBytes) {
  const QString elsewhere = root.Path() + "elsewhere.bin";
  struct Case {
    const char* name;
    std::function<void(const QString& target)> change;
    bool continues;
  };
  const Case cases[] = {
      {"left as it was", [](const QString&) {}, true},
      {"with bytes after the remembered ones",
       [](const QString& target) {
         QFile file(target);
         ASSERT_TRUE(file.open(QIODevice::Append));
         file.write(QByteArray(5000, 'x'));
       },
       true},
      {"removed", [](const QString& target) { QFile::remove(target); }, false},
      {"cut short", [](const QString& target) { QFile::resize(target, kStalled - 100); }, false},
      {"a link in its place",
       [&](const QString& target) {
         QFile::remove(elsewhere);
         ASSERT_TRUE(QFile::rename(target, elsewhere));
         ASSERT_TRUE(QFile::link(elsewhere, target));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(TargetPath());
    Publish(PatternBytes(12 * kRangeSize + 500));
    CloseWhileTheServerIsSilent();
    ASSERT_EQ(Target(), package.left(kStalled));
    c.change(TargetPath());
    const QByteArray elsewhereBefore = ReadFile(elsewhere);

    EXPECT_EQ(DownloadAgain(), static_cast<std::uint64_t>(c.continues ? package.size() - kStalled : package.size()));
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Target(), package);
    EXPECT_FALSE(QFileInfo(TargetPath()).isSymLink());
    EXPECT_EQ(ReadFile(elsewhere), elsewhereBefore);
    EXPECT_FALSE(DownloadResume::Unfinished(TargetPath()));
  }
}

// A download of the same package into another folder, finished meanwhile, leaves this
// file's record alone: the next run here still fetches only the rest.
TEST_F(Resume, ADownloadIntoAnotherFileKeepsThisFilesRecord) {
  Publish(PatternBytes(12 * kRangeSize + 500));
  CloseWhileTheServerIsSilent();
  ASSERT_TRUE(DownloadResume::Unfinished(TargetPath()));

  const QString otherFolder = root.Path() + "other/";
  ASSERT_TRUE(QDir().mkpath(otherFolder));
  OpenWindow();
  form->SetPercorsoDest(otherFolder);
  Download();
  EXPECT_EQ(ReadFile(otherFolder + "pkg.bin"), package);
  EXPECT_FALSE(DownloadResume::Unfinished(otherFolder + "pkg.bin"));
  ASSERT_TRUE(DownloadResume::Unfinished(TargetPath()));

  EXPECT_EQ(DownloadAgain(), static_cast<std::uint64_t>(package.size() - kStalled));
  EXPECT_EQ(Target(), package);
}

// A server that no longer gives the length: the unfinished file is not handed on as the
// package, and it stays for a later run.
TEST_F(Resume, AnUnfinishedFileIsNeverHandedOnWhenTheLengthIsNotGiven) {
  Publish(PatternBytes(12 * kRangeSize + 500));
  CloseWhileTheServerIsSilent();
  ASSERT_TRUE(DownloadResume::Unfinished(TargetPath()));
  Script([](const HttpRequest& request, HttpReply& reply) {
    if (request.Method != "HEAD") return;
    reply.OmitContentLength = true;
    reply.Close = true;
  });
  OpenWindow();
  Download();
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), "Il download di pkg.bin non è riuscito.");
  EXPECT_EQ(Cause(boxes.Boxes[0].Text),
            "The server gives no length for it, and " + TargetPath() + " holds an unfinished download.");
  EXPECT_TRUE(shell.Opened.isEmpty());
  EXPECT_EQ(Target(), package.left(kStalled));
  EXPECT_TRUE(DownloadResume::Unfinished(TargetPath()));
}

// A signed URL longer than what the settings file reads back of a value (2047 characters)
// still leaves a record that the next run continues from.
TEST_F(Resume, ALongSignedUrlStillResumes) {
  urlQuery = "?Expires=1767225600&Signature=" + std::string(1600, 'S') + "&Key-Pair-Id=APKAEXAMPLE";
  ASSERT_GT(PackageUrl().size(), 1668u);
  Publish(PatternBytes(12 * kRangeSize + 500));
  CloseWhileTheServerIsSilent();
  ASSERT_EQ(Target(), package.left(kStalled));
  EXPECT_EQ(DownloadAgain(), static_cast<std::uint64_t>(package.size() - kStalled));
  EXPECT_EQ(Target(), package);
  EXPECT_FALSE(DownloadResume::Unfinished(TargetPath()));
}

// A record left by an earlier version, which named the URL and the path as they are, is
// still continued from.
TEST_F(Resume, ARecordOfTheEarlierFormIsStillContinued) {
  Publish(PatternBytes(12 * kRangeSize + 500));
  CloseWhileTheServerIsSilent();
  const QByteArray validator = QByteArray::fromStdString(Gets().front().Header("If-Range"));
  const QString key =
      "Resume-" +
      QString::fromLatin1(QCryptographicHash::hash(TargetPath().toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
  const QByteArray earlier = "1|" + QByteArray::number(kStalled) + '|' + QByteArray::number(package.size()) + '|' +
                             validator.toPercentEncoding() + '|' +
                             QByteArray(PackageUrl().c_str()).toPercentEncoding() + '|' +
                             TargetPath().toUtf8().toPercentEncoding();
  UserSettings->ScriviValore(kResumeSection, key, QString::fromLatin1(earlier));
  ASSERT_EQ(DownloadResume::RememberedOf(TargetPath()), kStalled);
  EXPECT_EQ(DownloadAgain(), static_cast<std::uint64_t>(package.size() - kStalled));
  EXPECT_EQ(Target(), package);
}

// A record that could not be read back whole is refused when it would be written, and said
// so; it is never written and then silently ignored.
TEST_F(Resume, ARecordTooLongToReadBackIsRefusedAndSaid) {
  DownloadResume resume({TargetPath(), QString::fromStdString(PackageUrl()), 10 * kRangeSize, QByteArray(700, '"'), 0});
  StandardErrorCapture standardError;
  resume.Remember(kRangeSize);
  const QStringList said = standardError.Lines();
  EXPECT_FALSE(resume.Keeps());
  EXPECT_EQ(resume.Remembered(), 0);
  EXPECT_FALSE(DownloadResume::Unfinished(TargetPath()));
  ASSERT_EQ(said.size(), 1);
  EXPECT_TRUE(said[0].startsWith("ombrevia-download: the download cannot be resumed later: its record would hold "))
      << said[0].toStdString();
}

// A per-user settings file that cannot be written costs only the resume: the package is
// saved and handed on as ever, no box, and one line on the standard error stream. The clock
// moves a fifth of a second at every pump, so that the download reaches its checkpoints.
TEST_F(Resume, UnwritableUserSettingsCostOnlyTheResume) {
  root.Write("not-a-folder", "a file where the settings folder should be");
  UserSettings = std::make_unique<TQngIniFile>(root.Path() + "not-a-folder/qngconf.ini");
  Publish(PatternBytes(40 * kRangeSize + 500));
  FakeClock clock;
  OpenWindow();
  AtEveryPump([&clock] { clock.Advance(200); });
  StandardErrorCapture standardError;
  Download();
  const QStringList said = standardError.Lines();
  EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
  EXPECT_EQ(Target(), package);
  EXPECT_EQ(shell.Opened, QStringList{root.Path() + "Quarnell/Download/"});
  ASSERT_EQ(said.size(), 1) << said.join('|').toStdString();
  EXPECT_TRUE(said[0].startsWith("ombrevia-download: the download cannot be resumed later: ")) << said[0].toStdString();
}

// The server's file is replaced while the download runs: the GETs that name the old
// version in If-Range get the new one whole (200), and the download starts over on it.
TEST_F(Resume, APackageReplacedDuringTheDownloadIsFetchedAnew) {
  constexpr qint64 kLength = 20 * kRangeSize + 300;
  struct Case {
    const char* name;
    qint64 replacedAtGet;  // first byte of the GET at which the file is replaced; -1: after the HEAD
    qint64 newLength;
    bool startsOver;  // false: the first range brought the whole new package, of the length the HEAD gave
  };
  const Case cases[] = {
      {"after the HEAD, same length", -1, kLength, false},
      {"after the HEAD, longer", -1, kLength + 5000, true},
      {"after the HEAD, shorter", -1, kLength - 3 * kRangeSize, true},
      {"after five ranges, same length", 5 * kRangeSize, kLength, true},
      {"after five ranges, longer", 5 * kRangeSize, kLength + 5000, true},
      {"after five ranges, shorter", 5 * kRangeSize, kLength - 3 * kRangeSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(TargetPath());
    Publish(PatternBytes(kLength));
    const QByteArray next = OtherPackage(c.newLength);
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    Script([this, c, next, replaced](const HttpRequest& request, HttpReply& reply) {
      const bool trigger = c.replacedAtGet < 0 ? request.Method == "HEAD"
                                               : request.Method == "GET" && FirstByte(request) == c.replacedAtGet;
      if (!trigger || replaced->exchange(true)) return;
      ReplaceFile(PackagePath(), next);
      // That GET already sees the new package (ranges asked with it may have been answered
      // before, from the old one, as a real server may do).
      if (request.Method == "GET") reply = PackageFileReply(PackagePath().toStdString(), request);
    });
    const std::size_t getsBefore = Gets().size();
    const int headsBefore = Heads();
    OpenWindow();
    Download();
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Target(), next);
    EXPECT_FALSE(DownloadResume::Unfinished(TargetPath()));
    EXPECT_EQ(shell.Opened, QStringList{root.Path() + "Quarnell/Download/"});
    // Every GET named a version; those after a new HEAD named the new one.
    const std::vector<HttpRequest> gets = Gets();
    ASSERT_GT(gets.size(), getsBefore);
    const std::string oldVersion = gets[getsBefore].Header("If-Range");
    EXPECT_FALSE(oldVersion.empty());
    EXPECT_EQ(Heads() - headsBefore, c.startsOver ? 2 : 1);
    EXPECT_EQ(gets.back().Header("If-Range") != oldVersion, c.startsOver);
  }
}

// The real program, killed with SIGKILL in the middle of a download, and started again.
class KilledProgram : public PackageServerFixture {
 protected:
  KilledProgram() {
    StartService(R"({"DownloadUrl":")" + PackageUrl() + R"(","DownloadFileName":"pkg.bin","TipoOperazione":"salva"})");
    root.Write("Quarnell/Common/qngcommon.ini",
               QByteArray("[SOFTWARE\\QUARNELL\\COMMON]\r\nDownloadServer=") + service->BaseUrl().c_str() + "\r\n");
    // The "salva" road opens the download folder: a desktop opener that does nothing.
    const QString opener = root.Write("bin/xdg-open", "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(opener, QFile::permissions(opener) | QFileDevice::ExeOwner);
    // What the program remembers is read back from its own per-user settings file.
    const QString program = QFileInfo(OMBREVIA_DOWNLOAD_EXE).absoluteDir().dirName();
    UserSettings =
        std::make_unique<TQngIniFile>(root.Path() + "home/Documents/Quarnell/impostazioni/" + program + "/qngconf.ini");
  }

  void Start(QProcess& tool) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUARNELL_ROOT", root.Path());
    environment.insert("HOME", root.Path() + "home");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("PATH", root.Path() + "bin:" + environment.value("PATH"));
    tool.setProcessEnvironment(environment);
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(OMBREVIA_DOWNLOAD_EXE, {});
    ASSERT_TRUE(tool.waitForStarted(10000));
  }

  // Runs the program until it has remembered more good bytes than `beyond` (its first
  // checkpoint comes after a second), then kills it; returns how many it remembered (0:
  // none). Past the first
  // MiB the ranges come slowly, one at a time, so that the download is far from over by then
  // however many the program asks at once.
  qint64 RunAndKill(qint64 beyond = 0) {
    // Shared with the replies that may still be under way once this returns.
    const auto slow = std::make_shared<std::atomic<bool>>(true);
    const auto oneAtATime = std::make_shared<std::mutex>();
    Script([slow, oneAtATime](const HttpRequest& request, HttpReply&) {
      if (request.Method != "GET" || FirstByte(request) < 32 * kRangeSize || !*slow) return;
      const std::lock_guard lock(*oneAtATime);
      std::this_thread::sleep_for(80ms);
    });
    QProcess tool;
    Start(tool);
    for (int turn = 0;
         turn < 2000 && DownloadResume::RememberedOf(TargetPath()) <= beyond && tool.state() == QProcess::Running;
         ++turn)
      std::this_thread::sleep_for(10ms);
    tool.kill();  // SIGKILL: no stop, no last record
    tool.waitForFinished(10000);
    EXPECT_EQ(tool.exitStatus(), QProcess::CrashExit);
    *slow = false;
    Script(nullptr);
    killedFile = Target();
    return ResumableBytes(ValidatorSent());  // the last record written before the kill
  }

  // Runs the program to its end, which must be a good one.
  void RunToTheEnd() {
    QProcess tool;
    Start(tool);
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
  }

  QByteArray killedFile;  // the package file as the kill left it
};

TEST_F(KilledProgram, TheNextRunFetchesOnlyWhatWasNotRemembered) {
  Publish(PatternBytes(6 * 1024 * 1024 + 4321));
  const qint64 good = RunAndKill();
  EXPECT_EQ(good % kRangeSize, 0);
  EXPECT_GT(good, 0);
  EXPECT_LT(good, package.size());
  // The record never claims more than the file holds.
  EXPECT_GE(killedFile.size(), good);
  EXPECT_EQ(killedFile.left(good), package.left(good));

  const std::uint64_t sentBefore = SettledBodyBytes();
  RunToTheEnd();
  EXPECT_EQ(Target(), package);
  EXPECT_EQ(SettledBodyBytes() - sentBefore, static_cast<std::uint64_t>(package.size() - good));
  EXPECT_FALSE(DownloadResume::Unfinished(TargetPath()));
}

// A resumed run remembers its progress for its own file: killed in its turn, the next run
// starts where it stopped, and no other record is left behind.
TEST_F(KilledProgram, AResumedRunKilledInItsTurnIsContinuedFromWhereItStopped) {
  Publish(PatternBytes(6 * 1024 * 1024 + 4321));
  const qint64 first = RunAndKill();
  ASSERT_GT(first, 0);
  const qint64 second = RunAndKill(first);
  EXPECT_GT(second, first);
  EXPECT_LT(second, package.size());
  EXPECT_EQ(killedFile.left(second), package.left(second));
  QStringList records;
  UserSettings->LeggiChiaviSezione(kResumeSection, records);
  EXPECT_EQ(records.size(), 1) << records.join(' ').toStdString();

  const std::uint64_t sentBefore = SettledBodyBytes();
  RunToTheEnd();
  EXPECT_EQ(Target(), package);
  EXPECT_EQ(SettledBodyBytes() - sentBefore, static_cast<std::uint64_t>(package.size() - second));
  EXPECT_FALSE(DownloadResume::Unfinished(TargetPath()));
}

TEST_F(KilledProgram, APackageReplacedBetweenTheRunsIsFetchedWhole) {
  constexpr qint64 kLength = 6 * 1024 * 1024 + 4321;
  for (qint64 newLength : {kLength, kLength - 1000000}) {
    SCOPED_TRACE(newLength);
    QFile::remove(TargetPath());
    Publish(PatternBytes(kLength));
    EXPECT_GT(RunAndKill(), 0);
    Publish(OtherPackage(newLength));

    const std::uint64_t sentBefore = SettledBodyBytes();
    RunToTheEnd();
    EXPECT_EQ(Target(), package);
    EXPECT_EQ(SettledBodyBytes() - sentBefore, static_cast<std::uint64_t>(newLength));
    EXPECT_FALSE(DownloadResume::Unfinished(TargetPath()));
  }
}
