// A package is judged before anything opens or starts it, end to end: the window asks a real
// service on 127.0.0.1 (plain or over TLS), fetches the package and its signature (made by the
// real minisign tool) from a real server, and then starts the package from a folder of its
// own, saves it unverified (its folder opened, the user told), or refuses it with its message.
// Each attack an updater meets is one row: a package not the maker's, another product's
// package, an old release served again (rollback), a signature replayed for ever (freeze), a
// package nothing vouches for, a hash that is there but unusable.
#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>
#include <optional>
#include <thread>

#include "download/PackageSignature.h"
#include "settings/QnSharedFolders.h"
#include "tests/app/MainFormFixture.h"
#include "tests/app/Minisign.h"
#include "tests/support/TestCertificates.h"
#include "tools/DemoDownloadService.h"

namespace {

const QByteArray kSetup = "#!/bin/sh\necho installed\n" + PatternBytes(70000);
const QByteArray kOlderSetup = "#!/bin/sh\necho an older release\n" + PatternBytes(60000);
const QString kNotTheMakers = QStringLiteral(
    "Il pacchetto setup non è quello del produttore ed è stato eliminato: non è stato né aperto né avviato.");
const QString kNotVerified = QStringLiteral(
    "Il pacchetto setup non è stato verificato e quindi non è stato avviato: è nella cartella aperta, da avviare solo "
    "se se ne conosce la provenienza.");
const QString kInvalidReply = QStringLiteral("Il servizio di download ha dato una risposta non valida.");

// Signing times chosen for the rows, in minisign's own trusted comment.
constexpr qint64 kNewRelease = 1796000000;
constexpr qint64 kOldRelease = kNewRelease - 30 * 24 * 3600;
constexpr qint64 kDay = 24 * 3600;

QString ShownTime(qint64 secondsSince1970) {
  return QDateTime::fromSecsSinceEpoch(secondsSince1970, QTimeZone::utc()).toString("yyyy-MM-dd HH:mm 'UTC'");
}

std::string Sha256Of(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// The download service over TLS, answering the query with `reply`; the package itself comes
// from wherever the reply says.
class HttpsQueryService {
 public:
  HttpsQueryService(const TestCertificates& certificates, std::string reply)
      : FServer(certificates.Path("service.pem").toStdString().c_str(),
                certificates.Path("service.key").toStdString().c_str()),
        FReply(std::move(reply)) {
    FServer.Post("/web_download/GetUrlDownload.php", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(FReply, "application/json");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
  }
  ~HttpsQueryService() {
    FServer.stop();
    FThread.join();
  }
  QString QueryUrl() const { return QStringLiteral("https://127.0.0.1:%1/web_download/GetUrlDownload.php").arg(FPort); }

 private:
  httplib::SSLServer FServer;
  std::string FReply;
  int FPort = 0;
  std::thread FThread;
};

class TrustFixture : public MainFormFixture {
 protected:
  void SetUp() override {
    makerKey = MakeKeyPair(keys, "maker");
    otherKey = MakeKeyPair(keys, "other");
    nextKey = MakeKeyPair(keys, "next");
    demo = std::make_unique<DemoDownloadService>(packages.StdPath(), "setup", "");
    CommonSettings = std::make_unique<TQngIniFile>(root.Path() + "qngcommon.ini");
    UserSettings = std::make_unique<TQngIniFile>(root.Path() + "qngconf.ini");
  }
  void TearDown() override {
    MainFormFixture::TearDown();
    CommonSettings.reset();
    UserSettings.reset();
  }

  void UseKeys(const QStringList& keyLines) {
    CommonSettings->ScriviValore(kCommonSection, "PackagePublicKey", keyLines.join(' '));
  }
  void UseKey(const QString& key) { UseKeys({key}); }
  void SetCommon(const QString& name, const QString& value) {
    CommonSettings->ScriviValore(kCommonSection, name, value);
  }

  // Puts the package on the server as "setup" and, when `secret` is given, its signature by
  // that key: with minisign's own trusted comment unless `comment` is given.
  void Publish(const QByteArray& content, const QString& secret = {}, const QString& comment = {},
               bool legacy = false) {
    const QString package = packages.Write("setup", content);
    QFile::remove(package + ".minisig");
    if (!secret.isEmpty()) Sign(package, keys.Path() + secret + ".key", comment, legacy);
  }

  // Runs the road from the reply naming "setup", with `operation` and `extra` members, asked
  // of a service over verified HTTPS (a CA of the test's, trusted through CaCertificates)
  // when `overHttps`, else of one over plain HTTP.
  void Install(const std::string& extra = {}, const std::string& operation = "installa", bool overHttps = false) {
    boxes.Boxes.clear();
    shell.Opened.clear();
    const std::string reply = R"({"DownloadUrl":")" + demo->PackageUrl() +
                              R"(","DownloadFileName":"setup","TipoOperazione":")" + operation + "\"" + extra + "}";
    if (overHttps) {
      if (!certificates) {
        certificates = std::make_unique<TestCertificates>(certificateFolder);
        certificates->Issue("service", "IP:127.0.0.1", 30);
      }
      SetCommon("CaCertificates", certificates->Path("ca.pem"));
      https = std::make_unique<HttpsQueryService>(*certificates, reply);
      MakeForm(https->QueryUrl());
    } else {
      StartService(reply);
      MakeForm();
    }
    ShowAndRunStart();
  }

  QString Folder() const { return root.Path() + "Quarnell/Download/"; }
  QString Target() const { return Folder() + "setup"; }

  // The package refused: nothing kept, nothing opened or started, the window there to be
  // closed. `cause`: the box's technical line, when the row knows it.
  void ExpectRefused(const QString& message, const std::optional<QString>& cause,
                     MessageKind kind = MessageKind::Error) {
    ASSERT_EQ(boxes.Boxes.size(), 1u) << boxes.Texts().join('|').toStdString();
    EXPECT_EQ(boxes.Boxes[0].Kind, kind);
    EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), message);
    if (cause)
      EXPECT_EQ(Cause(boxes.Boxes[0].Text), *cause);
    else
      EXPECT_FALSE(Cause(boxes.Boxes[0].Text).isEmpty()) << boxes.Boxes[0].Text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Target()));
    EXPECT_TRUE(shell.Opened.isEmpty()) << shell.Opened.join(",").toStdString();
    EXPECT_FALSE(form->isHidden());
    application->ProcessMessages();
    EXPECT_FALSE(application->Terminated());
  }

  // Started: the package's own bytes, from a folder of its own in the download folder, which
  // is the setup's working folder; the window closes.
  void ExpectStarted(const QByteArray& content = kSetup) {
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join("|").toStdString();
    ASSERT_EQ(shell.Opened.size(), 1);
    const QFileInfo started(shell.Opened[0]);
    EXPECT_EQ(started.fileName(), "setup");
    EXPECT_TRUE(started.path().startsWith(Folder() + "setup-")) << started.path().toStdString();
    EXPECT_EQ(shell.WorkingFolder, started.path() + '/');
    EXPECT_EQ(ReadFile(started.filePath()), content);
    EXPECT_EQ(ReadFile(Target()), content);
    application->ProcessMessages();
    EXPECT_TRUE(application->Terminated());
  }

  // Saved but not verified: kept, its folder opened, the user told why in one sentence,
  // nothing started; the window closes.
  void ExpectSavedNotVerified(const QString& cause, const QByteArray& content = kSetup) {
    ASSERT_EQ(boxes.Boxes.size(), 1u) << boxes.Texts().join('|').toStdString();
    EXPECT_EQ(boxes.Boxes[0].Kind, MessageKind::Warning);
    EXPECT_EQ(boxes.Boxes[0].Text, kNotVerified + "\n\n" + cause);
    EXPECT_EQ(shell.Opened, QStringList{Folder()});
    EXPECT_EQ(ReadFile(Target()), content);
    application->ProcessMessages();
    EXPECT_TRUE(application->Terminated());
  }

  TempFolder keys;
  TempFolder packages;
  TempFolder certificateFolder;
  QString makerKey;
  QString otherKey;
  QString nextKey;
  std::unique_ptr<DemoDownloadService> demo;
  std::unique_ptr<TestCertificates> certificates;
  std::unique_ptr<HttpsQueryService> https;
};

}  // namespace

