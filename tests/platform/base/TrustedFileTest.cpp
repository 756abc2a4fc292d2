// A file is taken only when nobody but root or this user can change it or its folder, checked
// on what was opened; links are followed one step at a time under the same rule.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <optional>

#include "platform/base/TrustedFile.h"
#include "tests/support/TempFolder.h"

using trustedfile::Distrust;
using trustedfile::Read;

namespace {

// A failed `ASSERT` inside a void helper returns only from the helper. The failure is still
// recorded, and the caller goes on.
void setMode(const QString& path, mode_t mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0); }

// `symlink` stores `target` as given, so a relative target such as "etc/real.ini" resolves against
// the folder of `at`.
void link(const QString& target, const QString& at) {
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
}

// Turns the outcome into text, so that `ASSERT_STREQ` prints readable names when outcomes differ.
// "?" covers any value outside the four cases.
const char* outcomeName(Read::Outcome outcome) {
  switch (outcome) {
    case Read::Outcome::Absent: return "absent";
    case Read::Outcome::Taken: return "taken";
    case Read::Outcome::NotTrusted: return "not trusted";
    case Read::Outcome::Unreadable: return "unreadable";
  }
  return "?";
}

struct Case {
  const char* name;
  std::function<void(const QString& folder)> prepare;  // makes `folder`/settings.ini (or not)
  Read::Outcome expected;
  // Compared after `QDir::cleanPath`, so "." names the case's folder itself:
  // ".../folder-writable-by-all/" + "." becomes ".../folder-writable-by-all".
  QString distrustedPath;  // relative to the case's folder, with NotTrusted
  Distrust::Why why = Distrust::Why::WritableByOthers;
};

// `owner` is the account name expected in the distrust record. The first test leaves it empty
// because everything there belongs to the running user.
void expectCase(const Case& c, const QString& folder, const QString& owner = {}) {
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(QDir().mkpath(folder));
  c.prepare(folder);
  const Read read = trustedfile::ReadTrusted(folder + "settings.ini");
  // A wrong outcome stops this case, and the read's error text is printed with it.
  ASSERT_STREQ(outcomeName(read.Is), outcomeName(c.expected)) << read.Error.toStdString();
  if (c.expected == Read::Outcome::Taken) {
    EXPECT_EQ(read.Bytes, "[S]\r\nk=v\r\n");
  }
  if (c.expected == Read::Outcome::Unreadable) {
    // An unreadable result must name the folder it happened in.
    EXPECT_TRUE(read.Error.contains(folder)) << read.Error.toStdString();
  }
  if (c.expected != Read::Outcome::NotTrusted) return;
  EXPECT_EQ(read.Distrusted.Path, QDir::cleanPath(folder + c.distrustedPath));
  EXPECT_EQ(read.Distrusted.Reason, c.why);
  EXPECT_EQ(read.Distrusted.OwnerName, owner);
}

void writeSettings(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[S]\r\nk=v\r\n");
}

}  // namespace

