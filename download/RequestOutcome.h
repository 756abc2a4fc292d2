// What the end of one request of the road means: the reply, when one arrived whole with a
// success status; a stop the user asked for; the refused secure connection, named by its host;
// else the refusal the caller gives for a request that found no answer (marked MayPass when
// the connection failed for a reason that may pass).
//
// Threads: any; it only looks at the reply.
#pragma once

#include <QString>
#include <functional>

#include "download/Result.h"
#include "platform/net/HttpClient.h"

// `unanswered(reply, why)` makes the caller's refusal: `why` is the transport's words, or the
// status line.
Result<HttpClient::Reply> Answered(
    HttpClient::Reply reply,
    const std::function<Refusal(const HttpClient::Reply& reply, const QString& why)>& unanswered);