TEST_F(TrustFixture, APackageSignedByTheKeyInForceIsStarted) {
  UseKey(makerKey);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    Publish(kSetup, "maker", {}, legacy);  // minisign's own trusted comment: now, "setup"
    QFile::remove(Target());
    Install();
    ExpectStarted();
    int signatureFetches = 0;
    for (const HttpRequest& request : demo->Server().Requests())
      signatureFetches += request.Target == "/packages/setup.minisig";
    EXPECT_GE(signatureFetches, 1);
  }
}

TEST_F(TrustFixture, EveryBadSignatureIsRefusedWithItsReason) {
  UseKey(makerKey);
  const QString url = QString::fromStdString(demo->PackageUrl()) + ".minisig";
  struct Case {
    const char* name;
    std::function<void()> publish;
    QString reason;
  };
  const Case cases[] = {
      {"tampered package",
       [this] {
         Publish(kSetup, "maker");
         QByteArray changed = kSetup;
         changed[40000] = static_cast<char>(changed[40000] ^ 1);
         packages.Write("setup", changed);
       },
       "its signature does not match the package"},
      {"tampered package, legacy signature",
       [this] {
         Publish(kSetup, "maker", {}, true);
         packages.Write("setup", kSetup + "\n");
       },
       "its signature does not match the package"},
      {"tampered trusted comment",
       [this] {
         Publish(kSetup, "maker", SignedComment(kOldRelease, "setup"));
         const QString signature = packages.Path() + "setup.minisig";
         QByteArray text = ReadFile(signature);
         text.replace(QByteArray::number(kOldRelease), QByteArray::number(kNewRelease));
         packages.Write("setup.minisig", text);
       },
       "the trusted comment of its signature has been altered"},
      {"another key", [this] { Publish(kSetup, "other"); },
       "it was signed with key ID " + KeyIdOf(otherKey) + ", which is not a key in force (" + KeyIdOf(makerKey) + ")"},
      {"no signature", [this] { Publish(kSetup); },
       "its signature could not be fetched from " + url + " (HTTP/1.1 404 Not Found)"},
      {"garbage signature",
       [this] {
         Publish(kSetup);
         packages.Write("setup.minisig", "this is not a signature\n");
       },
       "the signature file is malformed: it does not have four lines"},
      {"signature line not base64",
       [this] {
         Publish(kSetup, "maker");
         QList<QByteArray> lines = ReadFile(packages.Path() + "setup.minisig").split('\n');
         lines[1] = "RW!!" + lines[1].mid(4);
         packages.Write("setup.minisig", lines.join('\n'));
       },
       "the signature file is malformed: the signature line is not a signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    Install();
    ExpectRefused(kNotTheMakers, c.reason);
  }
}

// What a package updater is measured by: each attack refused, or harmless, with what the user
// is told.
TEST_F(TrustFixture, EveryUpdaterAttackIsRefusedOrHarmless) {
  enum class Outcome { Started, Refused, SavedNotVerified };
  struct Attack {
    const char* name;
    std::function<void()> arrange;  // the server's package and signature, the settings, what ran before
    std::string replyExtra;         // members the service's reply adds
    Outcome outcome;
    QString message;               // the box's first line (Refused)
    std::optional<QString> cause;  // its technical line (Refused, SavedNotVerified); none: any
    bool overHttps = false;        // the service's reply comes over verified HTTPS
    MessageKind kind = MessageKind::Error;
  };
  const QString signatureComment = SignedComment(kNewRelease, "Other.zip");
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const qint64 fortyDaysAgo = now - 40 * kDay;
  const auto acceptNewRelease = [this] {
    Publish(kSetup, "maker", SignedComment(kNewRelease, "setup"));
    Install();
    ExpectStarted();
    QFile::remove(Target());
  };
  const Attack attacks[] = {
      // Rollback: the signed time is compared with what this user already accepted.
      {"an older release, genuinely signed, after a newer one was started",
       [&] {
         UseKey(makerKey);
         acceptNewRelease();
         Publish(kOlderSetup, "maker", SignedComment(kOldRelease, "setup"));
       },
       {},
       Outcome::Refused,
       "Il pacchetto setup offerto dal servizio (firmato il " + ShownTime(kOldRelease) +
           ") è più vecchio di quello già accettato su questo computer (firmato il " + ShownTime(kNewRelease) +
           "): è stato eliminato e non è stato né aperto né avviato.",
       QStringLiteral("Signed at %1; a package of this name signed at %2 was accepted before.")
           .arg(kOldRelease)
           .arg(kNewRelease)},
      {"the accepted release again",
       [&] {
         UseKey(makerKey);
         acceptNewRelease();
         Publish(kSetup, "maker", SignedComment(kNewRelease, "setup"));
       },
       {},
       Outcome::Started,
       {},
       {}},
      // Wrong software: the signed file name must be the reply's, byte for byte.
      {"another product's package, genuinely signed, saved under the expected name",
       [&] {
         UseKey(makerKey);
         const QString other = packages.Write("Other.zip", kOlderSetup);
         Sign(other, keys.Path() + "maker.key", signatureComment);
         packages.Write("setup", kOlderSetup);
         packages.Write("setup.minisig", ReadFile(other + ".minisig"));
       },
       {},
       Outcome::Refused,
       "Il pacchetto offerto come setup è firmato dal produttore per un altro file (Other.zip): è stato eliminato e "
       "non è stato né aperto né avviato.",
       "Its signature's trusted comment is \"" + signatureComment + "\"."},
      {"a name that differs in case only",
       [&] {
         UseKey(makerKey);
         Publish(kSetup, "maker", SignedComment(kNewRelease, "Setup"));
       },
       {},
       Outcome::Refused,
       "Il pacchetto offerto come setup è firmato dal produttore per un altro file (Setup): è stato eliminato e non "
       "è stato né aperto né avviato.",
       "Its signature's trusted comment is \"" + SignedComment(kNewRelease, "Setup") + "\"."},
      {"a trusted comment of the maker's own words",
       [&] {
         UseKey(makerKey);
         Publish(kSetup, "maker", "setup 1.0, demo build");
       },
       {},
       Outcome::Refused,
       "La firma del pacchetto setup non dice quando né per quale file è stata fatta: il pacchetto è stato eliminato "
       "e non è stato né aperto né avviato.",
       "Its trusted comment is \"setup 1.0, demo build\", not minisign's \"timestamp:<seconds><tab>file:<name>\"."},
      {"a trusted comment with the time only",
       [&] {
         UseKey(makerKey);
         Publish(kSetup, "maker", QStringLiteral("timestamp:%1").arg(kNewRelease));
       },
       {},
       Outcome::Refused,
       "La firma del pacchetto setup non dice quando né per quale file è stata fatta: il pacchetto è stato eliminato "
       "e non è stato né aperto né avviato.",
       QStringLiteral("Its trusted comment is \"timestamp:%1\", not minisign's "
                      "\"timestamp:<seconds><tab>file:<name>\".")
           .arg(kNewRelease)},
      // Freeze: an old reply and signature replayed for ever age out when the settings say so.
      {"a signature older than MaxSignatureAge",
       [&] {
         UseKey(makerKey);
         SetCommon("MaxSignatureAge", "30");
         Publish(kSetup, "maker", SignedComment(fortyDaysAgo, "setup"));
       },
       {},
       Outcome::Refused,
       "La firma del pacchetto setup risale al " + ShownTime(fortyDaysAgo) +
           ", più di 30 giorni fa, quindi il servizio potrebbe offrire un pacchetto non aggiornato: è stato eliminato "
           "e "
           "non è stato né aperto né avviato.",
       "MaxSignatureAge is 30 days; the signature is 40 days old."},
      {"a signature within MaxSignatureAge",
       [&] {
         UseKey(makerKey);
         SetCommon("MaxSignatureAge", "60");
         Publish(kSetup, "maker", SignedComment(fortyDaysAgo, "setup"));
       },
       {},
       Outcome::Started,
       {},
       {}},
      {"a MaxSignatureAge that cannot be used",
       [&] {
         UseKey(makerKey);
         SetCommon("MaxSignatureAge", "a week");
         Publish(kSetup, "maker");
       },
       {},
       Outcome::Refused,
       "L'impostazione MaxSignatureAge non può essere usata.",
       "MaxSignatureAge is a number of days from 1 to 36500, not \"a week\"."},
      // A maker moves to a new key: both in force for a while, any of them verifies.
      {"signed by the new key, both in force",
       [&] {
         UseKeys({makerKey, nextKey});
         Publish(kSetup, "next");
       },
       {},
       Outcome::Started,
       {},
       {}},
      {"signed by the old key, both in force",
       [&] {
         UseKeys({makerKey, nextKey});
         Publish(kSetup, "maker");
       },
       {},
       Outcome::Started,
       {},
       {}},
      {"signed by a key no longer in force",
       [&] {
         UseKeys({nextKey, otherKey});
         Publish(kSetup, "maker");
       },
       {},
       Outcome::Refused,
       kNotTheMakers,
       "it was signed with key ID " + KeyIdOf(makerKey) + ", which is not a key in force (" + KeyIdOf(nextKey) + ", " +
           KeyIdOf(otherKey) + ")"},
      // Without the record of what was accepted, an old release cannot be told from a new one.
      {"the record of accepted packages cannot be read",
       [&] {
         UseKey(makerKey);
         Publish(kSetup, "maker");
         QFile::remove(root.Path() + "qngconf.ini");
         QDir().mkpath(root.Path() + "qngconf.ini");
       },
       {},
       Outcome::Refused,
       "Non è possibile leggere l'elenco dei pacchetti già accettati su questo computer (" + root.Path() +
           "qngconf.ini): per sicurezza il pacchetto setup è stato eliminato e non è stato né aperto né avviato.",
       std::nullopt,
       false,
       MessageKind::Warning},
      {"the record holds a value this program did not write",
       [&] {
         UseKey(makerKey);
         Publish(kSetup, "maker");
         UserSettings->ScriviValore("SOFTWARE\\QUARNELL\\OMBREVIA\\DOWNLOAD",
                                    "Signed-" + QString::fromStdString(Sha256Of("setup")).left(32), "1|soon|setup");
       },
       {},
       Outcome::Refused,
       "Non è possibile leggere l'elenco dei pacchetti già accettati su questo computer (" + root.Path() +
           "qngconf.ini): per sicurezza il pacchetto setup è stato eliminato e non è stato né aperto né avviato.",
       "The value Signed-" + QString::fromStdString(Sha256Of("setup")).left(32) +
           " in [SOFTWARE\\QUARNELL\\OMBREVIA\\DOWNLOAD] is not one this program wrote.",
       false,
       MessageKind::Warning},
      // Nothing unverified is started: without a key, only a hash from a verified HTTPS reply vouches.
      {"no key, no hash",
       [&] { Publish(kSetup); },
       {},
       Outcome::SavedNotVerified,
       {},
       "No package-signing key is in force, and the service gave no SHA-256 for it."},
      {"no key, the right hash in a reply over plain HTTP",
       [&] { Publish(kSetup); },
       R"(,"DownloadSha256":")" + Sha256Of(kSetup) + "\"",
       Outcome::SavedNotVerified,
       {},
       "No package-signing key is in force, and the service's SHA-256 came over plain HTTP, where it can be changed "
       "along with the package."},
      {"no key, an HTTPS reply naming a plain-HTTP package without a hash",
       [&] { Publish(kSetup); },
       {},
       Outcome::SavedNotVerified,
       {},
       "No package-signing key is in force, and the service gave no SHA-256 for it.",
       true},
      {"no key, the right hash in a reply over HTTPS, the package over plain HTTP",
       [&] { Publish(kSetup); },
       R"(,"DownloadSha256":")" + Sha256Of(kSetup) + "\"",
       Outcome::Started,
       {},
       {},
       true},
      {"no key, a wrong hash in a reply over HTTPS", [&] { Publish(kOlderSetup); },
       R"(,"DownloadSha256":")" + Sha256Of(kSetup) + "\"", Outcome::Refused, kNotTheMakers,
       QString::fromStdString("its SHA-256 is " + Sha256Of(kOlderSetup) + ", the service announced " +
                              Sha256Of(kSetup)),
       true},
      // Present means checked: a hash the reply holds in any other form refuses the reply.
      {"DownloadSha256 null", [&] { Publish(kSetup); }, R"(,"DownloadSha256":null)", Outcome::Refused, kInvalidReply,
       "Its DownloadSha256 is a value that is not text, not 64 hexadecimal digits."},
      {"DownloadSha256 an object, a key in force",
       [&] {
         UseKey(makerKey);
         Publish(kSetup, "maker");
       },
       R"(,"DownloadSha256":{"value":")" + Sha256Of(kSetup) + "\"}", Outcome::Refused, kInvalidReply,
       "Its DownloadSha256 is a value that is not text, not 64 hexadecimal digits."},
      {"DownloadSha256 too short", [&] { Publish(kSetup); }, R"(,"DownloadSha256":"12ab")", Outcome::Refused,
       kInvalidReply, "Its DownloadSha256 is \"12ab\", not 64 hexadecimal digits."},
      {"DownloadSha256 empty", [&] { Publish(kSetup); }, R"(,"DownloadSha256":"")", Outcome::Refused, kInvalidReply,
       "Its DownloadSha256 is \"\", not 64 hexadecimal digits."},
      {"DownloadSha256 a number", [&] { Publish(kSetup); }, R"(,"DownloadSha256":1234)", Outcome::Refused,
       kInvalidReply, "Its DownloadSha256 is \"1234\", not 64 hexadecimal digits."},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    // Each row on a fresh system: no key, no record, nothing downloaded.
    for (const char* setting : {"PackagePublicKey", "MaxSignatureAge", "CaCertificates"})
      CommonSettings->EliminaChiave(kCommonSection, setting);
    QDir(root.Path() + "qngconf.ini").removeRecursively();
    QFile::remove(root.Path() + "qngconf.ini");
    QDir(Folder()).removeRecursively();
    attack.arrange();
    Install(attack.replyExtra, "installa", attack.overHttps);
    switch (attack.outcome) {
      case Outcome::Started: ExpectStarted(); break;
      case Outcome::Refused: ExpectRefused(attack.message, attack.cause, attack.kind); break;
      case Outcome::SavedNotVerified: ExpectSavedNotVerified(*attack.cause); break;
    }
  }
}

