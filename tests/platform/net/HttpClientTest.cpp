// Single requests of HttpClient against servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/base/Exception.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpForm.h"
#include "tests/platform/net/ClientRequests.h"
#include "tests/support/DrippingServer.h"
#include "tests/support/Fakes.h"
#include "tests/support/RawReplyServer.h"
#include "tests/support/Replies.h"
#include "tests/support/TempFolder.h"
#include "tools/LoopbackHttpServer.h"

namespace {

using End = HttpClient::Reply::End;
using Verb = HttpClient::Request::Verb;

}  // namespace

TEST(HttpClient, HeadAndRangedGetsShareOneConnectionAndSendCookiesBack) {
  LoopbackHttpServer server([](const HttpRequest& request) {
    HttpReply reply = TextReply(std::string(100, 'x'));
    if (request.Method == "HEAD") reply.Headers = {{"Set-Cookie", "session=abc; Path=/"}};
    return reply;
  });
  HttpClient client;
  const HttpClient::Reply head = client.Send(RequestTo(UrlOf(server, "/p"), Verb::Head), {});
  EXPECT_EQ(head.Ended, End::Replied);
  EXPECT_EQ(head.ContentLength, 100);
  EXPECT_TRUE(head.Body.isEmpty());
  // The server ignores Range and always sends the whole 100 bytes, so each body is checked against
  // all of it; what this loop tests is the Range header that reaches the server.
  for (const QByteArray range : {"bytes=0-9", "bytes=10-19"}) {
    const HttpClient::Reply reply = client.Send(RequestTo(UrlOf(server, "/p"), Verb::Get, {"Range: " + range}), {});
    EXPECT_EQ(reply.Ended, End::Replied);
    EXPECT_EQ(reply.Body, QByteArray(100, 'x'));
  }

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Three requests on one connection means the client kept the connection open between its Send
  // calls.
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(requests[0].Method, "HEAD");
  for (const auto& request : requests) {
    EXPECT_EQ(request.Version, "HTTP/1.1");
    EXPECT_EQ(request.Header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  }
  // The HEAD went out before any range, so it carries no Range header; the server's record reads
  // an absent header as empty.
  EXPECT_EQ(requests[0].Header("Range"), "");
  EXPECT_EQ(requests[1].Header("Range"), "bytes=0-9");
  EXPECT_EQ(requests[2].Header("Range"), "bytes=10-19");
  // Only the cookie's name and value come back; the Path attribute from the Set-Cookie line is not
  // echoed.
  EXPECT_EQ(requests[1].Header("Cookie"), "session=abc");
  EXPECT_EQ(requests[2].Header("Cookie"), "session=abc");
}

// A length the reply does not announce as a plain number is no length.
TEST(HttpClient, AHeadWithoutANumericContentLengthAnswersMinusOne) {
  // There are two cases: a reply with no Content-Length line at all, and one whose value is not a
  // number.
  for (const char* lengthLine : {"", "Content-Length: abc\r\n"}) {
    SCOPED_TRACE(lengthLine);
    RawReplyServer server(std::string("HTTP/1.1 200 OK\r\n") + lengthLine + "Connection: close\r\n\r\n");
    HttpClient client;
    const HttpClient::Reply reply =
        client.Send(RequestTo(QString("http://127.0.0.1:%1/p").arg(server.Port()), Verb::Head), {});
    // The client may either accept the head and report -1, or refuse the reply. Both branches
    // pass, but a refusal must still start with the host prefix.
    if (reply.Replied()) {
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.ContentLength, -1);
    } else {  // refused on the way in
      EXPECT_EQ(reply.Ended, End::Failure);
      EXPECT_TRUE(reply.FailureText.startsWith("Request to 127.0.0.1:")) << reply.FailureText.toStdString();
    }
  }
}

