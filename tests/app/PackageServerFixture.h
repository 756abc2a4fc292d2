// A package on a real package server on 127.0.0.1, downloaded by the window (as a user does)
// or by the download road alone: the file is served as a real server serves it
// (PackageFileReply: ETag, Last-Modified, If-Range), a test script may change any reply, and
// the per-user and common settings files of a fresh system root are in force, so that the
// download remembers what it has and reads how many connections it may open.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/PackageDownload.h"
#include "download/PackageFile.h"
#include "download/RangePlan.h"
#include "download/ResumeRecord.h"
#include "settings/QnSharedFolders.h"
#include "tests/app/MainFormFixture.h"
#include "tools/DemoDownloadService.h"

// Changes the reply to one request for the package (HEAD or GET), made from the file as it
// is at that moment. Runs on the connection's own thread: what it touches must be
// thread-safe. It may sleep to make the reply late.
using ReplyScript = std::function<void(const HttpRequest& request, HttpReply& reply)>;

// `size` bytes that differ from PatternBytes(size) in every byte: a new release of the package.
inline QByteArray OtherPackage(qint64 size) {
  QByteArray bytes = PatternBytes(size);
  for (char& byte : bytes) byte = static_cast<char>(~byte);
  return bytes;
}

// Replaces the file at `path` by a rename, as a release replaces the file on a server: a
// reply already under way keeps sending the old one. Any thread.
inline void ReplaceFile(const QString& path, const QByteArray& content) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
    throw std::runtime_error("cannot write " + path.toStdString());
}

// The first byte a GET asks for; -1 without a readable Range.
inline qint64 FirstByte(const HttpRequest& request) {
  std::uint64_t first = 0, last = 0;
  return ParseByteRange(request.Header("Range"), std::uint64_t(1) << 62, first, last) ? static_cast<qint64>(first) : -1;
}

class PackageServerFixture : public MainFormFixture {
 protected:
  PackageServerFixture() {
    UserSettings = std::make_unique<TQngIniFile>(root.Path() + "qngconf.ini");
    CommonSettings = std::make_unique<TQngIniFile>(root.Path() + "qngcommon.ini");
    packages = std::make_unique<LoopbackHttpServer>([this](const HttpRequest& request) { return answer(request); });
  }
  // The server stops before any fixture's members go: a request still being served (one the
  // window dropped) may run a script that uses them.
  void TearDown() override {
    MainFormFixture::TearDown();
    packages->Stop();
  }
  ~PackageServerFixture() override {
    packages->Stop();  // before the script's captures go
    UserSettings.reset();
    CommonSettings.reset();
  }

  // Puts `content` on the server as the package.
  void Publish(const QByteArray& content) {
    package = content;
    ReplaceFile(PackagePath(), content);
  }
  QString PackagePath() const { return served.Path() + "pkg.bin"; }
  // The package's URL, with `urlQuery` after it (a signed URL's, say).
  std::string PackageUrl() const { return packages->BaseUrl() + "/packages/pkg.bin" + urlQuery; }

  void Script(ReplyScript script) {
    std::lock_guard lock(scriptMutex);
    replyScript = std::move(script);
  }

  // "DownloadConnections" in the common settings.
  void SetConnections(int connections) {
    CommonSettings->ScriviValore(kCommonSection, "DownloadConnections", QString::number(connections));
  }

  // A new window whose query names the package; the query has run when this returns. What
  // ran at every pump for an earlier window (AtEveryPump, WatchTheFile) stops.
  void OpenWindow() {
    boxes.Boxes.clear();
    shell.Opened.clear();
    pumpWatchers.clear();
    fileWatch = nullptr;
    StartService(R"({"DownloadUrl":")" + PackageUrl() + R"(","DownloadFileName":"pkg.bin"})");
    MakeForm();
    ShowAndRunStart();
    ASSERT_EQ(Progress(), "Download... pkg.bin");  // the reply named the package
  }

  // Downloads as the user does, with "Salva"; returns when the window's handler returns.
  void Download() { Click("ButtonSalva"); }

  // The download road alone, without a window: the package into the download folder, as the
  // window has it run. Its waits turn the message queue, so AtEveryPump runs there too.
  Result<DownloadedPackage> RunTheRoad() {
    QDir().mkpath(DownloadFolder());
    ServiceReply reply;
    reply.DownloadUrl = QString::fromStdString(PackageUrl());
    reply.DownloadFileName = QStringLiteral("pkg.bin");
    PackageDownload download(reply, DownloadFolder());
    download.Progressed = [this](const DownloadProgress&) {
      if (fileWatch) fileWatch();
    };
    WaitControl control;
    control.Pump = [] { QCoreApplication::processEvents(); };
    return download.Run(control);
  }

