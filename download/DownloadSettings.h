// Where the download service lives and what the download road trusts, from the section
// "SOFTWARE\QUARNELL\COMMON" of the common settings, else the values compiled in. The trust
// settings are taken only from a common settings file that nobody but root or this user can
// change (settings/TrustedSettings.h); one that is there but given twice or unreadable
// refuses what depends on it (SettingUnusable, the setting named, the file in the detail).
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "download/Result.h"
#include "platform/net/HttpClient.h"

// The full URL of the service's query script under the base URL in force: "DownloadServer"
// from a trusted file, else the one compiled in.
QString DownloadServiceUrl();

// The package-signing public keys in force (each the base64 key line of a minisign.pub): the
// keys compiled in when there are any (a settings file never replaces them), else those of
// "PackagePublicKey" (one or more, separated by blanks or commas); empty when packages are
// not to be verified. Refused (SettingUnusable) when the setting is unusable.
Result<QStringList> PackagePublicKeysSetting();
// The same with `compiledIn` as the keys compiled in.
Result<QStringList> PackagePublicKeysInForce(const QStringList& compiledIn);

// How many days old a package's signature may be ("MaxSignatureAge", 1 to 36500); nullopt
// when no limit is set. Refused (SettingUnusable) when the setting is unusable or no such
// number.
Result<std::optional<int>> MaxSignatureAgeSetting();

// How many connections a download may open to the package's server ("DownloadConnections",
// 1 to 64): 1 fetches one range at a time. Over HTTP/1.1 each carries one range at a time, so
// they bound the ranges in flight: 32 fill a 20 Mbit/s link with 200 ms round trips. The
// default when unset or unreadable.
inline constexpr int kDefaultDownloadConnections = 32;
int DownloadConnectionsSetting();

// What every request of the download road (the query, the HEAD, the ranges, the signature)
// must deliver: at least "DownloadFloorBytesPerSecond" (default 1024) on average over any
// "DownloadFloorSeconds" (default 30), and its whole reply within "DownloadDeadlineSeconds"
// (default 120). A value that is not a positive whole number gives the default.
RequestBounds DownloadRequestBoundsSetting();

// Gives `client` what the trust settings ask of its connections: the further CAs of
// "CaCertificates" (their file must pass the same rule as the settings file) and the proxy
// of "Proxy" (a URL; empty for none), else the environment's proxies as curl reads them
// (http_proxy, https_proxy, all_proxy, no_proxy). Refused (SettingUnusable) when one of them,
// or "DownloadServer", is unusable, or the CA file cannot be used.
Check ApplyConnectionSettings(HttpClient& client);
