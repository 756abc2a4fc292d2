// The settings that decide what the program trusts: which download server it asks
// ("DownloadServer"), which keys sign its packages ("PackagePublicKey"), which further CAs
// vouch for servers ("CaCertificates"), which proxy sees its traffic ("Proxy"), how old a
// signature may be ("MaxSignatureAge"). They come from the section "SOFTWARE\QUARNELL\COMMON"
// of the common settings file, and are taken only when that file passes the rule of
// platform/base/TrustedFile.h (nobody but root or this user can change it or its folder):
// another user must not choose them for this user's run. Every trust setting is read here.
//
// A setting that is there must be usable: given twice (twice in the section, or again in a
// later section of that name, which a plain read would hide) or in a file that cannot be
// read, it is Unusable and the caller refuses what depends on it.
//
// Threads: the user-interface thread (the common settings are set up by the start-up).
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "platform/base/TrustedFile.h"

// The names of the trust settings.
inline const QStringList kTrustSettingNames = {QStringLiteral("DownloadServer"), QStringLiteral("PackagePublicKey"),
                                               QStringLiteral("CaCertificates"), QStringLiteral("Proxy"),
                                               QStringLiteral("MaxSignatureAge")};

struct TrustSetting {
  enum class Stands {
    Absent,          // not in a trusted file (no file, no such key)
    Given,           // Value holds it (trimmed; may be empty)
    FileNotTrusted,  // the file is not taken (CommonSettingsDistrust says why): as if absent
    Unusable,        // Why names the file and says what is wrong
  };
  Stands State = Stands::Absent;
  QString Value;
  QString Why;
};

// The trust setting `name` (one of kTrustSettingNames) of the common settings.
TrustSetting ReadTrustSetting(const QString& name);

// Why the common settings file is not taken; nullopt when it is, or when there is none.
std::optional<trustedfile::Distrust> CommonSettingsDistrust();
