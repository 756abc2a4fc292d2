// The query to the download service: a form POST with the fields "action", "Sender",
// "TipoChiave" and "SistemaOperativo", answered by the JSON reply of ServiceReply.h.
//
// Threads: the user-interface thread; `control` is pumped while the service answers.
#pragma once

#include <QString>

#include "download/Result.h"
#include "download/ServiceReply.h"
#include "platform/base/WaitControl.h"

struct ServiceQuery {
  QString Url;               // the service's query script
  QString Sender;            // the running executable's file name
  QString TipoChiave;        // always sent, empty
  QString SistemaOperativo;  // "64-bit Linux" or "32-bit Linux"
};

// Asks the service on a client of its own (the query raises none of the download's progress).
// On success the reply's members; refused with ServiceEmptyReply for an empty body,
// ServiceUnreachable when the request fails or the status is not a success,
// InsecureConnection, or ServiceReplyInvalid; Stopped when `control` stops it.
Result<ServiceReply> AskDownloadService(const ServiceQuery& query, const WaitControl& control);
