// Download benchmark on kernel TCP: the real ombrevia-download executable, under an Xvfb of
// its own, beside `curl -o` and `aria2c -x16 -s16 -k1M`, interleaved in the same run, each
// process timed whole (start to exit) with its CPU time, every output checked byte for byte.
//
// Links are emulated by linkemu (a network namespace joined to this one by TUN devices: a
// one-way delay, a shared drop-tail bottleneck, random loss; kernel TCP at both ends), with
// nginx serving the package inside the namespace; the loopback rows use an nginx on
// 127.0.0.1. The fault rows use FaultHttpServer in the namespace instead of nginx. The tool
// asks a small query service on 127.0.0.1, which answers with the package's URL and "salva",
// so that it downloads and closes without a click.
//
// Beside the loopback rows, `curl -Z --parallel-max 12` asks the tool's own 32 KiB ranges
// with the bodies discarded: the yardstick for the tool's CPU per GiB.
//
// Needs root (the namespace), linkemu's folder, and the Debian packages
// xvfb nginx-light curl aria2 openssl iproute2 gcc.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchProcess.h"
#include "bench/BenchServers.h"
#include "bench/FaultHttpServer.h"
#include "tools/LoopbackHttpServer.h"

namespace {

namespace fs = std::filesystem;

// One range is 32768 bytes (32 KiB); writeRangesConfig cuts the package into pieces of this size
// for the yardstick.
constexpr long long kRange = 32768;        // what the tool asks per request
constexpr int kYardstickParallel = 12;     // curl -Z --parallel-max: the tool's default connections
constexpr double kWideSpread = 0.25;       // (max - min) / median beyond which a row should run again
// linkShare marks a lossless link row " LOW" when curl's fastest run carried less than 85 % of the
// link's nominal rate.
constexpr double kLinkShareWanted = 0.85;  // curl's best run below this share of a lossless link: the wire lags

// printUsage follows this text with the row keys from allRows, so the list of keys cannot fall out
// of step with the table.
const char* const kUsage = R"(usage: download_bench [options]
  --linkemu DIR        linkemu's folder (link.sh, linkemu.c); default $LINKEMU_DIR
  --tool [LABEL=]EXE   the tool to measure (repeatable: builds compared in one run);
                       default the ombrevia-download built beside this bench
  --connections N,...  DownloadConnections for each tool (default: the tool's own)
  --rows KEY,...       the rows to run (default all; keys below)
  --runs N             runs of each contestant per row, interleaved (default 3)
  --mib N              every row at N MiB instead of its own size
  --timeout SECONDS    a process still running then is killed and counts as failed (default 600)
  --keep               keep the work folder (/tmp/download_bench.*)
Needs root, and: xvfb nginx-light curl aria2 openssl iproute2 gcc (Debian packages).
)";

// ---- the rows ---------------------------------------------------------------------------

enum class Via { Nginx, NginxTls, Faults };

// One line of the benchmark: which server to use, over which link shape and at what size. Options
// and RowResult point into allRows' static vector, so each Row lives as long as the program.
struct Row {
  std::string Key;
  std::string Title;
  std::optional<LinkShape> Link;  // none: loopback, no link
  Via Server = Via::Nginx;
  Fault Faults = Fault::None;
  long MiB = 0;
  bool Yardstick = false;  // curl -Z with the tool's ranges beside (CPU per GiB)
};

// The LinkShape fields are in the order round trip, rate, loss: a 40 ms round trip, 100 Mbit/s, no
// loss. printFaultTable prints it in its header through describe.
const LinkShape kFaultLink{40, 100, 0};  // the fault rows' link

// The vector is built on first use and never changes afterwards, so the pointers that parse keeps
// stay valid. Its order decides the order in which rows run and in which they are printed.
const std::vector<Row>& allRows() {
  static const std::vector<Row> rows = {
      {"100M", "100 Mbit/s, 20 ms", LinkShape{20, 100, 0}, Via::Nginx, Fault::None, 64},
      {"1G", "1 Gbit/s, 2 ms", LinkShape{2, 1000, 0}, Via::Nginx, Fault::None, 64},
      {"20M-200ms", "20 Mbit/s, 200 ms", LinkShape{200, 20, 0}, Via::Nginx, Fault::None, 64},
      {"50M-1%", "50 Mbit/s, 40 ms, 1 % loss", LinkShape{40, 50, 1}, Via::Nginx, Fault::None, 16},
      {"10M-2%", "10 Mbit/s, 80 ms, 2 % loss", LinkShape{80, 10, 2}, Via::Nginx, Fault::None, 8},
      {"loopback", "loopback", std::nullopt, Via::Nginx, Fault::None, 512, true},
      {"https-loopback", "HTTPS + HTTP/2, loopback", std::nullopt, Via::NginxTls, Fault::None, 512, true},
      {"https-100M", "HTTPS + HTTP/2, 100 Mbit/s, 20 ms", LinkShape{20, 100, 0}, Via::NginxTls, Fault::None, 64},
      {"clean", "no fault (the fault rows' baseline)", kFaultLink, Via::Faults, Fault::None, 16},
      {"resets", "10 % of replies reset", kFaultLink, Via::Faults, Fault::ResetTenPercent, 16},
      {"503", "30 % answered 503", kFaultLink, Via::Faults, Fault::Unavailable30Percent, 16},
      {"early-resets", "5 early resets", kFaultLink, Via::Faults, Fault::FiveEarlyResets, 16},
      {"range-ignored", "Range ignored on 10 % of requests", kFaultLink, Via::Faults, Fault::RangeIgnoredTenPercent,
       16},
  };
  return rows;
}

// For example {80, 10, 2} gives "10 Mbit/s, 80 ms, 2 % loss". The loss is cast to int, so a
// fractional loss is shown cut down to a whole number.
std::string describe(const LinkShape& link) {
  char text[80];
  std::snprintf(text, sizeof text, "%g Mbit/s, %g ms", link.Megabits, link.RoundTripMs);
  // text decays to const char*, and adding a std::string to it builds a string; the lossless
  // branch converts the buffer to a string directly.
  return link.LossPercent > 0 ? text + (", " + std::to_string(static_cast<int>(link.LossPercent)) + " % loss") : text;
}

// ---- the contestants --------------------------------------------------------------------

enum class Kind { Tool, Curl, Aria2, CurlRanges };

// The kind picks how runOnce starts the contestant. Exe and Connections only matter for
// Kind::Tool.
struct Contestant {
  Kind What = Kind::Tool;
  std::string Label;
  std::string Exe;      // the tool's executable
  int Connections = 0;  // the tool's DownloadConnections; 0: its default
};

// One process run. Seconds and CpuSeconds come straight from RunProcess, and Failure stays empty
// exactly when Exact is true.
struct Measure {
  double Seconds = 0;
  double CpuSeconds = 0;
  bool Exact = false;   // finished, and its file is the package byte for byte
  std::string Failure;  // why not, in a few words
  int Gets = 0;         // fault rows: GET requests the server saw, and faults among them
  int Faults = 0;
};

// Every contestant of a row gets one Measure per run, and --runs is at least 1, so Runs is never
// empty when the statistics below read it.
struct Series {
  Contestant Who;
  std::vector<Measure> Runs;

