// Keys and package signatures made by the real minisign tool, for the tests of what the road
// trusts and starts.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>

#include "tests/support/TempFolder.h"

// Runs `program` to its end and expects it to succeed.
inline void RunToSuccess(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  ASSERT_TRUE(process.waitForFinished(30000));
  ASSERT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
}

// A minisign key pair made in `folder` as NAME.pub and NAME.key; answers the public key's
// base64 line, as the settings name it.
inline QString MakeKeyPair(const TempFolder& folder, const QString& name) {
  RunToSuccess("minisign", {"-G", "-W", "-p", folder.Path() + name + ".pub", "-s", folder.Path() + name + ".key"});
  return QString::fromLatin1(ReadFile(folder.Path() + name + ".pub").split('\n').value(1));
}

// Signs `file` into `file`.minisig with the secret key file `secretKey`: with minisign's own
// trusted comment (when it was signed, the file's name) unless `comment` is given.
inline void Sign(const QString& file, const QString& secretKey, const QString& comment = {}, bool legacy = false) {
  QStringList arguments{"-S", "-s", secretKey, "-m", file};
  if (!comment.isEmpty()) arguments << "-t" << comment;
  if (legacy) arguments << "-l";
  RunToSuccess("minisign", arguments);
}

// A trusted comment in minisign's own form, with the time and the file's name chosen.
inline QString SignedComment(qint64 timestamp, const QString& fileName) {
  return QStringLiteral("timestamp:%1\tfile:%2\thashed").arg(timestamp).arg(fileName);
}

// The key ID of a public key line, as minisign prints it.
inline QString KeyIdOf(const QString& keyLine) {
  QByteArray id = QByteArray::fromBase64(keyLine.toLatin1()).mid(2, 8);
  std::reverse(id.begin(), id.end());
  return QString::fromLatin1(id.toHex().toUpper());
}
