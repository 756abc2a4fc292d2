// A synchronous HTTP client on kept-alive connections: single requests (HEAD, GET, POST of a
// multipart form) and several ranged GETs in flight at once. Every request runs on one libcurl
// multi handle, so requests share connections, cookies, DNS answers and TLS sessions; cookies
// set by replies are sent back; redirects are not followed.
//
// Only http and https are fetched, and certificates are always verified (TransportSecurity.h).
// Proxies as curl uses them: the environment's (http_proxy, https_proxy, all_proxy and
// no_proxy, the upper-case forms but HTTP_PROXY too) unless SetProxy says otherwise.
//
// A caller that waits hands in a WaitControl (platform/base/WaitControl.h): it is pumped at
// short intervals for as long as the wait lasts, and a stop it asks for ends the wait at once
// with the outcome "stopped". Send and the ranges never raise for what the network
// or the server does: the reply says how the request ended. Post, the script-call manager's
// request, raises Exception as that caller expects.
//
// Every request is bounded in time: by its own quiet limit (no byte for that long), and by the
// client's RequestBounds (a floor under what it delivers, and a deadline), each measured from
// when the request goes out, per request. A request past a bound ends as a transient failure.
//
// Not thread-safe: one thread. One single request at a time, and none while ranges are in
// flight: a request that would break this (from a WaitControl's member, say) is not sent and
// ends as a Failure, "busy".
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/WaitControl.h"
#include "platform/net/BodySink.h"
#include "platform/net/TransportSecurity.h"

class HttpForm;
namespace net {
struct RequestOptions;
}  // namespace net

// A request that receives no byte for this long ends as a transient failure, unless it says otherwise.
inline constexpr qint64 kDefaultQuietLimitMs = 60000;

// What every request of a client must deliver, measured from when it goes out: on average at
// least FloorBytesPerSecond over any FloorWindowMs (a reply that ends sooner is never held to
// it), and its whole reply within DeadlineMs (unless the request lets a long body off it).
// 0 turns a bound off.
struct RequestBounds {
  qint64 FloorBytesPerSecond = 0;
  qint64 FloorWindowMs = 0;
  qint64 DeadlineMs = 0;
};

class HttpClient {
 public:
  // One request: its data goes in here, never into the client.
  struct Request {
    enum class Verb { Head, Get, Post };
    Verb Method = Verb::Get;
    QString Url;
    QList<QByteArray> Headers;  // "Name: value" lines besides the client's own (Range, If-Range...)
    QByteArray Body;            // with Post
    QByteArray ContentType;     // with Post
    // A body longer than this fails the request (the reply's status still counts, see Reply);
    // the body of a 206 (partial content) is held to MaxPartialBody when that is not negative.
    qint64 MaxBody = std::numeric_limits<qint64>::max();
    qint64 MaxPartialBody = -1;
    qint64 QuietLimitMs = kDefaultQuietLimitMs;  // 0: no limit
    // A reply that announces a longer body is held to the floor alone, not the deadline: a
    // whole package may take long on a slow link.
    qint64 DeadlineBodyBytes = std::numeric_limits<qint64>::max();
    qint64 Tag = 0;  // comes back with the reply
    // Where the body goes instead of Reply::Body (it then stays empty); outlives the request.
    BodySink* Sink = nullptr;
  };

  struct Reply {
    enum class End {
      Replied,             // a whole reply arrived, whatever its status
      Stopped,             // the caller's WaitControl asked to stop
      TransientFailure,    // no whole reply, for a reason that may pass: reset, refused, closed, silence
      Failure,             // no whole reply, and asking again would not help (too large, not HTTP, bad URL...)
      InsecureConnection,  // the secure connection was refused: certificate or TLS set-up
    };
    End Ended = End::Replied;
    qint64 Tag = 0;
    int Status = 0;             // 0 when no status line arrived
    QByteArray StatusLine;      // without its line end
    qint64 ContentLength = -1;  // -1 when the reply announced none
    QList<QByteArray> HeaderLines;
    QByteArray Body;       // empty unless Replied: the part of a body that came before a failure or a stop is dropped
    QString Host;          // "host" or "host:port", for messages
    QString FailureText;   // why, unless Replied or Stopped
    qint64 BodyBytes = 0;  // body bytes received, into Body or the request's sink
    qint64 FirstByteUs = -1;     // from the request going out to the reply's first byte; -1: none came
    bool NewConnection = false;  // the request went out on a connection opened for it
    bool Multiplexed = false;    // HTTP/2 or later: requests in flight share one connection

    bool Replied() const { return Ended == End::Replied; }
    // The first value of header `name` (case-insensitive); empty when there is none.
    QByteArray Header(const char* name) const { return HeaderIn(HeaderLines, name); }
  };

