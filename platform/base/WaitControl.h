// What a caller that waits gives the code it waits on: a way to stay alive (a window that
// repaints and takes its close), a way to stop, and a way to hear of progress. The code that
// waits pumps at short intervals for as long as the wait lasts; a stop it is asked for ends
// the wait at once with the outcome "stopped", never with an error.
//
// Threads: the waiting thread; every member runs on it. Every member may be empty.
#pragma once

#include <QtGlobal>
#include <functional>

struct WaitControl {
  std::function<void()> Pump;                  // about every kPumpIntervalMs of the wait (Clock time)
  std::function<bool()> Stopping;              // asked after every pump; true ends the wait, "stopped"
  std::function<void(qint64 bytes)> Received;  // body bytes of what is in flight, whenever the count changes
};

// How often a wait pumps its caller.
inline constexpr qint64 kPumpIntervalMs = 15;