TEST_F(TrustFixture, SaveOnlyOpensNoFolderForABadPackage) {
  UseKey(makerKey);
  Publish(kSetup, "other");
  Install({}, "salva");
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), kNotTheMakers);
  EXPECT_TRUE(Cause(boxes.Boxes[0].Text).startsWith("it was signed with key ID " + KeyIdOf(otherKey)))
      << boxes.Boxes[0].Text.toStdString();
  EXPECT_TRUE(shell.Opened.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(Target()));
}

// "Salva" only saves: a package nothing could verify is saved and its folder opened, as ever.
TEST_F(TrustFixture, SaveOnlyKeepsAnUnverifiedPackageQuietly) {
  Publish(kSetup);
  Install({}, "salva");
  EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
  EXPECT_EQ(shell.Opened, QStringList{Folder()});
  EXPECT_EQ(ReadFile(Target()), kSetup);
}

TEST_F(TrustFixture, AnUnusableKeyInForceRefusesEveryPackage) {
  Publish(kSetup, "maker");
  for (const QStringList& inForce : {QStringList{"not-a-key"}, QStringList{makerKey, "RWQnotakey"}}) {
    SCOPED_TRACE(inForce.join(' ').toStdString());
    UseKeys(inForce);
    Install();
    ExpectRefused(
        "L'impostazione PackagePublicKey non può essere usata.",
        inForce.size() == 1 ? "the public key is not base64 text" : "the public key is not a minisign Ed25519 key");
  }
}

