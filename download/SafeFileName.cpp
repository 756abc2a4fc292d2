#include "download/SafeFileName.h"

#include <QFile>

namespace {

constexpr qsizetype kMaxNameBytes = 255;  // what a Linux file system holds in one name

// Unicode's Bidi_Control characters: the Arabic letter mark, the left-to-right and
// right-to-left marks, the embeddings and overrides with their pop, the isolates.
bool isBidiControl(QChar c) {
  const char16_t u = c.unicode();
  return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

bool isControl(QChar c) {
  const char16_t u = c.unicode();
  return u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0);
}

bool isLineBreak(QChar c) { return c.unicode() == 0x2028 || c.unicode() == 0x2029; }

// Why `name` may not be a file name; empty when it may.
QString whyNot(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("the name is empty");
  if (name == QLatin1String(".") || name == QLatin1String(".."))
    return QStringLiteral("the name is a folder reference");
  if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
    return QStringLiteral("the name holds a folder separator");
  for (const QChar c : name)
    if (isControl(c)) return QStringLiteral("the name holds a control character");
  // Embeddings, overrides and isolates make "setup\u202Efdp.sh" show as "setuphs.pdf"; the
  // marks reorder a name too. A line or paragraph separator breaks the name over two lines
  // of a message, so that its second half passes for the message's own words.
  for (const QChar c : name) {
    if (isBidiControl(c)) return QStringLiteral("the name holds a character that reorders the text shown");
    if (isLineBreak(c)) return QStringLiteral("the name holds a line break");
  }
  // A lone surrogate has no UTF-8 form: the encoders put one byte or three in its place.
  if (!name.isValidUtf16()) return QStringLiteral("the name holds half of a character (a lone surrogate)");
  if (QFile::encodeName(name).size() > kMaxNameBytes) return QStringLiteral("the name is longer than 255 bytes");
  return {};
}

// `text` with what would reorder or break the message about it (control characters, bidi
// controls, line breaks) made visible, for a message about a stranger's name.
QString printable(const QString& text) {
  QString shown;
  for (const QChar c : text) {
    if (c.unicode() < 0x100 && isControl(c))
      shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    else if (isBidiControl(c) || isLineBreak(c))
      shown += QStringLiteral("\\u") + QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'));
    else
      shown += c;
  }
  return shown;
}

}  // namespace

Check CheckFileName(const QString& name) {
  const QString why = whyNot(name);
  if (why.isEmpty()) return Passed();
  return Refuse(DownloadMessage::FileNameRefused, why + QLatin1Char('.'), {printable(name)});
}