  // field is a pointer to a double member, so one routine sorts either wall time or CPU time.
  std::vector<double> Sorted(double Measure::*field) const {
    std::vector<double> values;
    for (const Measure& run : Runs) values.push_back(run.*field);
    std::sort(values.begin(), values.end());
    return values;
  }
  // For an odd count it takes the middle value; for an even count it averages the two middle
  // values. For example {2, 3, 7} gives 3, and {2, 3, 5, 7} gives 4.
  double Median(double Measure::*field = &Measure::Seconds) const {
    const std::vector<double> s = Sorted(field);
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
  // The spread is measured on the wall time. For example {2, 3, 7} gives (7 - 2) / 3 ≈ 1.67, which
  // is above 0.25, so the series is wide.
  bool Wide() const {
    const std::vector<double> s = Sorted(&Measure::Seconds);
    return (s.back() - s.front()) / Median() > kWideSpread;
  }
  int ExactRuns() const {
    return static_cast<int>(std::count_if(Runs.begin(), Runs.end(), [](const Measure& run) { return run.Exact; }));
  }
  int MedianFaults() const { return MedianCount(&Measure::Faults); }
  int MedianGets() const { return MedianCount(&Measure::Gets); }
  // Unlike Median there is no averaging here: for an even count it takes the upper middle value,
  // so {1, 4} gives 4.
  int MedianCount(int Measure::*field) const {
    std::vector<int> counts;
    for (const Measure& run : Runs) counts.push_back(run.*field);
    std::sort(counts.begin(), counts.end());
    return counts[counts.size() / 2];
  }
};

// Of points into allRows. MiB is the size actually used, which --mib may have overridden. The
// loads are /proc/loadavg readings taken before and after the row's runs.
struct RowResult {
  const Row* Of = nullptr;
  long MiB = 0;
  std::vector<Series> All;  // the tools first, then curl, aria2c and the yardstick
  double LoadBefore = 0, LoadAfter = 0;

  // Returns the first series of that kind. For Kind::Tool that is the first tool; curl and aria2c
  // are always present in every row.
  const Series* Find(Kind kind) const {
    for (const Series& series : All)
      if (series.Who.What == kind) return &series;
    return nullptr;
  }
  // Matches on both kind and label, so printFaultTable can find the same tool build in the clean
  // row.
  const Series* Find(const Contestant& who) const {
    for (const Series& series : All)
      if (series.Who.What == who.What && series.Who.Label == who.Label) return &series;
    return nullptr;
  }
};

// ---- files ------------------------------------------------------------------------------

// A package that no misplaced range can pass for: every MiB differs from every other.
void makePackage(const std::string& path, long long bytes) {
  // Each MiB block is filled from an mt19937_64 seeded with the block's index, so the same size
  // always produces the same bytes. The final write is cut short when the size is not a whole
  // number of MiB.
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  for (long long written = 0, index = 0; written < bytes; written += 1 << 20, ++index) {
    std::mt19937_64 pattern(static_cast<std::uint64_t>(index));
    for (std::uint64_t& word : block) word = pattern();
    out.write(reinterpret_cast<const char*>(block.data()), std::min<long long>(bytes - written, 1 << 20));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Compares the two files in 1 MiB chunks.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  // On an error, file_size returns the all-ones value. The error check therefore catches a missing
  // file even when the two sizes compare equal.
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  // The sizes match, so both streams reach end of file on the same read. gcount then gives the
  // length of the last partial chunk; end of file sets failbit but not badbit, which is why the
  // result is taken from bad().
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(left.gcount())))
      return false;
  }
  return !left.bad() && !right.bad();
}

