#include "download/ServiceQuery.h"

#include <QUrl>

#include "download/DownloadSettings.h"
#include "download/RequestOutcome.h"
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
  if (Check trusted = ApplyConnectionSettings(client); !trusted.Ok()) return trusted.Pass<ServiceReply>();
  client.SetRequestBounds(DownloadRequestBoundsSetting());
  const Result<HttpClient::Reply> reply =
      Answered(client.Send(queryRequest(query), control), [](const HttpClient::Reply& unanswered, const QString& why) {
        return Refuse(DownloadMessage::ServiceUnreachable, why, {unanswered.Host});
      });
  if (!reply.Ok()) return reply.Pass<ServiceReply>();
  const QString text = QString::fromUtf8(reply.Value().Body);
  if (text.isEmpty()) return Refuse(DownloadMessage::ServiceEmptyReply, {});
  Result<ServiceReply> parsed = ParseServiceReply(text);
  // The client verifies every certificate and follows no redirect: a reply to an https URL
  // came over a verified secure connection.
  if (parsed.Ok()) parsed.Value().OverVerifiedHttps = QUrl(query.Url).scheme() == QLatin1String("https");
  return parsed;
}
