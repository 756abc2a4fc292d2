/*
 * Decides whether a downloaded package is trusted by first loading the keys in force, then
 * checking any SHA-256 the reply gave, and then, when keys exist, fetching the signature beside
 * the download URL. That signature's key ID is matched, it is checked against the file's bytes,
 * and its trusted comment is judged for name, age and recency. Each step returns on its first
 * refusal through Pass, so no later check runs after one fails. Without keys, only a hash that
 * came over verified HTTPS makes the package verified; otherwise the verdict is "not verified"
 * rather than a refusal.
 */
#include "download/PackageTrust.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include "download/AcceptedSignatures.h"
#include "download/DownloadSettings.h"
#include "download/RequestOutcome.h"
#include "download/ServiceReply.h"

namespace {

constexpr qint64 kMaxSignatureBytes = 64 * 1024;  // a .minisig is a few hundred bytes
constexpr qint64 kSecondsPerDay = 24 * 60 * 60;

// Turns a failed fetch into PackageRefused; any blanks it carries are replaced by the file name in
// CheckPackageTrust.
Refusal unfetched(const QString& url, const QString& why) {
  return Refuse(DownloadMessage::PackageRefused,
                QStringLiteral("its signature could not be fetched from %1 (%2)").arg(url, why));
}

// A signing time as the user reads it.
QString shownTime(qint64 secondsSince1970) {
  return QDateTime::fromSecsSinceEpoch(secondsSince1970, QTimeZone::utc())
      .toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
}

Result<QByteArray> fetchSignature(const QString& url, HttpClient& client, const WaitControl& control) {
  HttpClient::Request request;
  request.Url = url;
  request.MaxBody = kMaxSignatureBytes;
  const Result<HttpClient::Reply> reply =
      Answered(client.Send(request, control),
               [&url](const HttpClient::Reply&, const QString& why) { return unfetched(url, why); });
  // Pass re-types the refusal or stop for the caller, carrying no body.
  if (!reply.Ok()) return reply.Pass<QByteArray>();
  return reply.Value().Body;
}

// The keys in force; refused when one of them cannot be used.
Result<QList<PackagePublicKey>> keysInForce() {
  const Result<QStringList> texts = PackagePublicKeysSetting();
  if (!texts.Ok()) return texts.Pass<QList<PackagePublicKey>>();
  QList<PackagePublicKey> keys;
  // A single unparseable key refuses the whole check rather than being skipped; an empty setting
  // yields an empty list, which judge treats as no key in force.
  for (const QString& text : texts.Value()) {
    const Result<PackagePublicKey> key = ParsePackagePublicKey(text.toLatin1());
    if (!key.Ok()) return key.Pass<QList<PackagePublicKey>>();
    keys << key.Value();
  }
  return keys;
}

// The key in force that made `signature`; refused when none did.
Result<PackagePublicKey> signingKey(const PackageSignature& signature, const QList<PackagePublicKey>& keys) {
  QStringList ids;
  for (const PackagePublicKey& key : keys) {
    // The first key with a matching ID is used; on a refusal, ids holds every key's ID, for the
    // message.
    if (key.KeyId == signature.KeyId) return key;
    ids << KeyIdText(key.KeyId);
  }
  return Refuse(DownloadMessage::PackageRefused,
                QStringLiteral("it was signed with key ID %1, which is not a key in force (%2)")
                    .arg(KeyIdText(signature.KeyId), ids.join(QStringLiteral(", "))));
}

// What the signature says must be this package, current, and newer than what was accepted.
Check checkStatement(const SignedStatement& statement, const QString& fileName, const QByteArray& comment) {
  // The name is compared as exact UTF-8 bytes, so a case difference is refused.
  if (statement.FileName != fileName.toUtf8())
    return Refuse(DownloadMessage::PackageMisnamed,
                  QStringLiteral("Its signature's trusted comment is \"%1\".").arg(QString::fromUtf8(comment)),
                  {fileName, QString::fromUtf8(statement.FileName)});
  const Result<std::optional<int>> maxAge = MaxSignatureAgeSetting();
  if (!maxAge.Ok()) return maxAge.Pass<std::monostate>();
  // Age is in seconds, and a timestamp in the future gives a negative age that never exceeds the
  // bound. Example: MaxSignatureAge 30 allows 2,592,000 s; a signature 2,678,400 s old is refused
  // and reported as 31 days by integer division.
  const qint64 age = QDateTime::currentSecsSinceEpoch() - statement.Timestamp;
  // An empty optional means no age bound is set.
  if (maxAge.Value() && age > *maxAge.Value() * kSecondsPerDay)
    return Refuse(DownloadMessage::SignatureTooOld,
                  QStringLiteral("MaxSignatureAge is %1 days; the signature is %2 days old.")
                      .arg(*maxAge.Value())
                      .arg(age / kSecondsPerDay),
                  {fileName, shownTime(statement.Timestamp), QString::number(*maxAge.Value())});
  const Result<std::optional<qint64>> newest = NewestAcceptedSignature(fileName);
  if (!newest.Ok()) return newest.Pass<std::monostate>();
  // Only a strictly older timestamp is refused, so the same signed package downloaded again still
  // passes.
  if (newest.Value() && statement.Timestamp < *newest.Value())
    return Refuse(DownloadMessage::PackageOutdated,
                  QStringLiteral("Signed at %1; a package of this name signed at %2 was accepted before.")
                      .arg(statement.Timestamp)
                      .arg(*newest.Value()),
                  {fileName, shownTime(statement.Timestamp), shownTime(*newest.Value())});
  return Passed();
}

Result<PackageVerdict> checkSignature(QFile& package, const ServiceReply& reply, const QList<PackagePublicKey>& keys,
                                      HttpClient& client, const WaitControl& control) {
  const Result<QByteArray> signatureFile =
      fetchSignature(reply.DownloadUrl + QStringLiteral(".minisig"), client, control);
  if (!signatureFile.Ok()) return signatureFile.Pass<PackageVerdict>();
  const Result<PackageSignature> signature = ParsePackageSignature(signatureFile.Value());
  if (!signature.Ok()) return signature.Pass<PackageVerdict>();
  const Result<PackagePublicKey> key = signingKey(signature.Value(), keys);
  if (!key.Ok()) return key.Pass<PackageVerdict>();
  // The trusted comment is read only after the signature matched the package under this key.
  if (Check genuine = CheckPackageSignature(package, signature.Value(), key.Value()); !genuine.Ok())
    return genuine.Pass<PackageVerdict>();
  const QByteArray& comment = signature.Value().TrustedComment;
  const std::optional<SignedStatement> statement = ReadTrustedComment(comment);
  // A comment that does not parse as a timestamp and file name refuses the package rather than
  // leaving it unverified.
  if (!statement)
    return Refuse(
        DownloadMessage::SignatureIncomplete,
        QStringLiteral("Its trusted comment is \"%1\", not minisign's \"timestamp:<seconds><tab>file:<name>\".")
            .arg(QString::fromUtf8(comment)),
        {reply.DownloadFileName});
  if (Check current = checkStatement(*statement, reply.DownloadFileName, comment); !current.Ok())
    return current.Pass<PackageVerdict>();
  // Signed carries the checked statement back with the verdict.
  return PackageVerdict{
      true,
      QStringLiteral("Signed with key ID %1 at %2.").arg(KeyIdText(key.Value().KeyId), shownTime(statement->Timestamp)),
      statement};
}

// Why nothing vouches for a package that no key and no hash over HTTPS could check.
QString unverifiedBecause(const ServiceReply& reply) {
  // Reached only with no key in force, when the hash was either absent or not received over
  // verified HTTPS.
  if (reply.DownloadSha256.isEmpty())
    return QStringLiteral("No package-signing key is in force, and the service gave no SHA-256 for it.");
  return QStringLiteral(
      "No package-signing key is in force, and the service's SHA-256 came over plain HTTP, where it can be changed "
      "along with the package.");
}

Result<PackageVerdict> judge(QFile& package, const ServiceReply& reply, HttpClient& client,
                             const WaitControl& control) {
  const Result<QList<PackagePublicKey>> keys = keysInForce();
  if (!keys.Ok()) return keys.Pass<PackageVerdict>();
  // A hash the service gave is checked even when keys are in force, so a mismatch refuses before
  // any signature is fetched.
  if (!reply.DownloadSha256.isEmpty())
    if (Check hash = CheckPackageSha256(package, reply.DownloadSha256); !hash.Ok()) return hash.Pass<PackageVerdict>();
  if (!keys.Value().isEmpty()) return checkSignature(package, reply, keys.Value(), client, control);
  // A matching hash vouches only over verified HTTPS; over anything else it was still checked
  // above but cannot verify.
  if (!reply.DownloadSha256.isEmpty() && reply.OverVerifiedHttps)
    return PackageVerdict{true, QStringLiteral("Its SHA-256 matches the one the service gave over HTTPS."), {}};
  // Not verified is a success with Verified false, not a refusal.
  return PackageVerdict{false, unverifiedBecause(reply), {}};
}

}  // namespace

Result<PackageVerdict> CheckPackageTrust(QFile& package, const ServiceReply& reply, HttpClient& client,
                                         const WaitControl& control) {
  const Result<PackageVerdict> verdict = judge(package, reply, client, control);
  // The package's name comes first in every refusal about it.
  if (!verdict.IsRefused() || verdict.Reason().Message != DownloadMessage::PackageRefused) return verdict;
  Refusal named = verdict.Reason();
  // Any blanks the refusal had are replaced by the file name alone; other messages, and results
  // that are not refusals, pass unchanged.
  named.Args = QStringList{reply.DownloadFileName};
  return named;
}