TEST_F(TrustFixture, WithoutAKeyAPackageIsSavedButNotStarted) {
  Publish(kSetup);
  Install();
  ExpectSavedNotVerified("No package-signing key is in force, and the service gave no SHA-256 for it.");
  for (const HttpRequest& request : demo->Server().Requests()) EXPECT_NE(request.Target, "/packages/setup.minisig");
}

TEST_F(TrustFixture, TheServicesSha256IsCheckedWhenGiven) {
  Publish(kSetup);
  const std::string good = Sha256Of(kSetup);
  const std::string other = Sha256Of("other");

  // Over plain HTTP a right hash is checked, but vouches for nothing: the package is kept, not started.
  Install(R"(,"DownloadSha256":")" + QString::fromStdString(good).toUpper().toStdString() + "\"");
  ExpectSavedNotVerified(
      "No package-signing key is in force, and the service's SHA-256 came over plain HTTP, where it can be changed "
      "along with the package.");

  Install(R"(,"DownloadSha256":")" + other + "\"");
  ExpectRefused(kNotTheMakers, QString::fromStdString("its SHA-256 is " + good + ", the service announced " + other));

  // Both checks when both are in force: the hash first, then the signature.
  UseKey(makerKey);
  Publish(kSetup, "maker");
  Install(R"(,"DownloadSha256":")" + good + "\"");
  ExpectStarted();
}

