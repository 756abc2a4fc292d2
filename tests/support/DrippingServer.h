// A server on 127.0.0.1 that answers every request with fixed pieces, one after another:
// the first at once, each next one `everyMs` of a clock after the one before, then closes the
// connection. On a fake clock the test decides how slowly a reply comes (a header line every
// 30 s, a byte every 5 s) without waiting that long. One connection at a time, on a thread of
// its own.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Clock.h"
#include "tests/support/OneConnectionServer.h"

class DrippingServer {
 public:
  // Raises std::runtime_error when it cannot listen. `clock` outlives the server.
  DrippingServer(std::vector<std::string> pieces, qint64 everyMs, const Clock& clock)
      : FPieces(std::move(pieces)),
        FEveryMs(everyMs),
        FClock(clock),
        FServer([](const std::string& request) { return request.find("\r\n\r\n") != std::string::npos; },
                [this](int socket, const std::string&) { drip(socket); }) {}

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(FServer.Port()) + path; }
  int Requests() const { return FRequests.load(); }

 private:
  // Waits until the clock reaches `dueMs`; false when the server stops or the peer has gone.
  bool waitUntil(int socket, qint64 dueMs) const {
    while (FClock.NowMs() < dueMs) {
      pollfd gone{socket, POLLRDHUP, 0};
      if (FServer.Stopping() || (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR))))
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !FServer.Stopping();
  }

  void drip(int socket) {
    ++FRequests;
    const qint64 startMs = FClock.NowMs();
    for (std::size_t piece = 0; piece < FPieces.size(); ++piece) {
      if (!waitUntil(socket, startMs + static_cast<qint64>(piece) * FEveryMs)) break;
      if (::send(socket, FPieces[piece].data(), FPieces[piece].size(), MSG_NOSIGNAL) < 0) break;
    }
  }

  const std::vector<std::string> FPieces;
  const qint64 FEveryMs;
  const Clock& FClock;
  std::atomic<int> FRequests{0};
  OneConnectionServer FServer;  // last: its thread stops before the members it uses go
};
