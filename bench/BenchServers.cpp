#include "bench/BenchServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Uses the stream's default six significant digits, so 12.5 gives "12.5" and 40 gives "40".
std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Binary mode writes the text byte for byte; a failed open or write shows in the stream's state,
// checked once after the write.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// An xcb reply, freed with the owner.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> owned(T* reply) {
  // A null reply, from a failed request, gives an owner that frees nothing, so callers test it
  // before use.
  return Reply<T>(reply, &std::free);
}

// only_if_exists is 0, so the server creates the atom when it has none; a failed request gives
// XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const auto reply = owned(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// True only for a file that exists and is not empty; a missing file sets `error` instead of
// throwing, and an empty one counts as not yet written.
bool holdsText(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return !error && size > 0;
}

}  // namespace

// ---- the link ---------------------------------------------------------------------------

EmulatedLink::EmulatedLink(const std::string& linkemuDir) : FScript(linkemuDir + "/link.sh") {
  // Fails before anything is created or locked, so a wrong folder leaves nothing behind.
  if (!fs::is_regular_file(FScript))
    throw std::runtime_error("no link.sh in " + linkemuDir + " (--linkemu DIR or LINKEMU_DIR names linkemu's folder)");
  fs::create_directories(kWork);
  const std::string lock = std::string(kWork) + "/lock";
  FLock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a second bench fail at once instead of waiting; the lock lasts while FLock is
  // open, so it ends when the destructor closes it or the process exits.
  if (FLock < 0 || ::flock(FLock, LOCK_EX | LOCK_NB) != 0) {
    if (FLock >= 0) ::close(FLock);
    throw std::runtime_error("another download_bench is using the link (" + lock + ")");
  }
  // With the lock held, a linkemu.pid left in the work folder can only come from a run that ended
  // without destroying its link, so that link is removed first.
  if (fs::exists(std::string(kWork) + "/linkemu.pid")) {
    std::fprintf(stderr, "download_bench: removing the link that a killed run left\n");
    destroy();
  }
  // Checked after that cleanup, so a namespace still present was not made through this work
  // folder; the lock is closed by hand because a throwing constructor runs no destructor.
  if (fs::exists(NamespacePath())) {
    ::close(FLock);
    throw std::runtime_error(std::string("the network namespace ") + kNamespace +
                             " exists already, made by someone else (`link.sh destroy` removes it)");
  }
}

EmulatedLink::~EmulatedLink() {
  // destroy uses RunCleanupStep, so it runs even after a stop signal, and it only prints a
  // failure, so the lock is still closed.
  destroy();
  ::close(FLock);
}

void EmulatedLink::destroy() {
  try {
    RunCleanupStep({"bash", FScript, "destroy"}, environment(), std::string(kWork) + "/destroy.log");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "download_bench: removing the link: %s\n", error.what());
  }
}

void EmulatedLink::Shape(const LinkShape& shape) {
  // E.g. 80 ms, 10 Mbit/s and 0.5 % loss run "bash <dir>/link.sh up 80 10 0.5"; a failure throws
  // with the tail of up.log.
  RunStep({"bash", FScript, "up", number(shape.RoundTripMs), number(shape.Megabits), number(shape.LossPercent)},
          environment(), std::string(kWork) + "/up.log");
}

std::string EmulatedLink::NamespacePath() { return std::string("/var/run/netns/") + kNamespace; }

// The bench's environment without proxy variables, plus the work folder and the namespace name
// passed to link.sh.
std::vector<std::string> EmulatedLink::environment() const {
  std::vector<std::string> entries = LocalEnvironment();
  entries.push_back(std::string("LINKEMU_WORK=") + kWork);
  entries.push_back(std::string("LINKEMU_NS=") + kNamespace);
  return entries;
}

// ---- certificates -----------------------------------------------------------------------

