/*
 * Starts child processes with fork and exec and follows each through a pidfd, which poll reports
 * readable once the process has ended. A timed run polls in 50 ms rounds, kills the child on its
 * time limit, on `giveUp` or on a stop signal, then reaps it with wait4 to read its exit status
 * and CPU time. The signal handler only records the signal; CheckNotStopped turns it into an
 * exception from the main thread. A ChildServer keeps its pid and pidfd until it reaps the child,
 * either in Running or in its destructor.
 */
#include "bench/BenchProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <deque>
#include <fstream>
#include <stdexcept>

namespace {

// The last stop signal received, 0 while none; the handler writes it, and the polling loop and
// CheckNotStopped read it.
volatile sig_atomic_t gStopSignal = 0;

void onStopSignal(int signal) { gStopSignal = signal; }

// The result points into `words` and ends with the null that exec expects, so it is valid only
// while `words` lives unchanged.
std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> result;
  for (const std::string& word : words) result.push_back(const_cast<char*>(word.c_str()));
  result.push_back(nullptr);
  return result;
}

// Forks and execs `command`; the child writes into `output` (when >= 0), reads nothing and
// dies with the bench. `environment` null: this process's own. Everything the child needs
// is prepared before the fork: other threads may hold locks at that moment.
pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>* environment, int output,
            int keepOpen) {
  std::vector<char*> argv = pointers(command);
  // Empty when no environment is given; it is then never passed to exec.
  std::vector<char*> envp = environment ? pointers(*environment) : std::vector<char*>{};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG covers only a parent that dies after it is set; if the bench ended between
    // fork and prctl, the child has another parent by now, so it exits instead of running on.
    if (::getppid() != parent) _exit(127);
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, 0);
    // With no log descriptor, standard output and errors stay those of the bench.
    if (output >= 0) {
      ::dup2(output, 1);
      ::dup2(output, 2);
    }
    // Clearing FD_CLOEXEC in the child's own descriptor table lets this one descriptor survive
    // exec, while the parent's copy keeps the flag.
    if (keepOpen >= 0) ::fcntl(keepOpen, F_SETFD, 0);
    if (environment)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execvp(argv[0], argv.data());
    // Reached only when exec failed; _exit skips atexit handlers and the stdio buffers copied from
    // the bench.
    _exit(127);
  }
  return child;
}

int pidFd(pid_t process) {
  // The pidfd lets endsWithin wait for the end with poll and a timeout instead of blocking in
  // waitpid.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, process, 0));
  // A child that cannot be watched is killed and reaped before throwing, so it leaves no zombie
  // behind.
  if (fd < 0) {
    ::kill(process, SIGKILL);
    ::waitpid(process, nullptr, 0);
    throw std::runtime_error("pidfd_open failed");
  }
  return fd;
}

// Whether the process behind `pidfd` ends within `milliseconds` (0: already ended).
bool endsWithin(int pidfd, int milliseconds) {
  pollfd ended{pidfd, POLLIN, 0};
  // poll gives 1 when the process has ended, 0 on timeout and -1 when interrupted, e.g. by a stop
  // signal; only the first counts, so an interrupted wait just starts another round.
  return ::poll(&ended, 1, milliseconds) > 0;
}

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// RunProcess; a cleaning-up run (`stoppable` false) also runs, and runs to its end, after a stop signal.
ProcessRun runProcess(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                      const std::string& log, std::chrono::seconds limit, const std::function<bool()>& giveUp,
                      bool stoppable) {
  // A stop that came before the start throws here, so no new child is spawned.
  if (stoppable) CheckNotStopped();
  // O_CLOEXEC keeps this descriptor out of later children; the copies dup2 makes on 1 and 2 in the
  // child do not carry the flag.
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) throw std::runtime_error("cannot write " + log);
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = spawn(command, &environment, output, -1);
  ::close(output);
  const int pidfd = pidFd(child);
  ProcessRun run;
  bool killed = false;
  // Each round waits up to 50 ms, so the limit is checked about 20 times a second and giveUp, on
  // every fifth round, about 4 times.
  for (int round = 1; !endsWithin(pidfd, 50); ++round) {
    // After a successful kill the loop only waits for the end, so SIGKILL goes out once and
    // TimedOut or GaveUp keep the value that caused it.
    if (killed) continue;
    run.TimedOut = std::chrono::steady_clock::now() - started > limit;
    // GaveUp is set only when the limit has not passed, so at most one of the two reasons is
    // recorded.
    run.GaveUp = !run.TimedOut && giveUp && round % 5 == 0 && giveUp();
    if (run.TimedOut || run.GaveUp || (stoppable && gStopSignal)) killed = ::kill(child, SIGKILL) == 0;
  }
  int status = 0;
  rusage usage{};
  // EINTR from a stop signal just retries, since the child must be reaped either way; wait4 also
  // fills its resource usage.
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(pidfd);
  run.CpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // A killed child thus has ExitCode -1 and Signal 9.
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // Checked again once the child is reaped, so a stop during the run throws only when nothing is
  // left running.
  if (stoppable) CheckNotStopped();
  return run;
}

