// The package's ranges fetched with several in flight at once and written in order: every
// reply is held to the range it answers, transient failures are asked again after a wait,
// a server that refuses the extra connections gets fewer, and what is known to be good is
// remembered (ResumeRecord.h) so that a later run can continue.
//
// Threads: the user-interface thread; the control and the callback run on it, inside Run.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>

#include "download/RangePlan.h"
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

class RangedDownload {
 public:
  enum class End {
    Complete,        // every byte is in the file
    PackageChanged,  // the server's package is no longer the one the HEAD described
  };

  // `connections` (at least 1) bounds the connections to the server; 1 also keeps one range
  // in flight at a time. The file continues after `file.Size()` bytes.
  RangedDownload(HttpClient& client, PackageFile& file, DownloadResume& resume, PackageSource source, int connections);

  // Package bytes in: written, held, and received by the ranges in flight; after every change.
  std::function<void(qint64 bytes)> Progressed;

  // Runs until every byte is in the file or the package changed. Stopped when `control` stops
  // it: the file keeps the whole ranges written before, and they are remembered. Refused
  // (DownloadFailed) when a range fails for good or a reply does not answer its range: the
  // ranges that arrived and continue the file are written and remembered first; refused as
  // the file is (CannotWrite) when it cannot be written.
  Result<End> Run(const WaitControl& control);

 private:
  enum class Verdict { Taken, Retry, WholePackage, Changed };
  Result<Verdict> judge(const HttpClient::Reply& reply, const PackageRange& range, int othersInFlight);
  Result<Verdict> retryOrFail(const HttpClient::Reply& reply, const PackageRange& range, int othersInFlight,
                              const QString& why);
  Result<End> stoppedKeeping();
  Result<End> failedKeeping(Refusal refusal);
  void askWhatMayBeAsked();
  bool waitForRetries(const WaitControl& control);
  bool validatorChanged(const HttpClient::Reply& reply) const;
  void fallBackToFewer();
  Check writeInOrder();
  void checkpoint(bool now);
  Refusal rangeFailed(const PackageRange& range, const QString& why) const;
  void reportProgress(qint64 inFlight);

  HttpClient& FClient;
  PackageFile& FFile;
  DownloadResume& FResume;
  PackageSource FSource;
  RangePlan FPlan;
  int FConnections;
  int FWindow;
  bool FProbing = true;            // the first range goes alone: it shows whether the server honours Range
  std::map<qint64, int> FRetries;  // by first byte: how often the range was asked again
  qint64 FLastCheckpointMs = 0;
};
