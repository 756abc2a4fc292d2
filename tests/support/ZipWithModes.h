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
  QString script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name, content, mode in zip(sys.argv[2::3], sys.argv[3::3], sys.argv[4::3]):\n"
      "        i = zipfile.ZipInfo(name)\n"
      "        mode = int(mode, 8)\n"
      "        if mode == 0:\n"
      "            i.create_system, i.external_attr = 0, 0x01\n"
      "        else:\n"
      "            i.create_system = 3\n"
      "            i.external_attr = ((0o40000 if name.endswith('/') else 0o100000) | mode) << 16\n"
      "        z.writestr(i, bytes.fromhex(content))\n";
  QStringList arguments{"-c", script, path};
  for (const ZipEntryWithMode& entry : entries)
    arguments << entry.Name << QString::fromLatin1(entry.Content.toHex()) << QString::number(entry.Mode, 8);
  QProcess python;
  python.setProcessChannelMode(QProcess::MergedChannels);
  python.start("python3", arguments);
  ASSERT_TRUE(python.waitForFinished(60000));
  ASSERT_EQ(python.exitCode(), 0) << python.readAll().toStdString();
}
