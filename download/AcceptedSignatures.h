// The newest signature this user has accepted for each package file name, so that a package
// genuinely signed but older than one already taken (an old release with known faults, served
// again) is refused. Kept in the per-user settings file, one value per file name; written only
// for a package that verified. A record that cannot be read refuses the package: without it
// an old release could not be told from a new one.
//
// Threads: the user-interface thread.
#pragma once

#include <QString>
#include <optional>

#include "download/Result.h"

// The newest signing time (seconds since 1970) accepted for packages named `fileName`; none
// when none was. Refused (AcceptedUnreadable: the settings file, `fileName`) when the
// per-user settings are missing or cannot be read, or the value there is not one this
// program wrote.
Result<std::optional<qint64>> NewestAcceptedSignature(const QString& fileName);

// Records `timestamp` for `fileName` unless a newer one is recorded. A settings file that
// cannot be written costs only the protection of later runs: one line on the standard
// error stream.
void RememberAcceptedSignature(const QString& fileName, qint64 timestamp);
