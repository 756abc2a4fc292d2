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
  QString DownloadSha256;    // "DownloadSha256", empty when the reply gives none
};

// The members of `text`; text that is not JSON gives empty members. Refused
// (ServiceReplyInvalid) when `text` is JSON but not an object.
Result<ServiceReply> ParseServiceReply(const QString& text);
