// What the download bench runs its contestants against: the emulated link (linkemu's
// link.sh: a network namespace joined to this one through TUN devices, kernel TCP at both
// ends), nginx on either side of it, a certificate authority of its own, and an Xvfb.
//
// Each is owned by one object and gone with it (servers stopped, namespace removed), also
// when an exception or a stop signal unwinds the bench. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/BenchProcess.h"

struct xcb_connection_t;

struct LinkShape {
  double RoundTripMs = 0;
  double Megabits = 0;  // per second, each way
  double LossPercent = 0;
};

// The link between this namespace (client, kClientAddress) and the namespace kNamespace
// (server, kServerAddress). link.sh lives in `linkemuDir`; its pid, log and compiled wire go
// to kWork, locked while this object lives: a link that a killed bench left there is removed
// first. Refuses a namespace that someone else made, and a second bench.
class EmulatedLink {
 public:
  static constexpr const char* kNamespace = "linkemu";
  static constexpr const char* kServerAddress = "10.195.0.2";
  static constexpr const char* kClientAddress = "10.195.0.1";
  static constexpr const char* kWork = "/tmp/download_bench-linkemu";

  explicit EmulatedLink(const std::string& linkemuDir);
  ~EmulatedLink();  // link.sh destroy: the namespace and the wire go
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  // (Re)starts the wire with `shape`; servers in the namespace keep running, connections break.
  void Shape(const LinkShape& shape);
  // The path that setns() takes to enter the namespace.
  static std::string NamespacePath();

 private:
  std::vector<std::string> environment() const;

  void destroy();

  std::string FScript;
  int FLock = -1;  // an flock on kWork/lock
};

// A CA and a server certificate for 127.0.0.1 and the link's server address, made with openssl.
struct Certificates {
  std::string Ca;    // PEM of the CA certificate: what clients are told to trust
  std::string Cert;  // the server's certificate, signed by the CA
  std::string Key;   // its key
};
Certificates MakeCertificates(const std::string& folder);

// nginx serving `root` over HTTP/1.1 on `address`:`httpPort` and over TLS (HTTP/2 offered
// by ALPN) on `address`:`httpsPort`, inside the network namespace `netns` (empty: this one).
// One process (no workers), default keep-alive limits (1,000 requests a connection).
class Nginx {
 public:
  Nginx(const std::string& work, const std::string& netns, const std::string& address, int httpPort, int httpsPort,
        const std::string& root, const Certificates& certificates);

 private:
  std::unique_ptr<ChildServer> FProcess;
};

// An Xvfb of its own on a free display, and a connection to it that looks for modal windows.
class Xvfb {
 public:
  explicit Xvfb(const std::string& log);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& Display() const { return FDisplay; }
  bool Running() { return FProcess->Running(); }
  // A modal window on screen (a message box: some program waits for a click): its id, else 0.
  std::uint32_t ModalWindow();

 private:
  std::unique_ptr<ChildServer> FProcess;
  std::string FDisplay;
  xcb_connection_t* FConnection = nullptr;
  std::uint32_t FStateAtom = 0, FModalAtom = 0;  // _NET_WM_STATE and its _MODAL value
};

// A TCP port free on 127.0.0.1 at this moment.
int FreeLoopbackPort();
