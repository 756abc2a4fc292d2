// The download road against servers and folders that do not play along: a server refusing
// some ranges while others already arrived, an HTTP-date Retry-After, a name in the
// download folder that is no file, a package replaced by one whose length is not given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "download/DownloadSettings.h"
#include "download/PackageFile.h"
#include "download/PackageInstall.h"
#include "download/RangedDownload.h"
#include "download/ResumeRecord.h"
#include "download/RetryRules.h"
#include "platform/net/HttpClient.h"
#include "settings/QnSharedFolders.h"
#include "tests/app/Minisign.h"
#include "tests/app/PackageServerFixture.h"
#include "tests/support/Replies.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestUser.h"
#include "tests/support/ZipWithModes.h"
#include "tools/DemoDownloadService.h"
#include "tools/LoopbackHttpServer.h"

namespace {

// A package server whose ranges are in flight together: the probe (the first range) is
// answered at once, every later 206 a moment later, so that a reply the script turns into
// something else (a refusal, a wrong range) arrives while the rest are still on their way.
struct ConcurrentRangeServer {
  ConcurrentRangeServer(QByteArray content, std::function<void(std::uint64_t, int, HttpReply&)> script)
      : Content(std::move(content)), Script(std::move(script)) {}

  QByteArray Content;
  // May change the right 206 for the range at `first`, asked for the `ask`th time (1 first).
  std::function<void(std::uint64_t first, int ask, HttpReply& reply)> Script;

  std::mutex Mutex;
  std::map<std::uint64_t, int> Asks;  // by first byte

  HttpReply Answer(const HttpRequest& request) {
    std::uint64_t first = 0, last = 0;
    HttpReply reply;
    if (!ParseByteRange(request.Header("Range"), Content.size(), first, last)) {
      reply.Status = 416;
      reply.Reason = "Range Not Satisfiable";
      return reply;
    }
    int ask = 0;
    {
      std::lock_guard lock(Mutex);
      ask = ++Asks[first];
    }
    reply = PartialReply(Content, first, last);
    if (Script) Script(first, ask, reply);
    if (first != 0 && reply.Status == 206) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return reply;
  }
};

// One ranged download of a 20-range package from a ConcurrentRangeServer over four
// connections, the way the road runs it, with a pump that counts.
struct ConcurrentDownload {
  explicit ConcurrentDownload(std::function<void(std::uint64_t, int, HttpReply&)> script, QByteArray validator = {})
      : package(PatternBytes(20 * kRangeSize + 1234), std::move(script)), validator(std::move(validator)) {
    control.Stopping = [this] { return elapsed.elapsed() > 20000; };  // a download that cannot go on
    control.Pump = [this] { ++pumps; };
    elapsed.start();
  }
  ~ConcurrentDownload() { server.Stop(); }

  Result<RangedDownload::End> Run() { return download.Run(control); }
  QByteArray Target() const { return ReadFile(file.Path()); }

  TempFolder folder;
  ConcurrentRangeServer package;
  QByteArray validator;  // the HEAD's
  LoopbackHttpServer server{[this](const HttpRequest& request) { return package.Answer(request); }};
  HttpClient client;
  PackageFile file{folder.Path() + "pkg.bin"};
  PackageSource source{QString::fromStdString(server.BaseUrl() + "/pkg.bin"), "pkg.bin", package.Content.size(),
                       validator};
  DownloadResume resume{{file.Path(), source.Url, source.Length, validator, 0}};
  RangedDownload download{client, file, resume, source, 4};
  WaitControl control;
  QElapsedTimer elapsed;
  int pumps = 0;
};

bool Completed(const Result<RangedDownload::End>& ended) {
  return ended.Ok() && ended.Value() == RangedDownload::End::Complete;
}

// The road downloading from a real package server (PackageServerFixture.h).
class DownloadRoadAttackServer : public PackageServerFixture {};

}  // namespace