TEST(TrustedFile, TakesOnlyWhatNobodyElseCanChange) {
  TempFolder temp;
  const Case cases[] = {
      {"own-file", [](const QString& f) { writeSettings(f + "settings.ini"); }, Read::Outcome::Taken, {}},
      {"no-file", [](const QString&) {}, Read::Outcome::Absent, {}},
      {"file-writable-by-group",
       [](const QString& f) {
         writeSettings(f + "settings.ini");
         // Group write permission alone is enough for the file to be refused.
         setMode(f + "settings.ini", 0664);
       },
       Read::Outcome::NotTrusted, "settings.ini"},
      {"file-writable-by-all",
       [](const QString& f) {
         writeSettings(f + "settings.ini");
         setMode(f + "settings.ini", 0646);
       },
       Read::Outcome::NotTrusted, "settings.ini"},
      {"folder-writable-by-all",
       [](const QString& f) {
         writeSettings(f + "settings.ini");
         // The sticky bit does not save the file's own folder here: everyone can still write
         // there, so "." is named.
         setMode(f, 01777);
       },
       Read::Outcome::NotTrusted, "."},
      {"link-to-own-file-elsewhere",
       [](const QString& f) {
         ASSERT_TRUE(QDir().mkpath(f + "etc"));
         writeSettings(f + "etc/real.ini");
         link("etc/real.ini", f + "settings.ini");
       },
       Read::Outcome::Taken,
       {}},
      {"link-into-a-folder-others-write",
       [](const QString& f) {
         ASSERT_TRUE(QDir().mkpath(f + "shared"));
         writeSettings(f + "shared/real.ini");
         setMode(f + "shared", 0777);
         // The link itself sits in an own folder, but its target lies in "shared", which everyone
         // can write, so "shared" is named rather than the file.
         link(f + "shared/real.ini", f + "settings.ini");
       },
       Read::Outcome::NotTrusted, "shared"},
      {"link-in-a-folder-others-write",
       [](const QString& f) {
         ASSERT_TRUE(QDir().mkpath(f + "shared"));
         writeSettings(f + "real.ini");
         setMode(f + "shared", 0777);
         // This makes a chain settings.ini → shared/link.ini → real.ini. The final file is in an
         // own folder, but the middle link lives in "shared", so the path is distrusted at
         // "shared".
         link(f + "real.ini", f + "shared/link.ini");
         link("shared/link.ini", f + "settings.ini");
       },
       Read::Outcome::NotTrusted, "shared"},
      {"dangling-link", [](const QString& f) { link("nowhere.ini", f + "settings.ini"); }, Read::Outcome::Absent, {}},
      {"link-loop", [](const QString& f) { link("settings.ini", f + "settings.ini"); }, Read::Outcome::Unreadable, {}},
      {"a-folder",
       [](const QString& f) { ASSERT_TRUE(QDir().mkpath(f + "settings.ini")); },
       Read::Outcome::Unreadable,
       {}},
      // Whatever others may have put there is not taken, and is no reason to call it unreadable.
      {"fifo-in-a-folder-others-write",
       [](const QString& f) {
         // A fifo in a folder everyone writes is reported as distrusted at the folder, before its
         // kind could make it unreadable.
         ASSERT_EQ(::mkfifo(QFile::encodeName(f + "settings.ini").constData(), 0600), 0);
         setMode(f, 01777);
       },
       Read::Outcome::NotTrusted, "."},
      {"a-fifo",
       [](const QString& f) { ASSERT_EQ(::mkfifo(QFile::encodeName(f + "settings.ini").constData(), 0600), 0); },
       Read::Outcome::Unreadable,
       {}},
  };
  // The trailing "/" lets `expectCase` append "settings.ini" inside each case's own subfolder.
  for (const Case& c : cases) expectCase(c, temp.Path() + c.name + "/");
}

// Files and folders of another account: not taken whatever their modes.
TEST(TrustedFile, AnotherUsersFileOrFolderIsNotTaken) {
  // Only root can give a file to another account, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "the machine has no account nobody";
  const uid_t other = nobody->pw_uid;
  // `lchown` changes the owner of a link itself, not of its target, and a group of -1 leaves the
  // group unchanged.
  auto give = [other](const QString& path) {
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), other, static_cast<gid_t>(-1)), 0);
  };
  TempFolder temp;
  const Case cases[] = {
      {"file-of-another",
       [&](const QString& f) {
         writeSettings(f + "settings.ini");
         give(f + "settings.ini");
       },
       Read::Outcome::NotTrusted, "settings.ini", Distrust::Why::OwnedByOther},
      {"folder-of-another",
       [&](const QString& f) {
         writeSettings(f + "settings.ini");
         give(f);
       },
       Read::Outcome::NotTrusted, ".", Distrust::Why::OwnedByOther},
      // A link another account made, even in a folder of ours, is its owner's choice of where
      // it leads (made when others could write there): not followed, wherever it leads.
      {"link-of-another-to-own-file",
       [&](const QString& f) {
         writeSettings(f + "real.ini");
         link("real.ini", f + "settings.ini");
         // The link is given to "nobody" while `real.ini` stays the runner's, so only the link's
         // owner makes the difference.
         give(f + "settings.ini");
       },
       Read::Outcome::NotTrusted, "settings.ini", Distrust::Why::OwnedByOther},
  };
  for (const Case& c : cases) expectCase(c, temp.Path() + c.name + "/", "nobody");
}

