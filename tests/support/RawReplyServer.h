// A bare TCP server on a loopback address for byte-exact wire checks: it records each
// request exactly as it arrives (head and announced body) and answers it with fixed bytes,
// then closes the connection. One connection at a time, on a thread of its own.
#pragma once

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/OneConnectionServer.h"

class RawReplyServer {
 public:
  // Listens on 127.0.0.1, or on ::1 when `ipv6`; raises std::runtime_error when it cannot.
  explicit RawReplyServer(std::string reply, bool ipv6 = false)
      : FReply(std::move(reply)),
        FServer(
            complete, [this](int socket, const std::string& request) { answer(socket, request); }, ipv6) {}

  int Port() const { return FServer.Port(); }
  std::vector<std::string> Requests() const {
    const std::lock_guard lock(FMutex);
    return FRequests;
  }

 private:
  void answer(int socket, const std::string& request) {
    {
      const std::lock_guard lock(FMutex);
      FRequests.push_back(request);
    }
    ::send(socket, FReply.data(), FReply.size(), MSG_NOSIGNAL);
  }

  // The head is in, and as much body as it announces.
  static bool complete(const std::string& request) {
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = request.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto length = head.find("\r\ncontent-length:");
    if (length == std::string::npos) return true;
    return request.size() >= end + 4 + std::strtoull(head.c_str() + length + 17, nullptr, 10);
  }

  const std::string FReply;
  mutable std::mutex FMutex;
  std::vector<std::string> FRequests;
  OneConnectionServer FServer;  // last: its thread stops before the members it uses go
};