// Refusals cost connections and halve the window; the ranges that arrived beyond the refused
// one are held meanwhile, more than the smaller window allows. The refused range must still
// be asked again, and the window kept alive while its wait runs (on the fake clock: the
// waits the server asks for pass at once).
TEST(DownloadRoadAttack, RangesRefusedWhileOthersArriveAreAskedAgainAndTheWaitPumps) {
  FakeClock clock;
  struct Case {
    const char* name;
    std::map<std::uint64_t, std::string> refuseOnce;  // first byte -> Retry-After
  };
  const Case cases[] = {
      {"the range the file waits for", {{kRangeSize, "1"}}},
      // The range behind it may be asked at once, but the window is full: the wait is for the first.
      {"it with a long wait, the next with none", {{kRangeSize, "2"}, {2 * kRangeSize, "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrentDownload road([refuseOnce = c.refuseOnce](std::uint64_t first, int ask, HttpReply& reply) {
      const auto refusal = refuseOnce.find(first);
      if (refusal == refuseOnce.end() || ask > 1) return;
      reply = HttpReply();
      reply.Status = 503;
      reply.Reason = "Service Unavailable";
      reply.Headers.emplace_back("Retry-After", refusal->second);
    });
    EXPECT_TRUE(Completed(road.Run())) << "the download could not go on";
    EXPECT_TRUE(road.Target() == road.package.Content);
    EXPECT_GT(road.pumps, 0);
  }
}

// A reply naming another range than it was asked for, while its neighbours are in flight,
// ends the download with the file a prefix of the package that stops before that range.
TEST(DownloadRoadAttack, AWrongRangeAmongRangesInFlightLeavesAPrefix) {
  constexpr std::uint64_t kWrongAt = 5 * kRangeSize;
  ConcurrentDownload road([](std::uint64_t first, int, HttpReply& reply) {
    if (first != kWrongAt) return;
    reply.Headers = {{"Content-Range", "bytes 196608-229375/" + std::to_string(20 * kRangeSize + 1234)}};
  });
  const Result<RangedDownload::End> ended = road.Run();
  ASSERT_TRUE(ended.IsRefused());
  EXPECT_EQ(ended.Reason().Message, DownloadMessage::DownloadFailed);
  EXPECT_EQ(ended.Reason().Args, (QStringList{"pkg.bin", "0"}));  // nothing kept without a validator
  EXPECT_EQ(ended.Reason().Detail.toStdString(),
            "bytes=163840-196607: the reply's Content-Range is \"bytes 196608-229375/656594\" instead of "
            "\"bytes 163840-196607/656594\".");
  const QByteArray target = road.Target();
  EXPECT_TRUE(road.package.Content.startsWith(target));
  EXPECT_LE(target.size(), static_cast<qsizetype>(kWrongAt));
  EXPECT_EQ(target.size() % kRangeSize, 0);
}

TEST(DownloadRoadAttack, RetryAfterAsAnHttpDateIsHonoured) {
  const QDateTime now = QDateTime::fromString(QStringLiteral("2024-03-10T12:00:00Z"), Qt::ISODate);
  struct Case {
    const char* retryAfter;
    qint64 waitMs;
  };
  const Case cases[] = {
      {"Sun, 10 Mar 2024 12:00:20 GMT", 20000},            // the form servers send
      {"Sun, 10 Mar 2024 11:00:00 GMT", 0},                // already past
      {"Fri, 31 Dec 2100 23:59:59 GMT", kMaxRetryWaitMs},  // far ahead: cut
      {"Sun Mar 10 12:00:05 2024", 5000},                  // the old C form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    EXPECT_EQ(RetryWaitMs(1, c.retryAfter, now), c.waitMs);
  }
}

// A name left in the download folder that is a named pipe (a folder others may write to, or
// the user's own doing) must not block the window forever when a recorded download is
// continued: nothing reads from the pipe.
TEST(DownloadRoadAttack, ContinuingAtANamedPipeRefusesWithoutBlocking) {
  TempFolder folder;
  const QString path = folder.Path() + "pkg.bin";
  ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
  PackageFile file(path);
  auto continued = std::async(std::launch::async, [&file] { return file.ContinueAt(0); });
  if (continued.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the blocked open through, so that the test ends and reports.
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    continued.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "ContinueAt blocked on the named pipe";
  }
  EXPECT_FALSE(continued.get());
}

// Whatever the common settings say, a download opens between 1 and 64 connections.
TEST(DownloadRoadAttack, DownloadConnectionsOutOfRangeOrUnreadable) {
  TempFolder folder;
  CommonSettings = std::make_unique<TQngIniFile>(folder.Path() + "qngcommon.ini");
  struct Case {
    const char* value;
    int connections;
  };
  for (const Case& c :
       {Case{"0", kDefaultDownloadConnections}, Case{"-3", kDefaultDownloadConnections},
        Case{"abc", kDefaultDownloadConnections}, Case{"4x", kDefaultDownloadConnections}, Case{"999", 64},
        Case{"99999999999999999999", kDefaultDownloadConnections}, Case{" 4 ", 4}, Case{"1", 1}}) {
    SCOPED_TRACE(c.value);
    CommonSettings->ScriviValore(kCommonSection, "DownloadConnections", c.value);
    EXPECT_EQ(DownloadConnectionsSetting(), c.connections);
  }
  CommonSettings.reset();
}

// A refusal with a long page (longer than the range asked) is still a refusal to wait out,
// not a reply too large to take.
TEST(DownloadRoadAttack, ABusyReplyWithALongPageIsRetried) {
  ConcurrentDownload road([](std::uint64_t first, int ask, HttpReply& reply) {
    if (first != 2 * kRangeSize || ask > 1) return;
    reply = HttpReply();
    reply.Status = 503;
    reply.Reason = "Service Unavailable";
    reply.Headers.emplace_back("Retry-After", "0");
    reply.Body = std::string(200000, 'x');
  });
  EXPECT_TRUE(Completed(road.Run()));
  EXPECT_TRUE(road.Target() == road.package.Content);
}

// A server that ignores If-Range still names the version it sends: a range of another
// version than the HEAD's means a fresh start, never a file of two versions.
TEST(DownloadRoadAttack, ARangeOfAnotherVersionStartsOver) {
  struct Case {
    const char* name;
    QByteArray validator;
    const char* header;
    std::string before, after;
  };
  const Case cases[] = {
      {"ETag", "\"v1\"", "ETag", "\"v1\"", "\"v2\""},
      {"Last-Modified", "Sun, 10 Mar 2024 12:00:00 GMT", "Last-Modified", "Sun, 10 Mar 2024 12:00:00 GMT",
       "Mon, 11 Mar 2024 08:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrentDownload road(
        [&c](std::uint64_t first, int, HttpReply& reply) {
          reply.Headers.emplace_back(c.header, first < 6 * kRangeSize ? c.before : c.after);
        },
        c.validator);
    const Result<RangedDownload::End> ended = road.Run();
    EXPECT_TRUE(ended.Ok() && ended.Value() == RangedDownload::End::PackageChanged);
    EXPECT_TRUE(road.package.Content.startsWith(road.Target()));
    EXPECT_LE(road.Target().size(), 6 * kRangeSize);
  }
}

// The package is replaced during the download and the HEAD of the fresh start gives no
// length: the file then holds the first ranges of the old package, which must not be handed
// on as the download's result, on this run nor on the next.
TEST_F(DownloadRoadAttackServer, APackageReplacedByOneWithoutALengthIsNoDownload) {
  constexpr qint64 kReplacedAt = 5 * kRangeSize;
  Publish(PatternBytes(20 * kRangeSize + 300));
  const QByteArray next = OtherPackage(20 * kRangeSize + 300);
  auto replaced = std::make_shared<std::atomic<bool>>(false);
  Script([this, next, replaced](const HttpRequest& request, HttpReply& reply) {
    if (request.Method == "HEAD" && *replaced) {
      reply.OmitContentLength = true;
      reply.Close = true;
    }
    if (request.Method != "GET" || FirstByte(request) != kReplacedAt || replaced->exchange(true)) return;
    ReplaceFile(PackagePath(), next);
    reply = PackageFileReply(PackagePath().toStdString(), request);  // If-Range names the old one: 200
  });
  const Result<DownloadedPackage> downloaded = RunTheRoad();
  EXPECT_EQ(Heads(), 2);
  ASSERT_TRUE(downloaded.IsRefused());
  EXPECT_EQ(downloaded.Reason().Message, DownloadMessage::DownloadFailed);
  EXPECT_EQ(downloaded.Reason().Args, (QStringList{"pkg.bin", "0"}));  // the next run starts anew
  EXPECT_EQ(downloaded.Reason().Detail, "The package changed on the server, and its new length is not given.");

  // The server still gives no length: what a download without one hands on is the file.
  const Result<DownloadedPackage> again = RunTheRoad();
  EXPECT_FALSE(again.Ok() && QFileInfo::exists(TargetPath()))
      << "the next run hands on " << TargetSize() << " bytes of the replaced package";
}

// While the download runs, or while its signature arrives, the name is given to another file
// (in a folder others may write): what was written and checked is not what the name holds, so
// nothing is handed on, and what the name holds now is not the road's to remove.
TEST_F(DownloadRoadAttackServer, AFileSwappedInDuringTheDownloadIsRefused) {
  constexpr qint64 kSize = 6 * kRangeSize + 100;
  const QByteArray sameLength = OtherPackage(kSize);
  TempFolder elsewhere;
  const QString planted = elsewhere.Write("planted", sameLength);
  struct Case {
    const char* name;
    bool whileTheSignatureArrives;
    std::function<void()> swap;  // what another user does to the name
    QString detail;
    QByteArray nameHoldsAfter;  // empty: nothing
  };
  const Case cases[] = {
      {"a file of the same length renamed over it", false, [&] { ReplaceFile(TargetPath(), sameLength); },
       "The name now names another file.", sameLength},
      {"a link to a file of the same length", false,
       [&] {
         QFile::remove(TargetPath());
         QFile::link(planted, TargetPath());
       },
       "The name is now a symbolic link.", sameLength},
      {"a second name given to the file",
       false,
       [&] { ::link(QFile::encodeName(TargetPath()).constData(), QFile::encodeName(TargetPath() + ".2").constData()); },
       "The file written has 2 names.",
       {}},
      {"the name removed",
       false,
       [&] { QFile::remove(TargetPath()); },
       "The name no longer exists (No such file or directory).",
       {}},
      {"a file of the same length renamed over it while the signature arrives", true,
       [&] { ReplaceFile(TargetPath(), sameLength); }, "The name now names another file.", sameLength},
  };
  TempFolder keys;
  const QString key = MakeKeyPair(keys, "maker");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(DownloadFolder()).removeRecursively();
    Publish(PatternBytes(kSize));
    Sign(PackagePath(), keys.Path() + "maker.key");
    CommonSettings->ScriviValore(kCommonSection, "PackagePublicKey", c.whileTheSignatureArrives ? key : QString());
    auto swapped = std::make_shared<std::atomic<bool>>(false);
    Script([&c, swapped](const HttpRequest& request, HttpReply&) {
      const bool now = c.whileTheSignatureArrives ? request.Target.ends_with(".minisig")
                                                  : request.Method == "GET" && FirstByte(request) == 3 * kRangeSize;
      if (now && !swapped->exchange(true)) c.swap();
    });
    const Result<DownloadedPackage> downloaded = RunTheRoad();
    EXPECT_TRUE(*swapped);
    ASSERT_TRUE(downloaded.IsRefused());
    EXPECT_EQ(downloaded.Reason().Message, DownloadMessage::FileReplaced);
    EXPECT_EQ(downloaded.Reason().Args, QStringList{TargetPath()});
    EXPECT_EQ(downloaded.Reason().Detail, c.detail);
    if (c.nameHoldsAfter.isEmpty())
      EXPECT_TRUE(!QFileInfo::exists(TargetPath()) || Target() == package) << "what the name holds was changed";
    else
      EXPECT_EQ(Target(), c.nameHoldsAfter);
  }
}

