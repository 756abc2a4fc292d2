// The download road from the service's reply to a checked package on disk: the file name's
// check, one download at a time into the file, the HEAD for the length and the validator,
// the resume of what an earlier run left, the ranges in flight (RangedDownload.h), the check
// of the file on disk and the trust check (PackageTrust.h), both made on the file this run
// wrote and holds open. It reports one progress figure and ends with one outcome.
//
// Threads: the user-interface thread. The control is pumped, and the progress reported, from
// inside Run.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "download/DownloadedPackage.h"
#include "download/Result.h"
#include "download/ServiceReply.h"
#include "platform/base/WaitControl.h"

class HttpClient;
class PackageFile;
class QFile;

// Bytes of the package in so far, and in all (-1 while unknown, 0 when the server gives no length).
struct DownloadProgress {
  qint64 Good = 0;
  qint64 Total = -1;
};

class PackageDownload {
 public:
  // The package `reply` names, saved into `folder` (a folder path, ending with "/" or not).
  PackageDownload(ServiceReply reply, const QString& folder);
  ~PackageDownload();
  PackageDownload(const PackageDownload&) = delete;
  PackageDownload& operator=(const PackageDownload&) = delete;

  // The package file's path: the folder followed by the reply's file name.
  QString TargetPath() const { return FTargetPath; }

  // Called with every change of the progress figure.
  std::function<void(const DownloadProgress&)> Progressed;

  // Runs the road (`control.Received` is not used). On success the file at TargetPath() is
  // the whole package, judged by the trust check (verified or not), and the result holds it
  // open for reading (the road's own descriptor that wrote it is closed then): the name still
  // named it, a plain file of ours with no other name, at the end. The newest signature
  // accepted for the name is remembered then. A HEAD that gives no length sends no GET and is
  // refused (NothingDownloaded): this run wrote no file, and what the name holds is left as it
  // is, not looked at (DownloadFailed when an earlier run left it unfinished). A package replaced
  // on the server during the download is fetched anew, the file's ranges of the old one
  // removed first. Stopped when `control` stops it: the file keeps the whole ranges written
  // before. Refused, with nothing left to open or start: FileNameRefused, AlreadyDownloading,
  // PackageNotFound (the HEAD failed), InsecureConnection, NotEnoughRoom, DownloadFailed,
  // CannotWrite, FileReplaced (the name no longer names the file written: left as it is), and
  // what the trust check refuses (the file is deleted).
  Result<DownloadedPackage> Run(const WaitControl& control);

 private:
  struct Head {
    qint64 Length = -1;    // -1 when the reply gives none
    QByteArray Validator;  // its strong ETag, else its Last-Modified; empty for none
  };
  enum class Received { Complete, PackageChanged };

  Result<Head> askHead(const WaitControl& control);
  Result<Received> receive(const Head& head, const WaitControl& control);
  Check requireRoomFor(qint64 bytes) const;
  // The file written, open for reading, once it is checked to be still at the name with the
  // package's `length`.
  Result<std::shared_ptr<QFile>> writtenFile(qint64 length) const;
  Check stillAtTheName(const QFile& written) const;
  Result<DownloadedPackage> checkTrust(std::shared_ptr<QFile> written, const WaitControl& control);
  // Removes the file at the name, unless the name no longer names the file this run wrote.
  void removeWrittenFile() const;
  void report(qint64 good, qint64 total);

  ServiceReply FReply;
  QString FFolder;
  QString FTargetPath;
  std::unique_ptr<HttpClient> FClient;  // the HEAD, the ranges and the signature share its connections
  std::unique_ptr<PackageFile> FFile;   // the file the ranges go into, while there is one
};
