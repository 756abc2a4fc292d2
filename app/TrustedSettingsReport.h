// What the start-up tells the user about a common settings file it did not take: another user
// could change it, so its server, keys and proxy were not used and the run goes on with the
// program's own values (settings/TrustedSettings.h).
#pragma once

// A warning box that names the file, and the file or folder that another user owns or may
// write; nothing when the file is taken or there is none.
void ReportUntrustedSettings();
