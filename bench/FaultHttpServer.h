// An HTTP/1.1 file server with scripted faults, for the download bench's fault rows: nginx
// serves a package without failing, and a server that fails now and then is what these rows
// are about. It listens inside a network namespace (the emulated link's server side), so
// that its clients reach it over the link's real TCP.
//
// Serves the files of one folder at /NAME: HEAD, GET, one byte range, If-Range, strong
// ETag (the demo service's replies); keeps connections alive without a request limit.
// Faults strike GET requests only (the HEAD that a client may send first is answered),
// chosen by the GET's number since BeginRun(seed): every client run with the same seed
// meets the same sequence.
//
// One thread accepts, one thread serves each connection. BeginRun() and the counts may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class Fault {
  None,
  ResetTenPercent,         // 10 % of replies: the connection is reset halfway through the body
  Unavailable30Percent,    // 30 % of requests: "503 Service Unavailable" (no Retry-After)
  FiveEarlyResets,         // the first 5 replies are reset halfway through the body
  RangeIgnoredTenPercent,  // 10 % of ranged requests: "200 OK" and the whole file
};

class FaultHttpServer {
 public:
  // Listens on `address`:(a free port) inside the namespace whose path (/var/run/netns/...)
  // is `netnsPath`. Throws std::runtime_error when it cannot.
  FaultHttpServer(const std::string& netnsPath, const std::string& address, std::string folder, Fault fault);
  ~FaultHttpServer();  // closes every connection and joins every thread
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  std::string BaseUrl() const { return FBaseUrl; }
  // The faults start over from the first GET, in the sequence that `seed` picks; the counts
  // go back to 0.
  void BeginRun(int seed);
  int Gets() const { return FGets.load(); }      // GET requests since BeginRun()
  int Faults() const { return FFaults.load(); }  // of which answered with a fault

 private:
  struct Connection {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  enum class Answer { Normal, Reset, Unavailable, WholeFile };

  void acceptLoop();
  void serve(int socket);
  Answer answerFor(const std::string& method, bool ranged);
  void joinFinished();
  bool waitUntilReceived(int socket) const;

  std::string FFolder;
  Fault FFault;
  std::string FBaseUrl;
  int FListener = -1;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FSeed{0};
  std::atomic<int> FGets{0};
  std::atomic<int> FFaults{0};
  std::mutex FMutex;  // guards the members below
  std::vector<int> FSockets;
  std::vector<Connection> FConnections;
  std::thread FAcceptThread;
};
