// Reading a file whose content decides what the program trusts (which server it asks, which
// keys sign its packages): only a file that nobody but root or the user running the program
// can change counts. Another user who could write the file, or the folder that holds it,
// could otherwise choose the server or the keys of this user's run.
//
// The rule, checked on what is opened and never again by name: the file is a regular file,
// owned by root or by this user, with no write permission for group or others; the folder
// that holds it satisfies the same (a link is followed one step at a time, and the folder of
// every link on the way must satisfy it too). Folders above are not looked at: what they let
// others do (rename, replace) cannot put a file there that passes.
//
// Threads: any.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <optional>

namespace trustedfile {

// Why a file that is there is not taken.
struct Distrust {
  enum class Why {
    OwnedByOther,      // `Path` belongs to `OwnerName`
    WritableByOthers,  // group or others may write `Path`
  };
  Why Reason = Why::WritableByOthers;
  QString Path;       // the file, or the folder (or a link's folder) that holds it
  QString OwnerName;  // its owner's account name (the number when it has none)
};

// "<path> belongs to the user <name>." or "Other users may write <path>.": a message's detail.
QString DistrustText(const Distrust& why);

struct Read {
  enum class Outcome {
    Absent,      // no such file (or no such folder)
    Taken,       // Bytes holds the content
    NotTrusted,  // Distrusted says why
    Unreadable,  // it may be there but cannot be read: Error says why
  };
  Outcome Is = Outcome::Absent;
  QByteArray Bytes;
  Distrust Distrusted;
  QString Error;  // the system's reason, with the path
};

// `path` read by the rule above.
Read ReadTrusted(const QString& path);

// Null when nobody but root or this user can make `folder`'s path lead elsewhere, or rename
// what this user makes in it: every folder from it up to "/" (after its links are resolved)
// is owned by root or this user and is either writable by nobody else or sticky (like /tmp:
// others may not rename what is not theirs). Else which folder breaks the rule, and how; a
// folder that cannot be looked at is distrusted as writable by others. Links on the way are
// followed and not looked at: the caller uses the resolved path (canonicalFilePath), never the
// one given.
std::optional<Distrust> PathDistrust(const QString& folder);

}  // namespace trustedfile