// A HEAD without a length means this run wrote nothing: whatever the name holds (a file left
// there by someone, the first ranges of a download that failed without a validator to resume
// by) was neither written nor checked by it, so nothing may be started. What the user is told.
TEST_F(DownloadRoadAttackServer, WhatThisRunDidNotWriteIsNeverStarted) {
  Publish(PatternBytes(6 * kRangeSize + 100));
  struct Case {
    const char* name;
    std::function<void()> leaveAFile;
  };
  const Case cases[] = {
      {"a file planted at the package's name",
       [this] { root.Write("Quarnell/Download/pkg.bin", "#!/bin/sh\necho planted\n"); }},
      {"the first ranges of a download that failed without a validator",
       [this] {
         Script([](const HttpRequest& request, HttpReply& reply) {
           std::erase_if(reply.Headers,
                         [](const auto& header) { return header.first == "ETag" || header.first == "Last-Modified"; });
           if (request.Method != "GET" || FirstByte(request) < 2 * kRangeSize) return;
           reply = HttpReply();
           reply.Status = 404;
           reply.Reason = "Not Found";
         });
         ASSERT_TRUE(RunTheRoad().IsRefused());
         ASSERT_GT(TargetSize(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(DownloadFolder()).removeRecursively();
    Script({});
    c.leaveAFile();
    const QByteArray left = Target();
    Script([](const HttpRequest&, HttpReply& reply) {
      reply.OmitContentLength = true;
      reply.Close = true;
      std::erase_if(reply.Headers,
                    [](const auto& header) { return header.first == "ETag" || header.first == "Last-Modified"; });
    });
    const Result<DownloadedPackage> downloaded = RunTheRoad();  // nothing written, so nothing to hand on
    ASSERT_TRUE(downloaded.IsRefused());
    EXPECT_EQ(downloaded.Reason().Message, DownloadMessage::NothingDownloaded);
    EXPECT_EQ(downloaded.Reason().Args, QStringList{"pkg.bin"});
    EXPECT_EQ(downloaded.Reason().Detail, "The server gave no length for it: this run wrote no file at " +
                                              TargetPath() + ", and what that name holds was not checked.");
    EXPECT_EQ(Target(), left);  // left as it was
    for (const HttpRequest& request : packages->Requests()) EXPECT_NE(request.Target, "/packages/pkg.bin.minisig");
  }
}

namespace {

// Two ordinary users of one machine, A and B, and a download folder they share. A runs the
// road and the install as the window does (install_runner, a real process as A); B, another
// real user, plants files, pre-makes folders and swaps names. A package server on 127.0.0.1
// serves the maker's signed packages; what a started setup did is written to a marks file.
class SharedMachineInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const QString why = TestUser::Unavailable(INSTALL_RUNNER_EXE); !why.isEmpty())
      GTEST_SKIP() << "two users (useradd) run the road as one (setpriv) while the other attacks: "
                   << why.toStdString();
    a = std::make_unique<TestUser>();
    b = std::make_unique<TestUser>();
    ASSERT_TRUE(a->Made() && b->Made()) << "useradd failed";
    ASSERT_EQ(::chmod(QFile::encodeName(temp.Path()).constData(), 0755), 0);  // both may reach what is theirs
    QDir().mkpath(temp.Path() + "marks");
    ASSERT_EQ(::chmod(QFile::encodeName(temp.Path() + "marks").constData(), 0777), 0);
    QDir().mkpath(Home() + "run");
    for (const QString& folder : {Home(), Home() + "run"}) {
      ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), a->Uid(), a->Gid()), 0);
      ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
    // The trusted settings: root's, naming the maker's key.
    temp.Write("common.ini",
               "[SOFTWARE\\QUARNELL\\COMMON]\r\nPackagePublicKey=" + MakeKeyPair(keys, "maker").toLatin1() + "\r\n");
    server = std::make_unique<LoopbackHttpServer>([this](const HttpRequest& request) { return answer(request); });
  }
  void TearDown() override {
    if (server) server->Stop();
  }

  QString Home() const { return temp.Path() + "home-a/"; }
  QString Shared() const { return temp.Path() + "shared/"; }
  QString Marks() const { return temp.Path() + "marks/ran"; }
  QString Packages() const { return temp.Path() + "packages/"; }

  // A setup that notes who ran it, where, and which release it is.
  QByteArray SetupScript(const QString& release) const {
    return ("#!/bin/sh\necho \"" + release + " $(id -un) $(pwd)\" >> '" + Marks() + "'\n").toUtf8();
  }
  // The maker's zip package: its setup runs lib/install.sh from its working folder; every
  // entry stored with mode 0777, and enough data for several ranges.
  void PublishZip(const QString& name) {
    QDir().mkpath(Packages());
    WriteZipWithModes(Packages() + name, {{"setup", "#!/bin/sh\n. ./lib/install.sh\n", 0777},
                                          {"lib/", {}, 0777},
                                          {"lib/install.sh", SetupScript("genuine"), 0777},
                                          {"data.bin", PatternBytes(5 * kRangeSize), 0777}});
    Sign(Packages() + name, keys.Path() + "maker.key");
    published = name;
  }
  void PublishProgram(const QString& name) {
    QDir().mkpath(Packages());
    temp.Write("packages/" + name, SetupScript("genuine") + "# " + PatternBytes(3 * kRangeSize).toHex() + "\n");
    Sign(Packages() + name, keys.Path() + "maker.key");
    published = name;
  }

  // A runs the road and the install into the shared folder; answers what A is told. With
  // `beforeStart`, that runs (given what is to be started) once the install is prepared and
  // before anything is started.
  // `destination` (empty: the shared folder) is where A downloads.
  TestUser::Ran InstallAsA(const std::function<void(const QString&)>& beforeStart = {},
                           const QString& destination = {}) {
    QProcessEnvironment environment;
    environment.insert("HOME", Home());
    environment.insert("XDG_RUNTIME_DIR", Home() + "run");
    const QStringList args{QString::fromStdString(server->BaseUrl()) + "/web_download/GetUrlDownload.php",
                           destination.isEmpty() ? Shared() : destination, temp.Path() + "common.ini",
                           Home() + "qngconf.ini"};
    if (!beforeStart) return a->Run(INSTALL_RUNNER_EXE, args, environment);
    const std::unique_ptr<QProcess> runner = a->Start(INSTALL_RUNNER_EXE, args, environment);
    QByteArray out;
    while (!out.contains("prepared: ") && runner->waitForReadyRead(120000)) out += runner->readAllStandardOutput();
    const qsizetype at = out.indexOf("prepared: ");
    if (at >= 0) beforeStart(QString::fromUtf8(out.mid(at + 10).split('\n').value(0)));
    runner->write("\n");
    runner->closeWriteChannel();
    TestUser::Ran ran;
    if (runner->waitForFinished(120000) && runner->exitStatus() == QProcess::NormalExit)
      ran.ExitCode = runner->exitCode();
    ran.Out = QString::fromUtf8(out + runner->readAllStandardOutput());
    ran.Err = QString::fromUtf8(runner->readAllStandardError());
    return ran;
  }

  // What the started setups noted, once the one that was started (if any) has written it.
  QString Ran(bool started) const {
    for (int i = 0; started && i < 200 && !ReadFile(Marks()).endsWith('\n'); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return QString::fromUtf8(ReadFile(Marks()));
  }

  // The folders in the shared folder whose names start with `base`.
  QStringList FoldersNamed(const QString& base) const {
    return QDir(Shared()).entryList({base + "*"}, QDir::Dirs | QDir::NoDotAndDotDot);
  }

  TempFolder temp;
  TempFolder keys;
  std::unique_ptr<TestUser> a;
  std::unique_ptr<TestUser> b;
  std::unique_ptr<LoopbackHttpServer> server;
  QString published;
  std::function<void(const HttpRequest&, HttpReply&)> script;  // changes the package server's replies

 private:
  HttpReply answer(const HttpRequest& request) {
    HttpReply reply;
    if (request.Target == "/web_download/GetUrlDownload.php") {
      reply.Body = R"({"DownloadUrl":")" + server->BaseUrl() + "/packages/" + published.toStdString() +
                   R"(","DownloadFileName":")" + published.toStdString() + R"("})";
      return reply;
    }
    reply = PackageFileReply(temp.StdPath() + "/packages" + request.Target.substr(sizeof "/packages" - 1), request);
    if (script) script(request, reply);
    return reply;
  }
};

}  // namespace

