/*
 * Checks the zip reader and writer against archives made by Info-ZIP, Python's zipfile and a
 * hand-built writer. Archives made elsewhere must list and extract byte for byte, and archives
 * written here must pass Info-ZIP's test. Damaged, hostile or oversized archives must be refused
 * with a readable message before anything lands in the destination. Each case builds its input
 * under a TempFolder, runs outside tools through RunTool or QProcess, and compares the results
 * with the tree helpers in the anonymous namespace. Manager updates follow Open, then AddFile,
 * DeleteFile or ExtractFile, then Close, and the rewritten directory and its count errors appear
 * at Close.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "fileutils/_QnFileUtils.h"
#include "platform/base/Exception.h"
#include "tests/platform/zip/HandZip.h"
#include "tests/platform/zip/ZipTestTools.h"
#include "tests/support/TempFolder.h"

namespace {

using infozip::RunTool;
using infozip::TestPasses;

// A small tree of mixed files, sub-folders and a UTF-8 name.
void makeTree(const TempFolder& temp, const QString& under) {
  temp.Write(under + "/setup", "#!/bin/sh\necho installed\n");
  // Owner read, write and execute plus group read, so that the extraction tests can check the
  // execute bit survives.
  QFile::setPermissions(temp.Path() + under + "/setup", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner | QFileDevice::ReadGroup);
  temp.Write(under + "/data/lib.bin", PatternBytes(300000));
  temp.Write(under + "/data/empty.txt", "");
  // The path holds UTF-8 encoded accented letters in both the folder and the file name.
  temp.Write(under + QString::fromUtf8("/d\xc3\xa8j\xc3\xa0/caf\xc3\xa9.txt"), QByteArray(5000, 'z'));
}

// Lists files depth first: a folder's own files by name, then each sub-folder's files prefixed
// with "sub/". Empty folders contribute nothing, so two trees can match even if one holds extra
// empty folders.
QStringList treeFiles(const QString& folder) {
  QStringList files;
  QDir root(folder);
  const QStringList all = root.entryList(QDir::Files, QDir::Name);
  for (const QString& f : all) files << f;
  for (const QString& sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
    for (const QString& f : treeFiles(folder + "/" + sub)) files << sub + "/" + f;
  return files;
}

// Every file, folder and link under `folder`, relative to it, folders ending with "/".
QStringList everythingUnder(const QString& folder) {
  QStringList found;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    found << QDir(folder).relativeFilePath(path) + (it.fileInfo().isDir() ? "/" : "");
  }
  found.sort();
  return found;
}

void expectSameTree(const QString& expected, const QString& actual) {
  const QStringList files = treeFiles(expected);
  // ASSERT rather than EXPECT, because comparing contents file by file only makes sense once the
  // names agree.
  ASSERT_EQ(treeFiles(actual), files);
  for (const QString& f : files) EXPECT_EQ(ReadFile(actual + "/" + f), ReadFile(expected + "/" + f)) << f.toStdString();
}

}  // namespace

TEST(QnZipManager, NotAnArchiveAnswersFalseAndStillMakesTheFolder) {
  TempFolder temp;
  const QString notZip = temp.Write("x.zip", "plain text, no end record");
  QStringList names{"stale"};
  // The destination folder, even two levels deep, is made before the archive is found unreadable.
  EXPECT_FALSE(UnzipFile(notZip, temp.Path() + "out/deeper", false));
  EXPECT_TRUE(QDir(temp.Path() + "out/deeper").exists());
  // The list is cleared first, so "stale" is gone even though the answer is false.
  EXPECT_FALSE(GetZipFileList(notZip, names));
  EXPECT_TRUE(names.isEmpty());
  EXPECT_EQ(GetFirstZipFileName(notZip), "");
  EXPECT_EQ(GetFirstZipFileName(temp.Path() + "missing.zip"), "");
}

TEST(QnZipManager, ArchivesMadeByInfoZipExtractByteForByte) {
  TempFolder temp;
  makeTree(temp, "src");
  struct Case {
    const char* name;
    QStringList zipArguments;
    bool streamed;  // through stdout: entries carry data descriptors
  };
  const Case cases[] = {
      {"deflated", {"-q", "-r"}, false},
      {"stored", {"-q", "-r", "-0"}, false},
      {"streamed with data descriptors", {"-q", "-r", "-fz-"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString archive = temp.Path() + c.name + QString(".zip");
    // Zip writing to "-" sends the archive to standard output, so the output is redirected into
    // the archive file.
    if (c.streamed) {
      QProcess zip;
      zip.setWorkingDirectory(temp.Path() + "src");
      zip.setStandardOutputFile(archive);
      zip.start("zip", c.zipArguments + QStringList{"-", "."});
      ASSERT_TRUE(zip.waitForFinished(60000));
    } else {
      // The archive is made from inside src with ".", so stored names are relative to src.
      ASSERT_EQ(RunTool("zip", c.zipArguments + QStringList{archive, "."}, temp.Path() + "src").code, 0);
    }
    QStringList names;
    ASSERT_TRUE(GetZipFileList(archive, names));
    QStringList expectedNames = infozip::Names(archive);
    EXPECT_EQ(names, expectedNames);
    const QString out = temp.Path() + "out-" + c.name;
    ASSERT_TRUE(UnzipFile(archive, out, false));  // no trailing separator: into that folder
    expectSameTree(temp.Path() + "src", out);
    // isExecutable checks that the Unix mode stored by Info-ZIP is restored on extraction.
    EXPECT_TRUE(QFileInfo(out + "/setup").isExecutable());
  }
}

TEST(QnZipManager, SaveFilesWritesWhatInfoZipAccepts) {
  TempFolder temp;
  makeTree(temp, "src");
  const QStringList files{temp.Path() + "src/setup", temp.Path() + "src/data/lib.bin",
                          temp.Path() + "src/data/empty.txt"};
  TQnZipManager manager;
  // The second argument is the base folder. Stored names are cut down to the file names, because
  // all three files were given by full path.
  ASSERT_TRUE(manager.SaveFiles(files, temp.Path(), temp.Path() + "new.zip", false));
  EXPECT_TRUE(TestPasses(temp.Path() + "new.zip"));
  EXPECT_EQ(infozip::Names(temp.Path() + "new.zip"), (QStringList{"setup", "lib.bin", "empty.txt"}));
  ASSERT_EQ(RunTool("unzip", {"-q", temp.Path() + "new.zip", "-d", temp.Path() + "byunzip"}).code, 0);
  EXPECT_EQ(ReadFile(temp.Path() + "byunzip/lib.bin"), PatternBytes(300000));
  EXPECT_TRUE(QFileInfo(temp.Path() + "byunzip/setup").isExecutable());

  // An empty list still writes a valid archive; a missing file reaches the caller.
  EXPECT_FALSE(manager.SaveFiles({}, {}, temp.Path() + "empty.zip", false));
  EXPECT_TRUE(ZipFile::IsValid(temp.Path() + "empty.zip"));
  EXPECT_EQ(GetFirstZipFileName(temp.Path() + "empty.zip"), "");
  // The missing middle file throws, but the entry already written for "setup" stays in a readable
  // archive.
  EXPECT_THROW(manager.SaveFiles({files[0], temp.Path() + "nope", files[1]}, {}, temp.Path() + "part.zip", false),
               Exception);
  EXPECT_EQ(infozip::Names(temp.Path() + "part.zip"), QStringList{"setup"});
}

TEST(QnZipManager, ExtractionMakesFoldersAndReplacesExistingFiles) {
  TempFolder temp;
  temp.Write("src/Setup/setup", "new setup");
  temp.Write("src/Setup/data/lib.dll", "lib");
  ASSERT_EQ(RunTool("zip", {"-q", "-r", temp.Path() + "p.zip", "Setup"}, temp.Path() + "src").code, 0);
  // Info-ZIP stores the folder entry "Setup/" before its contents, so it is the first name.
  EXPECT_EQ(GetFirstZipFileName(temp.Path() + "p.zip"), "Setup/");
  const QString existing = temp.Write("P/Setup/setup", "an older file, newer on disk");
  // The existing file is read-only for its owner, and the extraction still replaces it.
  QFile::setPermissions(existing, QFileDevice::ReadOwner);  // read-only: replaced all the same
  ASSERT_TRUE(UnzipFile(temp.Path() + "p.zip", temp.Path() + "P/", false));
  EXPECT_EQ(ReadFile(temp.Path() + "P/Setup/setup"), "new setup");
  EXPECT_EQ(ReadFile(temp.Path() + "P/Setup/data/lib.dll"), "lib");
}

TEST(QnZipManager, UpdateReplacesAndRemovesEntriesByCompaction) {
  TempFolder temp;
  const QString a = temp.Write("a/x.txt", "first content");
  const QString b = temp.Write("b/x.txt", "second, longer content");
  const QString archive = temp.Path() + "u.zip";
  TQnZipManager manager;
  manager.Open(archive);
  manager.AddFile(a);
  manager.Close();
  manager.Open(archive);
  // Same base name, different folders: the archive keeps one "x.txt" entry, now with b's content.
  manager.AddFile(b);  // replaces x.txt
  manager.Close();
  EXPECT_EQ(infozip::Names(archive), QStringList{"x.txt"});
  EXPECT_TRUE(TestPasses(archive));
  manager.Open(archive);
  manager.ExtractFile("x.txt", temp.Path() + "check");
  manager.Close();
  EXPECT_EQ(ReadFile(temp.Path() + "check/x.txt"), "second, longer content");

  // Three entries; removing the middle one shortens the file by exactly its block.
  const QString one = temp.Write("one.bin", PatternBytes(10000));
  const QString two = temp.Write("two.bin", PatternBytes(20000));
  const QString three = temp.Write("three.bin", PatternBytes(30000));
  ASSERT_TRUE(manager.SaveFiles({one, two, three}, {}, temp.Path() + "t.zip", false));
  ZipFile reader;
  reader.Open(temp.Path() + "t.zip", ZipMode::Read);
  // Offsets of the second and third local headers. The second entry's block runs from secondAt up
  // to thirdAt.
  const quint32 secondAt = reader.Records()[1].LocalHeaderOffset;
  const quint32 thirdAt = reader.Records()[2].LocalHeaderOffset;
  const qint64 sizeBefore = QFileInfo(temp.Path() + "t.zip").size();
  const qint64 directoryEntry = reader.Records()[1].Serialized().size();
  reader.Close();
  manager.Open(temp.Path() + "t.zip");
  // The name is matched after cutting off everything up to the last backslash, and case is
  // ignored.
  manager.DeleteFile("C:\\somewhere\\TWO.BIN");  // ASCII case does not matter; the path is cut off
  manager.Close();
  // The file loses the second entry's local block, for example thirdAt − secondAt bytes, plus the
  // size of its central directory record.
  EXPECT_EQ(QFileInfo(temp.Path() + "t.zip").size(), sizeBefore - (thirdAt - secondAt) - directoryEntry);
  reader.Open(temp.Path() + "t.zip", ZipMode::Read);
  ASSERT_EQ(reader.FileCount(), 2);
  // The third entry was moved down into the freed space, so it now starts where the second one
  // did.
  EXPECT_EQ(reader.Records()[1].LocalHeaderOffset, secondAt);
  reader.Close();
  EXPECT_TRUE(TestPasses(temp.Path() + "t.zip"));

  // Removing the last entry moves nothing: the file is cut at its local header.
  manager.Open(temp.Path() + "t.zip");
  manager.DeleteFile("three.bin");
  // Deleting a name that is not there must not throw or change the archive.
  manager.DeleteFile("not-there.bin");
  manager.Close();
  EXPECT_EQ(infozip::Names(temp.Path() + "t.zip"), QStringList{"one.bin"});
  ASSERT_TRUE(UnzipFile(temp.Path() + "t.zip", temp.Path() + "t", false));
  EXPECT_EQ(ReadFile(temp.Path() + "t/one.bin"), PatternBytes(10000));
}

TEST(QnZipManager, HostileArchivesAreRefusedWithoutWritingOutside) {
  TempFolder temp;
  struct Case {
    const char* name;
    // Keeping the length equal leaves every size and offset valid. The CRC-32 covers only the
    // data, so it stays right too.
    QByteArray placeholder, hostile;  // same length: the stored name is patched in place
  };
  const Case names[] = {
      {"parent", "zz/x", "../x"},
      {"absolute", "abcdef", "/tmp/x"},
      {"nested climb", "abcdefghi", "a/../../x"},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.name);
    const QString file = temp.Write(QString("in/") + c.placeholder, "payload");
    const QString archive = temp.Path() + c.name + QString(".zip");
    ASSERT_EQ(RunTool("zip", {"-q", archive, QString(c.placeholder)}, temp.Path() + "in").code, 0);
    QByteArray bytes = ReadFile(archive);
    // QByteArray::replace changes every copy of the name, both in the local header and in the
    // central directory.
    bytes.replace(c.placeholder, c.hostile);
    // Rewrites the archive at the same path that `archive` names.
    temp.Write(QString(c.name) + ".zip", bytes);
    const QString destination = temp.Path() + "dest/" + c.name;
    try {
      // Reaching the next line means the extraction raised no Exception.
      UnzipFile(archive, destination, false);
      FAIL() << "accepted";
    } catch (const Exception& error) {
      // The message must quote the offending stored name as it appears in the archive.
      EXPECT_TRUE(error.Message().contains(QString(c.hostile))) << error.what();
    }
    EXPECT_FALSE(QFileInfo::exists(temp.Path() + "dest/x"));
    EXPECT_FALSE(QFileInfo::exists(temp.Path() + "x"));
    QFile::remove(file);
  }
  EXPECT_FALSE(QFileInfo::exists("/tmp/x"));

  // A link entry pointing out is written as a plain file, never as a link.
  QDir().mkpath(temp.Path() + "links");
  // A symbolic link with a relative target climbing two levels out of links/.
  QFile::link("../../outside-target", temp.Path() + "links/evil");
  // "-y" makes zip store the link itself rather than the file it points to.
  ASSERT_EQ(RunTool("zip", {"-q", "-y", temp.Path() + "link.zip", "evil"}, temp.Path() + "links").code, 0);
  ASSERT_TRUE(UnzipFile(temp.Path() + "link.zip", temp.Path() + "linkdest", false));
  EXPECT_FALSE(QFileInfo(temp.Path() + "linkdest/evil").isSymLink());
  // The link's target text becomes the content of a plain file.
  EXPECT_EQ(ReadFile(temp.Path() + "linkdest/evil"), "../../outside-target");
}

TEST(QnZipManager, DamagedArchivesGiveClearErrors) {
  TempFolder temp;
  const QString data = temp.Write("in/data.bin", PatternBytes(100000));
  ASSERT_EQ(RunTool("zip", {"-q", temp.Path() + "good.zip", "data.bin"}, temp.Path() + "in").code, 0);
  const QByteArray good = ReadFile(temp.Path() + "good.zip");
  const qsizetype central = good.indexOf(QByteArray("PK\x01\x02", 4));
  const qsizetype end = good.lastIndexOf(QByteArray("PK\x05\x06", 4));

  // Both CRC copies get the same XOR, so the headers agree and only checking the data can catch
  // it. The central directory CRC is at offset 16 and the local header CRC at offset 14.
  QByteArray wrongCrc = good;  // in both headers: only the data can tell
  wrongCrc[central + 16] = static_cast<char>(wrongCrc[central + 16] ^ 0x5a);
  wrongCrc[14] = static_cast<char>(wrongCrc[14] ^ 0x5a);
  QByteArray centralCrcOnly = good;
  centralCrcOnly[central + 16] = static_cast<char>(centralCrcOnly[central + 16] ^ 0x5a);
  QByteArray pastEnd = good;
  pastEnd[end + 19] = '\x7f';  // directory offset far beyond the file
  QByteArray offsetOut = good;
  // Byte 45 is the top byte of the directory record's local header offset (bytes 42 to 45). 0x70
  // moves it to at least 0x70000000.
  offsetOut[central + 45] = '\x70';  // local header offset beyond the data
  QByteArray corruptData = good;
  // This byte lies after the local header. The expected message only has to name the entry.
  corruptData[200] = static_cast<char>(corruptData[200] ^ 0xff);
  // The end record still gives the old directory offset, but the directory now starts at byte
  // 1000, so that offset points beyond the shortened file.
  QByteArray truncatedEntry = good.left(1000) + good.mid(central);  // directory kept, data cut
  // One record in the directory, two in the end record's count.
  QByteArray countsTooMany = good;
  // Bytes 8 and 10 are the low bytes of the end record's two entry counts, this disk's and the
  // total. Both become 2 while one record exists.
  countsTooMany[end + 8] = countsTooMany[end + 10] = '\x02';

  struct Case {
    const char* name;
    QByteArray bytes;
    const char* message;
  };
  const Case cases[] = {
      {"wrong crc", wrongCrc, "CRC-32 mismatch"},
      {"headers disagree", centralCrcOnly, "local header gives other sizes or another CRC-32"},
      {"directory past the end", pastEnd, "points past the end of the file"},
      {"offset outside", offsetOut, "points past the archive's data"},
      {"corrupt data", corruptData, "data.bin"},
      {"truncated entry", truncatedEntry, "points past the end of the file"},
      {"counts more entries than it holds", countsTooMany, "counts 2 entries, but 1 can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString archive = temp.Write(QString(c.name) + ".zip", c.bytes);
    try {
      UnzipFile(archive, temp.Path() + "out", false);
      FAIL() << "accepted";
    } catch (const Exception& error) {
      EXPECT_TRUE(error.Message().contains(c.message)) << error.what();
    }
    // Every case must fail before data.bin is written, or must remove it.
    EXPECT_FALSE(QFileInfo::exists(temp.Path() + "out/data.bin"));  // nothing corrupt left behind
  }
  // Half a file has no end record. That is not an archive at all, so the answer is false rather
  // than an exception.
  EXPECT_FALSE(UnzipFile(temp.Write("cut.zip", good.left(good.size() / 2)), temp.Path() + "out", false));
}

// The end record's count has 16 bits (65,536 entries wrap to 0) and some writers get it
// wrong: the directory is read to its end and every entry listed and extracted, as Info-ZIP
// extracts them.
TEST(QnZipManager, AnEndRecordThatCountsTooFewEntriesIsReadToTheDirectorysEnd) {
  TempFolder temp;
  struct Case {
    const char* name;
    int entries;
    int counted;  // as the end record gives it
  };
  const Case cases[] = {
      {"one counted of two", 2, 1},
      {"none counted of three", 3, 0},
      {"65,536 counted as 0", 65536, 0},  // no zip64 record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handzip::Builder builder;
    QStringList names;
    for (int i = 0; i < c.entries; ++i) {
      // Names spread over 16 folders ("n0/0" … "n15/15", "n0/16" …). Each entry's data is its own
      // number.
      const QByteArray name = "n" + QByteArray::number(i % 16) + "/" + QByteArray::number(i);
      builder.Put(name, QByteArray::number(i), false);
      names << QString::fromLatin1(name);
    }
    // The second argument to Finish is the count written into the end record, whatever the real
    // number of entries.
    const QString archive = temp.Write(c.name + QString(".zip"), builder.Finish({}, c.counted));
    QStringList listed;
    ASSERT_TRUE(GetZipFileList(archive, listed));
    EXPECT_EQ(listed, names);
    const QString ours = temp.Path() + "ours-" + c.name;
    ASSERT_TRUE(UnzipFile(archive, ours, false));
    const QString theirs = temp.Path() + "theirs-" + c.name;
    // The exit status is ignored because unzip warns about the count, and the file comparison
    // below is the actual check.
    RunTool("unzip", {"-qo", archive, "-d", theirs});  // it warns about the count
    EXPECT_EQ(treeFiles(theirs).size(), c.entries);
    expectSameTree(theirs, ours);

    // Updated, the archive gets a directory with the right count; the writer cannot count
    // 65,536 entries and leaves such an archive as it was.
    const QByteArray original = ReadFile(archive);
    TQnZipManager manager;
    manager.Open(archive);
    // Up to 65,535 entries, reopening and closing rewrites the directory with the true count. That
    // is why the archive fails Info-ZIP's test before Close and passes after.
    if (c.entries <= 65535) {
      EXPECT_FALSE(TestPasses(archive));  // Info-ZIP reports the wrong count
      manager.Close();
      EXPECT_TRUE(TestPasses(archive));
    } else {
      // With 65,536 entries Close raises the error, and the file must be byte for byte what it
      // was.
      EXPECT_TRUE(ErrorOf([&] { manager.Close(); }).contains("more than 65,535 entries"));
      EXPECT_EQ(ReadFile(archive), original);
    }
  }
}

// What would stop the extraction midway and can be known beforehand refuses the archive
// before its first file: entries that make one path both a file and a folder (a link entry
// is written as a file), what the destination holds in an entry's way, data this reader
// cannot decode.
TEST(QnZipManager, AnEntryThatCannotBeWrittenRefusesTheArchiveBeforeItsFirstFile) {
  TempFolder temp;
  // Each helper makes one handzip::Entry with name and content. The false argument is kept as the
  // helpers use it.
  const auto file = [](const QByteArray& name) { return handzip::MakeEntry(name, "content of " + name); };
  const auto folder = [](const QByteArray& name) { return handzip::MakeEntry(name, "", false); };
  const auto link = [](const QByteArray& name, const QByteArray& target) {
    handzip::Entry entry = handzip::MakeEntry(name, target, false);
    entry.record.madeBy = 0x0314;                              // a Unix host
    entry.record.externalAttributes = quint32(0120777) << 16;  // a symbolic link
    return entry;
  };
  const auto encrypted = [](const QByteArray& name) {
    handzip::Entry entry = handzip::MakeEntry(name, "secret", false);
    entry.record.flags = zipformat::kFlagEncrypted;
    return entry;
  };
  const auto packed = [](const QByteArray& name) {
    handzip::Entry entry = handzip::MakeEntry(name, "packed", false);
    entry.record.method = 12;
    return entry;
  };
  struct Case {
    const char* name;
    std::vector<handzip::Entry> entries;  // after a sound first.txt
    // Each item is created before extraction: a trailing "/" makes a folder, a trailing "@" a
    // symbolic link to the temp folder, and anything else a file.
    QStringList inTheWay;                 // in the destination before: "d/" a folder, "f" a file
    const char* message;
  };
  const Case cases[] = {
      {"a folder entry, then a file entry of its name",
       {folder("x/"), file("x")},
       {},
       "Zip entry \"x\": \"x\" is a file here, but entry \"x/\" makes it a folder."},
      {"a file entry, then a folder entry of its name",
       {file("x"), folder("x/")},
       {},
       "Zip entry \"x/\": \"x\" is a folder here, but entry \"x\" makes it a file."},
      {"a file entry, then a path through it",
       {file("x"), file("x/y")},
       {},
       "Zip entry \"x/y\": \"x\" is a folder here, but entry \"x\" makes it a file."},
      {"a link entry, then a path through it",
       {link("link", "/etc"), file("link/passwd")},
       {},
       "Zip entry \"link/passwd\": \"link\" is a folder here, but entry \"link\" makes it a file."},
      {"a file where the destination holds a folder", {file("x")}, {"x/"}, "x is a folder, where the file goes."},
      {"a folder where the destination holds a file", {file("x/y")}, {"x"}, "x is a file, where a folder is needed."},
      {"a link in the destination", {file("l/y")}, {"l@"}, "the path passes through a symbolic link."},
      {"an encrypted entry", {encrypted("secret")}, {}, "encrypted entries are not supported."},
      {"an unknown compression method", {packed("packed")}, {}, "compression method 12 is not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handzip::Builder builder;
    builder.Put("first.txt", "before the entry that cannot be written");
    for (const handzip::Entry& entry : c.entries) builder.Put(entry);
    const QString archive = temp.Write(c.name + QString(".zip"), builder.Finish());
    const QString destination = temp.Path() + "dest-" + c.name + "/";
    QDir().mkpath(destination);
    for (const QString& thing : c.inTheWay) {
      if (thing.endsWith('/'))
        QDir().mkpath(destination + thing);
      else if (thing.endsWith('@'))
        QFile::link(temp.Path(), destination + thing.chopped(1));
      else
        temp.Write(QDir(temp.Path()).relativeFilePath(destination + thing), "the user's");
    }
    // The snapshot includes hidden entries and links. It must be unchanged afterwards, so even
    // first.txt must not be written.
    const QStringList before = everythingUnder(destination);
    EXPECT_TRUE(ErrorOf([&] { UnzipFile(archive, destination, false); }).contains(c.message));
    EXPECT_EQ(everythingUnder(destination), before);
  }
}

TEST(QnZipManager, NamesWithANulAreRefusedAndNeverWriteThroughALink) {
  TempFolder temp;
  const QString victim = temp.Write("outside/victim.txt", "must stay as it is");
  QDir().mkpath(temp.Path() + "dest");
  ASSERT_TRUE(QFile::link(victim, temp.Path() + "dest/prelink"));
  struct Case {
    const char* name;
    QByteArray stored;  // a path cut at the NUL would name "good" or the link
    const char* shown;
  };
  // The expected message shows the NUL as the escape "\x00", so the name is quoted in full.
  const Case cases[] = {
      {"cut short to a plain name", QByteArray("good\0.txt", 9), "good\\x00.txt"},
      {"cut short to a link", QByteArray("prelink\0", 8), "prelink\\x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handzip::Builder builder;
    builder.Put("first.txt", "before the hostile entry");
    builder.Put(c.stored, "payload");
    const QString archive = temp.Write(QString(c.name) + ".zip", builder.Finish());
    const QByteArray original = ReadFile(archive);
    EXPECT_TRUE(ErrorOf([&] { UnzipFile(archive, temp.Path() + "dest", false); }).contains(c.shown));
    EXPECT_EQ(ReadFile(victim), "must stay as it is");
    // Only the link made beforehand may remain. first.txt is missing because the refusal comes
    // before any file is written.
    EXPECT_EQ(QDir(temp.Path() + "dest").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList{"prelink"});  // refused before the first file
    // Extraction must not touch the archive itself.
    EXPECT_EQ(ReadFile(archive), original);
    EXPECT_TRUE(TestPasses(archive));  // the data is sound: only the name is refused
  }
}

TEST(QnZipManager, AnArchiveIsNeverAddedToItself) {
  TempFolder temp;
  const QString a = temp.Write("a.txt", "alpha");
  const QString archive = temp.Path() + "self.zip";
  TQnZipManager manager;
  manager.Open(archive);
  manager.AddFile(a);
  // The open archive itself given as a file to add is refused, and the earlier entry still reaches
  // disk at Close.
  EXPECT_TRUE(ErrorOf([&] { manager.AddFile(archive); }).contains("cannot add the archive to itself"));
  manager.Close();
  EXPECT_TRUE(TestPasses(archive));
  EXPECT_EQ(infozip::Names(archive), QStringList{"a.txt"});

  // SaveFiles refuses before the target is emptied, whether it exists yet or not, under any
  // spelling of its path.
  const QByteArray before = ReadFile(archive);
  // "sub/../" resolves only if sub exists, which is why the folder is made on the next line.
  const QString respelled = temp.Path() + "sub/../self.zip";
  QDir().mkpath(temp.Path() + "sub");
  for (const QString& target : {archive, respelled}) {
    // The archive is both a source and the target. The target must not be emptied or rewritten
    // before the refusal.
    EXPECT_TRUE(ErrorOf([&] { manager.SaveFiles({a, archive}, {}, target, false); }).contains("to itself"));
    EXPECT_EQ(ReadFile(archive), before);
  }
  EXPECT_TRUE(TestPasses(archive));
  const QString fresh = temp.Path() + "fresh.zip";
  // A target that does not exist yet and is also listed as a source is refused without being
  // created.
  EXPECT_TRUE(ErrorOf([&] { manager.SaveFiles({a, fresh}, {}, fresh, false); }).contains("to itself"));
  EXPECT_FALSE(QFileInfo::exists(fresh));
}

TEST(QnZipManager, SaveFilesWritesEveryEntryCountTheFormatAllowsAndRefusesOneMore) {
  TempFolder temp;
  const QString empty = temp.Write("e", "");
  const QString archive = temp.Path() + "full.zip";
  TQnZipManager manager;
  // The same empty file 65,535 times. Duplicate names become separate entries, as the count below
  // shows.
  ASSERT_TRUE(manager.SaveFiles(QStringList(65535, empty), {}, archive, false));
  EXPECT_TRUE(TestPasses(archive));
  QStringList names;
  ASSERT_TRUE(GetZipFileList(archive, names));
  EXPECT_EQ(names.size(), 65535);
  EXPECT_EQ(GetFirstZipFileName(archive), "e");

  // One more through AddFile: refused, and the archive stays whole.
  manager.Open(archive);
  // The 65,536th entry would overflow the 16-bit entry count, so AddFile refuses it.
  EXPECT_TRUE(ErrorOf([&] { manager.AddFile(temp.Write("f", "")); }).contains("65,535 entries"));
  manager.Close();
  EXPECT_TRUE(TestPasses(archive));
  ASSERT_TRUE(GetZipFileList(archive, names));
  EXPECT_EQ(names.size(), 65535);

  // 65,536 files: refused before the archive is made (the files need not even exist).
  EXPECT_TRUE(ErrorOf([&] {
                // The refusal comes from counting the list alone, before any of the missing files
                // is opened.
                manager.SaveFiles(QStringList(65536, temp.Path() + "missing"), {}, temp.Path() + "over.zip", false);
              }).contains("cannot hold 65536 files"));
  EXPECT_FALSE(QFileInfo::exists(temp.Path() + "over.zip"));
}

TEST(QnZipManager, ZipBombsAndOversizeExtractionsAreStopped) {
  TempFolder temp;
  const QString bombArchive = temp.Write("bomb.zip", handzip::SharedBlockBomb(20, 10 << 20, ".bin"));
  EXPECT_TRUE(ErrorOf([&] { UnzipFile(bombArchive, temp.Path() + "bomb", false); }).contains("zip bomb"));
  // A bomb is found before extraction starts, so the destination folder stays empty.
  EXPECT_TRUE(IsEmptyFolder(temp.Path() + "bomb"));
  EXPECT_FALSE(TestPasses(bombArchive));  // Info-ZIP refuses it as well

  // A limit the caller sets: the whole archive is refused, a single entry that fits is not.
  temp.Write("src/a.bin", PatternBytes(60000));
  temp.Write("src/b.bin", PatternBytes(60000));
  const QString archive = temp.Path() + "two.zip";
  ASSERT_EQ(RunTool("zip", {"-q", archive, "a.bin", "b.bin"}, temp.Path() + "src").code, 0);
  TQnZipManager manager;
  // Two 60,000-byte files make 120,000 bytes, over the 100,000 limit, so the whole extraction is
  // refused. One file alone fits.
  manager.SetExtractLimit(100000);
  EXPECT_TRUE(ErrorOf([&] {
                manager.ExtractFiles(archive, temp.Path() + "limited", false);
              }).contains("more than the limit of 100000 bytes"));
  EXPECT_TRUE(IsEmptyFolder(temp.Path() + "limited"));
  manager.Open(archive);
  // Extracting a single entry is checked against the limit on its own size only.
  manager.ExtractFile("b.bin", temp.Path() + "limited");
  manager.Close();
  EXPECT_EQ(ReadFile(temp.Path() + "limited/b.bin"), PatternBytes(60000));
  EXPECT_TRUE(TestPasses(archive));
}

TEST(QnZipManager, AHardLinkInTheDestinationIsReplacedNotWrittenThrough) {
  TempFolder temp;
  temp.Write("src/file.txt", "from the archive");
  const QString archive = temp.Path() + "h.zip";
  ASSERT_EQ(RunTool("zip", {"-q", archive, "file.txt"}, temp.Path() + "src").code, 0);
  const QString victim = temp.Write("outside/victim.txt", "must stay as it is");
  QDir().mkpath(temp.Path() + "dest");
  // ln without -s makes a hard link, so dest/file.txt and the victim share one file on disk.
  ASSERT_EQ(RunTool("ln", {victim, temp.Path() + "dest/file.txt"}).code, 0);
  ASSERT_TRUE(UnzipFile(archive, temp.Path() + "dest", false));
  // The destination name is replaced by a new file, so the victim's shared content stays as it
  // was.
  EXPECT_EQ(ReadFile(temp.Path() + "dest/file.txt"), "from the archive");
  EXPECT_EQ(ReadFile(victim), "must stay as it is");
  EXPECT_TRUE(TestPasses(archive));
}

TEST(QnZipManager, UpdateKeepsTheArchiveComment) {
  TempFolder temp;
  temp.Write("src/a.txt", "alpha");
  temp.Write("src/b.txt", "beta");
  const QString archive = temp.Path() + "c.zip";
  // zip -z reads the comment from standard input, ended by a line holding only a dot. trimmed()
  // below drops the newline kept at its end.
  ASSERT_EQ(RunTool("zip", {"-qz", archive, "a.txt", "b.txt"}, temp.Path() + "src", "kept across updates\n.\n").code,
            0);
  TQnZipManager manager;
  manager.Open(archive);
  manager.AddFile(temp.Write("c.txt", "gamma"));
  manager.DeleteFile("a.txt");
  manager.Close();
  EXPECT_TRUE(TestPasses(archive));
  // The new entry is added after the remaining ones.
  EXPECT_EQ(infozip::Names(archive), (QStringList{"b.txt", "c.txt"}));
  EXPECT_EQ(infozip::Comment(archive).trimmed(), "kept across updates");
}

TEST(QnZipManager, NestedEntriesAreReachedWithForwardSlashesHoweverTheyAreStored) {
  TempFolder temp;
  const QString archive = temp.Path() + "nested.zip";
  // In the C++ source "\\\\" is "\\" in the Python code, so the stored name holds single
  // backslashes: Win\Setup\setup.bin.
  ASSERT_EQ(RunTool("python3", {"-c",
                                "import sys, zipfile\n"
                                "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                "    z.writestr('Win\\\\Setup\\\\setup.bin', 'stored with backslashes')\n"
                                "    z.writestr('sub/', '')\n"
                                "    z.writestr('sub/rand.bin', 'stored with slashes')\n"
                                "    z.writestr('top.txt', 'at the top')\n",
                                archive})
                .code,
            0);
  // Backslashes in stored names are listed as forward slashes, and the folder entry keeps its
  // trailing "/".
  const QStringList listed{"Win/Setup/setup.bin", "sub/", "sub/rand.bin", "top.txt"};
  QStringList names;
  ASSERT_TRUE(GetZipFileList(archive, names));
  EXPECT_EQ(names, listed);

  // The first name is where the whole extraction put that file.
  ASSERT_TRUE(UnzipFile(archive, temp.Path() + "all", false));
  // GetFirstZipFileName gives the name as listed, Win/Setup/setup.bin, which is where the full
  // extraction put the file.
  EXPECT_EQ(ReadFile(temp.Path() + "all/" + GetFirstZipFileName(archive)), "stored with backslashes");

  TQnZipManager manager;
  manager.Open(archive);
  manager.ExtractFile("sub/rand.bin", temp.Path() + "one");
  // A differently cased path still finds the entry, and the file is written under the stored
  // casing, as the next lines read it.
  manager.ExtractFile("win/setup/SETUP.BIN", temp.Path() + "one");  // ASCII case does not matter
  EXPECT_EQ(ReadFile(temp.Path() + "one/sub/rand.bin"), "stored with slashes");
  EXPECT_EQ(ReadFile(temp.Path() + "one/Win/Setup/setup.bin"), "stored with backslashes");

  // A file named like a nested entry is added at the top and leaves the nested one alone.
  manager.AddFile(temp.Write("elsewhere/rand.bin", "added at the top"));
  manager.DeleteFile("Win/Setup/setup.bin");
  manager.DeleteFile("sub/rand.bin");
  manager.Close();
  EXPECT_TRUE(TestPasses(archive));
  // The folder entry "sub/" survives the removal of its only file, and the added entry comes last.
  EXPECT_EQ(infozip::Names(archive), (QStringList{"sub/", "top.txt", "rand.bin"}));
  ASSERT_EQ(RunTool("unzip", {"-q", archive, "-d", temp.Path() + "check"}).code, 0);
  EXPECT_EQ(ReadFile(temp.Path() + "check/rand.bin"), "added at the top");
  EXPECT_EQ(ReadFile(temp.Path() + "check/top.txt"), "at the top");
}