  QString DownloadFolder() const { return root.Path() + "Quarnell/Download/"; }
  QString TargetPath() const { return DownloadFolder() + "pkg.bin"; }
  QByteArray Target() const { return ReadFile(TargetPath()); }
  qint64 TargetSize() const {
    const QFileInfo target(TargetPath());
    return target.exists() ? target.size() : 0;
  }

  // The package's GETs so far, in the order they arrived.
  std::vector<HttpRequest> Gets() const {
    std::vector<HttpRequest> gets;
    for (const HttpRequest& request : packages->Requests())
      if (request.Method == "GET") gets.push_back(request);
    return gets;
  }
  int Heads() const {
    int heads = 0;
    for (const HttpRequest& request : packages->Requests()) heads += request.Method == "HEAD";
    return heads;
  }

  // The body bytes the package server has sent, once the replies of a download that has
  // ended have all run out (a reply under way when the client went keeps going a moment).
  std::uint64_t SettledBodyBytes() const {
    std::uint64_t before = packages->BodyBytesSent();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::uint64_t now = packages->BodyBytesSent();
      if (now == before) return now;
      before = now;
    }
  }

  // The good bytes that the next run of the package as published (its length, and the
  // version `validator` names) would continue after, as the remembered record says; 0 when
  // it would start anew. Opens the file as that run would: bytes after them are cut off.
  qint64 ResumableBytes(const QByteArray& validator) {
    PackageFile file(TargetPath());
    DownloadResume resume({TargetPath(), QString::fromStdString(PackageUrl()), package.size(), validator, 0});
    return resume.Resume(file);
  }
  // The version the last GET of the package named in If-Range; empty for none.
  QByteArray ValidatorSent() const {
    const std::vector<HttpRequest> gets = Gets();
    return gets.empty() ? QByteArray() : QByteArray::fromStdString(gets.back().Header("If-Range"));
  }

  // From now on, whenever the download reports progress or waits, every byte the file holds
  // must be the package's byte at that place or one not written yet (a hole, which reads as
  // 0): ranges land where they belong, in any order. What breaks that is noted in
  // `fileFaults`, every size seen since in `fileSizesSeen`. One download is watched at a
  // time: a new call, or a new window, starts afresh.
  void WatchTheFile() {
    fileSizesSeen.clear();
    const bool watching = static_cast<bool>(fileWatch);
    fileWatch = [this] {
      const qint64 size = TargetSize();
      if (!fileSizesSeen.insert(size).second) return;  // checked when first seen at this size
      const QByteArray bytes = Target();
      if (bytes.size() > package.size()) {
        fileFaults.push_back("the file holds " + std::to_string(bytes.size()) + " bytes, more than the package");
        return;
      }
      for (qsizetype at = 0; at < bytes.size(); ++at)
        if (bytes[at] != package[at] && bytes[at] != 0) {
          fileFaults.push_back("byte " + std::to_string(at) + " of the file is not the package's");
          return;
        }
    };
    if (!watching)
      AtEveryPump([this] {
        if (fileWatch) fileWatch();
      });
    if (form) QObject::connect(Bar(), &GradientProgressBar::PositionChanged, form.get(), [this] { fileWatch(); });
  }

  TempFolder served;     // the server's package folder
  QByteArray package;    // as last published
  std::string urlQuery;  // "?..." after the package's path in its URL; none by default
  std::unique_ptr<LoopbackHttpServer> packages;
  std::vector<std::string> fileFaults;
  std::set<qint64> fileSizesSeen;
  std::function<void()> fileWatch;  // the check of WatchTheFile; none until it is called

 private:
  HttpReply answer(const HttpRequest& request) {
    const std::string path = request.Target.substr(0, request.Target.find('?'));
    if (path != "/packages/pkg.bin" && path != "/packages/pkg.bin.minisig") {
      HttpReply missing;
      missing.Status = 404;
      missing.Reason = "Not Found";
      return missing;
    }
    // The package, and its signature beside it when one was made.
    HttpReply reply = PackageFileReply(served.StdPath() + path.substr(sizeof "/packages" - 1), request);
    ReplyScript script;
    {
      std::lock_guard lock(scriptMutex);
      script = replyScript;
    }
    if (script) script(request, reply);
    return reply;
  }

  std::mutex scriptMutex;
  ReplyScript replyScript;
};