// The parsers take a stranger's bytes: every malformed input is refused with a reason.
TEST(PackageSignatureParse, MalformedInputsAreRefused) {
  TempFolder keys;
  const QString key = MakeKeyPair(keys, "k");
  const QString file = keys.Write("pkg", "package");
  Sign(file, keys.Path() + "k.key", "timestamp:1 file:pkg");
  const QByteArray good = ReadFile(file + ".minisig");
  const QList<QByteArray> lines = good.split('\n');
  const Result<PackageSignature> parsed = ParsePackageSignature(good);
  ASSERT_TRUE(parsed.Ok()) << parsed.Reason().Detail.toStdString();
  QByteArray crlf = good;
  crlf.replace("\n", "\r\n");
  EXPECT_TRUE(ParsePackageSignature(crlf).Ok());

  const QByteArray garbage64 = QByteArray(74, 'x').toBase64();
  struct Case {
    QByteArray bytes;
    QString reason;
  };
  const Case cases[] = {
      {"", "it does not have four lines"},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2], "it does not have four lines"},
      {"comment\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3], "the first line is not a comment"},
      {lines[0] + "\n" + lines[1].left(20) + "\n" + lines[2] + "\n" + lines[3],
       "the signature line is not a signature"},
      {lines[0] + "\n" + garbage64 + "\n" + lines[2] + "\n" + lines[3], "the signature kind is unknown"},
      {lines[0] + "\n" + lines[1] + "\nnot trusted\n" + lines[3], "the trusted comment is missing"},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].left(40),
       "the global signature line is not a signature"},
      {lines[0] + "\n" + lines[1] + "\ntrusted comment: " + QByteArray(9000, 'c') + "\n" + lines[3],
       "a line is too long"},
      {QByteArray("\0\0\0\n\0\n\0\n\0", 10), "the first line is not a comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.toStdString());
    const Result<PackageSignature> malformed = ParsePackageSignature(c.bytes);
    ASSERT_TRUE(malformed.IsRefused());
    EXPECT_EQ(malformed.Reason().Message, DownloadMessage::PackageRefused);
    EXPECT_EQ(malformed.Reason().Detail, "the signature file is malformed: " + c.reason);
  }

  // A key that cannot be used is the setting's fault, not the package's.
  const QByteArray publicFile = ReadFile(keys.Path() + "k.pub");
  EXPECT_TRUE(ParsePackagePublicKey(key.toLatin1()).Ok());
  EXPECT_TRUE(ParsePackagePublicKey(publicFile).Ok());
  // Two key lines, whichever they are: which one is meant cannot be told.
  const QByteArray otherKey = MakeKeyPair(keys, "other").toLatin1();
  const struct {
    QByteArray text;
    QString reason;
  } keyCases[] = {
      {"", "the public key is not base64 text"},
      {QByteArray(42, 'x').toBase64(), "the public key is not a minisign Ed25519 key"},
      {key.toLatin1().left(20), "the public key is not a minisign Ed25519 key"},
      {publicFile + otherKey + "\n", "the public key file holds more than one key line"},
      {otherKey + "\n" + publicFile, "the public key file holds more than one key line"},
      {key.toLatin1() + "\r\n" + key.toLatin1() + "\r\n", "the public key file holds more than one key line"},
  };
  for (const auto& c : keyCases) {
    SCOPED_TRACE(c.text.toStdString());
    const Result<PackagePublicKey> unusable = ParsePackagePublicKey(c.text);
    ASSERT_TRUE(unusable.IsRefused());
    EXPECT_EQ(unusable.Reason().Message, DownloadMessage::SettingUnusable);
    EXPECT_EQ(unusable.Reason().Args, QStringList{"PackagePublicKey"});
    EXPECT_EQ(unusable.Reason().Detail, c.reason);
  }
}

