// The trust settings on the download road: one that is there must be usable, or the package
// (and, for the connection's settings, the query) is refused before anything is started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "tests/app/PackageServerFixture.h"
#include "tests/support/ForwardingProxy.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

const QByteArray kSection = "[SOFTWARE\\QUARNELL\\COMMON]\r\n";
const QByteArray kSomeKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

}  // namespace

// Given twice, in a second section of its name (which a plain read of the file does not
// see), or in a settings file that cannot be read: a key that may be meant is never taken for
// no key, and the package that came without a signature is refused and removed.
TEST_F(PackageServerFixture, ATrustSettingThatIsThereButUnusableRefusesThePackage) {
  Publish(PatternBytes(100000));
  const QString settingsFile = root.Path() + "qngcommon.ini";
  struct Case {
    const char* name;
    QByteArray settings;  // empty: a folder stands where the file belongs
    QString setting;
    bool packageFetched;  // the connection's settings stop the road before the HEAD
  };
  const Case cases[] = {
      {"key-in-a-second-section",
       kSection + "DownloadConnections=2\r\n[Other]\r\n" + kSection + "PackagePublicKey=" + kSomeKey + "\r\n",
       "PackagePublicKey", true},
      {"key-twice-the-first-empty", kSection + "PackagePublicKey=\r\nPackagePublicKey=" + kSomeKey + "\r\n",
       "PackagePublicKey", true},
      {"server-twice", kSection + "DownloadServer=http://127.0.0.1:9\r\nDownloadServer=http://127.0.0.1:8\r\n",
       "DownloadServer", false},
      {"proxy-in-a-second-section", kSection + "\r\n" + kSection + "Proxy=http://127.0.0.1:9\r\n", "Proxy", false},
      {"ca-twice", kSection + "CaCertificates=\r\nCaCertificates=/etc/ssl/certs/ca-certificates.crt\r\n",
       "CaCertificates", false},
      {"unreadable-settings-file", "", "DownloadServer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(settingsFile);
    QDir(settingsFile).removeRecursively();
    if (c.settings.isEmpty())
      ASSERT_TRUE(QDir().mkpath(settingsFile));
    else
      root.Write("qngcommon.ini", c.settings);
    const int headsBefore = Heads();

    const Result<DownloadedPackage> run = RunTheRoad();
    ASSERT_TRUE(run.IsRefused());
    EXPECT_EQ(run.Reason().Message, DownloadMessage::SettingUnusable);
    EXPECT_EQ(run.Reason().Args, QStringList{c.setting});
    EXPECT_TRUE(run.Reason().Detail.contains(settingsFile)) << run.Reason().Detail.toStdString();
    EXPECT_EQ(Heads() > headsBefore, c.packageFetched);
    EXPECT_FALSE(QFileInfo::exists(TargetPath()));
  }
}

// The query itself is not sent to a server the settings cannot name for certain; the window
// says which setting, and the file, and what to do.
TEST_F(PackageServerFixture, AServerSettingGivenTwiceStopsTheQuery) {
  root.Write("qngcommon.ini",
             kSection + "DownloadServer=http://127.0.0.1:9\r\n" + kSection + "DownloadServer=http://127.0.0.1:8\r\n");
  StartService(R"({"DownloadUrl":")" + PackageUrl() + R"(","DownloadFileName":"pkg.bin"})");
  MakeForm();
  ShowAndRunStart();
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), "L'impostazione DownloadServer non può essere usata.");
  EXPECT_EQ(Cause(boxes.Boxes[0].Text), "DownloadServer is given 2 times in section [SOFTWARE\\QUARNELL\\COMMON] of " +
                                            root.Path() + "qngcommon.ini, and only one can be meant.");
  EXPECT_TRUE(service->Requests().empty());
  EXPECT_EQ(Progress(), FirstLine(boxes.Boxes[0].Text));  // the label says what happened
}

// The proxy of the download road: the environment's as curl reads them; "Proxy" in the
// trusted common settings overrides them, "Proxy=" meaning none; a Proxy in a file that
// others may write is not taken.
TEST_F(PackageServerFixture, TheProxySettingOverridesTheEnvironmentsProxies) {
  Publish(PatternBytes(3 * 32768 + 5));
  ForwardingProxy environments, settings;
  const ScopedEnvironment variables({{"http_proxy", QByteArray::fromStdString(environments.Url())}});
  const QString settingsFile = root.Path() + "qngcommon.ini";
  struct Case {
    const char* name;
    QByteArray settings;
    mode_t mode;
    bool viaEnvironments, viaSettings;
  };
  const Case cases[] = {
      {"no-setting", kSection, 0644, true, false},
      {"setting", kSection + "Proxy=" + QByteArray::fromStdString(settings.Url()) + "\r\n", 0644, false, true},
      {"none", kSection + "Proxy=\r\n", 0644, false, false},
      {"setting-others-may-write", kSection + "Proxy=" + QByteArray::fromStdString(settings.Url()) + "\r\n", 0666, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(TargetPath());
    root.Write("qngcommon.ini", c.settings);
    ASSERT_EQ(::chmod(QFile::encodeName(settingsFile).constData(), c.mode), 0);
    const std::size_t environmentsBefore = environments.Asked().size(), settingsBefore = settings.Asked().size();
    const std::size_t serverBefore = packages->Requests().size();

    ASSERT_TRUE(RunTheRoad().Ok());
    EXPECT_EQ(Target(), package);
    EXPECT_EQ(environments.Asked().size() > environmentsBefore, c.viaEnvironments);
    EXPECT_EQ(settings.Asked().size() > settingsBefore, c.viaSettings);
    EXPECT_GT(packages->Requests().size(), serverBefore);  // through a proxy or straight, it reached the server
  }
}
