// Child processes of the benchmarks: timed runs with their CPU time, servers that live as
// long as their owner, and a stop on SIGINT, SIGTERM or SIGHUP that still cleans up.
//
// Every child is started from the main thread with PR_SET_PDEATHSIG, so that none outlives
// the bench even when the bench itself is killed. Not thread-safe: the main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct ProcessRun {
  double Seconds = 0;     // wall time from the fork to the exit
  double CpuSeconds = 0;  // user + system time of the process (and of children it waited for)
  int ExitCode = -1;      // -1 when a signal ended it
  int Signal = 0;         // the signal that ended it, 0 when it exited
  bool TimedOut = false;  // killed at the time limit
  bool GaveUp = false;    // killed because `giveUp` held
};

// From now on SIGINT, SIGTERM and SIGHUP kill the running child and make the next
// CheckNotStopped() throw, so that the owners' destructors stop the servers and the link.
void InstallStopHandler();
// Throws std::runtime_error once a stop signal came.
void CheckNotStopped();

// This process's environment without proxy variables: the bench's traffic stays on this machine.
std::vector<std::string> LocalEnvironment();

// Runs `command` (its first word looked up in PATH) with `environment`, its output and errors
// into the file `log`, and waits for it; kills it after `limit`, or as soon as `giveUp`
// (asked about four times a second, when given) holds. Throws only when it cannot be
// started, and on a stop signal (after killing it).
ProcessRun RunProcess(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                      const std::string& log, std::chrono::seconds limit,
                      const std::function<bool()>& giveUp = nullptr);

// Runs a preparing command (openssl, link.sh); throws with the tail of its log when it fails.
void RunStep(const std::vector<std::string>& command, const std::vector<std::string>& environment,
             const std::string& log, std::chrono::seconds limit = std::chrono::seconds(60));

// RunStep for cleaning up (removing the link): it also runs after a stop signal, to its end.
void RunCleanupStep(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                    const std::string& log, std::chrono::seconds limit = std::chrono::seconds(60));

// The last `lines` lines of a text file, each indented, for error messages.
std::string LogTail(const std::string& path, int lines = 15);

// A long-running child (nginx, Xvfb) owned by this object: SIGTERM when it goes, SIGKILL if
// it has not ended 5 s later. `keepOpen` is a descriptor the child inherits (-1: none).
class ChildServer {
 public:
  ChildServer(const std::vector<std::string>& command, const std::string& log, int keepOpen = -1);
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // False once the child has ended (it is then reaped).
  bool Running();

 private:
  pid_t FPid = -1;
  int FPidFd = -1;  // readable once the child has ended
  bool FEnded = false;
};
