/*
 * The free functions title each box with the application's name and pass it to the Dialogs that
 * Current returns; Default supplies a console object that writes to the error stream.
 */
#include "platform/base/Dialogs.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

// Without a user interface nobody can answer: say it on the error stream, decline questions.
class ConsoleDialogs final : public Dialogs {
 public:
  void Show(MessageKind, const QString& title, const QString& text) override {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(title), qUtf8Printable(text));
  }
  bool Confirm(const QString& title, const QString& text) override {
    Show(MessageKind::Information, title, text);
    // Answering false makes every question asked without a user interface end as Cancel would.
    return false;
  }
};

QString applicationTitle() { return QCoreApplication::applicationName(); }

}  // namespace

Dialogs& Dialogs::Default() {
  // A function-local static: built on the first call and kept for the program's life.
  static ConsoleDialogs console;
  return console;
}

void ShowMessage(const QString& text) { Dialogs::Current().Show(MessageKind::Information, applicationTitle(), text); }

void ShowErrorBox(const QString& text) { ShowBox(MessageKind::Error, text); }

void ShowBox(MessageKind kind, const QString& text) { Dialogs::Current().Show(kind, applicationTitle(), text); }

bool AskConfirmation(const QString& text) { return Dialogs::Current().Confirm(applicationTitle(), text); }
