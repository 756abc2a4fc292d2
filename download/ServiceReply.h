// The download service's reply: which package is current, under which name it is saved, an
// optional SHA-256 for it and an operation to run without asking. Read from the reply's JSON
// object through GetJsonStringValue, the reply parsed anew for each member.
#pragma once

#include <QString>

#include "download/Result.h"

struct ServiceReply {
  QString DownloadUrl;       // "DownloadUrl"
  QString DownloadFileName;  // "DownloadFileName"
  QString Operation;         // "TipoOperazione": "salva", "installa", anything else or empty
  QString DownloadSha256;    // "DownloadSha256": 64 hexadecimal digits, or empty when the reply gives none
  // The reply came over HTTPS, its server's certificate verified: only then may its
  // DownloadSha256 vouch for a package (over plain HTTP it is rewritten with the package).
  bool OverVerifiedHttps = false;
};

// The members of `text`; text that is not JSON gives empty members. Refused
// (ServiceReplyInvalid) when `text` is JSON but not an object, or when it holds a
// "DownloadSha256" that is not 64 hexadecimal digits (null, an object, a short text...): a
// hash that is there must be checked, never taken for none.
Result<ServiceReply> ParseServiceReply(const QString& text);