// The parent folders are created first, so callers can write into folders that do not exist yet,
// such as the fresh root in runTool.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads the first field of /proc/loadavg, the one-minute average. It stays 0 if the file cannot be
// read.
double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// The query service on 127.0.0.1: names the package at `packageUrl`, with "salva".
std::unique_ptr<LoopbackHttpServer> queryService(const std::string& packageUrl, const std::string& name) {
  // Answers only the GetUrlDownload.php target. Every other target gets a 404, and the JSON body
  // is built by concatenating strings.
  return std::make_unique<LoopbackHttpServer>([packageUrl, name](const HttpRequest& request) {
    HttpReply reply;
    if (request.Target != "/web_download/GetUrlDownload.php") {
      reply.Status = 404;
      reply.Reason = "Not Found";
      return reply;
    }
    reply.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
    reply.Body =
        R"({"DownloadUrl":")" + packageUrl + R"(","DownloadFileName":")" + name + R"(","TipoOperazione":"salva"})";
    return reply;
  });
}

// ---- options ----------------------------------------------------------------------------

struct Options {
  // Tools already holds the expanded contestants, one per tool and --connections value. Rows holds
  // pointers into allRows.
  std::vector<Contestant> Tools;
  std::vector<const Row*> Rows;
  std::string Linkemu;
  int Runs = 3;
  long MiB = 0;  // 0: each row's own
  std::chrono::seconds Timeout{600};
  bool Keep = false;
};

// A trailing separator yields no empty last item, but an empty item between two separators is
// kept: "a,,b" gives "a", "", "b".
std::vector<std::string> splitList(const std::string& list, char separator = ',') {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, separator);) items.push_back(item);
  return items;
}

// LINKEMU_DIR is read before the arguments, so --linkemu overrides it. A value option given as the
// last argument has hasValue false and falls through to "unknown option". A non-numeric count
// makes stoi throw std::invalid_argument, which main reports together with the usage.
Options parse(int argc, char* argv[]) {
  Options options;
  std::vector<int> connections;
  std::vector<std::string> keys;
  if (const char* linkemu = std::getenv("LINKEMU_DIR")) options.Linkemu = linkemu;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tool" && hasValue) {
      const std::string value = argv[++i];
      const std::size_t equals = value.find('=');
      // "--tool new=/path/exe" gives the label "new". A value without '=' keeps the default label
      // "ombrevia-download".
      options.Tools.push_back({Kind::Tool, equals == std::string::npos ? "ombrevia-download" : value.substr(0, equals),
                               equals == std::string::npos ? value : value.substr(equals + 1)});
    } else if (arg == "--connections" && hasValue) {
      for (const std::string& count : splitList(argv[++i])) connections.push_back(std::stoi(count));
    } else if (arg == "--rows" && hasValue) {
      keys = splitList(argv[++i]);
    } else if (arg == "--runs" && hasValue) {
      // Runs, the size and the timeout are all clamped to at least 1. An empty Runs would break
      // Series' median.
      options.Runs = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--mib" && hasValue) {
      options.MiB = std::max(1L, std::stol(argv[++i]));
    } else if (arg == "--linkemu" && hasValue) {
      options.Linkemu = argv[++i];
    } else if (arg == "--timeout" && hasValue) {
      options.Timeout = std::chrono::seconds(std::max(1, std::stoi(argv[++i])));
    } else if (arg == "--keep") {
      options.Keep = true;

    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  // When no --tool is given, the tool is the executable whose path the build puts in
  // OMBREVIA_DOWNLOAD_EXE.
  if (options.Tools.empty()) options.Tools.push_back({Kind::Tool, "ombrevia-download", OMBREVIA_DOWNLOAD_EXE});
  // Builds every pairing of tool and count. For example, tools A and B with "--connections 4,8"
  // give A c=4, A c=8, B c=4, B c=8, each one measured separately.
  if (!connections.empty()) {
    std::vector<Contestant> each;
    for (const Contestant& tool : options.Tools)
      for (int count : connections)
        each.push_back({Kind::Tool, tool.Label + " c=" + std::to_string(count), tool.Exe, count});
    options.Tools = each;
  }
  // Rows keep the order of allRows, not the order of the keys given. A key repeated in --rows
  // still selects its row only once.
  for (const Row& row : allRows())
    if (keys.empty() || std::find(keys.begin(), keys.end(), row.Key) != keys.end()) options.Rows.push_back(&row);
  // An unknown key throws invalid_argument, so main prints the usage with the list of valid keys.
  for (const std::string& key : keys)
    if (std::none_of(allRows().begin(), allRows().end(), [&](const Row& row) { return row.Key == key; }))
      throw std::invalid_argument("no row " + key);
  return options;
}

// Throws naming what is missing: programs, root, linkemu's folder.
void checkPrerequisites(const Options& options) {
  // Looks for each program as an executable file in the PATH folders, or in /usr/bin:/bin when
  // PATH is unset. It reports all the missing programs at once.
  std::vector<std::string> missing;
  const char* path = std::getenv("PATH");
  const auto found = [&](const std::string& program) {
    for (const std::string& folder : splitList(path ? path : "/usr/bin:/bin", ':'))
      if (::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
  };
  for (const char* program : {"Xvfb", "nginx", "curl", "aria2c", "openssl", "ip", "gcc", "bash"})
    if (!found(program)) missing.push_back(program);
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += " " + name;
    throw std::runtime_error("not found in PATH:" + names +
                             " (apt-get install xvfb nginx-light curl aria2 openssl iproute2 gcc)");
  }
  // A Row's optional Link converts to true when the row has a link. Loopback-only selections
  // therefore run without root and without linkemu.
  const bool needsLink =
      std::any_of(options.Rows.begin(), options.Rows.end(), [](const Row* row) { return row->Link; });
  if (needsLink && ::geteuid() != 0) throw std::runtime_error("the link rows need root (a network namespace)");
  if (needsLink && options.Linkemu.empty())
    throw std::runtime_error(
        "the link rows need linkemu: --linkemu DIR or LINKEMU_DIR (or --rows loopback,https-loopback)");
}

