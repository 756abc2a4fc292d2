// Where the download service lives and what the download road trusts, from the section
// "SOFTWARE\QUARNELL\COMMON" of the common settings, else the values compiled in.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "download/Result.h"

// The full URL of the service's query script under the base URL in force ("DownloadServer").
QString DownloadServiceUrl();

// The PEM file of further CA certificates ("CaCertificates"); empty for the system's store alone.
QString CaCertificatesSetting();

// The package-signing public keys in force, each the base64 key line of a minisign.pub: those
// compiled in, else those "PackagePublicKey" names (a settings file never replaces a key
// compiled in). Several keys, separated by blanks or commas, let a maker move to a new key
// without stranding users: a package signed by any of them verifies. Empty when packages are
// not verified by signature.
QStringList PackagePublicKeysSetting();

// "MaxSignatureAge": how many days old a package's signature may be, when set. Refused
// (SettingUnusable) when it is there but not a whole number of days from 1 on.
Result<std::optional<int>> MaxSignatureAgeSetting();

// How many connections a download may open to the package's server ("DownloadConnections",
// 1 to 16): 1 fetches one range at a time. The default when unset or unreadable.
inline constexpr int kDefaultDownloadConnections = 12;
int DownloadConnectionsSetting();

class HttpClient;
// Gives `client` the CAs of "CaCertificates". Refused (SettingUnusable) when that file
// cannot be read.
Check ApplyCaCertificatesSetting(HttpClient& client);
