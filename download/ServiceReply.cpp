#include "download/ServiceReply.h"

#include "download/JsonStringValue.h"
#include "platform/base/Exception.h"

Result<ServiceReply> ParseServiceReply(const QString& text) {
  try {
    ServiceReply reply;
    reply.DownloadUrl = GetJsonStringValue(text, QStringLiteral("DownloadUrl"));
    reply.DownloadFileName = GetJsonStringValue(text, QStringLiteral("DownloadFileName"));
    reply.Operation = GetJsonStringValue(text, QStringLiteral("TipoOperazione"));
    reply.DownloadSha256 = GetJsonStringValue(text, QStringLiteral("DownloadSha256"));
    return reply;
  } catch (const Exception& notAnObject) {
    return Refuse(DownloadMessage::ServiceReplyInvalid, notAnObject.Message());
  }
}
