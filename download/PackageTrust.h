// The package is checked before anything opens or starts it: against the SHA-256 the service
// gave, when it gave one, and against the maker's signature when a public key is in force.
//
// Threads: the user-interface thread; `control` is pumped while the signature arrives.
#pragma once

#include <QString>

#include "download/Result.h"
#include "platform/net/HttpClient.h"

class QFile;
struct ServiceReply;

// Passes when `package` (the downloaded file, open for reading) is what `reply` names and, with
// a key in force, carries the maker's signature, fetched from the package's URL + ".minisig"
// on `client`. Refused with PackageRefused (the package's name, the reason as detail),
// SettingUnusable for a key that cannot be used, InsecureConnection; Stopped when `control`
// stops the signature's fetch.
Check CheckPackageTrust(QFile& package, const ServiceReply& reply, HttpClient& client, const WaitControl& control);