// runRow prints curl's share of the link before the tables section defines this function.
std::string linkShare(const RowResult& result, const Series& curl);

// ---- the bench --------------------------------------------------------------------------

class Bench {
 public:
  explicit Bench(Options options);
  std::vector<RowResult> Run();

 private:
  // Url is what the downloader fetches and QueryBase is the query service the tool is pointed at.
  // Faults is set only on fault rows; it points at the row's server, which runRow owns.
  struct Target {
    std::string Url;
    std::string Name;
    std::string Package;
    std::string QueryBase;
    bool Tls = false;
    FaultHttpServer* Faults = nullptr;
  };

  RowResult runRow(const Row& row);
  std::string package(long mib);
  std::string packageUrl(const Row& row, const std::string& name);
  Measure runOnce(const Contestant& who, const Target& target);
  ProcessRun runTool(const Contestant& tool, const Target& target, std::string& output, std::string& log,
                     std::string& dialog);
  bool screenshotDialog(std::string& shot);
  std::vector<std::string> peerCommand(const Contestant& peer, const Target& target, const std::string& output);
  void writeRangesConfig(const Target& target);

  Options FOptions;
  std::string FWork;
  std::string FPackages;
  std::vector<std::string> FEnvironment;
  std::unique_ptr<Xvfb> FDisplay;
  Certificates FCertificates;
  // Declared before the servers that live in it: it goes after them.
  std::unique_ptr<EmulatedLink> FLink;
  std::unique_ptr<Nginx> FLinkNginx;
  std::unique_ptr<Nginx> FLoopbackNginx;
  int FLoopbackHttp = 0, FLoopbackHttps = 0;
  // It also numbers the kept files: failed-N.log and dialog-N.png share the same N.
  int FFailedRuns = 0;  // any: the work folder stays, with the logs and the dialogs' screenshots
};

constexpr int kLinkHttpPort = 8080, kLinkHttpsPort = 8443;  // in the namespace, which is ours alone

std::string nginxUrl(const Row& row, const std::string& host, int httpPort, int httpsPort, const std::string& name) {
  const bool tls = row.Server == Via::NginxTls;
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(tls ? httpsPort : httpPort) + "/" + name;
}

// mkdtemp fills in the XXXXXX in place. The Xvfb and the certificates are made once and shared by
// every row; both nginx servers use the same certificates.
Bench::Bench(Options options) : FOptions(std::move(options)) {
  char pattern[] = "/tmp/download_bench.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
  FWork = pattern;
  FPackages = FWork + "/packages";
  fs::create_directories(FPackages);
  FEnvironment = LocalEnvironment();
  FDisplay = std::make_unique<Xvfb>(FWork + "/xvfb.log");
  FCertificates = MakeCertificates(FWork + "/tls");
}

// Servers and the link are only brought up when a row needs them, in packageUrl.
std::vector<RowResult> Bench::Run() {
  std::printf("work folder %s; tools on Xvfb %s\n", FWork.c_str(), FDisplay->Display().c_str());
  for (const Contestant& tool : FOptions.Tools) std::printf("  %s: %s\n", tool.Label.c_str(), tool.Exe.c_str());
  std::vector<RowResult> results;
  for (const Row* row : FOptions.Rows) results.push_back(runRow(*row));
  // They are released explicitly, servers before the link, so the namespace is gone before the
  // work folder is removed. If an exception leaves Run, the destructors release them instead, and
  // the folder stays.
  FLoopbackNginx.reset();
  FLinkNginx.reset();
  FLink.reset();
  if (FOptions.Keep || FFailedRuns > 0)
    std::printf("\nthe work folder stays: %s\n", FWork.c_str());
  else
    fs::remove_all(FWork);
  return results;
}

// Packages are cached by size, so rows of the same size share one file. For example 64 MiB gives
// pkg64.bin of 67108864 bytes.
std::string Bench::package(long mib) {
  const std::string name = "pkg" + std::to_string(mib) + ".bin";
  if (!fs::exists(FPackages + "/" + name)) makePackage(FPackages + "/" + name, mib * 1024LL * 1024LL);
  return name;
}

// Brings up what the row's server needs (the link with its shape, nginx) and names the package there.
std::string Bench::packageUrl(const Row& row, const std::string& name) {
  // Loopback nginx starts on the first loopback row and serves every later one. Its two ports are
  // chosen once, so TLS and plain rows share the same server.
  if (!row.Link) {
    if (!FLoopbackNginx) {
      FLoopbackHttp = FreeLoopbackPort();
      FLoopbackHttps = FreeLoopbackPort();
      FLoopbackNginx = std::make_unique<Nginx>(FWork + "/nginx-loopback", "", "127.0.0.1", FLoopbackHttp,
                                               FLoopbackHttps, FPackages, FCertificates);
    }
    return nginxUrl(row, "127.0.0.1", FLoopbackHttp, FLoopbackHttps, name);
  }
  // The link is created on the first link row, then reshaped for each row. Shape breaks open
  // connections, but the nginx in the namespace keeps serving.
  if (!FLink) FLink = std::make_unique<EmulatedLink>(FOptions.Linkemu);
  FLink->Shape(*row.Link);
  if (!FLinkNginx)
    FLinkNginx = std::make_unique<Nginx>(FWork + "/nginx-link", EmulatedLink::kNamespace, EmulatedLink::kServerAddress,
                                         kLinkHttpPort, kLinkHttpsPort, FPackages, FCertificates);
  // Clients reach it through the namespace's server address on the fixed ports.
  return nginxUrl(row, EmulatedLink::kServerAddress, kLinkHttpPort, kLinkHttpsPort, name);
}