// Error statuses and redirects are replies like any other (a redirect is not followed);
// Post, the script-call manager's request, raises them with the status line.
TEST(HttpClient, ErrorStatusesAndRedirectsAreRepliesThatPostRaises) {
  LoopbackHttpServer server([](const HttpRequest& request) {
    if (request.Target == "/moved") {
      HttpReply reply = TextReply("", 302, "Found");
      reply.Headers = {{"Location", "/elsewhere"}};
      return reply;
    }
    return TextReply("missing", 404, "Not Found");
  });
  HttpClient client;
  struct Case {
    std::string path;
    int status;
    QByteArray statusLine, body;
  };
  // Each path goes first through Send, which must report the status as an ordinary reply with no
  // failure text. It then goes through Post, which must throw with the exact status line.
  for (const Case& c :
       {Case{"/none", 404, "HTTP/1.1 404 Not Found", "missing"}, Case{"/moved", 302, "HTTP/1.1 302 Found", ""}}) {
    SCOPED_TRACE(c.path);
    const HttpClient::Reply reply = client.Send(RequestTo(UrlOf(server, c.path)), {});
    EXPECT_EQ(reply.Ended, End::Replied);
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.StatusLine, c.statusLine);
    EXPECT_EQ(reply.Body, c.body);
    EXPECT_TRUE(reply.FailureText.isEmpty());
    try {
      client.Post(UrlOf(server, c.path), HttpForm());
      // Reaching this line means Post returned normally, which counts as a failure.
      ADD_FAILURE() << "Post raised nothing";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), QString::fromLatin1(c.statusLine));
    }
  }
  // With raising switched off, Post hands back the error page's body instead of throwing.
  client.SetRaisesOnErrorStatus(false);
  EXPECT_EQ(client.Post(UrlOf(server, "/none"), HttpForm()), "missing");
  const auto requests = server.Requests();
  // There are five requests: a Send and a Post for each of the two paths, plus this last Post.
  // None of them went to /elsewhere, so the 302 was never followed.
  EXPECT_EQ(requests.size(), 5u);
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                           [](const HttpRequest& request) { return request.Target == "/elsewhere"; }));
}

TEST(HttpClient, TransportFailuresNameTheHostAndTheReason) {
  // Nothing is expected to listen on this port, so the first case's connection is refused.
  const int closedPort = UnusedLoopbackPort();
  RawReplyServer notHttp("SSH-2.0-Ombrevia\r\n");
  const QString closed = QString("127.0.0.1:%1").arg(closedPort);
  const QString sshHost = QString("127.0.0.1:%1").arg(notHttp.Port());
  struct Case {
    QString url;
    End ended;
    QString host;
    QString reasonHas;
  };
  // Only the refused connection counts as transient; the non-HTTP greeting, the ftp scheme and the
  // empty URL are plain failures. reasonHas is a fragment the text must contain, and "onnect"
  // matches the word whether or not it is capitalised. The empty fragment is contained in any
  // text, so those cases rely on the length check below.
  const std::vector<Case> cases = {
      {"http://" + closed + "/p", End::TransientFailure, closed, "onnect"},
      {"http://" + sshHost + "/p", End::Failure, sshHost, ""},
      {"ftp://" + closed + "/p", End::Failure, closed, "ftp"},
      {"", End::Failure, "(no URL)", ""},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    const QString said = "Request to " + c.host + " failed: ";
    const HttpClient::Reply reply = client.Send(RequestTo(c.url, Verb::Head), {});
    EXPECT_EQ(reply.Ended, c.ended);
    EXPECT_EQ(reply.Host, c.host);
    EXPECT_TRUE(reply.FailureText.startsWith(said)) << reply.FailureText.toStdString();
    // The text must be longer than its prefix, so some reason follows "failed: ".
    EXPECT_GT(reply.FailureText.size(), said.size()) << "no reason";
    EXPECT_TRUE(reply.FailureText.contains(c.reasonHas)) << reply.FailureText.toStdString();
    try {
      client.Post(c.url, HttpForm());
      ADD_FAILURE() << "Post raised nothing";
    } catch (const Exception& error) {
      // Post raises the same prefixed text that Send puts in FailureText.
      EXPECT_TRUE(error.Message().startsWith(said)) << error.what();
    }
  }
}

TEST(HttpClient, ReceivedReportsTheBodyAsItArrives) {
  // 300000 bytes is large enough to arrive over several reads, which gives several counts to
  // check.
  const std::string payload(300000, 'z');
  LoopbackHttpServer server([&](const HttpRequest&) { return TextReply(payload); });
  HttpClient client;
  std::vector<qint64> counts;
  WaitControl control;
  control.Received = [&](qint64 bytes) { counts.push_back(bytes); };
  const HttpClient::Reply reply = client.Send(RequestTo(UrlOf(server, "/p")), control);
  EXPECT_EQ(reply.Ended, End::Replied);
  EXPECT_EQ(reply.ContentLength, 300000);
  EXPECT_EQ(reply.Body.size(), 300000);
  ASSERT_FALSE(counts.empty());
  // Counts are running totals, not chunk sizes: the last one equals the whole body. The sequence
  // must strictly increase, which is checked as sorted with no two equal neighbours.
  EXPECT_EQ(counts.back(), 300000);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end()) << "a count told twice";
}

