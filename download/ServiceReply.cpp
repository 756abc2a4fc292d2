/*
 * Reads each member of the service's reply with its own lookup, the hash through sha256Of, and
 * turns a reply that is JSON but not an object into a ServiceReplyInvalid refusal instead of an
 * exception.
 */
#include "download/ServiceReply.h"

#include <QRegularExpression>

#include "download/JsonStringValue.h"
#include "platform/base/Exception.h"

namespace {

// A bad DownloadSha256 is quoted in the refusal only up to this many characters, so a huge value
// cannot flood the message.
constexpr qsizetype kLongestShownValue = 80;

// The reply's SHA-256: empty when absent, refused when present in any other form than 64
// hexadecimal digits.
Result<QString> sha256Of(const QString& text) {
  const JsonMember member = GetJsonMember(text, QStringLiteral("DownloadSha256"));
  // An absent hash is the empty string, which the rest reads as "the reply gives none".
  if (member.Found == JsonMember::Kind::Absent) return QString();
  static const QRegularExpression sha256Form(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  if (member.Found == JsonMember::Kind::Text && sha256Form.match(member.Text).hasMatch()) return member.Text;
  // A non-text member has no text to quote, so the message describes it instead.
  const QString shown = member.Found == JsonMember::Kind::Text
                            ? QStringLiteral("\"%1\"").arg(member.Text.left(kLongestShownValue))
                            : QStringLiteral("a value that is not text");
  return Refuse(DownloadMessage::ServiceReplyInvalid,
                QStringLiteral("Its DownloadSha256 is %1, not 64 hexadecimal digits.").arg(shown));
}

}  // namespace

Result<ServiceReply> ParseServiceReply(const QString& text) {
  try {
    ServiceReply reply;
    reply.DownloadUrl = GetJsonStringValue(text, QStringLiteral("DownloadUrl"));
    reply.DownloadFileName = GetJsonStringValue(text, QStringLiteral("DownloadFileName"));
    reply.Operation = GetJsonStringValue(text, QStringLiteral("TipoOperazione"));
    const Result<QString> sha256 = sha256Of(text);
    // A malformed hash refuses the whole reply, never a reply without its hash.
    if (!sha256.Ok()) return sha256.Pass<ServiceReply>();
    reply.DownloadSha256 = sha256.Value();
    return reply;
  } catch (const Exception& notAnObject) {
    return Refuse(DownloadMessage::ServiceReplyInvalid, notAnObject.Message());
  }
}
