// Whether a package may be trusted, decided before anything opens or starts it. It is
// verified when a signature by one of the maker's keys in force matches its bytes and says,
// in its trusted comment, that it was made for this file name, not before a package of that
// name this user already accepted (and, when the settings bound it, not too long ago); or,
// without a key, when the SHA-256 that a reply over verified HTTPS gave matches it. A package
// that fails a check that is due is refused; one that no check could vouch for is not
// verified: it may be saved, never started.
//
// Threads: the user-interface thread; `control` is pumped while the signature arrives.
#pragma once

#include <QString>
#include <optional>

#include "download/PackageSignature.h"
#include "download/Result.h"
#include "platform/net/HttpClient.h"

class QFile;
struct ServiceReply;

struct PackageVerdict {
  bool Verified = false;
  QString Why;                            // how it was verified, or why it could not be: a technical line for the user
  std::optional<SignedStatement> Signed;  // what the maker's signature said, when it verified one
};

// Judges `package` (the downloaded file, open for reading) as what `reply` names. With keys in
// force, its signature is fetched from the package's URL + ".minisig" on `client`. Refused,
// with the package's name among the blanks: PackageRefused (a SHA-256 or a signature that does
// not match, a signature by another key or missing), PackageMisnamed, PackageOutdated,
// SignatureTooOld, SignatureIncomplete, AcceptedUnreadable; refused too: SettingUnusable (a
// key or MaxSignatureAge that cannot be used), InsecureConnection (the signature's host);
// Stopped when `control` stops the signature's fetch.
Result<PackageVerdict> CheckPackageTrust(QFile& package, const ServiceReply& reply, HttpClient& client,
                                         const WaitControl& control);