Certificates MakeCertificates(const std::string& folder) {
  // Three openssl steps share openssl.log, which RunStep truncates each time, so a failure shows
  // only the failing step's output.
  fs::create_directories(folder);
  const Certificates made{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  const std::string caKey = folder + "/ca.key", request = folder + "/server.csr", extensions = folder + "/server.ext";
  const std::string log = folder + "/openssl.log";
  const std::vector<std::string> environment = LocalEnvironment();
  // A self-signed CA with a P-256 EC key left unencrypted (-nodes), valid for two days and allowed
  // only to sign certificates and revocation lists.
  RunStep({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:prime256v1",
           "-nodes",
           "-keyout",
           caKey,
           "-out",
           made.Ca,
           "-days",
           "2",
           "-subj",
           "/CN=download bench CA",
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"},
          environment, log);
  // The server's key and signing request, its CN being the link's server address.
  RunStep({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.Key,
           "-out", request, "-subj", std::string("/CN=") + EmulatedLink::kServerAddress},
          environment, log);
  writeText(extensions, std::string("subjectAltName=IP:") + EmulatedLink::kServerAddress +
                            ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  // The CA signs the request with those extensions; -CAcreateserial makes the serial file on first
  // use.
  RunStep({"openssl", "x509", "-req", "-in", request, "-CA", made.Ca, "-CAkey", caKey, "-CAcreateserial", "-out",
           made.Cert, "-days", "2", "-extfile", extensions},
          environment, log);
  return made;
}

// ---- nginx ------------------------------------------------------------------------------

Nginx::Nginx(const std::string& work, const std::string& netns, const std::string& address, int httpPort, int httpsPort,
             const std::string& root, const Certificates& certificates) {
  // Every file nginx writes, temporary folders included, is placed under `work` through the prefix
  // and the paths in the configuration.
  const std::string prefix = work + "/";
  fs::create_directories(prefix);
  const std::string pidFile = prefix + "nginx.pid", errors = prefix + "error.log";
  // A pid file from an earlier run would end the wait below before this nginx listens, so it is
  // removed first.
  fs::remove(pidFile);
  const std::string listen = address + ":";
  // daemon off and master_process off keep nginx in the foreground as one process, so it stays the
  // ChildServer's child and its SIGTERM reaches nginx itself.
  writeText(prefix + "nginx.conf", "daemon off;\nmaster_process off;\npid " + pidFile + ";\nerror_log " + errors +
                                       " warn;\nevents { worker_connections 1024; }\nhttp {\n"
                                       "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                                       "  default_type application/octet-stream;\n"
                                       "  client_body_temp_path " +
                                       prefix +
                                       "body;\n"
                                       "  proxy_temp_path " +
                                       prefix +
                                       "proxy;\n"
                                       "  fastcgi_temp_path " +
                                       prefix +
                                       "fastcgi;\n"
                                       "  uwsgi_temp_path " +
                                       prefix +
                                       "uwsgi;\n"
                                       "  scgi_temp_path " +
                                       prefix +
                                       "scgi;\n"
                                       "  server {\n"
                                       "    listen " +
                                       listen + std::to_string(httpPort) +
                                       ";\n"
                                       "    listen " +
                                       listen + std::to_string(httpsPort) +
                                       " ssl http2;\n"
                                       "    ssl_certificate " +
                                       certificates.Cert +
                                       ";\n"
                                       "    ssl_certificate_key " +
                                       certificates.Key +
                                       ";\n"
                                       "    root " +
                                       root + ";\n  }\n}\n");
  std::vector<std::string> command = {"nginx", "-p", prefix, "-c", prefix + "nginx.conf", "-e", errors};
  // With a namespace named, the command becomes "ip netns exec NS nginx ...", so the listening
  // addresses are those inside that namespace.
  if (!netns.empty()) command.insert(command.begin(), {"ip", "netns", "exec", netns});
  FProcess = std::make_unique<ChildServer>(command, prefix + "output.log");
  // nginx writes its pid file once it listens.
  for (int waited = 0; !holdsText(pidFile); waited += 20) {
    // Checked every 20 ms; the wait fails when nginx has exited or after about 10 s, with the
    // tails of both logs.
    CheckNotStopped();
    if (!FProcess->Running() || waited > 10000)
      throw std::runtime_error("nginx did not start:\n" + LogTail(errors) + LogTail(prefix + "output.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Xvfb -------------------------------------------------------------------------------

Xvfb::Xvfb(const std::string& log) {
  int fds[2];
  // O_CLOEXEC on both ends, and ChildServer clears it only on the write end it gets as keepOpen,
  // so the child inherits just that end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // E.g. a write end numbered 7 makes the command "Xvfb -displayfd 7 ...".
  const std::string fd = std::to_string(fds[1]);
  FProcess = std::make_unique<ChildServer>(
      std::vector<std::string>{"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, log,
      fds[1]);
  ::close(fds[1]);
  // The number and its newline come in separate writes; closing early would kill it.
  std::string display;
  char c = 0;
  // One byte per read until the newline, each waited for up to 10 s; a timeout, end of file or
  // error ends the loop with what was read.
  pollfd readable{fds[0], POLLIN, 0};
  while (::poll(&readable, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  ::close(fds[0]);
  // An empty number means Xvfb wrote nothing in time or exited first.
  if (display.empty()) throw std::runtime_error("Xvfb did not start:\n" + LogTail(log));
  // E.g. "1" becomes ":1", the form xcb_connect takes.
  FDisplay = ":" + display;
  FConnection = xcb_connect(FDisplay.c_str(), nullptr);
  // xcb_connect returns a connection object even when it fails, which still has to be disconnected
  // before throwing.
  if (xcb_connection_has_error(FConnection)) {
    xcb_disconnect(FConnection);
    throw std::runtime_error("cannot connect to Xvfb " + FDisplay);
  }
  // Both atoms are looked up once here and reused by every ModalWindow call.
  FStateAtom = atom(FConnection, "_NET_WM_STATE");
  FModalAtom = atom(FConnection, "_NET_WM_STATE_MODAL");
}

Xvfb::~Xvfb() { xcb_disconnect(FConnection); }

// Returns the first viewable direct child of the root whose _NET_WM_STATE lists
// _NET_WM_STATE_MODAL, or 0 when there is none or the tree cannot be read.
std::uint32_t Xvfb::ModalWindow() {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
  const auto tree = owned(xcb_query_tree_reply(FConnection, xcb_query_tree(FConnection, root), nullptr));
  if (!tree) return 0;
  const xcb_window_t* windows = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const auto attributes = owned(
        xcb_get_window_attributes_reply(FConnection, xcb_get_window_attributes(FConnection, windows[i]), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    // Asks for up to 16 values of type ATOM, the length being in 32-bit units; a window without
    // the property gives an empty value, so count is 0.
    const auto state = owned(xcb_get_property_reply(
        FConnection, xcb_get_property(FConnection, 0, windows[i], FStateAtom, XCB_ATOM_ATOM, 0, 16), nullptr));
    if (!state) continue;
    const auto* states = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
    // The value's length is in bytes, e.g. 8 bytes hold two atoms.
    const int count = xcb_get_property_value_length(state.get()) / static_cast<int>(sizeof(xcb_atom_t));
    if (std::find(states, states + count, FModalAtom) != states + count) return windows[i];
  }
  return 0;
}

int FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A failed socket call makes bind fail too, so both failures end in the same error.
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(probe);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  // ntohs turns the network-order port into a host number.
  return ntohs(address.sin_port);
}
