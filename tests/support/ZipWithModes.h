// Zip archives written by Python's zipfile (another tool than ours) with each entry's Unix
// mode chosen, as a maker's build could store them.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

struct ZipEntryWithMode {
  QString Name;        // a folder ends with "/"
  QByteArray Content;  // stored as it is, not deflated
  int Mode = 0644;     // Unix mode bits; 0: a DOS entry marked read-only
};

// Writes the archive `path` holding `entries` in their order; a failure fails the test.
inline void WriteZipWithModes(const QString& path, const QList<ZipEntryWithMode>& entries) {
  // The entries go through the standard input: one argument may not hold a large entry.
  const QString script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for line in sys.stdin:\n"
      "        name, content, mode = line.split()\n"
      "        i = zipfile.ZipInfo(bytes.fromhex(name[1:]).decode())\n"
      "        mode = int(mode, 8)\n"
      "        if mode == 0:\n"
      "            i.create_system, i.external_attr = 0, 0x01\n"
      "        else:\n"
      "            i.create_system = 3\n"
      "            i.external_attr = ((0o40000 if i.filename.endswith('/') else 0o100000) | mode) << 16\n"
      "        z.writestr(i, bytes.fromhex(content[1:]))\n";
  // One line per entry: name and content in hexadecimal (each after an "x", so that none is
  // empty), then the mode in octal.
  QByteArray input;
  for (const ZipEntryWithMode& entry : entries)
    input += "x" + entry.Name.toUtf8().toHex() + " x" + entry.Content.toHex() + ' ' +
             QByteArray::number(entry.Mode, 8) + '\n';
  QProcess python;
  python.setProcessChannelMode(QProcess::MergedChannels);
  python.start("python3", {"-c", script, path});
  python.write(input);
  python.closeWriteChannel();
  ASSERT_TRUE(python.waitForFinished(60000));
  ASSERT_EQ(python.exitCode(), 0) << python.readAll().toStdString();
}
