// The package's ranges fetched with several in flight at once, each written where it belongs
// as its bytes arrive (nothing waits in memory, nothing is copied twice), every reply held to
// the range it answers. What is known to be good is the prefix of ranges that arrived; it is
// what a stop keeps and what is remembered (ResumeRecord.h) for a later run.
//
// How many are in flight adapts to the link (RangeWindow.h): over HTTP/1.1 one range per
// connection, up to the connections allowed; over HTTP/2 streams of one connection, up to
// kMostRangesInFlight. A range that holds the good prefix back while later ones come whole is
// asked once more beside itself, and the first answer wins. A fault costs the range it hit:
// a reset, a closed connection, a slow or silent reply or a transient status is one of its
// retries; a busy status (429, 503) costs no retry while other ranges still arrive, but slows
// the whole download (RangeWindow::Busy) for as long as its Retry-After asks; a 200 to a
// range of the same version as the HEAD's (a server that ignored Range once) is asked again
// at once, as a retry, and once its retries are spent the whole package is taken from it. An
// extra connection refused costs a connection, which comes back later.
//
// Threads: the user-interface thread; the control and the callback run on it, inside Run.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "download/RangePlan.h"
#include "download/RangeWindow.h"
#include "download/Result.h"
#include "platform/net/HttpClient.h"

class DownloadResume;
class PackageFile;

struct PackageSource {
  QString Url;
  QString FileName;      // for messages
  qint64 Length = 0;     // the HEAD's length, more than 0
  QByteArray Validator;  // the HEAD's strong ETag, else its Last-Modified; empty for none
};

// Ranges in flight at most, whatever the link (HTTP/2 streams; HTTP/1.1 connections allowed).
inline constexpr int kMostRangesInFlight = 64;
// No range whole for this long fails the download, unless the caller says otherwise.
inline constexpr qint64 kDefaultStallLimitMs = 60000;

class RangedDownload {
 public:
  enum class End {
    Complete,        // every byte is in the file
    PackageChanged,  // the server's package is no longer the one the HEAD described
  };

  // `connections` (at least 1) bounds the HTTP/1.1 connections to the server; 1 also keeps
  // one range in flight at a time. The file continues after `file.ContinuedAt()` bytes. No
  // range coming whole for `stallLimitMs` fails the download.
  RangedDownload(HttpClient& client, PackageFile& file, DownloadResume& resume, PackageSource source, int connections,
                 qint64 stallLimitMs = kDefaultStallLimitMs);
  ~RangedDownload();
  RangedDownload(const RangedDownload&) = delete;
  RangedDownload& operator=(const RangedDownload&) = delete;

  // Package bytes in: arrived, and received by the ranges in flight; after every move of a
  // thousandth of the package, and at the end.
  std::function<void(qint64 bytes)> Progressed;

  // Runs until every byte is in the file or the package changed. Stopped when `control` stops
  // it: the file keeps its good prefix, which is remembered. Refused (DownloadFailed) when a
  // range fails for good, a reply does not answer its range, or no range comes whole for the
  // stall limit: the file keeps its good prefix, remembered first; refused as the file is
  // (CannotWrite) when it cannot be written.
  Result<End> Run(const WaitControl& control);

 private:
  class Attempt;
  enum class Answer { Unknown, Range, WholePackage, RangeIgnored, OtherVersion, Other };
  enum class Fault { Transient, Busy, RangeIgnored };
  enum class Verdict { Taken, Retry, WholePackage, Changed };
  struct RetryState {
    int Spent = 0;               // retries spent
    qint64 ArrivalsAtFault = 0;  // ranges arrived when it last failed
    bool TakeWhole = false;      // the server keeps answering it with the whole package: take that
  };

  // What the body sinks are told and give (Attempt forwards to these).
  BodySink::Take headArrived(Attempt& attempt, int status, const QList<QByteArray>& headerLines);
  bool bodyArrived(Attempt& attempt, const char* data, qsizetype size);

  Answer answerOf(const Attempt& attempt, int status, const QList<QByteArray>& headerLines) const;
  Result<Verdict> judge(Attempt& attempt, const HttpClient::Reply& reply, int othersInFlight);
  Result<Verdict> judgeReplied(const Attempt& attempt, Answer answer, const HttpClient::Reply& reply,
                               int othersInFlight);
  Result<Verdict> retry(const Attempt& attempt, const HttpClient::Reply& reply, Fault fault, int othersInFlight,
                        const QString& why);
  void arrived(Attempt& attempt, const HttpClient::Reply& reply);

  void askWhatMayBeAsked();
  void askAgainIfLate(qint64 nowMs);
  const Attempt* mayBeAskedAgain() const;
  void start(const PackageRange& range);
  bool mayBeWhole(const Attempt& attempt) const;
  void release(Attempt& attempt);
  Attempt* attemptFor(const PackageRange& range, const Attempt* besides);
  int limit() const;
  void setConnectionLimit();
  qint64 lateAfterMs() const;
  std::optional<qint64> wakeAt() const;
  bool waitUntil(const WaitControl& control, qint64 dueMs);
  bool stalled() const;

  Result<End> stoppedKeeping();
  Result<End> failedKeeping(Refusal refusal);
  void checkpoint(bool now);
  Refusal rangeFailed(const PackageRange& range, const QString& why) const;
  void reportProgress(qint64 inFlight, bool now);

  HttpClient& FClient;
  PackageFile& FFile;
  DownloadResume& FResume;
  PackageSource FSource;
  RangePlan FPlan;
  RangeWindow FWindow;
  const int FConnections;  // the HTTP/1.1 bound
  int FConnectionsNow;     // fewer after a server refused one more
  qint64 FConnectionsBackAtMs = 0;
  qint64 FStallLimitMs;
  bool FProbing = true;       // the first range goes alone: it shows whether the server honours Range
  bool FMultiplexed = false;  // the server's replies come over HTTP/2
  int FRetiringNow = 0;       // ranges in flight on connections that close after them
  std::vector<std::unique_ptr<Attempt>> FAttempts;  // made once, reused: Request::Tag is the index
  std::map<qint64, RetryState> FRetries;            // by first byte, while a range fails
  qint64 FArrivals = 0;                             // ranges arrived
  qint64 FLastArrivalMs = 0;
  double FRangeMs = -1;  // how long a range takes from asked to whole, smoothed; -1 before the first
  qint64 FLastCheckpointMs = 0;
  qint64 FLastProgress = -1;
  std::optional<Refusal> FWriteFailure;  // the file refused a range's bytes
};
