#include "platform/base/OpenFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The system's link to an open file: it leads to the file itself, not to its name.
std::string ownLink(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

}  // namespace

int ReopenForReading(int descriptor) {
  const int reopened = ::open(ownLink(descriptor).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (reopened < 0) return -1;
  struct stat held {
  }, got{};
  if (::fstat(descriptor, &held) != 0 || ::fstat(reopened, &got) != 0 || held.st_dev != got.st_dev ||
      held.st_ino != got.st_ino) {
    ::close(reopened);
    errno = ESTALE;
    return -1;
  }
  return reopened;
}

bool LinkOpenFile(int descriptor, int folderDescriptor, const QByteArray& name) {
  return ::linkat(AT_FDCWD, ownLink(descriptor).c_str(), folderDescriptor, name.constData(), AT_SYMLINK_FOLLOW) == 0;
}
