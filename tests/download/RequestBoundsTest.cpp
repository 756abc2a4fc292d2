// Every request of the download road has a bound the user sees: the service's query and the
// package's HEAD, against a server that sends one header line every 30 s or says nothing,
// end within the floor's window (1 KiB/s over 30 s by default) with a message; the bounds
// come from the common settings. The clock is a fake one on which time passes twenty times
// faster while nothing arrives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QFile>
#include <functional>

#include "download/DownloadSettings.h"
#include "download/PackageDownload.h"
#include "download/ServiceQuery.h"
#include "settings/QnSharedFolders.h"
#include "tests/support/DrippingServer.h"
#include "tests/support/Fakes.h"
#include "tests/support/TempFolder.h"

namespace {

const std::vector<std::string> kHeaderLineEvery = {"HTTP/1.1 200 OK\r\n", "Content-Length: 5000\r\n",
                                                   "ETag: \"v1\"\r\n", "Content-Type: text/plain\r\n", "\r\n"};
const std::vector<std::string> kNothing = {"", ""};

}  // namespace

TEST(RequestBounds, TheQueryAndTheHeadEndWithinTheFloorsWindowOnADrippingOrSilentServer) {
  FakeClock clock;
  clock.RealWaitMs = 1;
  TempFolder folder;
  struct Case {
    const char* name;
    const std::vector<std::string>& pieces;
    qint64 everyMs;
  };
  const Case servers[] = {{"a header line every 30 s", kHeaderLineEvery, 30000}, {"silent", kNothing, 600000}};
  struct Request {
    const char* name;
    std::function<Result<std::monostate>(const std::string& url)> ask;
    DownloadMessage refused;
  };
  const Request requests[] = {
      {"the query",
       [](const std::string& url) {
         const Result<ServiceReply> reply =
             AskDownloadService({QString::fromStdString(url), "t", {}, "64-bit Linux"}, {});
         return reply.Ok() ? Result<std::monostate>(std::monostate{}) : reply.Pass<std::monostate>();
       },
       DownloadMessage::ServiceUnreachable},
      {"the HEAD",
       [&folder](const std::string& url) {
         ServiceReply reply;
         reply.DownloadUrl = QString::fromStdString(url);
         reply.DownloadFileName = QStringLiteral("pkg.bin");
         const Result<DownloadedPackage> downloaded = PackageDownload(reply, folder.Path()).Run({});
         return downloaded.Ok() ? Result<std::monostate>(std::monostate{}) : downloaded.Pass<std::monostate>();
       },
       DownloadMessage::PackageNotFound},
  };
  for (const Case& server : servers)
    for (const Request& request : requests) {
      SCOPED_TRACE(std::string(request.name) + ", " + server.name);
      DrippingServer dripping(server.pieces, server.everyMs, clock);
      const qint64 startMs = clock.NowMs();
      const Result<std::monostate> asked = request.ask(dripping.Url("/asked"));
      const qint64 tookMs = clock.NowMs() - startMs;
      ASSERT_TRUE(asked.IsRefused());
      EXPECT_EQ(asked.Reason().Message, request.refused);
      EXPECT_TRUE(asked.Reason().Detail.endsWith("failed: less than 1024 bytes a second for 30 seconds."))
          << asked.Reason().Detail.toStdString();
      EXPECT_GT(tookMs, 30000);
      EXPECT_LE(tookMs, 31000);
    }
}

// "DownloadFloorBytesPerSecond", "DownloadFloorSeconds" and "DownloadDeadlineSeconds" in the
// common settings; a value that is not a positive whole number gives the default.
TEST(RequestBounds, TheBoundsComeFromTheCommonSettings) {
  TempFolder folder;
  CommonSettings = std::make_unique<TQngIniFile>(folder.Path() + "qngcommon.ini");
  struct Case {
    const char* floor;
    const char* window;
    const char* deadline;
    RequestBounds bounds;
  };
  const Case cases[] = {
      {"", "", "", {1024, 30000, 120000}},
      {"4096", "10", "600", {4096, 10000, 600000}},
      {"0", "-5", "abc", {1024, 30000, 120000}},
      {" 512 ", "1.5", "99999999999999999999", {512, 30000, 120000}},
      // Capped: a day at most, and a floor whose product with its window stays exact.
      {"99999999999", "2147483647", "9000000", {2147483647, 86400000, 86400000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.floor) + "|" + c.window + "|" + c.deadline);
    CommonSettings->ScriviValore(kCommonSection, "DownloadFloorBytesPerSecond", c.floor);
    CommonSettings->ScriviValore(kCommonSection, "DownloadFloorSeconds", c.window);
    CommonSettings->ScriviValore(kCommonSection, "DownloadDeadlineSeconds", c.deadline);
    const RequestBounds bounds = DownloadRequestBoundsSetting();
    EXPECT_EQ(bounds.FloorBytesPerSecond, c.bounds.FloorBytesPerSecond);
    EXPECT_EQ(bounds.FloorWindowMs, c.bounds.FloorWindowMs);
    EXPECT_EQ(bounds.DeadlineMs, c.bounds.DeadlineMs);
  }
  // A file others may change is not taken: the defaults hold, as for DownloadConnections.
  CommonSettings->ScriviValore(kCommonSection, "DownloadDeadlineSeconds", "86400");
  CommonSettings->ScriviValore(kCommonSection, "DownloadConnections", "1");
  ASSERT_EQ(::chmod(QFile::encodeName(folder.Path() + "qngcommon.ini").constData(), 0666), 0);
  EXPECT_EQ(DownloadRequestBoundsSetting().DeadlineMs, 120000);
  EXPECT_EQ(DownloadConnectionsSetting(), kDefaultDownloadConnections);
  CommonSettings.reset();
}
