#include "download/PackageTrust.h"

#include <QFile>
#include <algorithm>
#include <vector>

#include "download/DownloadSettings.h"
#include "download/PackageSignature.h"
#include "download/ServiceReply.h"

namespace {

constexpr qint64 kMaxSignatureBytes = 64 * 1024;  // a .minisig is a few hundred bytes
constexpr int kOk = 200;

Refusal unfetched(const QString& url, const QString& why) {
  return Refuse(DownloadMessage::PackageRefused,
                QStringLiteral("its signature could not be fetched from %1 (%2)").arg(url, why));
}

Result<QByteArray> fetchSignature(const QString& url, HttpClient& client, const WaitControl& control) {
  HttpClient::Request request;
  request.Url = url;
  request.MaxBody = kMaxSignatureBytes;
  const HttpClient::Reply reply = client.Send(request, control);
  switch (reply.Ended) {
    case HttpClient::Reply::End::Replied: break;
    case HttpClient::Reply::End::Stopped: return Stopped{};
    case HttpClient::Reply::End::InsecureConnection:
      return Refuse(DownloadMessage::InsecureConnection, reply.FailureText, {reply.Host});
    case HttpClient::Reply::End::TransientFailure:
    case HttpClient::Reply::End::Failure: return unfetched(url, reply.FailureText);
  }
  if (reply.Status != kOk) return unfetched(url, QString::fromLatin1(reply.StatusLine));
  return reply.Body;
}

Check checkSignature(QFile& package, const QString& url, HttpClient& client, const WaitControl& control) {
  const Result<QStringList> keyTexts = PackagePublicKeysSetting();
  if (!keyTexts.Ok()) return keyTexts.Pass<std::monostate>();
  if (keyTexts.Value().isEmpty()) return Passed();  // no key in force: packages are not signed
  std::vector<PackagePublicKey> keys;
  for (const QString& keyText : keyTexts.Value()) {
    const Result<PackagePublicKey> key = ParsePackagePublicKey(keyText.toLatin1());
    if (!key.Ok()) return key.Pass<std::monostate>();
    keys.push_back(key.Value());
  }
  const Result<QByteArray> signatureFile = fetchSignature(url + QStringLiteral(".minisig"), client, control);
  if (!signatureFile.Ok()) return signatureFile.Pass<std::monostate>();
  const Result<PackageSignature> signature = ParsePackageSignature(signatureFile.Value());
  if (!signature.Ok()) return signature.Pass<std::monostate>();
  // The key in force that the maker signed with; none of them: the first says why not.
  const auto signer = std::find_if(keys.begin(), keys.end(),
                                   [&](const PackagePublicKey& key) { return key.KeyId == signature.Value().KeyId; });
  return CheckPackageSignature(package, signature.Value(), signer != keys.end() ? *signer : keys.front());
}

}  // namespace

Check CheckPackageTrust(QFile& package, const ServiceReply& reply, HttpClient& client, const WaitControl& control) {
  Check trusted = Passed();
  if (!reply.DownloadSha256.isEmpty()) trusted = CheckPackageSha256(package, reply.DownloadSha256);
  if (trusted.Ok()) trusted = checkSignature(package, reply.DownloadUrl, client, control);
  if (!trusted.IsRefused() || trusted.Reason().Message != DownloadMessage::PackageRefused) return trusted;
  Refusal named = trusted.Reason();
  named.Args = QStringList{reply.DownloadFileName};
  return named;
}
