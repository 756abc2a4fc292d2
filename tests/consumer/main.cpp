// Uses a piece of each core library without a user interface: writes and reads a setting,
// zips and lists a file, decodes a query string, reads a download service's reply and judges
// the file name it gives. Exits 0 when every answer is right.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "download/SafeFileName.h"
#include "download/ServiceReply.h"
#include "fileutils/QnZipManager.h"
#include "settings/_QngIniFile.h"
#include "web/iiehttp3_funcs.h"

int main(int argc, char* argv[]) {
  QCoreApplication core(argc, argv);
  QTemporaryDir folder;
  const QString ini = folder.filePath("consumer.ini");
  const TQngIniFile settings(ini);
  settings.ScriviValore("Sezione", "Nome", "valore");
  const bool settingRead = TQngIniFile(ini).LeggiValore("Sezione", "Nome", "") == "valore";

  TQnZipManager zip;
  const QString zipFile = folder.filePath("a.zip");
  zip.SaveFiles({ini}, {}, zipFile, true);  // progress asked for: the silent sink takes it
  QStringList names;
  const bool zipListed = GetZipFileList(zipFile, names) && names == QStringList{"consumer.ini"};

  const bool queryEncoded = EncodeUrlQuery("a b") == "a%20b";

  const Result<ServiceReply> reply = ParseServiceReply(R"({"DownloadUrl":"http://x/p.zip","DownloadFileName":"p.zip"})");
  const bool replyRead = reply.Ok() && reply.Value().DownloadFileName == "p.zip" && CheckFileName("p.zip").Ok() &&
                         CheckFileName("../p.zip").IsRefused();
  std::printf("setting %d, zip %d, query %d, reply %d\n", settingRead, zipListed, queryEncoded, replyRead);
  return settingRead && zipListed && queryEncoded && replyRead ? 0 : 1;
}