  // The first value of header `name` (case-insensitive) among `lines`; empty when there is none.
  static QByteArray HeaderIn(const QList<QByteArray>& lines, const char* name);

  // Ranges ended by one wait; Stopped when the caller's control asked to stop (every range was dropped).
  struct RangesEnded {
    bool Stopped = false;
    std::vector<Reply> Replies;  // in the order they ended; none when the wait ended by its time or a wake
  };

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The bounds every request of this client is held to from now on (none by default).
  void SetRequestBounds(const RequestBounds& bounds) { FBounds = bounds; }
  const RequestBounds& Bounds() const { return FBounds; }

  // A header sent with every request; "Accept" and "User-Agent" are preset.
  void SetRequestHeader(const QByteArray& name, const QByteArray& value);
  // Drops every header set so far, the presets included: a request then carries only what
  // it needs (Host, its own headers, its body's type and length, cookies).
  void ClearRequestHeaders() { FHeaders.clear(); }
  // The extra CAs in force (see TransportSecurity.h); the system's store alone by default.
  // Raises Exception for an unreadable CA file, and the settings stay as they were.
  void SetTransportSecurity(const TransportSecurity& security);
  // The same with the extra CAs as PEM text that the caller read (and checked where it came
  // from), `source` naming it in the error.
  void SetExtraCaCertificates(const QByteArray& pem, const QString& source);
  // The proxy of every request from now on: std::nullopt for the environment's (the default),
  // "" for none, else the proxy's URL ("http://host:port"; no_proxy still applies, as to
  // curl's --proxy).
  void SetProxy(const std::optional<QString>& proxy) {
    FProxy = proxy ? std::optional<QByteArray>(proxy->toUtf8()) : std::nullopt;
  }

  // Runs `request` to its end. A POST goes as HTTP/1.0, the rest as HTTP/1.1 (HTTP/2 where a
  // TLS server offers it).
  Reply Send(const Request& request, const WaitControl& control);

  // POSTs `form` as multipart/form-data (HTTP/1.0) and returns the reply body. Raises
  // Exception on a transport failure (TransportSecurityError for a refused secure connection)
  // and, unless turned off, for a status of 300 or more (the status line is the message).
  QByteArray Post(const QString& url, const HttpForm& form);
  // false: a status of 300 or more is returned by Post like any other reply.
  void SetRaisesOnErrorStatus(bool raises) { FRaisesOnErrorStatus = raises; }

  // Ranges in flight: ranged GETs that share at most `connections` connections to a host (1 by
  // default; HTTP/2 streams of a TLS server share one).
  void SetConnectionLimit(int connections);
  int ConnectionLimit() const { return FConnectionLimit; }
  // Starts `request` (a GET). While a single request runs (from its WaitControl), the range
  // is not sent: the next wait returns it as a Failure, "busy".
  void StartRange(const Request& request);
  int RangesInFlight() const;
  // Body bytes received so far by the ranges in flight whose head arrived.
  qint64 RangeBytesInFlight() const;
  // Runs the ranges in flight until one or more end, or the caller stops; also, with nothing
  // ended, once the Clock reaches `untilMs` (when given) or after WakeWait. A range past its
  // bounds once it is sent ends as a transient failure; the others go on (a range that waits
  // for a connection is not being slow).
  RangesEnded WaitForRanges(const WaitControl& control, std::optional<qint64> untilMs = std::nullopt);
  // From inside WaitForRanges (a sink, the control): it returns after this pass.
  void WakeWait() { FWakeRequested = true; }
  // Drops every range in flight and closes its connection.
  void DropRanges();
  // Drops the ranges in flight tagged `tag` (an HTTP/2 stream alone; an HTTP/1.1 connection with it).
  void DropRange(qint64 tag);

 private:
  struct CurlHandles;
  struct Slot;

  // The one place a request's options are made (settings that apply to the easy handle, such
  // as transport security, join through RequestOptions::ExtraOptions).
  net::RequestOptions requestOptions(const Request& request) const;
  void start(Slot& slot, const Request& request);
  void drop(Slot& slot);

  std::unique_ptr<CurlHandles> FCurl;          // the multi handle and the share, before the transfers
  std::unique_ptr<Slot> FSingle;               // the single request's transfer
  std::vector<std::unique_ptr<Slot>> FRanges;  // in flight and idle, reused
  int FConnectionLimit = 1;
  RequestBounds FBounds;
  bool FWakeRequested = false;
  std::map<QByteArray, QByteArray> FHeaders;
  QByteArray FExtraCaBundle;         // the system's bundle and the extra CAs; empty for none
  std::optional<QByteArray> FProxy;  // std::nullopt: the environment's
  bool FRaisesOnErrorStatus = true;
  qint64 FLastPumpMs = std::numeric_limits<qint64>::min() / 2;  // Clock time of the last pump, of any wait
};
