// The file name the service gives the package is a stranger's text: only a bare name may
// become a path in the destination folder.
#pragma once

#include <QString>

#include "download/Result.h"

// Passes when `name` may be used as the package's file name: non-empty, at most 255 bytes as
// the file system gets it (UTF-8), not "." or "..", and holding no "/", "\", control character
// (NUL included), bidirectional control (a mark, embedding, override or isolate), line or
// paragraph separator, or lone surrogate (half of a pair, which stands for no character).
// Refused (FileNameRefused, the name with its control characters made visible) with the
// reason otherwise.
Check CheckFileName(const QString& name);
