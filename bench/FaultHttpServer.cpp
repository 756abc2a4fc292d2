/*
 * Runs a small HTTP/1.1 file server whose listening socket is made inside a network namespace by a
 * short-lived thread. A background thread then accepts connections and starts one serving thread
 * for each. Each serving thread reads request heads and asks answerFor which scripted fault, if
 * any, strikes the request. It then sends an error text, a package file reply, or half a body
 * followed by a reset. FMutex guards the open sockets and connection threads, so the destructor
 * can shut every socket down and join every thread; the seed and counters are atomics that
 * BeginRun resets between runs.
 */
#include "bench/FaultHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tools/DemoDownloadService.h"

namespace {

// Cap on buffered request bytes: once pending holds this much without a blank line, serve treats
// the connection as closed.
constexpr std::size_t kMostHeadBytes = 64 * 1024;
// Size of the stack buffer that sendReply copies each body piece into before sending it.
constexpr std::size_t kChunk = 64 * 1024;

// A listening socket on `address`, made by a thread that entered the namespace: the socket
// stays in the namespace it was made in, the rest of the process stays in its own.
int listenInNamespace(const std::string& netnsPath, const std::string& address, std::uint16_t& port) {
  int listener = -1;
  std::string failure;
  // setns changes only the calling thread's namespace, so a throwaway thread enters it and is
  // joined at once. The lambda writes listener, failure and port by reference, and join returns
  // before the caller reads them.
  std::thread([&] {
    const int netns = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0) {
      failure = "cannot enter the network namespace " + netnsPath;
      if (netns >= 0) ::close(netns);
      return;
    }
    ::close(netns);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    // bind asks for port 0 (any free port), so getsockname reuses where and length to read back
    // the port the kernel chose.
    socklen_t length = sizeof where;
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Short-circuit evaluation runs each step only after the previous one succeeded; a socket()
    // failure leaves -1, which bind then rejects.
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
      failure = "cannot listen on " + address + " in " + netnsPath;
      ::close(listener);
      listener = -1;
      return;
    }
    port = ntohs(where.sin_port);
  }).join();
  // listener is -1 both when the namespace could not be entered and when listening failed; failure
  // says which.
  if (listener < 0) throw std::runtime_error(failure);
  return listener;
}

// The request line and headers of `head` (without the blank line).
HttpRequest parseRequest(const std::string& head) {
  HttpRequest request;
  std::size_t lineStart = 0;
  // Example: head "GET /a.pkg HTTP/1.1\r\nRange: bytes=0-9" gives Method GET, Target /a.pkg,
  // Version HTTP/1.1 and one header. The last line has no CRLF, but find's npos is clamped to
  // size, so it still parses.
  while (lineStart < head.size()) {
    const std::size_t lineEnd = std::min(head.find("\r\n", lineStart), head.size());
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    // The first non-empty line is the request line; with fewer than two spaces only Method is set
    // and Target stays empty, which serve answers with 404.
    if (request.Method.empty()) {
      const std::size_t first = line.find(' '), last = line.rfind(' ');
      request.Method = line.substr(0, first);
      if (first != std::string::npos && last > first) {
        request.Target = line.substr(first + 1, last - first - 1);
        request.Version = line.substr(last + 1);
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      // Leading spaces and tabs are stripped from the value, trailing ones are kept, and lines
      // without a colon are ignored.
      request.Headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
  }
  return request;
}

bool sendAll(int socket, const char* data, std::size_t size, int flags = 0) {
  while (size > 0) {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | flags);
    // A send returning 0 or an error (peer gone, socket shut down) ends the loop. MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE.
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

HttpReply textReply(int status, const std::string& reason) {
  HttpReply reply;
  reply.Status = status;
  reply.Reason = reason;
  reply.Body = reason + "\n";
  reply.Headers = {{"Content-Type", "text/plain"}};
  return reply;
}

// Sends `reply`: its head, then its body up to `bodyLimit` bytes. False when the peer is gone.
bool sendReply(int socket, const HttpReply& reply, bool withBody, std::uint64_t bodyLimit) {
  // Content-Length always states the full length even when bodyLimit cuts the body short, so a
  // halved reply looks truncated to the client.
  const std::uint64_t length = reply.Source ? reply.Source->Length : reply.Body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + ' ' + reply.Reason + "\r\n";
  for (const auto& [name, value] : reply.Headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  // HEAD sends only the head. Example: length 1000 with bodyLimit 500 sends 500 body bytes.
  const std::uint64_t limit = withBody ? std::min(length, bodyLimit) : 0;
  // MSG_MORE lets the kernel join the head with the first body chunk when a body follows.
  if (!sendAll(socket, head.data(), head.size(), limit > 0 ? MSG_MORE : 0)) return false;
  char chunk[kChunk];
  for (std::uint64_t sent = 0; sent < limit;) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - sent));
    const std::size_t got = reply.Source ? reply.Source->Read(sent, chunk, step)
                                         : reply.Body.copy(chunk, step, static_cast<std::size_t>(sent));
    // A read that yields nothing before the limit counts as failure, so the loop cannot spin
    // forever.
    if (got == 0 || !sendAll(socket, chunk, got)) return false;
    sent += got;
  }
  return true;
}

// Whether the GET numbered `index` is among the `percent` % that a fault strikes: a
// pseudo-random choice (splitmix64) that `seed` fixes.
bool struck(int seed, int index, int percent) {
  // The seed fills the high 32 bits and the index the low 32, so each (seed, index) pair gives a
  // fixed outcome; the mixed value mod 100 is below percent for about percent of indexes.
  std::uint64_t z =
      (static_cast<std::uint64_t>(seed) << 32 | static_cast<std::uint32_t>(index)) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return (z ^ (z >> 31)) % 100 < static_cast<std::uint64_t>(percent);
}

}  // namespace