// The trusted comment in minisign's own form: the time and the file's name, parted by tabs.
TEST(PackageSignatureParse, TheTrustedCommentIsReadInMinisignsForm) {
  TempFolder folder;
  const QString file = folder.Write("Ombrevia Setup.zip", "package");
  MakeKeyPair(folder, "k");
  Sign(file, folder.Path() + "k.key");  // the tool's own comment
  const Result<PackageSignature> signature = ParsePackageSignature(ReadFile(file + ".minisig"));
  ASSERT_TRUE(signature.Ok());
  const std::optional<SignedStatement> own = ReadTrustedComment(signature.Value().TrustedComment);
  ASSERT_TRUE(own.has_value()) << signature.Value().TrustedComment.toStdString();
  EXPECT_EQ(own->FileName, "Ombrevia Setup.zip");
  EXPECT_LE(qAbs(own->Timestamp - QDateTime::currentSecsSinceEpoch()), 3600);

  struct Case {
    QByteArray comment;
    std::optional<qint64> timestamp;  // none: not a statement
    QByteArray fileName;
  };
  const Case cases[] = {
      {"timestamp:1796000000\tfile:setup", 1796000000, "setup"},
      {"file:setup\ttimestamp:5\thashed", 5, "setup"},
      {"timestamp:7\tfile:", 7, ""},
      {"timestamp:7\tfile:a:b\tx:y", 7, "a:b"},
      {"timestamp:1796000000 file:setup", std::nullopt, {}},  // blanks are no separator
      {"timestamp:1796000000", std::nullopt, {}},
      {"file:setup", std::nullopt, {}},
      {"timestamp:\tfile:setup", std::nullopt, {}},
      {"timestamp:-5\tfile:setup", std::nullopt, {}},
      {"timestamp:+5\tfile:setup", std::nullopt, {}},
      {"timestamp:5x\tfile:setup", std::nullopt, {}},
      {"timestamp:99999999999999999999\tfile:setup", std::nullopt, {}},
      {"timestamp:1\ttimestamp:2\tfile:setup", std::nullopt, {}},
      {"timestamp:1\tfile:setup\tfile:other", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment.toStdString());
    const std::optional<SignedStatement> statement = ReadTrustedComment(c.comment);
    ASSERT_EQ(statement.has_value(), c.timestamp.has_value());
    if (!statement) continue;
    EXPECT_EQ(statement->Timestamp, *c.timestamp);
    EXPECT_EQ(statement->FileName, c.fileName);
  }
}

