/*
 * Holds a table of per-language texts for control properties, string keys and dialog captions. The
 * texts are filled from a tab-separated resource. Each lookup goes through pick, which falls back
 * to the default language when a text is empty. SetActiveLanguage rewrites every registered
 * property that is still alive. SetDispatcher keeps this table attached to one dispatcher at a
 * time.
 */
#include "lang/TsiLang.h"

#include <QFile>
#include <QObject>
#include <QVariant>

#include "lang/TsiLangDispatcher.h"
#include "platform/base/Exception.h"

namespace {

// Turns a backslash followed by n into a newline and by t into a tab; before any other character,
// it keeps just that character, so two backslashes become one. A lone backslash at the end is
// kept.
QString unescaped(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('\\') || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const QChar next = text[++i];
    out += next == QLatin1Char('n') ? QChar('\n') : next == QLatin1Char('t') ? QChar('\t') : next;
  }
  return out;
}

}  // namespace

TsiLang::TsiLang() = default;

// Detaches from the dispatcher before the table goes away.
TsiLang::~TsiLang() { SetDispatcher(nullptr); }

void TsiLang::SetDispatcher(TsiLangDispatcher* dispatcher) {
  // Returns early for the same dispatcher, so Attach is never called twice for it.
  if (FDispatcher == dispatcher) return;
  if (FDispatcher) FDispatcher->Detach(this);
  FDispatcher = dispatcher;
  if (FDispatcher) FDispatcher->Attach(this);
}

void TsiLang::SetActiveLanguage(int language) {
  FActiveLanguage = language;
  // The QPointer becomes null once its control is destroyed, so dead controls are skipped.
  for (const PropertyTexts& entry : FProperties)
    if (entry.Control) entry.Control->setProperty(entry.Property.constData(), pick(entry.Texts, language));
}

void TsiLang::AddProperty(QObject* control, const QByteArray& property, const QStringList& texts) {
  // The match ignores case: "sql" is skipped just like "SQL".
  if (DoNotTranslate.contains(QString::fromLatin1(property), Qt::CaseInsensitive)) return;
  FProperties.push_back({control, property, texts});
  control->setProperty(property.constData(), pick(texts, FActiveLanguage));
}

// Languages count from 1, and an index out of range gives "". For example, with texts {"Apri",
// ""}, language 2 is empty and falls back to language 1, giving "Apri".
QString TsiLang::pick(const QStringList& texts, int language) const {
  const QString text = texts.value(language - 1);
  if (text.isEmpty() && UseDefaultLanguage) return texts.value(DefaultLanguage - 1);
  return text;
}

QString TsiLang::Fill(const QString& text, const QStringList& args) {
  QString filled;
  filled.reserve(text.size());
  for (qsizetype at = 0; at < text.size(); ++at) {
    // Only "%" followed by 1 to 9 is a blank, so "%0" and a trailing "%" are copied as they are.
    const bool blank = text[at] == QLatin1Char('%') && at + 1 < text.size() && text[at + 1].isDigit() &&
                       text[at + 1] != QLatin1Char('0');
    if (!blank) {
      filled += text[at];
      continue;
    }
    // The ++at skips the digit. For example, Fill("%1 of %2", {"a"}) gives "a of ".
    filled += args.value(text[at + 1].digitValue() - 1);
    ++at;
  }
  return filled;
}

void TsiLang::LoadTable(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw Exception(QStringLiteral("Cannot open the translation table %1").arg(path));
  // Empty lines are dropped. A carriage return before each newline stays at the end of that line's
  // last text.
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& line : lines) {
    if (line.startsWith(QLatin1Char('#'))) continue;
    QStringList fields = line.split(QLatin1Char('\t'));
    // A row needs a group, a key and at least one text.
    if (fields.size() < 3) continue;
    const QString group = fields.takeFirst();
    const QString key = fields.takeFirst();
    for (QString& text : fields) text = unescaped(text);
    // Every group other than "dialog" goes to strings, and a repeated key replaces the texts of
    // the earlier row.
    if (group == QLatin1String("dialog"))
      AddDialogCaption(key, fields);
    else
      AddString(key, fields);
  }
}
