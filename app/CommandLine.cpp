/*
 * Handles what happens before the window opens: the help and version answers on standard output,
 * and refusals on the error stream when there is no display or an argument is left over. A watch
 * turns the toolkit's fatal start-up message into a plain exit. Every text comes from the caller's
 * TsiLang table, filled with the program's name taken from the first argument. The watch keeps its
 * state in file-level variables that its constructor sets and its destructor clears, so only one
 * may live at a time. While it lives, non-fatal toolkit messages are held and passed to qWarning
 * when it ends.
 */
#include "app/CommandLine.h"

#include <QDebug>
#include <QFileInfo>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lang/TsiLang.h"

#ifndef QUARNELL_VERSION
// --version prints this after the program name when the build defines no version.
#define QUARNELL_VERSION "unknown"
#endif

namespace {

QString programName(const QStringList& arguments) {
  // An empty list still gives a name; otherwise the last path component of the first argument,
  // e.g. /usr/bin/ombrevia-download gives ombrevia-download.
  return arguments.isEmpty() ? QStringLiteral("ombrevia-download") : QFileInfo(arguments.first()).fileName();
}

void print(std::FILE* stream, const QString& text) {
  std::fputs(qUtf8Printable(text + QLatin1Char('\n')), stream);
  // std::_Exit does not flush stdio, so the text must be out before onToolkitMessage ends the
  // process.
  std::fflush(stream);
}

// The display the toolkit will try: the platform named, else the X or Wayland display.
QString displayName(const QStringList& arguments) {
  const qsizetype platform = arguments.indexOf(QStringLiteral("-platform"));
  // Index 0 is the program itself, and "-platform" as the last argument has no value, so the
  // environment decides instead.
  if (platform > 0 && platform + 1 < arguments.size()) return arguments[platform + 1];
  // The first non-empty variable wins, in this order.
  for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (!qEnvironmentVariableIsEmpty(variable)) return qEnvironmentVariable(variable);
  return {};
}

// The watch in force, and what it holds back; one at a time.
const TsiLang* watchTexts = nullptr;
QString watchProgram;
QString watchDisplay;
QStringList heldMessages;
QtMessageHandler previousHandler = nullptr;

// std::_Exit returns neither to the toolkit nor to its caller, so the toolkit's own abort never
// follows the message.
void onToolkitMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    heldMessages << message;
    return;
  }
  // The toolkit could not start on the display: say so, with its own words as the cause.
  QString text = TsiLang::Fill(watchTexts->GetText(QStringLiteral("CommandLine.DisplayUnreachable")),
                               {watchProgram, watchDisplay});
  // E.g. held lines "a" and "b" and fatal "c" give the translated text, a blank line, then
  // "a\nb\nc".
  text += QStringLiteral("\n\n") + (heldMessages + QStringList{message}).join(QLatin1Char('\n'));
  print(stderr, text);
  std::_Exit(1);
}

}  // namespace

// Only the arguments after the program's name count, and help is checked first, so it wins when
// both are given.
std::optional<int> AnswerHelpOrVersion(const QStringList& arguments, const TsiLang& texts) {
  const QStringList asked = arguments.mid(1);
  if (asked.contains(QStringLiteral("--help")) || asked.contains(QStringLiteral("-h"))) {
    print(stdout, TsiLang::Fill(texts.GetText(QStringLiteral("CommandLine.Help")), {programName(arguments)}));
    return 0;
  }
  if (asked.contains(QStringLiteral("--version"))) {
    print(stdout, programName(arguments) + QStringLiteral(" ") + QStringLiteral(QUARNELL_VERSION));
    return 0;
  }
  return std::nullopt;
}

bool DisplayNamed(const QStringList& arguments, const TsiLang& texts) {
  if (!displayName(arguments).isEmpty()) return true;
  print(stderr, TsiLang::Fill(texts.GetText(QStringLiteral("CommandLine.NoDisplay")), {programName(arguments)}));
  return false;
}

std::optional<int> RefuseArguments(const QStringList& arguments, const TsiLang& texts) {
  // Only the first leftover is named: [prog, --foo, bar] prints --foo and gives 2.
  if (arguments.size() < 2) return std::nullopt;
  print(stderr, TsiLang::Fill(texts.GetText(QStringLiteral("CommandLine.UnknownArgument")),
                              {programName(arguments), arguments[1]}));
  return 2;
}

DisplayStartWatch::DisplayStartWatch(const QStringList& arguments, const TsiLang& texts) {
  watchTexts = &texts;
  watchProgram = programName(arguments);
  watchDisplay = displayName(arguments);
  // Lines held by an earlier watch must not be replayed by this one.
  heldMessages.clear();
  // Installed last, because the handler reads the texts, name and display set above.
  previousHandler = qInstallMessageHandler(onToolkitMessage);
}

DisplayStartWatch::~DisplayStartWatch() {
  qInstallMessageHandler(previousHandler);
  // std::exchange empties the list before the loop, so each held line goes out once, through the
  // handler just restored.
  for (const QString& message : std::exchange(heldMessages, {})) qWarning().noquote() << message;
  watchTexts = nullptr;
}
