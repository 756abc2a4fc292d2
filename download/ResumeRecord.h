// What the tool remembers of a download that did not finish, so that the next run for the
// same package continues after the bytes known to be good instead of starting over. Kept
// in the per-user settings file as one value per package file (one locked write, so a kill
// never leaves half a record, and downloads into other files keep theirs); nothing is kept
// when the settings start-up has not run.
//
// A record names the URL and the path by their digests, so that it always fits in what the
// settings file reads back (2047 characters), however long a signed URL or a path is. A
// settings file that cannot be written costs only the resume: the first failure is said in
// one line on the standard error stream, and nothing more is tried in that download.
//
// Threads: the user-interface thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class PackageFile;

struct ResumeRecord {
  QString Path;          // the package file
  QString Url;           // where it came from
  qint64 Length = 0;     // the server's length for it
  QByteArray Validator;  // the server's strong ETag, else its Last-Modified
  qint64 Good = 0;       // the file's first bytes known to be on disk and right
};

// The resume decision for one package file: whether an earlier run left it unfinished, where
// this run continues it, and what this run remembers or forgets of it.
class DownloadResume {
 public:
  // For the package `wanted` (its Good is ignored) in the file `wanted.Path`.
  explicit DownloadResume(ResumeRecord wanted);

  // Whether an earlier run left the file at `path` unfinished.
  static bool Unfinished(const QString& path);
  // The good bytes an earlier run remembered of the file at `path`; 0 when none.
  static qint64 RememberedOf(const QString& path);

  // Continues `file` after the good bytes an earlier run left of this very package (same
  // path, URL, length and validator, whole ranges), and answers how many that is; 0 when the
  // file starts anew, and then any other record of the file is forgotten.
  qint64 Resume(PackageFile& file);
  // Records that the file's first `good` bytes are on disk and right. Without a validator
  // there is nothing to check a later run against, so nothing is kept.
  void Remember(qint64 good);
  // Whether a later run can continue from what this one remembers: not without a validator
  // to check the package against, nor without the per-user settings, nor once they could
  // not be written.
  bool Keeps() const;
  // The good bytes this run has remembered so far (those it resumed after, at first).
  qint64 Remembered() const { return FRecord.Good; }
  // The download ended for good (finished, or its package changed): no record is kept.
  void Forget();

 private:
  ResumeRecord FRecord;
  bool FUnwritable = false;  // a write failed: nothing more is tried
};
