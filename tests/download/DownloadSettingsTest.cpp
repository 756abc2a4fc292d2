// The trust settings as the download road gets them: from a common settings file that nobody
// else can change, else the values compiled in; one that is there must be usable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "download/DownloadSettings.h"
#include "platform/net/HttpClient.h"
#include "settings/QnSharedFolders.h"
#include "settings/TrustedSettings.h"
#include "tests/support/TempFolder.h"

namespace {

// The service address expected whenever no trusted DownloadServer applies: the compiled-in server
// with the service path appended.
const QString kCompiledInService = QStringLiteral(QUARNELL_DOWNLOAD_SERVER "/web_download/GetUrlDownload.php");

// Gives an empty string for any result that is not refused, so an empty expectation means the
// setting was taken. Otherwise it gives the reason's first argument, which the cases expect to be
// the setting's name, then ": " and the detail.
template <class T>
QString refusalOf(const Result<T>& result) {
  if (!result.IsRefused()) return {};
  return result.Reason().Args.value(0) + ": " + result.Reason().Detail;
}

// Accepted keys are joined with bare commas, so a file value " RWQa , RWQb" can only match
// "RWQa,RWQb" if the reader trims each key.
QString keysOf(const Result<QStringList>& keys) {
  return keys.Ok() ? keys.Value().join(',') : "refused " + refusalOf(keys);
}

// Separates the three outcomes: a refusal, no age set ("none"), or the number of days.
QString ageOf(const Result<std::optional<int>>& age) {
  if (!age.Ok()) return "refused " + refusalOf(age);
  return age.Value() ? QString::number(*age.Value()) : QStringLiteral("none");
}

// Points the shared CommonSettings at this test's own file. The destructor body runs before the
// member `temp` is destroyed, so the global never refers to a deleted folder.
class TrustSettings : public ::testing::Test {
 protected:
  TrustSettings() { CommonSettings = std::make_unique<TQngIniFile>(File()); }
  ~TrustSettings() override { CommonSettings.reset(); }
  QString File() const { return temp.Path() + "Common/qngcommon.ini"; }
  // A mode of 0644 lets only the owner write. A mode of 0666 lets others write, which the cases
  // expect to make the file distrusted.
  void Write(const QByteArray& text, mode_t mode = 0644) const {
    temp.Write("Common/qngcommon.ini", text);
    ::chmod(QFile::encodeName(File()).constData(), mode);
  }

  TempFolder temp;
};

}  // namespace

