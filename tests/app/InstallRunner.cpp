// install_runner QUERY_URL FOLDER COMMON_INI USER_INI
// What the window does after "Salva e Installa", without a window, for the tests that run it
// as another user of the machine: asks the service at QUERY_URL, downloads the package it
// names into FOLDER (with the common and per-user settings files given), and hands what may
// be started to the desktop's shell. Prints every message the user would read; exits 0 when
// something was handed to the shell, 1 when the road refused. Once the install is prepared
// it prints "prepared: PATH" and waits for a line (or the end) on its standard input before
// it hands PATH on: a test may act in that moment, as another user could.
#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>

#include "app/DownloadMessages.h"
#include "download/PackageDownload.h"
#include "download/PackageInstall.h"
#include "download/ServiceQuery.h"
#include "platform/os/Shell.h"
#include "settings/QnSharedFolders.h"

int main(int argc, char* argv[]) {
  QCoreApplication application(argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s QUERY_URL FOLDER COMMON_INI USER_INI\n", argv[0]);
    return 2;
  }
  CommonSettings = std::make_unique<TQngIniFile>(QString::fromLocal8Bit(argv[3]));
  UserSettings = std::make_unique<TQngIniFile>(QString::fromLocal8Bit(argv[4]));
  const DownloadMessages messages;
  const auto tell = [&messages](const Refusal& refusal) {
    std::printf("%s\n", qUtf8Printable(messages.Text(refusal)));
    return 1;
  };
  WaitControl control;
  control.Pump = [] { QCoreApplication::processEvents(); };

  const Result<ServiceReply> reply = AskDownloadService(
      {QString::fromLocal8Bit(argv[1]), QStringLiteral("install_runner"), {}, QStringLiteral("64-bit Linux")}, control);
  if (!reply.Ok()) return tell(reply.Reason());
  PackageDownload download(reply.Value(), QString::fromLocal8Bit(argv[2]));
  const Result<DownloadedPackage> downloaded = download.Run(control);
  if (!downloaded.Ok()) return tell(downloaded.Reason());
  const Result<InstallTarget> target = PrepareInstall(downloaded.Value());
  if (!target.Ok()) return tell(target.Reason());
  std::printf("prepared: %s\n", qUtf8Printable(target.Value().Path));
  std::fflush(stdout);
  std::string go;
  std::getline(std::cin, go);
  DesktopShell().OpenIn(target.Value().Path, target.Value().WorkingFolder);
  std::printf("handed on: %s\n", qUtf8Printable(target.Value().Path));
  if (target.Value().Notice) tell(*target.Value().Notice);
  return 0;
}