// The ways another user B could make A's install run code of B's choosing, each refused or
// harmless, with what A is told.
TEST_F(SharedMachineInstall, NothingAnotherUserCanWriteIsStarted) {
  // A's files are made under a umask that lets the group write (as with user-private groups):
  // what must be A's alone is made so whatever the umask says.
  const mode_t umaskBefore = ::umask(002);
  const auto umaskBack = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
  struct Attack {
    const char* name;
    mode_t sharedMode;              // 01777: like /tmp; 0777: anyone may also rename or remove any name
    std::function<void()> arrange;  // the package, and what B does before and during A's run
    QString told;                   // the first line A is told; empty: nothing
    bool started;                   // the genuine setup ran, as A, from a folder of A's own
    std::function<void()> check;    // what else must hold
    // What B does once A's install is prepared, before it starts (given what is to be started).
    std::function<void(const QString&)> beforeStart = {};
    QString destination = {};  // where A downloads; empty: the shared folder
  };
  const auto bCannotTouch = [this](const QString& path) {
    EXPECT_NE(b->Shell("echo evil >> '" + path + "'").ExitCode, 0) << "B could write " << path.toStdString();
    EXPECT_NE(b->Shell("ls '" + QFileInfo(path).path() + "'").ExitCode, 0) << "B could look into the install folder";
  };
  const auto installFolder = [this](const QString& base) {
    const QStringList made = FoldersNamed(base);
    return made.isEmpty() ? QString() : Shared() + made.last() + '/';
  };
  // B, between the install's preparation and its start, renames the folder of what is to be
  // started and puts its own setup at the same path; the install is made where B cannot.
  QString prepared;
  const auto bSwapsTheInstallFolder = [this, &prepared](const QString& path) {
    prepared = path;
    const QString folder = QFileInfo(path).path();
    EXPECT_NE(b->Shell("mv '" + folder + "' '" + folder + ".moved' && mkdir -m 0755 '" + folder + "' && printf '" +
                       SetupScript("evil") + "' > '" + path + "' && chmod 0755 '" + path + "'")
                  .ExitCode,
              0)
        << "B swapped " << folder.toStdString();
  };
  const auto installedOutOfBsReach = [this, &prepared] {
    EXPECT_FALSE(prepared.startsWith(Shared())) << prepared.toStdString();
    EXPECT_TRUE(prepared.startsWith(Home() + ".cache/Quarnell/Install/Pkg")) << prepared.toStdString();
    EXPECT_EQ(FoldersNamed("Pkg"), QStringList());  // nothing of the install in the shared folder
  };
  const Attack attacks[] = {
      {"a signed zip whose entries are 0777, in a folder every user may write",
       01777,
       [this] { PublishZip("Pkg.zip"); },
       {},
       true,
       [&] {
         const QString folder = installFolder("Pkg");
         EXPECT_EQ(QFileInfo(folder).ownerId(), a->Uid());
         EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0);
         struct stat status {};
         ASSERT_EQ(::stat(QFile::encodeName(folder + "setup").constData(), &status), 0);
         EXPECT_EQ(status.st_mode & 07777, 0755u);
         bCannotTouch(folder + "setup");
         bCannotTouch(folder + "lib/install.sh");
       }},
      {"B made the extraction's folder and its lib/install.sh first",
       01777,
       [this] {
         PublishZip("Pkg.zip");
         ASSERT_EQ(b->Shell("mkdir -p '" + Shared() + "Pkg/lib' && echo 'echo evil >> " + Marks() + "' > '" + Shared() +
                            "Pkg/lib/install.sh' && chmod -R 777 '" + Shared() + "Pkg'")
                       .ExitCode,
                   0);
       },
       {},
       true,
       [this] {
         EXPECT_EQ(QDir(Shared() + "Pkg/lib").entryList(QDir::Files), QStringList{"install.sh"});  // nothing added
         EXPECT_EQ(QFileInfo(Shared() + "Pkg/lib/install.sh").ownerId(), b->Uid());
       }},
      {"B planted a package at its name, and the server gives no length", 01777,
       [this] {
         PublishZip("Pkg.zip");
         ASSERT_EQ(b->Shell("echo '#!/bin/sh' > '" + Shared() + "Pkg.zip'").ExitCode, 0);
         script = [](const HttpRequest&, HttpReply& reply) {
           reply.OmitContentLength = true;
           reply.Close = true;
         };
       },
       "Il server non ha indicato la dimensione di Pkg.zip: il pacchetto non è stato scaricato e nulla è stato "
       "avviato.",
       false, [this] { EXPECT_EQ(ReadFile(Shared() + "Pkg.zip"), "#!/bin/sh\n"); }},
      {"B planted the genuine package at its name, where A cannot remove it", 01777,
       [this] {
         PublishZip("Pkg.zip");
         ASSERT_EQ(b->Shell("cp '" + Packages() + "Pkg.zip' '" + Shared() + "Pkg.zip'").ExitCode, 0);
       },
       "Impossibile scrivere il file " + Shared() + "Pkg.zip.", false,
       [this] { EXPECT_EQ(QFileInfo(Shared() + "Pkg.zip").ownerId(), b->Uid()); }},
      {"B planted the genuine package at its name, where A replaces it; B cannot write A's",
       0777,
       [this] {
         PublishZip("Pkg.zip");
         ASSERT_EQ(b->Shell("cp '" + Packages() + "Pkg.zip' '" + Shared() + "Pkg.zip'").ExitCode, 0);
       },
       {},
       true,
       [&] {
         EXPECT_EQ(QFileInfo(Shared() + "Pkg.zip").ownerId(), a->Uid());
         EXPECT_NE(b->Shell("echo evil >> '" + Shared() + "Pkg.zip'").ExitCode, 0);
       }},
      {"B renames a file of the same length over the package during the download", 0777,
       [this] {
         PublishZip("Pkg.zip");
         script = [this, swapped = std::make_shared<std::atomic<bool>>(false)](const HttpRequest& request, HttpReply&) {
           if (request.Method != "GET" || FirstByte(request) != 2 * kRangeSize || swapped->exchange(true)) return;
           b->Shell("head -c " + QString::number(QFileInfo(Packages() + "Pkg.zip").size()) + " /dev/zero > '" +
                    Shared() + ".b' && mv -f '" + Shared() + ".b' '" + Shared() + "Pkg.zip'");
         };
       },
       "Il file " + Shared() +
           "Pkg.zip è stato sostituito da qualcun altro durante il download: nulla è stato aperto "
           "né avviato.",
       false, [this] { EXPECT_EQ(QFileInfo(Shared() + "Pkg.zip").ownerId(), b->Uid()); }},
      {"B renames its own file over the package while its signature arrives", 0777,
       [this] {
         PublishZip("Pkg.zip");
         script = [this](const HttpRequest& request, HttpReply&) {
           if (!request.Target.ends_with(".minisig")) return;
           b->Shell("echo evil > '" + Shared() + ".b' && mv -f '" + Shared() + ".b' '" + Shared() + "Pkg.zip'");
         };
       },
       "Il file " + Shared() +
           "Pkg.zip è stato sostituito da qualcun altro durante il download: nulla è stato aperto "
           "né avviato.",
       false, [this] { EXPECT_EQ(ReadFile(Shared() + "Pkg.zip"), "evil\n"); }},
      {"a package that is no zip, beside an older program of its name",
       01777,
       [this] {
         PublishProgram("Tool.run");
         const QString stale = temp.Write("shared/Tool", SetupScript("stale"));
         ASSERT_EQ(::chown(QFile::encodeName(stale).constData(), a->Uid(), a->Gid()), 0);
         ASSERT_EQ(::chmod(QFile::encodeName(stale).constData(), 0755), 0);
       },
       {},
       true,
       [&] { bCannotTouch(installFolder("Tool-") + "Tool.run"); }},
      {"B would rename the install folder away and put one of its own at its name: it is not made here",
       0777,
       [this] { PublishZip("Pkg.zip"); },
       {},
       true,
       installedOutOfBsReach,
       bSwapsTheInstallFolder},
      {"A downloads through a link in a folder all may write; B turns it to a folder of B's before the start",
       0777,
       [this] {
         PublishZip("Pkg.zip");
         QDir().mkpath(Home() + "dl");
         ASSERT_EQ(::chown(QFile::encodeName(Home() + "dl").constData(), a->Uid(), a->Gid()), 0);
         ASSERT_EQ(::chmod(QFile::encodeName(Home() + "dl").constData(), 0700), 0);
         QFile::link(Home() + "dl", Shared() + "dl");
       },
       {},
       true,
       [&] {
         EXPECT_TRUE(prepared.startsWith(Home() + "dl/Pkg")) << prepared.toStdString();
         EXPECT_EQ(QFileInfo(Shared() + "dl").symLinkTarget(), Shared() + "bdl");  // B did turn it
       },
       [&](const QString& path) {
         prepared = path;
         EXPECT_EQ(b->Shell("mkdir -p '" + Shared() + "bdl/Pkg' && printf '" + SetupScript("evil") + "' > '" +
                            Shared() + "bdl/Pkg/setup' && chmod -R 0755 '" + Shared() + "bdl' && ln -sfn '" + Shared() +
                            "bdl' '" + Shared() + "dl.new' && mv -Tf '" + Shared() + "dl.new' '" + Shared() + "dl'")
                       .ExitCode,
                   0);
       },
       Shared() + "dl"},
      {"the folder every user may write is B's: B could rename what A makes in it",
       01777,
       [this] {
         PublishZip("Pkg.zip");
         ASSERT_EQ(::chown(QFile::encodeName(Shared()).constData(), b->Uid(), b->Gid()), 0);
       },
       {},
       true,
       installedOutOfBsReach,
       bSwapsTheInstallFolder},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    QDir(Shared()).removeRecursively();
    QDir().mkpath(Shared());
    ASSERT_EQ(::chmod(QFile::encodeName(Shared()).constData(), attack.sharedMode), 0);
    QFile::remove(Marks());
    script = {};
    attack.arrange();
    const TestUser::Ran ran = InstallAsA(attack.beforeStart, attack.destination);
    if (attack.told.isEmpty())
      EXPECT_EQ(ran.ExitCode, 0) << (ran.Out + ran.Err).toStdString();
    else
      EXPECT_EQ(ran.Out.section('\n', 0, 0), attack.told) << (ran.Out + ran.Err).toStdString();
    const QString marks = Ran(attack.started);
    if (attack.started) {
      const QStringList noted = marks.trimmed().split(' ');
      ASSERT_EQ(noted.size(), 3) << "noted: " << marks.toStdString() << "; told: " << (ran.Out + ran.Err).toStdString();
      EXPECT_EQ(noted[0], "genuine");
      EXPECT_EQ(noted[1], a->Name());
      EXPECT_EQ(QFileInfo(noted[2]).ownerId(), a->Uid());  // its working folder: the install folder, A's
      EXPECT_EQ(QFileInfo(noted[2]).permissions() & 0x0077, 0) << noted[2].toStdString();
    } else {
      EXPECT_NE(ran.ExitCode, 0);
      EXPECT_EQ(marks, "") << "something was started";
    }
    if (attack.check) attack.check();
  }
}