// Whether anyone else can make a folder's path lead elsewhere, or rename what is made in it:
// every folder up to "/" counts, and a sticky one (like /tmp) lets others rename only theirs.
TEST(TrustedFile, APathOthersCanRedirectIsNamedWithTheFolderThatAllowsIt) {
  TempFolder temp;
  // Set only when running as root and the account "nobody" exists; cases that need it are skipped
  // otherwise.
  const std::optional<uid_t> other = [] {
    const passwd* nobody = ::getpwnam("nobody");
    return ::geteuid() == 0 && nobody ? std::optional<uid_t>(nobody->pw_uid) : std::nullopt;
  }();
  struct PathCase {
    const char* name;
    std::function<void(const QString& base)> arrange;  // makes base + "a/b/"
    QString distrusted;                                // below base; empty: none
    Distrust::Why why = Distrust::Why::WritableByOthers;
    bool needsAnotherAccount = false;
  };
  const PathCase cases[] = {
      {"own-folders", [](const QString&) {}, {}},
      {"sticky-folder-everyone-writes", [](const QString& f) { setMode(f + "a", 01777); }, {}},
      {"folder-everyone-writes", [](const QString& f) { setMode(f + "a/b", 0777); }, "a/b"},
      {"folder-above-everyone-writes", [](const QString& f) { setMode(f + "a", 0777); }, "a"},
      {"folder-above-group-writes", [](const QString& f) { setMode(f + "a", 0775); }, "a"},
      {"link-into-a-folder-everyone-writes",
       [](const QString& f) {
         ASSERT_TRUE(QDir().mkpath(f + "shared/b"));
         setMode(f + "shared", 0777);
         // Replaces the real `a/b` with a link into "shared", so the path ends in a folder
         // everyone can write.
         QDir(f + "a/b").removeRecursively();
         link(f + "shared/b", f + "a/b");
       },
       "shared"},
      {"sticky-folder-of-another",
       [&](const QString& f) {
         setMode(f + "a", 01777);
         ASSERT_EQ(::chown(QFile::encodeName(f + "a").constData(), *other, static_cast<gid_t>(-1)), 0);
       },
       "a", Distrust::Why::OwnedByOther, true},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsAnotherAccount && !other) continue;  // needs root and the account nobody
    const QString base = temp.Path() + c.name + "/";
    ASSERT_TRUE(QDir().mkpath(base + "a/b"));
    // Sets fixed modes, so that a umask which leaves group write on would not change any case's
    // result.
    for (const QString& folder : {base, base + "a", base + "a/b"}) setMode(folder, 0755);  // whatever the umask
    c.arrange(base);
    const std::optional<Distrust> distrust = trustedfile::PathDistrust(base + "a/b");
    if (c.distrusted.isEmpty()) {
      // The message after `EXPECT` is built only when the check fails, and only then is `distrust`
      // engaged and safe to read.
      EXPECT_FALSE(distrust) << distrust->Path.toStdString();
      continue;
    }
    ASSERT_TRUE(distrust);
    // The expected path is resolved with `canonicalFilePath`, so links anywhere in the temporary
    // folder's own path do not break the comparison.
    EXPECT_EQ(distrust->Path, QFileInfo(base + c.distrusted).canonicalFilePath());
    EXPECT_EQ(distrust->Reason, c.why);
  }
}