FaultHttpServer::FaultHttpServer(const std::string& netnsPath, const std::string& address, std::string folder,
                                 Fault fault)
    : FFolder(std::move(folder)), FFault(fault) {
  std::uint16_t port = 0;
  // Throws before the accept thread exists, so a failed constructor leaves no thread to join.
  FListener = listenInNamespace(netnsPath, address, port);
  FBaseUrl = "http://" + address + ":" + std::to_string(port);
  // Started last, after FListener and FBaseUrl are set, because acceptLoop reads FListener.
  FAcceptThread = std::thread([this] { acceptLoop(); });
}

FaultHttpServer::~FaultHttpServer() {
  // Accepting stops first so no connection is added while the list is taken. Shutting sockets down
  // makes blocked recv and send calls in serving threads return, so their joins finish.
  FStopping = true;
  ::shutdown(FListener, SHUT_RDWR);
  FAcceptThread.join();
  ::close(FListener);
  // The threads are joined outside the lock because each serve locks FMutex to remove its socket
  // before it ends.
  std::vector<Connection> connections;
  {
    const std::lock_guard lock(FMutex);
    for (int socket : FSockets) ::shutdown(socket, SHUT_RDWR);
    connections.swap(FConnections);
  }
  for (Connection& connection : connections) connection.Thread.join();
}

// Resetting FGets to 0 restarts the index that answerFor feeds to struck, so the same seed repeats
// the same fault sequence.
void FaultHttpServer::BeginRun(int seed) {
  FSeed = seed;
  FGets = 0;
  FFaults = 0;
}

void FaultHttpServer::acceptLoop() {
  while (!FStopping) {
    pollfd waiting{FListener, POLLIN, 0};
    // The 50 ms timeout lets the loop notice FStopping; timeouts and failed polls simply retry.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int socket = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Finished threads are joined on every accept, so FConnections does not grow with each
    // connection served.
    joinFinished();
    const std::lock_guard lock(FMutex);
    FSockets.push_back(socket);
    // The flag is shared with the thread so joinFinished can spot finished threads without
    // blocking; it is set after serve has closed the socket.
    auto done = std::make_shared<std::atomic<bool>>(false);
    FConnections.push_back({std::thread([this, socket, done] {
                              serve(socket);
                              *done = true;
                            }),
                            done});
  }
}

void FaultHttpServer::joinFinished() {
  std::vector<Connection> finished;
  {
    const std::lock_guard lock(FMutex);
    // stable_partition keeps running connections at the front. The finished tail is moved out and
    // joined outside the lock; those threads are already past serve.
    const auto end = std::stable_partition(FConnections.begin(), FConnections.end(),
                                           [](const Connection& connection) { return !*connection.Done; });
    std::move(end, FConnections.end(), std::back_inserter(finished));
    FConnections.erase(end, FConnections.end());
  }
  for (Connection& connection : finished) connection.Thread.join();
}

