/*
 * Exercises the file helpers against a real temporary folder. It covers single-file copies with
 * their refusals and progress reports, wildcard listing and folder copies, desktop-style folder
 * copies, and lookups in the open-file registry. It also checks that the progress window is gone
 * after every bulk copy, zip and unzip, including one that throws. Each test makes its own
 * TempFolder, so nothing carries over between tests. The registry test needs
 * OpenFileRegistryStartUp before the global list is touched, and OpenFileRegistryShutDown
 * afterwards, which sets it back to null.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QFileInfo>

#include "fileutils/_QnFileUtils.h"
#include "platform/base/Exception.h"
#include "platform/os/RegisteredMessages.h"
#include "progress/QnProgressSink.h"
#include "progress/QnProgressbarForm.h"
#include "tests/support/Fakes.h"
#include "tests/support/TempFolder.h"

TEST(FileCopy, CopiesInBlocksAndReportsEachOne) {
  TempFolder temp;
  const QString source = temp.Write("a.txt", PatternBytes(100000));
  TProgressNotifier notifier;
  std::vector<std::tuple<QString, qint32, quint8>> reports;
  notifier.OnNotify = [&](const QString& text, qint32 value, quint8 kind) { reports.emplace_back(text, value, kind); };
  // The fourth argument asks for progress, and the notifier receives every report in order.
  ASSERT_TRUE(CopyFileWithProgress(source, temp.Path() + "a2.txt", false, true, &notifier));
  EXPECT_EQ(ReadFile(temp.Path() + "a2.txt"), PatternBytes(100000));
  // The reports are one start report (kind 0) carrying the total size, then one kind-2 report per
  // block with the running byte count, then an end report (kind 3) with 0. For 100,000 bytes in
  // 49,152-byte blocks that gives 49,152, 98,304 and the last 1,696 bytes reaching 100,000.
  const std::vector<std::tuple<QString, qint32, quint8>> expected = {
      {"Sto copiando il file a.txt in a2.txt", 100000, 0}, {"", 49152, 2}, {"", 98304, 2}, {"", 100000, 2}, {"", 0, 3}};
  EXPECT_EQ(reports, expected);

  reports.clear();
  const QString empty = temp.Write("empty", "");
  // A zero-length source still makes the destination, and with progress off the notifier is never
  // called.
  EXPECT_TRUE(CopyFileWithProgress(empty, temp.Path() + "empty2", false, false, &notifier));
  EXPECT_TRUE(reports.empty());  // no progress asked
  EXPECT_TRUE(QFileInfo::exists(temp.Path() + "empty2"));
}

TEST(FileCopy, RefusalsAnswerFalseAndKeepTheFiles) {
  TempFolder temp;
  const QString source = temp.Write("s", "source");
  const QString dest = temp.Write("d", "dest");
  // The third argument set to true refuses an existing destination and leaves its content as it
  // was.
  EXPECT_FALSE(CopyFileWithProgress(source, dest, true, false));
  EXPECT_EQ(ReadFile(dest), "dest");
  EXPECT_FALSE(CopyFileWithProgress(temp.Path() + "missing", temp.Path() + "x", false, false));
  EXPECT_FALSE(QFileInfo::exists(temp.Path() + "x"));
  EXPECT_FALSE(CopyFileWithProgress(source, source, false, false));  // never onto itself
  // A second spelling of the source's own path, through "./", is refused like the plain one.
  EXPECT_FALSE(CopyFileWithProgress(source, temp.Path() + "./s", false, false));
  EXPECT_EQ(ReadFile(source), "source");
  // A destination folder that does not exist raises an Exception, not a false answer.
  EXPECT_THROW(CopyFileWithProgress(source, temp.Path() + "no/folder/x", false, false), Exception);
  EXPECT_TRUE(CopyFileWithProgress(source, dest, false, false));
  EXPECT_EQ(ReadFile(dest), "source");
  // The target goes before the source is looked at.
  EXPECT_FALSE(CopyFileWithProgress(temp.Path() + "missing", dest, false, false));
  EXPECT_FALSE(QFileInfo::exists(dest));
  // QDir::Hidden is included so that a hidden temporary file left by the failed copy would show up
  // here.
  EXPECT_EQ(QDir(temp.Path()).entryList(QDir::Files | QDir::Hidden), QStringList{"s"});  // nothing half-made
}

TEST(FileCopy, FifosAreNeitherListedNorCopied) {
  TempFolder temp;
  temp.Write("A/f", "f");
  const QString fifo = temp.Path() + "A/pipe";
  // A real FIFO in the listed folder, with owner read and write only.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  QStringList names;
  ListFolderFiles(temp.Path() + "A", "*.*", names);
  EXPECT_EQ(names, QStringList{"f"});
  EXPECT_FALSE(CopyFileWithProgress(fifo, temp.Path() + "copy", false, false));  // at once, not waiting for a writer
  EXPECT_FALSE(QFileInfo::exists(temp.Path() + "copy"));
  // The folder copy skips the FIFO and still answers true.
  EXPECT_TRUE(CopyFolderFiles(temp.Path() + "A/*.*", temp.Path() + "B/", false));
  EXPECT_EQ(QDir(temp.Path() + "B").entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"f"});
}

TEST(FileCopy, ListsAndCopiesAFolderByPattern) {
  TempFolder temp;
  temp.Write("A/f1", "new f1");
  temp.Write("A/f2.TXT", "f2");
  temp.Write("A/.hidden", "h");
  temp.Write("A/sub/inner", "i");
  temp.Write("B/f1", "old f1");
  // The "stale" entry shows that a plain listing replaces the list's content.
  QStringList names{"stale"};
  ListFolderFiles(temp.Path() + "A", "*.*", names);
  names.sort();
  // "*.*" also matches names with no dot (f1) and hidden names, and the sub-folder is not listed.
  EXPECT_EQ(names, (QStringList{".hidden", "f1", "f2.TXT"}));
  // With the flag set, matches are appended to the three names already there. "*.txt" matching
  // "f2.TXT" brings the count to 4, so matching ignores ASCII case.
  ListFolderFiles(temp.Path() + "A", "*.txt", names, true);
  EXPECT_EQ(names.size(), 4);
  // "f?" matches exactly two-character names, so f2.TXT is left out.
  ListFolderFiles(temp.Path() + "A", "f?", names);
  EXPECT_EQ(names, QStringList{"f1"});

  // With refusal of existing files on, B/f1 is refused and the answer is false. f2.TXT is still
  // copied, and sub-folders are never copied.
  EXPECT_FALSE(CopyFolderFiles(temp.Path() + "A/*.*", temp.Path() + "B/", true));
  EXPECT_EQ(ReadFile(temp.Path() + "B/f1"), "old f1");
  EXPECT_EQ(ReadFile(temp.Path() + "B/f2.TXT"), "f2");
  EXPECT_FALSE(QFileInfo::exists(temp.Path() + "B/sub"));
  EXPECT_TRUE(CopyFolderFiles(temp.Path() + "A/*.*", temp.Path() + "B/", false));
  EXPECT_EQ(ReadFile(temp.Path() + "B/f1"), "new f1");
  EXPECT_TRUE(CopyFolderFiles(temp.Path() + "A/*.*", temp.Path() + "C/new/", false));  // destination made
}

TEST(FileCopy, ShellFolderCopyLandsByTheDesktopsRules) {
  TempFolder temp;
  temp.Write("src/a", "a");
  temp.Write("src/deep/b", "b");
  EXPECT_FALSE(ShellCopyFolder(temp.Path() + "missing", temp.Path() + "x"));
  // The destination does not exist yet, so the source's content lands directly in it.
  ASSERT_TRUE(ShellCopyFolder(temp.Path() + "src/", temp.Path() + "new/"));  // a new folder: becomes it
  EXPECT_EQ(ReadFile(temp.Path() + "new/deep/b"), "b");
  QDir().mkpath(temp.Path() + "existing");
  ASSERT_TRUE(ShellCopyFolder(temp.Path() + "src", temp.Path() + "existing"));  // an existing one: goes inside
  EXPECT_EQ(ReadFile(temp.Path() + "existing/src/a"), "a");
  // A copy into a folder inside the source is refused.
  EXPECT_FALSE(ShellCopyFolder(temp.Path() + "src", temp.Path() + "src/inside"));
}

TEST(OpenFileRegistry, LookUpsFindTheFirstMatch) {
  OpenFileRegistryStartUp();
  ASSERT_NE(OpenFileRegistry, nullptr);
  // Registering the same name again must give back the same message number.
  EXPECT_EQ(ApplyShowedMessage, RegisterWindowMessage("QNAPPLYSHOWED"));
  EXPECT_GE(ApplyShowedMessage, 0xC000u);
  TqnHandleFileObjectList& list = *OpenFileRegistry;
  list.AddFileItem(7, "Data.BIN");
  list.AddFileItem(7, "other.bin");
  // There are two items, so indices -1 and 2 are both out of range.
  EXPECT_EQ(list.GetFileItem(-1), nullptr);
  EXPECT_EQ(list.GetFileItem(2), nullptr);
  // Both items share handle 7, and the lookup returns the first one added.
  EXPECT_EQ(list.GetFileItemByHandle(7)->FileName, "Data.BIN");
  EXPECT_EQ(list.GetFileItemByName("data.bin"), list.GetFileItem(0));
  // Only a bare file name matches. A path ending in that name does not.
  EXPECT_EQ(list.GetFileItemByName("/x/data.bin"), nullptr);
  // Deletion by name ignores ASCII case and removes only the matching item, leaving other.bin
  // under the same handle.
  list.DeleteFileItemByName("DATA.bin");
  EXPECT_EQ(list.GetFileItemByHandle(7)->FileName, "other.bin");
  list.DeleteFileItemByName("nothing");
  EXPECT_EQ(list.Count(), 1);
  OpenFileRegistryShutDown();
  EXPECT_EQ(OpenFileRegistry, nullptr);
}

TEST(ProgressOfBulkOperations, TheWindowIsGoneOnEveryWayOut) {
  FakeClock clock;  // the band's fades take no time
  TQnProgressWindowSink window;
  // Installs the window as the progress sink until the end of this test.
  const ScopedService<ProgressSink> windowInForce(window);
  TempFolder temp;
  const QString source = temp.Write("big.bin", PatternBytes(200000));
  EXPECT_TRUE(CopyFileWithProgress(source, temp.Path() + "copy.bin", false, true));
  EXPECT_EQ(ProgressForm, nullptr);
  TQnZipManager manager;
  EXPECT_TRUE(manager.SaveFiles({source}, {}, temp.Path() + "a.zip", true));
  EXPECT_EQ(ProgressForm, nullptr);
  QByteArray damaged = ReadFile(temp.Path() + "a.zip");
  // Byte 19 of the end record is the top byte of its 4-byte directory offset (offset 16). Setting
  // it to 0x7f puts the directory at least 0x7f000000 bytes in, far past this small file.
  damaged[damaged.lastIndexOf(QByteArray("PK\x05\x06", 4)) + 19] = '\x7f';  // the directory points past the end
  temp.Write("damaged.zip", damaged);
  // The throw must still leave ProgressForm null.
  EXPECT_THROW(UnzipFile(temp.Path() + "damaged.zip", temp.Path() + "out", true), Exception);
  EXPECT_EQ(ProgressForm, nullptr);
  EXPECT_TRUE(UnzipFile(temp.Path() + "a.zip", temp.Path() + "out", true));
  EXPECT_EQ(ProgressForm, nullptr);
}
