// The package's file name as the service gives it, held to what the file system will take:
// a name accepted here can be made in the destination folder, byte for byte.
#include <gtest/gtest.h>

#include <QFile>

#include "download/SafeFileName.h"
#include "tests/support/TempFolder.h"

TEST(CheckFileName, MeasuresWhatTheFileSystemGets) {
  const QString high(QChar(0xD83D)), low(QChar(0xDE00)), smiley = high + low;  // U+1F600, four bytes
  struct Case {
    const char* what;
    QString name;
    QString reason;  // empty: accepted
  };
  const Case cases[] = {
      {"a pair of surrogates", "setup " + smiley + ".zip", ""},
      {"a lone high surrogate", "setup" + high + ".zip", "the name holds half of a character (a lone surrogate)"},
      {"a lone low surrogate", low + "setup.zip", "the name holds half of a character (a lone surrogate)"},
      {"a pair the wrong way round", "setup" + low + high, "the name holds half of a character (a lone surrogate)"},
      // Text encoders give each one byte ("?"), file names three (U+FFFD).
      {"105 characters, 305 bytes on disk", high.repeated(100) + "setup",
       "the name holds half of a character (a lone surrogate)"},
      {"255 bytes of four-byte characters and ASCII", smiley.repeated(63) + "abc", ""},
      {"256 bytes of four-byte characters and ASCII", smiley.repeated(63) + "abcd",
       "the name is longer than 255 bytes"},
      {"256 bytes of four-byte characters alone", smiley.repeated(64), "the name is longer than 255 bytes"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Check checked = CheckFileName(c.name);
    EXPECT_EQ(checked.IsRefused() ? checked.Reason().Detail : QString(), c.reason.isEmpty() ? "" : c.reason + ".");
    // The measure agrees with the file system's: what is accepted can be made there.
    if (c.reason.isEmpty() || c.reason.contains("longer")) {
      QFile file(folder.Path() + c.name);
      EXPECT_EQ(file.open(QIODevice::WriteOnly | QIODevice::NewOnly), c.reason.isEmpty())
          << file.errorString().toStdString();
    }
  }
}