// Only the exit code decides, so a killed run fails too; e.g. {"bash", "link.sh", "up"} gives
// "bash link.sh failed" followed by the log's tail.
void throwUnlessDone(const ProcessRun& run, const std::vector<std::string>& command, const std::string& log) {
  if (run.ExitCode != 0)
    throw std::runtime_error(command[0] + " " + (command.size() > 1 ? command[1] : "") + " failed" +
                             (run.TimedOut ? " (timed out)" : "") + ":\n" + LogTail(log));
}

}  // namespace

void InstallStopHandler() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;  // no SA_RESTART: a waiting poll() returns at once
  sigemptyset(&action.sa_mask);
  // sa_flags stays zero, so interrupted waits return EINTR and the loops can look at gStopSignal.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void CheckNotStopped() {
  if (gStopSignal) throw std::runtime_error("stopped by signal " + std::to_string(gStopSignal));
}

std::vector<std::string> LocalEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string name(*entry);
    // The name is compared without case, so both http_proxy and HTTPS_PROXY are dropped; an entry
    // with no '=' is taken whole as its name.
    name = name.substr(0, name.find('='));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names shorter than six characters cannot end in "_proxy" and are kept.
    if (name.size() < 6 || name.compare(name.size() - 6, 6, "_proxy") != 0) entries.emplace_back(*entry);
  }
  return entries;
}

ProcessRun RunProcess(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                      const std::string& log, std::chrono::seconds limit, const std::function<bool()>& giveUp) {
  return runProcess(command, environment, log, limit, giveUp, true);
}

void RunStep(const std::vector<std::string>& command, const std::vector<std::string>& environment,
             const std::string& log, std::chrono::seconds limit) {
  throwUnlessDone(runProcess(command, environment, log, limit, nullptr, true), command, log);
}

void RunCleanupStep(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                    const std::string& log, std::chrono::seconds limit) {
  throwUnlessDone(runProcess(command, environment, log, limit, nullptr, false), command, log);
}

std::string LogTail(const std::string& path, int lines) {
  // A log that cannot be opened gives an empty tail.
  std::ifstream in(path);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    // Only the last `lines` lines stay in the deque, so a long log costs memory for just those.
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  std::string text;
  for (const std::string& line : last) text += "  " + line + "\n";
  return text;
}

ChildServer::ChildServer(const std::vector<std::string>& command, const std::string& log, int keepOpen) {
  // Truncated at each start, so the log holds only this server's run.
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) throw std::runtime_error("cannot write " + log);
  // A null environment passes the bench's own to the server, proxy variables included.
  FPid = spawn(command, nullptr, output, keepOpen);
  ::close(output);
  FPidFd = pidFd(FPid);
}

ChildServer::~ChildServer() {
  // Running() reaps a child that already ended, so a reaped pid, which could by now be another
  // process's, is never signalled.
  if (Running()) {
    ::kill(FPid, SIGTERM);
    // SIGTERM gets up to 5 s before SIGKILL; waitpid then reaps the child either way.
    if (!endsWithin(FPidFd, 5000)) ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  ::close(FPidFd);
}

bool ChildServer::Running() {
  // A 0 ms poll never blocks; the child is reaped once and FEnded keeps it from being waited for
  // again.
  if (!FEnded && endsWithin(FPidFd, 0)) {
    ::waitpid(FPid, nullptr, 0);
    FEnded = true;
  }
  return !FEnded;
}
