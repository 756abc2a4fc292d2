// What the HttpClient tests share: requests to the servers they start, and readable outcomes.
#pragma once

#include <QList>
#include <QString>
#include <ostream>
#include <string>

#include "platform/net/HttpClient.h"
#include "tools/LoopbackHttpServer.h"

// Joins the base URL and the path as plain strings with no separator added, so `path` must start
// with the slash it needs, as "/pkg" does.
inline QString UrlOf(const LoopbackHttpServer& server, const std::string& path) {
  return QString::fromStdString(server.BaseUrl() + path);
}

// Only method, URL and headers are set; every other field keeps its default, so callers set Tag,
// limits or Sink afterwards.
inline HttpClient::Request RequestTo(const QString& url,
                                     HttpClient::Request::Verb verb = HttpClient::Request::Verb::Get,
                                     QList<QByteArray> headers = {}) {
  HttpClient::Request request;
  request.Method = verb;
  request.Url = url;
  // Each entry is one whole header line, such as "Range: bytes=0-4095".
  request.Headers = std::move(headers);
  return request;
}

// How GoogleTest shows an outcome in a failure.
inline void PrintTo(HttpClient::Reply::End end, std::ostream* out) {
  // A value outside these five cases prints nothing.
  switch (end) {
    case HttpClient::Reply::End::Replied: *out << "Replied"; return;
    case HttpClient::Reply::End::Stopped: *out << "Stopped"; return;
    case HttpClient::Reply::End::TransientFailure: *out << "TransientFailure"; return;
    case HttpClient::Reply::End::Failure: *out << "Failure"; return;
    case HttpClient::Reply::End::InsecureConnection: *out << "InsecureConnection"; return;
  }
}
