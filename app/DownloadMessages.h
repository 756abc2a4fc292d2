// The download road's refusals in the user's words: the window's own translation table,
// attached to the program's language selection, gives the message in the active language;
// the technical cause follows on a line of its own.
#pragma once

#include <QString>

#include "download/Result.h"
#include "lang/TsiLang.h"
#include "platform/base/Dialogs.h"

class DownloadMessages {
 public:
  // Loads the table and follows the program's language selection.
  DownloadMessages();

  // What the user reads for `refusal`: the message with its blanks filled, then the cause.
  QString Text(const Refusal& refusal) const;
  // The message's first line, the one that says what happened.
  QString Summary(const Refusal& refusal) const;
  // The box it is shown in: a warning when the user can put it right (a connection that failed
  // included, whichever request it failed), else an error.
  static MessageKind Kind(const Refusal& refusal);
  // The same for a message of the table that is no refusal of the road (what the start-up
  // tells about places and settings): the row `key` with `args` in its blanks, then `detail`.
  QString Text(const QString& key, const QStringList& args, const QString& detail = {}) const;

 private:
  QString message(const Refusal& refusal) const;  // the message with its blanks filled

  TsiLang FTable;
};
