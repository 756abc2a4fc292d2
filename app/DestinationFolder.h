// The default destination folder of downloads: a folder of the user's own, `Quarnell/` under
// the user's downloads folder, or `<root>/Quarnell/Download/` when QUARNELL_ROOT names the
// root (tests, the demo). Another user must not be able to put files into it, so it is made
// 0700.
#pragma once

#include <QString>

// The default folder, ending with "/"; made with its parents when missing, the folder itself
// owner-only (a failure to make it is not reported: the first write of a download reports it).
QString GetDefaultDownloadFolder();

// Says in an error box where downloads were to go and why they cannot, when `folder` is
// not a folder this user may write in (it could not be made, it is not writable), or in a
// warning box when it is not this user's own (it belongs to someone else, or others may write
// in it too); nothing when it is usable. The default folder's box at start-up: without it the first download would
// fail with no more than the low-level file error, or land where another user can reach it.
void ReportUnusableDownloadFolder(const QString& folder);
