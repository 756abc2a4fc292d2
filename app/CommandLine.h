// What the program does before it opens its window: it answers --help and --version on the
// standard output, and says plainly on the error stream when there is no display to open
// the window on, or when it was given an argument it does not take. All of it in the user's
// language, from the program's texts.
//
// Threads: the main thread, before and while the toolkit starts.
#pragma once

#include <QStringList>
#include <optional>

class TsiLang;

// The answer to --help or --version among `arguments` (the program's name first): printed on
// the standard output, with the exit code to end with. Nothing when neither was asked.
std::optional<int> AnswerHelpOrVersion(const QStringList& arguments, const TsiLang& texts);

// Whether the toolkit has a display to start on: a platform named by QT_QPA_PLATFORM or
// "-platform", or an X (DISPLAY) or Wayland (WAYLAND_DISPLAY) display. When there is none it
// says so on the error stream.
bool DisplayNamed(const QStringList& arguments, const TsiLang& texts);

// The arguments left once the toolkit took its own: the program takes none. Exit code 2 with
// a message on the error stream for the first one; nothing when none is left.
std::optional<int> RefuseArguments(const QStringList& arguments, const TsiLang& texts);

// While it lives, a display that the toolkit names but cannot reach ends the program with
// exit code 1 and a message on the error stream (the toolkit's own lines follow it as the
// cause), instead of the toolkit's abort. The toolkit's other messages are held meanwhile and
// passed on when it has started.
class DisplayStartWatch {
 public:
  DisplayStartWatch(const QStringList& arguments, const TsiLang& texts);
  ~DisplayStartWatch();
  DisplayStartWatch(const DisplayStartWatch&) = delete;
  DisplayStartWatch& operator=(const DisplayStartWatch&) = delete;
};
