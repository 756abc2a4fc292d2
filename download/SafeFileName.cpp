#include "download/SafeFileName.h"

#include <QFile>

namespace {

constexpr qsizetype kMaxNameBytes = 255;  // what a Linux file system holds in one name

// Why `name` may not be a file name; empty when it may.
QString whyNot(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("the name is empty");
  if (name == QLatin1String(".") || name == QLatin1String(".."))
    return QStringLiteral("the name is a folder reference");
  if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
    return QStringLiteral("the name holds a folder separator");
  for (const QChar c : name)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0))
      return QStringLiteral("the name holds a control character");
  // Embeddings, overrides and isolates make "setup\u202Efdp.sh" show as "setuphs.pdf".
  for (const QChar c : name)
    if (c.unicode() == 0x200E || c.unicode() == 0x200F || (c.unicode() >= 0x202A && c.unicode() <= 0x202E) ||
        (c.unicode() >= 0x2066 && c.unicode() <= 0x2069))
      return QStringLiteral("the name holds a character that reorders the text shown");
  // A lone surrogate has no UTF-8 form: the encoders put one byte or three in its place.
  if (!name.isValidUtf16()) return QStringLiteral("the name holds half of a character (a lone surrogate)");
  if (QFile::encodeName(name).size() > kMaxNameBytes) return QStringLiteral("the name is longer than 255 bytes");
  return {};
}

// `text` with control characters made visible, for a message about a stranger's name.
QString printable(const QString& text) {
  QString shown;
  for (const QChar c : text)
    shown += c.unicode() < 0x20 || c.unicode() == 0x7F
                 ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                 : QString(c);
  return shown;
}

}  // namespace

Check CheckFileName(const QString& name) {
  const QString why = whyNot(name);
  if (why.isEmpty()) return Passed();
  return Refuse(DownloadMessage::FileNameRefused, why + QLatin1Char('.'), {printable(name)});
}
