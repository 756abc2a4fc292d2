// HTTPS on the download road: a TLS server on 127.0.0.1 with certificates made by openssl in
// the test. Trusted only through "CaCertificates"; refused for another host name or an
// expired certificate, with a message that says which host and why.
#include <httplib.h>

#include <QFileInfo>
#include <thread>

#include "platform/net/TransportSecurity.h"
#include "settings/QnSharedFolders.h"
#include "tests/app/MainFormFixture.h"
#include "tests/support/TestCertificates.h"
#include "tools/DemoDownloadService.h"

namespace {

// The download service and its package over TLS with the certificate `name`.
class TlsService {
 public:
  // Loads the certificate and key called `name`, registers the query and package handlers, then
  // binds a free loopback port and serves from its own thread. Both the query and the package
  // therefore travel over TLS with the same certificate.
  TlsService(const TestCertificates& certificates, const QString& name, QByteArray package)
      : FServer(certificates.Path(name + ".pem").toStdString().c_str(),
                certificates.Path(name + ".key").toStdString().c_str()),
        FPackage(std::move(package)) {
    // The reply's DownloadUrl points back at this same server, so the package download is checked
    // against the same certificate as the query.
    FServer.Post("/web_download/GetUrlDownload.php", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"DownloadUrl":")" + BaseUrl() + R"(/packages/pkg.bin","DownloadFileName":"pkg.bin"})",
                           "application/json");
    });
    // The ranges are answered here, and the server's own range support is kept out: it echoes
    // a last position past the end instead of reading it as the end.
    FServer.Get("/packages/pkg.bin", [this](const httplib::Request& request, httplib::Response& response) {
      const_cast<httplib::Request&>(request).ranges.clear();
      std::uint64_t first = 0, last = 0;
      // When ParseByteRange returns false, the whole package is sent with the default status.
      if (!ParseByteRange(request.get_header_value("Range"), FPackage.size(), first, last)) {
        response.set_content(FPackage.toStdString(), "application/octet-stream");
        return;
      }
      // The position after the dash is inclusive. For a range of 0-99 over 100000 bytes, the
      // header reads "bytes 0-99/100000" and mid takes last - first + 1 = 100 bytes from 0.
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(first) + '-' + std::to_string(last) + '/' +
                                               std::to_string(FPackage.size()));
      response.set_content(
          FPackage.mid(static_cast<qsizetype>(first), static_cast<qsizetype>(last - first + 1)).toStdString(),
          "application/octet-stream");
    });
    // The port is bound before the thread starts, so BaseUrl is usable as soon as the constructor
    // returns, even before listen_after_bind runs.
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
  }
  // The server is stopped first; otherwise join would wait for a listen loop that never ends.
  ~TlsService() {
    FServer.stop();
    FThread.join();
  }

  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(FPort); }

 private:
  httplib::SSLServer FServer;
  QByteArray FPackage;
  // Stays 0 until the constructor binds; BaseUrl reads it.
  int FPort = 0;
  std::thread FThread;
};

class HttpsFixture : public MainFormFixture {
 protected:
  void SetUp() override {
    CommonSettings = std::make_unique<TQngIniFile>(root.Path() + "qngcommon.ini");
    certificates.Issue("good", "IP:127.0.0.1,DNS:localhost", 30);
  }
  // The base TearDown stops the service before the settings it may still read are released.
  void TearDown() override {
    MainFormFixture::TearDown();
    CommonSettings.reset();
  }

  // The test CA becomes trusted only through this entry; without it, TLS to these servers is
  // refused.
  void TrustTestCa() { CommonSettings->ScriviValore(kCommonSection, "CaCertificates", certificates.Path("ca.pem")); }

  // Shows the window against `tls` and answers the one box shown, if any.
  QString RunQuery(const TlsService& tls) {
    // The earlier run's boxes are dropped, so index 0 is the box this query showed.
    boxes.Boxes.clear();
    MakeForm(QString::fromStdString(tls.BaseUrl() + "/web_download/GetUrlDownload.php"));
    ShowAndRunStart();
    return boxes.Boxes.empty() ? QString() : boxes.Boxes[0].Text;
  }

  // Declared before `certificates`, which is built from it; member order makes the folder exist
  // first.
  TempFolder folder;
  TestCertificates certificates{folder};
};

}  // namespace