// Steps in order: package, server URL, query service, contestants. Then runs × contestants process
// runs, then one printed summary line per contestant.
RowResult Bench::runRow(const Row& row) {
  RowResult result;
  result.Of = &row;
  result.MiB = FOptions.MiB ? FOptions.MiB : row.MiB;
  const auto started = std::chrono::steady_clock::now();
  Target target;
  target.Name = package(result.MiB);
  target.Package = FPackages + "/" + target.Name;
  target.Tls = row.Server == Via::NginxTls;
  // This is also done on fault rows: it applies kFaultLink's shape before the fault server takes
  // over the URL. The link nginx is started on those rows too.
  target.Url = packageUrl(row, target.Name);
  std::unique_ptr<FaultHttpServer> faults;
  if (row.Server == Via::Faults) {
    faults = std::make_unique<FaultHttpServer>(EmulatedLink::NamespacePath(), EmulatedLink::kServerAddress, FPackages,
                                               row.Faults);
    target.Url = faults->BaseUrl() + "/" + target.Name;
    target.Faults = faults.get();
  }
  // The query service lives only for this row, because its unique_ptr is released when runRow
  // returns.
  const auto query = queryService(target.Url, target.Name);
  target.QueryBase = query->BaseUrl();

  // This order (tools, curl, aria2c, yardstick) is the one RowResult promises and the tables rely
  // on.
  for (const Contestant& tool : FOptions.Tools) result.All.push_back({tool, {}});
  result.All.push_back({{Kind::Curl, "curl -o", "", 0}, {}});
  result.All.push_back({{Kind::Aria2, "aria2c -x16 -s16 -k1M", "", 0}, {}});
  if (row.Yardstick) {
    result.All.push_back({{Kind::CurlRanges, "curl -Z, the tool's ranges", "", 0}, {}});
    // The range list depends on the row's URL and size, so it is rewritten for every yardstick
    // row.
    writeRangesConfig(target);
  }
  std::printf("\n== %s: %ld MiB, %s, %d runs\n", row.Title.c_str(), result.MiB, target.Url.c_str(), FOptions.Runs);
  std::fflush(stdout);
  result.LoadBefore = loadAverage();
  const std::size_t count = result.All.size();
  // The start is rotated: with three contestants, run 0 runs 0,1,2, run 1 runs 1,2,0, and run 2
  // runs 2,0,1. No contestant always goes first into a cold or warm server.
  for (int run = 0; run < FOptions.Runs; ++run)
    for (std::size_t k = 0; k < count; ++k) {  // each run starts with another contestant
      Series& series = result.All[(k + static_cast<std::size_t>(run)) % count];
      // Called with the run's index before each contestant. Gets and Faults are read afterwards in
      // runOnce for that one process.
      if (faults) faults->BeginRun(run);
      series.Runs.push_back(runOnce(series.Who, target));
    }
  result.LoadAfter = loadAverage();
  // CPU per GiB is the median CPU time divided by the size in GiB. For example, 0.5 s for 64 MiB
  // (0.0625 GiB) gives 8 s/GiB.
  const double gib = static_cast<double>(result.MiB) / 1024;
  for (const Series& series : result.All) {
    const std::vector<double> seconds = series.Sorted(&Measure::Seconds);
    std::printf("  %-30s %8.2f s [%.2f-%.2f]%s  CPU %5.2f s/GiB  %d/%zu byte-exact", series.Who.Label.c_str(),
                series.Median(), seconds.front(), seconds.back(), series.Wide() ? " wide" : "",
                series.Median(&Measure::CpuSeconds) / gib, series.ExactRuns(), series.Runs.size());
    if (target.Faults) std::printf("  faults met %d in %d GETs", series.MedianFaults(), series.MedianGets());
    std::printf("\n");
  }
  // Find never returns null here, because every row gets a curl series.
  if (row.Link)
    std::printf("  curl -o reached %s of the link's rate\n", linkShare(result, *result.Find(Kind::Curl)).c_str());
  std::printf("  load %.2f -> %.2f, row %.0f s\n", result.LoadBefore, result.LoadAfter,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  std::fflush(stdout);
  return result;
}

// The peer log path is shared by all peers and overwritten each run. runTool changes both output
// and log for the tool.
Measure Bench::runOnce(const Contestant& who, const Target& target) {
  std::string output, log = FWork + "/peer.log", dialog;
  ProcessRun run;
  if (who.What == Kind::Tool) {
    run = runTool(who, target, output, log, dialog);
  } else {
    // The yardstick sends its bodies to /dev/null, so it has no output to compare. An empty output
    // also skips the byte check below.
    output = who.What == Kind::CurlRanges ? "" : FWork + "/out/" + target.Name;
    fs::create_directories(FWork + "/out");
    fs::remove(output);
    // Both the earlier output and aria2c's control file are removed, so neither can resume from
    // the previous run.
    fs::remove(output + ".aria2");
    run = RunProcess(peerCommand(who, target, output), FEnvironment, log, FOptions.Timeout);
  }
  Measure measure;
  measure.Seconds = run.Seconds;
  measure.CpuSeconds = run.CpuSeconds;
  if (target.Faults) {
    measure.Gets = target.Faults->Gets();
    measure.Faults = target.Faults->Faults();
  }
  // The first matching cause wins: a dialog, then a timeout, a signal, an exit code, and only then
  // the byte comparison.
  if (run.GaveUp)
    measure.Failure = "a message box waited for a click (" + dialog + ")";
  else if (run.TimedOut)
    measure.Failure = "timed out";
  else if (run.Signal != 0)
    measure.Failure =
        std::string("ended by signal ") + std::to_string(run.Signal) + " (" + ::strsignal(run.Signal) + ")";
  else if (run.ExitCode != 0)
    measure.Failure = "exit " + std::to_string(run.ExitCode);
  else if (!output.empty() && !sameFile(output, target.Package))
    measure.Failure = "not byte-exact";
  measure.Exact = measure.Failure.empty();
  // The output is removed after every run, so the disk does not fill with large downloads across
  // many runs.
  if (!output.empty()) fs::remove(output);
  if (!measure.Exact) {
    // The failure counter rises before the copy. screenshotDialog names its shot with FFailedRuns
    // + 1 beforehand, so dialog-N.png belongs to failed-N.log.
    const std::string kept = FWork + "/failed-" + std::to_string(++FFailedRuns) + ".log";
    fs::copy_file(log, kept, fs::copy_options::overwrite_existing);
    std::fprintf(stderr, "  %s: %s after %.1f s; its output is in %s, the end of it:\n%s", who.Label.c_str(),
                 measure.Failure.c_str(), run.Seconds, kept.c_str(), LogTail(log, 8).c_str());
  }
  return measure;
}

// A fresh system root whose common settings name the query service, a fresh home (no
// resume record from an earlier run), and an xdg-open that does nothing ("salva" opens
// the download folder). A message box ends the run: the tool waits for a click that never
// comes; its screenshot goes to `dialog`.
ProcessRun Bench::runTool(const Contestant& tool, const Target& target, std::string& output, std::string& log,
                          std::string& dialog) {
  // The root and home are wiped every run, so no settings or resume state carry over from one run
  // to the next.
  const std::string root = FWork + "/root", home = FWork + "/home";
  fs::remove_all(root);
  fs::remove_all(home);
  // The settings file has an INI section with CRLF line ends. The CA and the connection count are
  // written only when the row uses TLS or the count is above 0.
  std::string settings = "[SOFTWARE\\QUARNELL\\COMMON]\r\nDownloadServer=" + target.QueryBase + "\r\n";
  if (target.Tls) settings += "CaCertificates=" + FCertificates.Ca + "\r\n";
  if (tool.Connections > 0) settings += "DownloadConnections=" + std::to_string(tool.Connections) + "\r\n";
  writeText(root + "/Quarnell/Common/qngcommon.ini", settings);
  writeText(FWork + "/bin/xdg-open", "#!/bin/sh\nexit 0\n");
  // owner_all gives the owner read, write and execute, so the script can run. Because FWork/bin
  // comes first on PATH, this script is found before any system xdg-open.
  fs::permissions(FWork + "/bin/xdg-open", fs::perms::owner_all);
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);  // also the runtime folder: owner only
  // Checked before every tool run, so a dead display shows up with the end of its log rather than
  // as a failing tool.
  if (!FDisplay->Running()) throw std::runtime_error("Xvfb has stopped: " + LogTail(FWork + "/xvfb.log"));
  const char* path = std::getenv("PATH");
  const std::vector<std::string> environment = {
      "QUARNELL_ROOT=" + root,   "DISPLAY=" + FDisplay->Display(),
      "QT_QPA_PLATFORM=xcb",     "HOME=" + home,
      "XDG_RUNTIME_DIR=" + home, "PATH=" + FWork + "/bin:" + (path ? path : "/usr/bin:/bin"),
  };
  output = root + "/Quarnell/Download/" + target.Name;
  log = FWork + "/tool.log";
  // The callback looks for a modal window and saves its screenshot. runOnce reads the run's GaveUp
  // as a waiting dialog.
  return RunProcess({tool.Exe}, environment, log, FOptions.Timeout, [&] { return screenshotDialog(dialog); });
}