// While the server says nothing the caller is still pumped, about every kPumpIntervalMs of
// the clock, and asked whether it wants to stop.
TEST(HttpClient, PumpsKeepComingWhileTheServerIsSilent) {
  FakeClock clock;
  LoopbackHttpServer server([](const HttpRequest&) { return StalledReply(1000, 10, 20000); });
  HttpClient client;
  qint64 received = 0;
  std::vector<qint64> silentPumpsAt;
  WaitControl control;
  control.Received = [&](qint64 bytes) { received = bytes; };
  control.Pump = [&] {
    // Only pumps made once exactly the first 10 bytes are in, while the server says nothing more,
    // are recorded with their clock time.
    if (received == 10) silentPumpsAt.push_back(clock.NowMs());
  };
  // Stopping turns true after 20 silent pumps, so Send ends as Stopped instead of waiting for the
  // rest of the reply.
  control.Stopping = [&] { return silentPumpsAt.size() == 20; };
  const HttpClient::Reply reply = client.Send(RequestTo(UrlOf(server, "/p")), control);
  EXPECT_EQ(reply.Ended, End::Stopped);  // not the whole reply, which comes after 20 s
  ASSERT_EQ(silentPumpsAt.size(), 20u);
  for (size_t i = 1; i < silentPumpsAt.size(); ++i) {
    const qint64 gap = silentPumpsAt[i] - silentPumpsAt[i - 1];
    // Each gap between recorded pumps, read from the fake clock, must be at least one interval and
    // at most three.
    EXPECT_GE(gap, kPumpIntervalMs);
    EXPECT_LE(gap, 3 * kPumpIntervalMs);
  }
}

// Silence is measured on the clock from the request's last byte, against its own limit;
// the caller's pumps let time pass once the first bytes are in.
TEST(HttpClient, ARequestSilentForItsQuietLimitEndsAsATransientFailure) {
  // Each pump advances the fake clock by 5 s once the first 10 bytes are in, so silence grows in
  // steps of 5000 ms.
  constexpr qint64 kPumpStepMs = 5000;
  FakeClock clock;
  LoopbackHttpServer server([](const HttpRequest&) { return StalledReply(1000, 10, 600000); });
  struct Case {
    qint64 quietLimitMs;
    const char* words;  // nullptr: no limit
  };
  HttpClient client;
  // The cases are the default limit, whose message reads 60 seconds, a 5 s limit, and 0, meaning
  // no limit. With no limit the request runs on until Stopping fires after more than five default
  // limits of silence.
  for (const Case& c : {Case{kDefaultQuietLimitMs, "60 seconds"}, Case{5000, "5 seconds"}, Case{0, nullptr}}) {
    SCOPED_TRACE(c.quietLimitMs);
    HttpClient::Request request = RequestTo(UrlOf(server, "/p"));
    request.QuietLimitMs = c.quietLimitMs;
    std::optional<qint64> lastByteAt;
    WaitControl control;
    control.Received = [&](qint64 bytes) {
      if (bytes == 10) lastByteAt = clock.NowMs();
    };
    control.Pump = [&] {
      if (lastByteAt) clock.Advance(kPumpStepMs);
    };
    // For the limited cases the quiet limit ends the request well before this condition can hold.
    control.Stopping = [&] { return lastByteAt && clock.NowMs() - *lastByteAt > 5 * kDefaultQuietLimitMs; };
    const HttpClient::Reply reply = client.Send(request, control);
    ASSERT_TRUE(lastByteAt);
    EXPECT_TRUE(reply.Body.isEmpty());
    if (!c.words) {
      EXPECT_EQ(reply.Ended, End::Stopped);
      continue;
    }
    EXPECT_EQ(reply.Ended, End::TransientFailure);
    EXPECT_EQ(reply.FailureText,
              QString("Request to 127.0.0.1:%1 failed: no data for %2.").arg(server.Port()).arg(c.words));
    const qint64 silentMs = clock.NowMs() - *lastByteAt;
    EXPECT_GT(silentMs, c.quietLimitMs);
    // For the 5 s case, the silence must be over 5000 ms and at most 5000 + 2 × 5020 = 15040 ms.
    EXPECT_LE(silentMs, c.quietLimitMs + 2 * (kPumpStepMs + 20));  // a pass or two beyond the limit
  }
}

