// Proxies as curl uses them, through a small proxy on 127.0.0.1 that the test starts.
#include <gtest/gtest.h>

#include <optional>

#include "platform/net/HttpClient.h"
#include "tests/platform/net/ClientRequests.h"
#include "tests/support/ForwardingProxy.h"
#include "tests/support/Replies.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace {

// Every variable curl reads for proxies, HTTP_PROXY too: a case sets only its own.
std::vector<std::pair<const char*, QByteArray>> onlyThese(const std::vector<std::pair<const char*, QByteArray>>& set) {
  std::vector<std::pair<const char*, QByteArray>> variables;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    variables.emplace_back(name, QByteArray());
  variables.insert(variables.end(), set.begin(), set.end());
  return variables;
}

}  // namespace

// The environment's http_proxy, https_proxy, all_proxy and no_proxy, and their upper-case
// forms but HTTP_PROXY (which a web server's CGI may set from a request's Proxy header);
// SetProxy overrides the environment, "" meaning none, and no_proxy applies to it as to
// curl's --proxy.
TEST(HttpClientProxy, TheEnvironmentsProxiesAsCurlReadsThem) {
  LoopbackHttpServer origin([](const HttpRequest&) { return TextReply("from the origin"); });
  ForwardingProxy proxy;
  const QByteArray viaProxy = QByteArray::fromStdString(proxy.Url());
  const QString plain = UrlOf(origin, "/pkg.zip");
  const int securePort = UnusedLoopbackPort();
  const QString secure = QStringLiteral("https://127.0.0.1:%1/pkg.zip").arg(securePort);
  const std::string forwarded = "GET " + plain.toStdString();
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(securePort);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, QByteArray>> variables;
    QString url;
    std::optional<QString> setProxy;
    std::string askedOfProxy;  // empty: the request went straight to the origin
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", viaProxy}}, plain, std::nullopt, forwarded},
      {"HTTP_PROXY-is-not-read", {{"HTTP_PROXY", viaProxy}}, plain, std::nullopt, ""},
      {"https_proxy", {{"https_proxy", viaProxy}}, secure, std::nullopt, tunnel},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", viaProxy}}, secure, std::nullopt, tunnel},
      {"https_proxy-is-not-for-http", {{"https_proxy", viaProxy}}, plain, std::nullopt, ""},
      {"all_proxy", {{"all_proxy", viaProxy}}, plain, std::nullopt, forwarded},
      {"ALL_PROXY", {{"ALL_PROXY", viaProxy}}, secure, std::nullopt, tunnel},
      {"no_proxy", {{"http_proxy", viaProxy}, {"no_proxy", "example.org,127.0.0.1"}}, plain, std::nullopt, ""},
      {"NO_PROXY", {{"http_proxy", viaProxy}, {"NO_PROXY", "127.0.0.1"}}, plain, std::nullopt, ""},
      {"set-none-over-the-environment", {{"http_proxy", viaProxy}, {"all_proxy", viaProxy}}, plain, "", ""},
      {"set-proxy", {}, plain, QString::fromLatin1(viaProxy), forwarded},
      {"set-proxy-for-https", {}, secure, QString::fromLatin1(viaProxy), tunnel},
      {"set-proxy-and-no_proxy", {{"no_proxy", "127.0.0.1"}}, plain, QString::fromLatin1(viaProxy), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnvironment variables(onlyThese(c.variables));
    const std::size_t askedBefore = proxy.Asked().size();
    HttpClient client;
    if (c.setProxy) client.SetProxy(c.setProxy);
    const HttpClient::Reply reply = client.Send(RequestTo(c.url), {});

    const std::vector<std::string> asked = proxy.Asked();
    const std::string askedNow = asked.size() > askedBefore ? asked.back() : std::string();
    EXPECT_EQ(askedNow, c.askedOfProxy);
    if (c.url == plain) {
      EXPECT_EQ(reply.Ended, HttpClient::Reply::End::Replied);
      EXPECT_EQ(reply.Body, "from the origin");  // through the proxy or straight
    } else {
      EXPECT_NE(reply.Ended, HttpClient::Reply::End::Replied);  // the test proxy refuses tunnels
    }
  }
}
