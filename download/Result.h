// The one result form of the download road: a value, a refusal that says what the user is
// told, or a stop the user asked for. A stop is an outcome like any other, never an error.
//
// Threads: plain values, any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <variant>

#include "download/DownloadMessage.h"

// Why the road did not go on: a message the window words in the user's language (with its
// blanks filled by `Args`), and the technical cause for a second line.
struct Refusal {
  DownloadMessage Message = DownloadMessage::DownloadFailed;
  QStringList Args;  // the message's blanks, in order: names, sizes, folders
  QString Detail;    // the technical cause (host, status, range), empty for none
  bool MayPass = false;  // the cause was a connection that failed: trying again later may help
};

struct Stopped {};

template <class T = std::monostate>
class [[nodiscard]] Result {
 public:
  Result(T value) : FState(std::move(value)) {}            // NOLINT: a value is a result
  Result(Refusal refusal) : FState(std::move(refusal)) {}  // NOLINT: so is a refusal
  Result(Stopped stop) : FState(stop) {}                   // NOLINT: and a stop

  bool Ok() const { return FState.index() == 0; }
  bool IsStopped() const { return FState.index() == 2; }
  bool IsRefused() const { return FState.index() == 1; }

  // REQUIRES: Ok().
  const T& Value() const& { return std::get<0>(FState); }
  T& Value() & { return std::get<0>(FState); }
  T&& Value() && { return std::get<0>(std::move(FState)); }
  // REQUIRES: IsRefused().
  const Refusal& Reason() const { return std::get<1>(FState); }

  // The same refusal or stop as a result of another type. REQUIRES: !Ok().
  template <class U>
  Result<U> Pass() const {
    if (IsStopped()) return Stopped{};
    return Reason();
  }

 private:
  std::variant<T, Refusal, Stopped> FState;
};

// A check that passes or refuses.
using Check = Result<std::monostate>;
inline Check Passed() { return std::monostate{}; }

// A refusal with its message, detail and blanks.
inline Refusal Refuse(DownloadMessage message, const QString& detail, QStringList args = {}) {
  return Refusal{message, std::move(args), detail};
}
