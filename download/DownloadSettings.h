// Where the download service lives and what the download road trusts, from the section
// "SOFTWARE\QUARNELL\COMMON" of the common settings, else the values compiled in.
#pragma once

#include <QString>

#include "download/Result.h"
#include "platform/net/HttpClient.h"

// The full URL of the service's query script under the base URL in force ("DownloadServer").
QString DownloadServiceUrl();

// The PEM file of further CA certificates ("CaCertificates"); empty for the system's store alone.
QString CaCertificatesSetting();

// The package-signing public key in force: "PackagePublicKey" (the base64 key line of a
// minisign.pub), else the key compiled in; empty when packages are not to be verified.
QString PackagePublicKeySetting();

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

// Gives `client` the CAs of "CaCertificates". Refused (SettingUnusable) when that file
// cannot be read.
Check ApplyCaCertificatesSetting(HttpClient& client);
