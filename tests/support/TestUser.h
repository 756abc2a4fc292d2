// Real accounts for tests of what one user can do to another: made with useradd for one
// test and removed with userdel (home and files with it) when the object goes, on every way
// out of the test. Programs run as the account through setpriv, as a separate process.
//
// Threads: the test's thread.
#pragma once

#include <sys/types.h>

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>

class QProcess;

class TestUser {
 public:
  // Why real accounts cannot be used here, for a test's skip; "" when they can: the tests
  // must run as root, with useradd, userdel and setpriv; the temporary folder and `program`
  // (when given) must be within every user's reach (their folders open to all).
  static QString Unavailable(const QString& program = {});

  // Makes a fresh account, "qnt<process>-<n>", with a home of its own and a group of its
  // name. Made() tells whether useradd succeeded.
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool Made() const { return FMade; }
  const QString& Name() const { return FName; }
  uid_t Uid() const { return FUid; }
  gid_t Gid() const { return FGid; }
  const QString& Home() const { return FHome; }

  // What a program run as the account ended with.
  struct Ran {
    int ExitCode = -1;  // -1 when it did not start, crashed or did not end within two minutes
    QString Out, Err;
  };
  // Runs `program` with `args` as this account, in its home, with a plain environment (HOME,
  // USER, LOGNAME, PATH, QT_QPA_PLATFORM=offscreen) plus `environment`'s variables.
  Ran Run(const QString& program, const QStringList& args,
          const QProcessEnvironment& environment = QProcessEnvironment()) const;
  // Runs a shell command line as this account.
  Ran Shell(const QString& commandLine) const {
    return Run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commandLine});
  }
  // The same, started and left running: stdin stays open for the caller to write.
  std::unique_ptr<QProcess> Start(const QString& program, const QStringList& args,
                                  const QProcessEnvironment& environment = QProcessEnvironment()) const;

 private:
  QString FName;
  QString FHome;
  uid_t FUid = 0;
  gid_t FGid = 0;
  bool FMade = false;
};

// Opens a test's own folder to every user (0755), so that an account can reach what the test
// puts there; a folder made by QTemporaryDir is owner-only.
void OpenToAll(const QString& folder);