// Whether a message box is on screen; if so, its screenshot is saved in the work folder, as `shot`.
bool Bench::screenshotDialog(std::string& shot) {
  // ModalWindow returns 0 when there is no modal window, and the run goes on.
  const std::uint32_t window = FDisplay->ModalWindow();
  if (window == 0) return false;
  shot = FWork + "/dialog-" + std::to_string(FFailedRuns + 1) + ".png";
  std::vector<std::string> environment = FEnvironment;
  environment.push_back("DISPLAY=" + FDisplay->Display());
  // The screenshot program gets the window id and the target file, with a 30 s limit. Its result
  // is not checked: the dialog still ends the run.
  RunProcess({SCREENSHOT_EXE, std::to_string(window), shot}, environment, FWork + "/screenshot.log",
             std::chrono::seconds(30));
  return true;
}

// The peers as a user would run them, told to trust the bench's CA and to retry what fails
// (so that they finish on the fault rows: curl starts over, aria2c retries the segment).
std::vector<std::string> Bench::peerCommand(const Contestant& peer, const Target& target, const std::string& output) {
  switch (peer.What) {
    case Kind::Curl: {
      // -q skips any curlrc. -f turns HTTP errors such as the 503s into failures, which
      // --retry-all-errors retries up to 30 times, one second apart.
      std::vector<std::string> command = {"curl", "-q", "-sS", "-f", "--retry", "30", "--retry-all-errors"};
      command.insert(command.end(), {"--retry-delay", "1"});
      if (target.Tls) command.insert(command.end(), {"--cacert", FCertificates.Ca});
      command.insert(command.end(), {"-o", output, target.Url});
      return command;
    }
    case Kind::Aria2: {
      // -k1M: 16 pieces whatever the size (by default a piece is at least 20 MiB, which makes
      // one connection for 16 MiB and three for 64 MiB).
      std::vector<std::string> command = {"aria2c", "-x16", "-s16", "-k1M", "--retry-wait=1", "--max-tries=30"};
      command.insert(command.end(), {"--no-conf", "--allow-overwrite=true", "--auto-file-renaming=false"});
      command.insert(command.end(), {"--show-console-readout=false", "--summary-interval=0"});
      command.insert(command.end(), {"--console-log-level=warn"});
      if (target.Tls) command.push_back("--ca-certificate=" + FCertificates.Ca);
      // Given -d and -o, aria2c writes to output's own folder and name, the path runOnce compares
      // and removes.
      command.insert(command.end(), {"-d", fs::path(output).parent_path().string(), "-o", target.Name, target.Url});
      return command;
    }
    case Kind::CurlRanges:
      // The requests come from ranges.cfg, made by writeRangesConfig for this row, with up to 12
      // transfers at once.
      return {
          "curl", "-q", "-sS", "-Z", "--parallel-max", std::to_string(kYardstickParallel), "-K", FWork + "/ranges.cfg"};
    case Kind::Tool: break;
  }
  throw std::logic_error("the tool is no peer");
}