FaultHttpServer::Answer FaultHttpServer::answerFor(const std::string& method, bool ranged) {
  // Only GETs are numbered and counted, so a HEAD sent first does not shift the fault sequence.
  if (method != "GET") return Answer::Normal;
  // The atomic increment gives concurrent connections distinct indexes.
  const int index = FGets++, seed = FSeed;
  Answer answer = Answer::Normal;
  switch (FFault) {
    case Fault::None: break;
    case Fault::ResetTenPercent: answer = struck(seed, index, 10) ? Answer::Reset : Answer::Normal; break;
    case Fault::Unavailable30Percent: answer = struck(seed, index, 30) ? Answer::Unavailable : Answer::Normal; break;
    // This fault ignores the seed: GETs 0 to 4 after BeginRun are reset.
    case Fault::FiveEarlyResets: answer = index < 5 ? Answer::Reset : Answer::Normal; break;
    case Fault::RangeIgnoredTenPercent:
      // An unranged GET never gets WholeFile, but it still uses up an index.
      answer = ranged && struck(seed, index, 10) ? Answer::WholeFile : Answer::Normal;
      break;
  }
  if (answer != Answer::Normal) ++FFaults;
  return answer;
}

void FaultHttpServer::serve(int socket) {
  std::string pending;
  char buffer[16384];
  bool reset = false;
  for (bool open = true; open && !FStopping;) {
    std::size_t headEnd;
    while (open && (headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      // Once kMostHeadBytes are buffered without a complete head, got is forced to 0 and the
      // connection ends as if the peer had closed.
      const ssize_t got = pending.size() < kMostHeadBytes ? ::recv(socket, buffer, sizeof buffer, 0) : 0;
      open = got > 0;
      if (open) pending.append(buffer, static_cast<std::size_t>(got));
    }
    if (!open) break;
    HttpRequest request = parseRequest(pending.substr(0, headEnd));
    pending.erase(0, headEnd + 4);  // GET and HEAD carry no body
    // answerFor runs before the name is checked, so a GET for a bad name still uses an index; 503
    // takes precedence over 404.
    const Answer answer = answerFor(request.Method, !request.Header("Range").empty());
    // Target "/a.pkg" gives "a.pkg"; "/" or an empty target gives an empty name, answered 404.
    const std::string name = request.Target.size() > 1 ? request.Target.substr(1) : "";
    HttpReply reply;
    if (request.Method != "GET" && request.Method != "HEAD") {
      reply = textReply(405, "Method Not Allowed");
      reply.Close = true;
    } else if (answer == Answer::Unavailable) {
      reply = textReply(503, "Service Unavailable");
    } else if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
      reply = textReply(404, "Not Found");
    } else {
      // Dropping Range and If-Range makes PackageFileReply see an unranged request.
      if (answer == Answer::WholeFile)
        std::erase_if(request.Headers, [](const auto& header) {
          return ::strcasecmp(header.first.c_str(), "Range") == 0 ||
                 ::strcasecmp(header.first.c_str(), "If-Range") == 0;
        });
      reply = PackageFileReply(FFolder + "/" + name, request);
    }
    // reset keeps the last request's answer for the close logic after the loop.
    reset = answer == Answer::Reset;
    const std::uint64_t length = reply.Source ? reply.Source->Length : reply.Body.size();
    // A reset sends half the body (length 1000 gives 500) and ends the loop. Otherwise the
    // connection stays open unless sending failed or the reply or the client asked to close.
    open = sendReply(socket, reply, request.Method == "GET", reset ? length / 2 : length) && !reset && !reply.Close &&
           ::strcasecmp(request.Header("Connection").c_str(), "close") != 0;
  }
  {
    // The socket leaves FSockets before close, so the destructor never shuts down a descriptor
    // number that may have been reused.
    const std::lock_guard lock(FMutex);
    FSockets.erase(std::remove(FSockets.begin(), FSockets.end(), socket), FSockets.end());
  }
  // A linger timeout of 0 is set only once the sent half has been acknowledged, or the wait timed
  // out while not stopping.
  if (reset && waitUntilReceived(socket)) {
    const linger abort{1, 0};  // closing sends RST instead of FIN
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(socket);
}

// A reset discards what the socket has not sent yet: the reply's first half must have
// reached the client first, as on a connection that breaks midway.
bool FaultHttpServer::waitUntilReceived(int socket) const {
  // SIOCOUTQ gives the bytes still queued, unsent or unacknowledged; it is polled every
  // millisecond for about 5 s. An ioctl failure counts as received. After a timeout it returns
  // true unless the server is stopping, in which case a plain close follows.
  for (int waited = 0; waited < 5000 && !FStopping; ++waited) {
    int unacknowledged = 0;
    if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !FStopping;
}
