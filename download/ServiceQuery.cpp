#include "download/ServiceQuery.h"

#include "download/DownloadSettings.h"
#include "platform/base/ProgressSink.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpForm.h"

namespace {

// The service answers a few hundred bytes; anything past this is not a reply of its.
constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;

HttpClient::Request queryRequest(const ServiceQuery& query) {
  HttpForm form;
  form.AddFormField(QStringLiteral("action"), QStringLiteral("Ombrevia"));
  form.AddFormField(QStringLiteral("Sender"), query.Sender);
  form.AddFormField(QStringLiteral("TipoChiave"), query.TipoChiave);
  form.AddFormField(QStringLiteral("SistemaOperativo"), query.SistemaOperativo);
  HttpClient::Request request;
  request.Method = HttpClient::Request::Verb::Post;
  request.Url = query.Url;
  request.Body = form.Body();
  request.ContentType = form.ContentType();
  request.MaxBody = kMaxReplyBytes;
  return request;
}

}  // namespace

Result<ServiceReply> AskDownloadService(const ServiceQuery& query, const WaitControl& control) {
  const BusyScope busy;
  HttpClient client;
  if (Check trusted = ApplyCaCertificatesSetting(client); !trusted.Ok()) return trusted.Pass<ServiceReply>();
  client.SetRequestBounds(DownloadRequestBoundsSetting());
  const HttpClient::Reply reply = client.Send(queryRequest(query), control);
  switch (reply.Ended) {
    case HttpClient::Reply::End::Replied: break;
    case HttpClient::Reply::End::Stopped: return Stopped{};
    case HttpClient::Reply::End::InsecureConnection:
      return Refuse(DownloadMessage::InsecureConnection, reply.FailureText, {reply.Host});
    case HttpClient::Reply::End::TransientFailure:
    case HttpClient::Reply::End::Failure:
      return Refuse(DownloadMessage::ServiceUnreachable, reply.FailureText, {reply.Host});
  }
  if (reply.Status >= 300)
    return Refuse(DownloadMessage::ServiceUnreachable, QString::fromLatin1(reply.StatusLine), {reply.Host});
  const QString text = QString::fromUtf8(reply.Body);
  if (text.isEmpty()) return Refuse(DownloadMessage::ServiceEmptyReply, {});
  return ParseServiceReply(text);
}