// The checks read the package file they are given from its start, and a file they cannot
// read is refused, never passed.
TEST(PackageSignatureCheck, TheOpenFileIsReadFromItsStartAndAnUnreadableOneIsRefused) {
  TempFolder keys;
  const Result<PackagePublicKey> key = ParsePackagePublicKey(MakeKeyPair(keys, "k").toLatin1());
  ASSERT_TRUE(key.Ok());
  const QString path = keys.Write("pkg", kSetup);
  Sign(path, keys.Path() + "k.key");
  const Result<PackageSignature> signature = ParsePackageSignature(ReadFile(path + ".minisig"));
  ASSERT_TRUE(signature.Ok());
  const QString sha256 = QCryptographicHash::hash(kSetup, QCryptographicHash::Sha256).toHex();

  QFile package(path);
  ASSERT_TRUE(package.open(QIODevice::ReadOnly));
  for (int pass = 0; pass < 2; ++pass) {  // the second pass starts where the first one left the file
    SCOPED_TRACE(pass);
    EXPECT_TRUE(CheckPackageSignature(package, signature.Value(), key.Value()).Ok());
    EXPECT_TRUE(CheckPackageSha256(package, sha256).Ok());
  }
  package.close();

  const Check unreadableSignature = CheckPackageSignature(package, signature.Value(), key.Value());
  ASSERT_TRUE(unreadableSignature.IsRefused());
  EXPECT_EQ(unreadableSignature.Reason().Message, DownloadMessage::PackageRefused);
  EXPECT_EQ(unreadableSignature.Reason().Detail, "the package cannot be read to check its signature");
  const Check unreadableHash = CheckPackageSha256(package, sha256);
  ASSERT_TRUE(unreadableHash.IsRefused());
  EXPECT_EQ(unreadableHash.Reason().Message, DownloadMessage::PackageRefused);
  EXPECT_EQ(unreadableHash.Reason().Detail, "the package cannot be read to check its SHA-256");
}