// A 100000-byte package must arrive byte for byte, and the shell must be handed the download
// folder, with no box shown at any step.
TEST_F(HttpsFixture, AServerCertifiedByTheExtraCaIsTrustedForTheWholeRoad) {
  const QByteArray package = PatternBytes(100000);
  TlsService tls(certificates, "good", package);
  TrustTestCa();
  EXPECT_EQ(RunQuery(tls), QString());
  ASSERT_EQ(Progress(), "Download... pkg.bin");
  Click("ButtonSalva");
  EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join("|").toStdString();
  EXPECT_EQ(ReadFile(root.Path() + "Quarnell/Download/pkg.bin"), package);
  EXPECT_EQ(shell.Opened, QStringList{root.Path() + "Quarnell/Download/"});
}

// Each case breaks one link of trust: an unknown issuer, a host name that does not match, or an
// expired certificate.
TEST_F(HttpsFixture, AnUntrustedWrongOrExpiredCertificateIsRefusedSayingWhy) {
  certificates.Issue("otherhost", "DNS:other.example", 30);
  certificates.Issue("expired", "IP:127.0.0.1,DNS:localhost", -1);
  struct Case {
    const char* certificate;
    bool trustCa;
    QString why;
  };
  const Case cases[] = {
      {"good", false, "SSL certificate problem: unable to get local issuer certificate"},
      {"otherhost", true, "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"expired", true, "SSL certificate problem: certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    // Set on every turn, because the settings outlive the loop. The empty value takes away the
    // trust a previous case left.
    CommonSettings->ScriviValore(kCommonSection, "CaCertificates", c.trustCa ? certificates.Path("ca.pem") : QString());
    // Scoped to the turn, so each case gets a new server on a new port.
    TlsService tls(certificates, c.certificate, "package");
    const QString host = "127.0.0.1:" + QString::fromStdString(tls.BaseUrl()).section(':', -1);
    const QString text = RunQuery(tls);
    EXPECT_EQ(FirstLine(text), "La connessione sicura con " + host +
                                   " è stata rifiutata: il server non ha dimostrato di essere chi dice.");
    EXPECT_EQ(Cause(text), c.why);
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Kind, MessageKind::Error);
    EXPECT_EQ(Progress(), FirstLine(text));  // what happened: no reply taken
  }
}

// The query goes to a plain-HTTP service, and only the package server has an expired certificate.
// The reply's operation starts the download without a click.
TEST_F(HttpsFixture, ThePackageServersCertificateIsCheckedToo) {
  // The service is trusted; the package comes from a server whose certificate has expired.
  certificates.Issue("expired", "IP:127.0.0.1", -1);
  TlsService packageServer(certificates, "expired", "package");
  TrustTestCa();
  StartService(R"({"DownloadUrl":")" + packageServer.BaseUrl() +
               R"(/packages/pkg.bin","DownloadFileName":"pkg.bin","TipoOperazione":"installa"})");
  MakeForm();
  ShowAndRunStart();
  // ShowAndRunStart may return as soon as the query is received, so pumping goes on until the
  // download's refusal shows its box.
  PumpUntil([this] { return !boxes.Boxes.empty(); });
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  const QString text = boxes.Boxes[0].Text;
  const QString host = "127.0.0.1:" + QString::fromStdString(packageServer.BaseUrl()).section(':', -1);
  EXPECT_EQ(FirstLine(text), "La connessione sicura con " + host +
                                 " è stata rifiutata: il server non ha dimostrato di essere chi dice.");
  EXPECT_EQ(Cause(text), "SSL certificate problem: certificate has expired");
  // A refused package server leaves no file behind and nothing is handed to the shell.
  EXPECT_FALSE(QFileInfo::exists(root.Path() + "Quarnell/Download/pkg.bin"));
  EXPECT_TRUE(shell.Opened.isEmpty());
}

TEST(TransportSecurity, TheExtraCaIsAddedToTheSystemStoreNotInItsPlace) {
  TempFolder folder;
  TestCertificates certificates(folder);
  const QByteArray extra = ReadFile(certificates.Path("ca.pem"));
  const QByteArray bundle = CaBundleWith(certificates.Path("ca.pem"));
  EXPECT_TRUE(bundle.endsWith(extra));
  const QByteArray system = ReadFile("/etc/ssl/certs/ca-certificates.crt");
  // The system store may be absent; the checks on its content then do not apply.
  if (!system.isEmpty()) {
    EXPECT_TRUE(bundle.startsWith(system));
    EXPECT_GT(bundle.count("-----BEGIN CERTIFICATE-----"), 1);
  }

  folder.Write("empty.pem", "no certificate here");
  // A missing file and a file without a PEM certificate must both be refused, with the same
  // message.
  for (const QString& bad : {folder.Path() + "missing.pem", folder.Path() + "empty.pem"}) {
    try {
      CaBundleWith(bad);
      ADD_FAILURE() << "accepted " << bad.toStdString();
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(),
                "The CA certificates file \"" + bad + "\" cannot be read or holds no PEM certificate.");
    }
  }
}