// The tool's requests: 32 KiB ranges, the last one ending at the length.
void Bench::writeRangesConfig(const Target& target) {
  // Worked example with a length of 65536: the ranges are "0-32767" and then "32768-65536",
  // because the last end is the length itself rather than length - 1.
  const long long length = static_cast<long long>(fs::file_size(target.Package));
  std::string config;
  for (long long start = 0; start < length; start += kRange) {
    const long long end = start + kRange < length ? start + kRange - 1 : length;
    // In a curl config, "next" starts a new transfer's options. This is why fail and cacert are
    // repeated in every block.
    if (start > 0) config += "next\n";
    config += "url = \"" + target.Url + "\"\nrange = \"" + std::to_string(start) + "-" + std::to_string(end) +
              "\"\noutput = \"/dev/null\"\nfail\n";
    if (target.Tls) config += "cacert = \"" + FCertificates.Ca + "\"\n";
  }
  writeText(FWork + "/ranges.cfg", config);
}

// ---- the tables -------------------------------------------------------------------------

std::string figure(const Series& series) {
  // The median wall time, with "*" when the spread is wide, as the note under the tables explains.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f s%s", series.Median(), series.Wide() ? "*" : "");
  return text;
}

// A value above 1 means a is slower. For example 12 s against 10 s gives "1.20". A missing b, such
// as no clean row, gives "-".
std::string ratio(const Series& a, const Series* b) {
  if (!b) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a.Median() / b->Median());
  return text;
}

// Counts exact runs over all contestants of the row and names those with any failure. For example
// "8/9, curl -o failed".
std::string exactness(const RowResult& result) {
  int exact = 0;
  std::size_t runs = 0;
  std::string failed;
  for (const Series& series : result.All) {
    exact += series.ExactRuns();
    runs += series.Runs.size();
    if (series.ExactRuns() < static_cast<int>(series.Runs.size())) failed += ", " + series.Who.Label + " failed";
  }
  return std::to_string(exact) + "/" + std::to_string(runs) + failed;
}

// Share of the link's rate that curl -o reached, whole process, in its median and its best
// run: "-" on loopback. A lossless link whose best run stays low did not give its rate (the
// wire lacked CPU): its row says nothing about the tool.
std::string linkShare(const RowResult& result, const Series& curl) {
  if (!result.Of->Link) return "-";
  // MiB × 8 × 1.048576 converts 2^20 bytes to decimal megabits. For example, 64 MiB is about 536.9
  // Mbit; a 6 s median on a 100 Mbit/s link gives 536.9 / 6 / 100 ≈ 89 %.
  const double megabits = static_cast<double>(result.MiB) * 8 * 1.048576;
  const double median = megabits / curl.Median() / result.Of->Link->Megabits;
  const double best = megabits / curl.Sorted(&Measure::Seconds).front() / result.Of->Link->Megabits;
  char text[64];
  std::snprintf(text, sizeof text, "%.0f %% (best %.0f %%)%s", median * 100, best * 100,
                result.Of->Link->LossPercent == 0 && best < kLinkShareWanted ? " LOW" : "");
  return text;
}

// Median CPU seconds × 1024 / MiB. For example, 0.5 s over 512 MiB gives 1.00 s/GiB.
std::string cpuPerGiB(const RowResult& result, const Series* series) {
  if (!series) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                series->Median(&Measure::CpuSeconds) * 1024 / static_cast<double>(result.MiB));
  return text;
}

int toolCount(const RowResult& result) {
  return static_cast<int>(std::count_if(result.All.begin(), result.All.end(),
                                        [](const Series& series) { return series.Who.What == Kind::Tool; }));
}

// The row's title, with the tool's label when several tools ran.
std::string rowLabel(const RowResult& result, const Series& tool) {
  // With several tools, each one gets its own line per row, and the label tells them apart.
  return result.Of->Title + (toolCount(result) > 1 ? " (" + tool.Who.Label + ")" : "");
}