TEST_F(TrustSettings, TakenFromATrustedFileElseTheValuesCompiledIn) {
  const QByteArray section = "[SOFTWARE\\QUARNELL\\COMMON]\r\n";
  struct Case {
    const char* name;
    QByteArray text;  // empty: no file
    mode_t mode;
    QString service, keys, age;  // "%1": the settings file
    bool distrusted;
  };
  // Both "given" (server ending in "/") and "key-again" (no slash) expect
  // ".../8080/web_download/GetUrlDownload.php", so exactly one slash joins server and path. Empty
  // values and a file others may write both fall back like no file. A second occurrence of the
  // same section after another section refuses the key but not the server, and "MaxSignatureAge"
  // and "maxsignatureage" in one section count as 2.
  const Case cases[] = {
      {"no-file", "", 0644, kCompiledInService, "", "none", false},
      {"given",
       section + "DownloadServer=http://127.0.0.1:8080/\r\nPackagePublicKey= RWQa , RWQb\r\nMaxSignatureAge=30\r\n",
       0644, "http://127.0.0.1:8080/web_download/GetUrlDownload.php", "RWQa,RWQb", "30", false},
      {"empty-values", section + "DownloadServer=\r\nPackagePublicKey=\r\nMaxSignatureAge=\r\n", 0644,
       kCompiledInService, "", "none", false},
      {"file-others-may-write", section + "DownloadServer=http://evil.example\r\nPackagePublicKey=RWQevil\r\n", 0666,
       kCompiledInService, "", "none", true},
      {"key-again-in-a-second-section",
       section + "DownloadServer=http://127.0.0.1:8080\r\n[Other]\r\nx=1\r\n" + section + "PackagePublicKey=RWQa\r\n",
       0644, "http://127.0.0.1:8080/web_download/GetUrlDownload.php",
       "refused PackagePublicKey: PackagePublicKey is in a second section [SOFTWARE\\QUARNELL\\COMMON] of %1, "
       "which readers of the file do not see.",
       "none", false},
      {"age-twice-in-one-section", section + "MaxSignatureAge=30\r\nmaxsignatureage=3000\r\n", 0644, kCompiledInService,
       "",
       "refused MaxSignatureAge: MaxSignatureAge is given 2 times in section [SOFTWARE\\QUARNELL\\COMMON] of %1, "
       "and only one can be meant.",
       false},
      {"age-not-a-number", section + "MaxSignatureAge=a month\r\n", 0644, kCompiledInService, "",
       "refused MaxSignatureAge: MaxSignatureAge is a number of days from 1 to 36500, not \"a month\".", false},
      {"age-zero", section + "MaxSignatureAge=0\r\n", 0644, kCompiledInService, "",
       "refused MaxSignatureAge: MaxSignatureAge is a number of days from 1 to 36500, not \"0\".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the previous case's file, so "no-file" really has none.
    QFile::remove(File());
    if (!c.text.isEmpty()) Write(c.text, c.mode);
    EXPECT_EQ(DownloadServiceUrl(), c.service);
    EXPECT_EQ(keysOf(PackagePublicKeysSetting()), QString(c.keys).replace("%1", File()));
    EXPECT_EQ(ageOf(MaxSignatureAgeSetting()), QString(c.age).replace("%1", File()));
    // Only a file others may write is reported as distrusted; a missing or merely odd file is not.
    EXPECT_EQ(CommonSettingsDistrust().has_value(), c.distrusted);
  }
}

// A settings file that is there but cannot be read may hold a key: nothing that depends on
// a trust setting goes on as if it held none.
TEST_F(TrustSettings, AnUnreadableFileRefusesEveryTrustSetting) {
  // The settings path exists but is a folder, so the file is present yet unreadable. The service
  // address still falls back, but keys and age are refused rather than read as unset.
  ASSERT_TRUE(QDir().mkpath(File()));  // a folder where the file belongs
  EXPECT_EQ(DownloadServiceUrl(), kCompiledInService);
  EXPECT_EQ(keysOf(PackagePublicKeysSetting()),
            "refused PackagePublicKey: The settings file cannot be read: \"" + File() + "\": not a regular file");
  EXPECT_TRUE(ageOf(MaxSignatureAgeSetting()).startsWith("refused MaxSignatureAge: "));
  HttpClient client;
  // The connection set-up reports the unreadable file under DownloadServer.
  EXPECT_TRUE(
      refusalOf(ApplyConnectionSettings(client)).startsWith("DownloadServer: The settings file cannot be read"));
}

// Neither a different key nor a key given twice (refused elsewhere) changes the compiled-in list
// passed in.
TEST_F(TrustSettings, AKeyCompiledInIsNeverReplaced) {
  for (const QByteArray& text :
       {QByteArray("[SOFTWARE\\QUARNELL\\COMMON]\r\nPackagePublicKey=RWQother\r\n"),
        QByteArray("[SOFTWARE\\QUARNELL\\COMMON]\r\nPackagePublicKey=a\r\nPackagePublicKey=b\r\n")}) {
    Write(text);
    EXPECT_EQ(keysOf(PackagePublicKeysInForce({"RWQmaker", "RWQnext"})), "RWQmaker,RWQnext");
  }
}

// The CA file a trusted setting names is a trust setting's content too: it must pass the same
// rule, and a setting given twice stops the connection's set-up.
TEST_F(TrustSettings, ConnectionSettingsAreCheckedBeforeUse) {
  // This path replaces "%1" in the expectations. Writing into an existing folder is expected to be
  // accepted.
  const QString ca = temp.Write("ca/extra.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    QByteArray settings;
    mode_t caMode;
    QString refusal;  // empty: applied; "%1": the CA file, "%2": the settings file
  };
  const QByteArray section = "[SOFTWARE\\QUARNELL\\COMMON]\r\n";
  const Case cases[] = {
      {"no-settings", section, 0644, ""},
      {"ca-file", section + "CaCertificates=" + ca.toUtf8() + "\r\nProxy=\r\n", 0644, ""},
      {"ca-file-others-may-write", section + "CaCertificates=" + ca.toUtf8() + "\r\n", 0666,
       "CaCertificates: The CA certificates file %1 is not taken: Other users may write %1."},
      {"ca-file-missing", section + "CaCertificates=" + ca.toUtf8() + ".old\r\n", 0644,
       "CaCertificates: The CA certificates file %1.old does not exist."},
      {"proxy-twice", section + "Proxy=\r\nProxy=http://127.0.0.1:3128\r\n", 0644,
       "Proxy: Proxy is given 2 times in section [SOFTWARE\\QUARNELL\\COMMON] of %2, and only one can be meant."},
      {"server-twice", section + "DownloadServer=http://a\r\n" + section + "DownloadServer=http://b\r\n", 0644,
       "DownloadServer: DownloadServer is given 2 times in section [SOFTWARE\\QUARNELL\\COMMON] of %2, and only one "
       "can be meant."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.settings);
    ::chmod(QFile::encodeName(ca).constData(), c.caMode);
    HttpClient client;
    const Check applied = ApplyConnectionSettings(client);
    EXPECT_EQ(refusalOf(applied), QString(c.refusal).replace("%1", ca).replace("%2", File()));
    if (!c.refusal.isEmpty()) {
      // Every refusal of a connection setting carries the same user message, whatever the setting.
      EXPECT_EQ(applied.Reason().Message, DownloadMessage::SettingUnusable);
    }
  }
}
