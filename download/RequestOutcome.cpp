/*
 * Maps how one request ended to a result: the reply only when it arrived with a 2xx status, else a
 * stop, a refusal naming the untrusted host, or the caller's refusal.
 */
#include "download/RequestOutcome.h"

Result<HttpClient::Reply> Answered(
    HttpClient::Reply reply,
    const std::function<Refusal(const HttpClient::Reply& reply, const QString& why)>& unanswered) {
  switch (reply.Ended) {
    case HttpClient::Reply::End::Replied: break;
    case HttpClient::Reply::End::Stopped: return Stopped{};
    // The user must learn which host could not be trusted, and why.
    case HttpClient::Reply::End::InsecureConnection:
      return Refuse(DownloadMessage::InsecureConnection, reply.FailureText, {reply.Host});
    case HttpClient::Reply::End::TransientFailure: {
      Refusal refusal = unanswered(reply, reply.FailureText);
      // Only a transient failure is marked as one that may pass on a later try.
      refusal.MayPass = true;
      return refusal;
    }
    case HttpClient::Reply::End::Failure: return unanswered(reply, reply.FailureText);
  }
  // A 300 or 404 is refused with its status line as the cause; 200 through 299 passes.
  if (reply.Status < 200 || reply.Status >= 300) return unanswered(reply, QString::fromLatin1(reply.StatusLine));
  return reply;
}
