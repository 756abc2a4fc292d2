// Files held open by code that must go on judging the very file it opened (checked, extracted,
// started), whatever its name comes to name meanwhile.
//
// Threads: any.
#pragma once

#include <QByteArray>

// Another descriptor, for reading only and with an offset of its own, on the file that
// `descriptor` holds open: the same file even when its name was removed or now names another
// one. -1, with errno set, when none can be had. The caller closes it.
int ReopenForReading(int descriptor);

// Gives the file that `descriptor` holds open the name `name` in the folder that
// `folderDescriptor` holds open (a hard link: the same file, not a copy), however the file's
// own name has changed. False, with errno set, when that cannot be done (another file
// system, one without links, a name that is taken).
bool LinkOpenFile(int descriptor, int folderDescriptor, const QByteArray& name);
