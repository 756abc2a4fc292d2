// A local user made for one test and removed with it, so that a test can run a program as
// someone else on this machine, as a second user of a shared computer would. Only root may
// make users: tests skip with a clear reason elsewhere (SystemUser::Available).
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

class SystemUser {
 public:
  // Whether users can be made here (the test runs as root).
  static bool Available();

  // Makes the user (useradd: its own group, no home, no login shell), named after `role` and
  // this process so that tests running at once never share one. Made() says whether it worked.
  explicit SystemUser(const QString& role);
  // Removes the user and its group (userdel), whatever it still runs.
  ~SystemUser();
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  bool Made() const { return FUid != uid_t(-1); }
  QString Name() const { return FName; }
  uid_t Uid() const { return FUid; }
  gid_t Gid() const { return FGid; }

  struct Ran {
    int Code = -1;   // the exit code; -1 when it crashed or did not end within two minutes
    QString Output;  // standard output and error
  };
  // Runs `program` as this user (setpriv: its user and group only) in an environment holding
  // only PATH and `environment` ("NAME=value" items).
  Ran Run(const QString& program, const QStringList& arguments, const QStringList& environment = {}) const;
  // Runs a shell command line as this user.
  Ran Shell(const QString& commandLine) const {
    return Run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commandLine});
  }

 private:
  QString FName;
  uid_t FUid = uid_t(-1);
  gid_t FGid = gid_t(-1);
};