// Fault rows are left out. curl and aria2c are always present, so dereferencing Find is sound.
// exactness covers the whole row, not only the tool on that line.
void printLinkTable(const std::vector<RowResult>& results) {
  std::printf(
      "\n| Row | Size | tool | curl -o | aria2c | tool / curl | tool / aria2c | byte-exact | curl's share "
      "of the link | CPU s/GiB tool, curl, aria2c | load |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const RowResult& result : results) {
    if (result.Of->Server == Via::Faults) continue;
    const Series& curl = *result.Find(Kind::Curl);
    const Series& aria2 = *result.Find(Kind::Aria2);
    for (const Series& tool : result.All)
      if (tool.Who.What == Kind::Tool)
        std::printf("| %s | %ld MiB | %s | %s | %s | %s | %s | %s | %s | %s, %s, %s | %.1f-%.1f |\n",
                    rowLabel(result, tool).c_str(), result.MiB, figure(tool).c_str(), figure(curl).c_str(),
                    figure(aria2).c_str(), ratio(tool, &curl).c_str(), ratio(tool, &aria2).c_str(),
                    exactness(result).c_str(), linkShare(result, curl).c_str(), cpuPerGiB(result, &tool).c_str(),
                    cpuPerGiB(result, &curl).c_str(), cpuPerGiB(result, &aria2).c_str(), result.LoadBefore,
                    result.LoadAfter);
  }
}

// Only rows with a yardstick print lines. The ratio divides the tool's median CPU by curl -Z's
// median CPU.
void printCpuTable(const std::vector<RowResult>& results) {
  std::printf(
      "\n| CPU per GiB | tool | curl -Z --parallel-max %d, the tool's ranges | tool / curl -Z | curl -Z time |\n"
      "|---|---|---|---|---|\n",
      kYardstickParallel);
  for (const RowResult& result : results) {
    const Series* yardstick = result.Find(Kind::CurlRanges);
    for (const Series& tool : result.All)
      if (yardstick && tool.Who.What == Kind::Tool)
        std::printf("| %s, %ld MiB | %s s | %s s | %.2f | %s |\n", rowLabel(result, tool).c_str(), result.MiB,
                    cpuPerGiB(result, &tool).c_str(), cpuPerGiB(result, yardstick).c_str(),
                    tool.Median(&Measure::CpuSeconds) / yardstick->Median(&Measure::CpuSeconds),
                    figure(*yardstick).c_str());
  }
}

void printFaultTable(const std::vector<RowResult>& results) {
  std::printf(
      "\n| Fault (%s) | Size | tool | tool / clean | curl -o | aria2c | faults met by tool, curl, aria2c | "
      "byte-exact | load |\n|---|---|---|---|---|---|---|---|---|\n",
      describe(kFaultLink).c_str());
  // If several fault rows had Fault::None, the last one would be taken as the baseline. When it
  // was not run, the "tool / clean" column shows "-".
  const RowResult* clean = nullptr;
  for (const RowResult& result : results)
    if (result.Of->Server == Via::Faults && result.Of->Faults == Fault::None) clean = &result;
  for (const RowResult& result : results) {
    if (result.Of->Server != Via::Faults) continue;
    const Series& curl = *result.Find(Kind::Curl);
    const Series& aria2 = *result.Find(Kind::Aria2);
    for (const Series& tool : result.All) {
      if (tool.Who.What != Kind::Tool) continue;
      // Matching by label pairs each tool build with its own clean run, not with the first tool.
      const Series* cleanTool = clean ? clean->Find(tool.Who) : nullptr;
      std::printf("| %s | %ld MiB | %s | %s | %s | %s | %d, %d, %d | %s | %.1f-%.1f |\n",
                  rowLabel(result, tool).c_str(), result.MiB, figure(tool).c_str(), ratio(tool, cleanTool).c_str(),
                  figure(curl).c_str(), figure(aria2).c_str(), tool.MedianFaults(), curl.MedianFaults(),
                  aria2.MedianFaults(), exactness(result).c_str(), result.LoadBefore, result.LoadAfter);
    }
  }
}

// Each table is printed only if some row feeds it, so a --rows selection prints no empty tables.
void printTables(const std::vector<RowResult>& results) {
  const auto any = [&](const auto& holds) { return std::any_of(results.begin(), results.end(), holds); };
  if (any([](const RowResult& result) { return result.Of->Server != Via::Faults; })) printLinkTable(results);
  if (any([](const RowResult& result) { return result.Of->Yardstick; })) printCpuTable(results);
  if (any([](const RowResult& result) { return result.Of->Server == Via::Faults; })) printFaultTable(results);
  std::printf(
      "\nMedians of the runs; * marks a spread (max - min) over %.0f %% of the median: run the row again "
      "(--rows KEY). Ratios are of the medians.\n",
      kWideSpread * 100);
}

void printUsage(FILE* to) {
  std::fprintf(to, "%s  rows:", kUsage);
  for (const Row& row : allRows()) std::fprintf(to, " %s", row.Key.c_str());
  std::fprintf(to, "\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  // --help is honoured only as the single argument. Anywhere else it counts as an unknown option.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    printUsage(stdout);
    return 0;
  }
  try {
    const Options options = parse(argc, argv);
    checkPrerequisites(options);
    // Installed after the checks and before any server or namespace exists, so a stop during the
    // rows still unwinds through the owners' destructors.
    InstallStopHandler();
    const auto started = std::chrono::steady_clock::now();
    const double load = loadAverage();
    // The Bench is a temporary: its Xvfb and any remaining servers go at the end of this
    // statement, before the tables print.
    std::vector<RowResult> results = Bench(options).Run();
    printTables(results);
    std::printf("\nthe whole bench took %.1f min; load average %.2f at the start, %.2f at the end\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60, load,
                loadAverage());
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "download_bench: %s\n", error.what());
    printUsage(stderr);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "download_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