// A client held to bounds (1 KiB/s over any 30 s, 120 s in all), each measured for the request
// alone: a reply whose header lines or body bytes drip ends as a transient failure once it
// has delivered less than the floor for the floor's window, alone or as a range; one that
// stays above the floor but never ends, at the deadline. The pumps move the fake clock half
// a second each.
TEST(HttpClient, ASlowReplyEndsAtTheClientsBounds) {
  FakeClock clock;
  clock.RealWaitMs = 2;
  // Builds the list handed to DrippingServer: the head text first, then `pieces` copies of
  // `piece`.
  const auto dripping = [](std::string head, std::size_t pieces, const std::string& piece) {
    std::vector<std::string> all{std::move(head)};
    all.insert(all.end(), pieces, piece);
    return all;
  };
  const std::string floorText = "less than 1024 bytes a second for 30 seconds.";
  const std::string deadlineText = "no whole reply within 120 seconds.";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    qint64 everyMs;
    Verb verb;
    bool asRange;
    std::string failure;
    qint64 afterMs;
  };
  // A byte every 5 s gives 6 bytes in 30 s, far below 1024 a second, so the floor ends it at 30 s.
  // The last case sends 2048 bytes a second, above the floor. Its 400 pieces total 819200 bytes,
  // short of the announced 1000000, so only the 120 s deadline can end it.
  const Case cases[] = {
      {"a HEAD whose header lines come one every 30 s",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "ETag: \"v1\"\r\n", "\r\n"},
       30000,
       Verb::Head,
       false,
       floorText,
       30000},
      {"a GET whose body comes a byte every 5 s", dripping("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", 50, "b"),
       5000, Verb::Get, false, floorText, 30000},
      {"the same as a range",
       dripping("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-49/50\r\nContent-Length: 50\r\n\r\n", 50, "b"),
       5000, Verb::Get, true, floorText, 30000},
      {"a body at 2 KiB/s that never ends",
       dripping("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", 400, std::string(2048, 'c')), 1000, Verb::Get,
       false, deadlineText, 120000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrippingServer server(c.pieces, c.everyMs, clock);
    HttpClient client;
    client.SetRequestBounds({1024, 30000, 120000});
    WaitControl control;
    // Each pump moves the fake clock by 500 ms, so time passes only while the client pumps.
    control.Pump = [&clock] { clock.Advance(500); };
    const QString url = QString::fromStdString(server.Url("/p"));
    const qint64 startMs = clock.NowMs();
    HttpClient::Reply reply;
    if (c.asRange) {
      // The range case goes through StartRange and WaitForRanges instead of Send. WaitForRanges is
      // called again until it hands back a reply or reports a stop.
      client.StartRange(RequestTo(url, c.verb, {"Range: bytes=0-49"}));
      HttpClient::RangesEnded ended;
      while (ended.Replies.empty() && !ended.Stopped) ended = client.WaitForRanges(control);
      ASSERT_EQ(ended.Replies.size(), 1u);
      reply = ended.Replies[0];
    } else {
      reply = client.Send(RequestTo(url, c.verb), control);
    }
    const qint64 tookMs = clock.NowMs() - startMs;
    EXPECT_EQ(reply.Ended, End::TransientFailure);
    EXPECT_EQ(reply.FailureText.toStdString(),
              "Request to 127.0.0.1:" + url.section(':', 2).section('/', 0, 0).toStdString() + " failed: " + c.failure);
    EXPECT_TRUE(reply.Body.isEmpty());
    EXPECT_GT(tookMs, c.afterMs);
    EXPECT_LE(tookMs, c.afterMs + 1600);  // it went out a pass after the call, and ended a pass or two after the bound
  }
}

// A stop ends the request at once and closes its connection (what is left of the reply must
// not be read as the next one); the client goes on as before.
TEST(HttpClient, AStopEndsTheRequestAndItsConnectionButNotTheClient) {
  LoopbackHttpServer server([](const HttpRequest& request) {
    return request.Target == "/slow" ? StalledReply(100000, 1000, 20000) : TextReply("fast");
  });
  HttpClient client;
  qint64 received = 0;
  WaitControl control;
  control.Received = [&](qint64 bytes) { received = bytes; };
  // Stopping turns true as soon as any byte has arrived, so the slow reply is cut early.
  control.Stopping = [&] { return received > 0; };
  const HttpClient::Reply stopped = client.Send(RequestTo(UrlOf(server, "/slow")), control);
  EXPECT_EQ(stopped.Ended, End::Stopped);  // the whole reply would come after 20 s
  EXPECT_TRUE(stopped.FailureText.isEmpty());
  // A stopped reply carries neither failure text nor body, even though some bytes had arrived.
  EXPECT_TRUE(stopped.Body.isEmpty());

  const HttpClient::Reply next = client.Send(RequestTo(UrlOf(server, "/fast")), {});
  EXPECT_EQ(next.Ended, End::Replied);
  EXPECT_EQ(next.Body, "fast");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Different connection ids show that the stopped connection was not reused: the next request
  // opened a fresh one.
  EXPECT_NE(requests[1].ConnectionId, requests[0].ConnectionId);
}

