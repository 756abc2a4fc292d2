// The package as the download road hands it on to what saves or installs it: the file this
// run wrote, held open, so that what is checked, extracted and started are those very bytes,
// not whatever the name comes to hold later.
//
// Threads: one thread at a time.
#pragma once

#include <QFile>
#include <QString>
#include <memory>

struct DownloadedPackage {
  QString Path;  // the package file's name in the destination folder
  // Open for reading on the file this run wrote (a descriptor of its own).
  std::shared_ptr<QFile> File;
  bool Verified = false;  // a trusted signature, or a SHA-256 that came over verified HTTPS, matched these bytes
  QString Why;            // how it was verified, or why it was not (a technical line for the user)
};
