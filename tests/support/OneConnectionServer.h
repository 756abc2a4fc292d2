// A bare TCP server on a loopback address for the tests' wire-level servers: takes one
// connection at a time, on a thread of its own, reads a request until `complete` says it is
// in (or the peer stops sending), lets `answer` write to the connection, then closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

class OneConnectionServer {
 public:
  using Complete = std::function<bool(const std::string& request)>;
  using Answer = std::function<void(int socket, const std::string& request)>;

  // Listens on 127.0.0.1, or on ::1 when `ipv6`; raises std::runtime_error when it cannot.
  // `complete` and `answer` run on the server's thread until this object is destroyed.
  OneConnectionServer(Complete complete, Answer answer, bool ipv6 = false)
      : FComplete(std::move(complete)), FAnswer(std::move(answer)) {
    FListener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (FListener < 0) throw std::runtime_error("socket() failed");
    sockaddr_storage address{};
    if (ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    const socklen_t size = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(FListener, 8) != 0) {
      ::close(FListener);
      throw std::runtime_error("bind() or listen() failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                       : reinterpret_cast<sockaddr_in&>(address).sin_port);
    FThread = std::thread([this] { serve(); });
  }
  ~OneConnectionServer() {
    FStopping = true;
    FThread.join();
    ::close(FListener);
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  int Port() const { return FPort; }
  bool Stopping() const { return FStopping; }

 private:
  // Waits until `socket` is readable; false when the server stops first.
  bool readable(int socket) const {
    pollfd wanted{socket, POLLIN, 0};
    while (!FStopping)
      if (::poll(&wanted, 1, 5) > 0) return true;
    return false;
  }

  void serve() {
    while (readable(FListener)) {
      const int socket = ::accept(FListener, nullptr, nullptr);
      if (socket < 0) continue;
      std::string request;
      char chunk[4096];
      while (!FComplete(request) && readable(socket)) {
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      FAnswer(socket, request);
      ::shutdown(socket, SHUT_RDWR);
      ::close(socket);
    }
  }

  Complete FComplete;
  Answer FAnswer;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::thread FThread;
};