// A body over the limit fails the request instead of growing, unless the status is an
// error: then the status is what counts, and the page comes cut.
TEST(HttpClient, ABodyOverItsLimitFailsTheRequestUnlessItsStatusIsAnError) {
  const std::string page(5000, 'e');
  LoopbackHttpServer server([&](const HttpRequest& request) {
    return request.Target == "/error" ? TextReply(page, 404, "Not Found") : TextReply(std::string(5000, 'a'));
  });
  struct Case {
    std::string path;
    qint64 maxBody;
    End ended;
    int status;
  };
  HttpClient client;
  // A 5000-byte body with status 200 fails against a 1000-byte limit and fits a 5000-byte limit
  // exactly. A 5000-byte 404 page against a 1000-byte limit is still a reply, with status 404.
  for (const Case& c : {Case{"/whole", 1000, End::Failure, 200}, Case{"/whole", 5000, End::Replied, 200},
                        Case{"/error", 1000, End::Replied, 404}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.maxBody));
    HttpClient::Request request = RequestTo(UrlOf(server, c.path));
    request.MaxBody = c.maxBody;
    const HttpClient::Reply reply = client.Send(request, {});
    EXPECT_EQ(reply.Ended, c.ended);
    EXPECT_EQ(reply.Status, c.status);
    if (c.ended == End::Failure) {
      // The failed request keeps its 200 status but drops the body entirely.
      EXPECT_EQ(reply.FailureText, "The reply is larger than 1000 bytes.");
      EXPECT_TRUE(reply.Body.isEmpty()) << reply.Body.size();
    } else {
      EXPECT_LE(reply.Body.size(), c.maxBody);
      // The body must be a prefix of what the server sent and no longer than the limit, so the 404
      // page may come cut to at most 1000 bytes.
      EXPECT_TRUE(QByteArray::fromStdString(c.path == "/error" ? page : std::string(5000, 'a')).startsWith(reply.Body));
    }
  }
}

TEST(HttpClient, PostSendsTheFormAsHttp10WithItsPartHeaders) {
  LoopbackHttpServer server([](const HttpRequest&) { return TextReply("{}"); });
  HttpClient client;
  HttpForm form;
  // A field with an empty value still gets its own part, with nothing between the blank line and
  // the next delimiter.
  form.AddFormField("action", "Ombrevia");
  form.AddFormField("Empty", "");
  EXPECT_EQ(client.Post(UrlOf(server, "/script.php"), form), "{}");
  const HttpRequest request = server.Requests().at(0);
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Version, "HTTP/1.0");
  const std::string type = request.Header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  // The client chooses the boundary, so the test reads it back from Content-Type and builds the
  // expected body around it.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part has three header lines and a blank line, then its value and CRLF before the next
  // delimiter. The body closes with the boundary followed by "--" and CRLF.
  const std::string expected = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"action\"\r\n"
                               "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                               "Ombrevia\r\n--" +
                               boundary +
                               "\r\nContent-Disposition: form-data; name=\"Empty\"\r\n"
                               "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                               "\r\n--" +
                               boundary + "--\r\n";
  EXPECT_EQ(request.Body, expected);
}

TEST(HttpForm, QuotedPrintableEncodesWhatItMust) {
  EXPECT_EQ(QuotedPrintable("Ombrevia"), "Ombrevia");
  // An "=" in the text must itself be encoded, as =3D, because "=" starts every escape.
  EXPECT_EQ(QuotedPrintable("a=b"), "a=3Db");
  // A space at the end of the text is encoded as =20, so it survives being treated as trailing
  // whitespace.
  EXPECT_EQ(QuotedPrintable("trailing "), "trailing=20");
  // Each byte of the two-byte UTF-8 character is escaped separately, in uppercase hex.
  EXPECT_EQ(QuotedPrintable(QString::fromUtf8("caff\xc3\xa8").toUtf8()), "caff=C3=A8");
  const QByteArray longLine = QuotedPrintable(QByteArray(100, 'x'));
  // A 100-character line is broken softly: 75 characters plus "=" make a 76-character line, then
  // CRLF and the remaining 25.
  EXPECT_EQ(longLine, QByteArray(75, 'x') + "=\r\n" + QByteArray(25, 'x'));  // soft break within 76
}
