// A server on 127.0.0.1 that answers every request with fixed pieces, one after another:
// the first at once, each next one `everyMs` of a clock after the one before, then closes the
// connection. On a fake clock the test decides how slowly a reply comes (a header line every
// 30 s, a byte every 5 s) without waiting that long. One connection at a time, on a thread of
// its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Clock.h"

class DrippingServer {
 public:
  // Raises std::runtime_error when it cannot listen. `clock` outlives the server.
  DrippingServer(std::vector<std::string> pieces, qint64 everyMs, const Clock& clock)
      : FPieces(std::move(pieces)), FEveryMs(everyMs), FClock(clock) {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FListener, 8) != 0)
      throw std::runtime_error("the dripping server cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { serve(); });
  }
  ~DrippingServer() {
    FStopping = true;
    FThread.join();
    ::close(FListener);
  }
  DrippingServer(const DrippingServer&) = delete;
  DrippingServer& operator=(const DrippingServer&) = delete;

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(FPort) + path; }
  int Requests() const { return FRequests.load(); }

 private:
  // Waits until `socket` is readable; false when the server stops first.
  bool readable(int socket) const {
    pollfd wanted{socket, POLLIN, 0};
    while (!FStopping)
      if (::poll(&wanted, 1, 5) > 0) return true;
    return false;
  }
  // Waits until the clock reaches `dueMs`; false when the server stops or the peer has gone.
  bool waitUntil(int socket, qint64 dueMs) const {
    while (FClock.NowMs() < dueMs) {
      pollfd gone{socket, POLLRDHUP, 0};
      if (FStopping || (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR)))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !FStopping;
  }

  void serve() {
    while (readable(FListener)) {
      const int socket = ::accept(FListener, nullptr, nullptr);
      if (socket < 0) continue;
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos && readable(socket)) {
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      ++FRequests;
      const qint64 startMs = FClock.NowMs();
      for (std::size_t piece = 0; piece < FPieces.size(); ++piece) {
        if (!waitUntil(socket, startMs + static_cast<qint64>(piece) * FEveryMs)) break;
        if (::send(socket, FPieces[piece].data(), FPieces[piece].size(), MSG_NOSIGNAL) < 0) break;
      }
      ::shutdown(socket, SHUT_RDWR);
      ::close(socket);
    }
  }

  std::vector<std::string> FPieces;
  qint64 FEveryMs;
  const Clock& FClock;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FRequests{0};
  std::thread FThread;
};
