// A small HTTP proxy on 127.0.0.1 for the proxy tests: a request in absolute form
// ("GET http://host:port/path") is forwarded to its origin and the origin's reply handed back;
// a tunnel request (CONNECT, what a client asks of a proxy for https) is recorded and refused
// with 403. Every request is recorded, so a test sees what went through the proxy.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "tools/LoopbackHttpServer.h"

class ForwardingProxy {
 public:
  ForwardingProxy() : FServer([](const HttpRequest& request) { return forward(request); }) {}

  std::string Url() const { return FServer.BaseUrl(); }
  // What the clients asked of the proxy: "METHOD target", in order.
  std::vector<std::string> Asked() const {
    std::vector<std::string> asked;
    for (const HttpRequest& request : FServer.Requests()) asked.push_back(request.Method + " " + request.Target);
    return asked;
  }

 private:
  static HttpReply forward(const HttpRequest& request) {
    HttpReply reply;
    const std::string scheme = "http://";
    const std::size_t path = request.Target.find('/', scheme.size());
    if (request.Method == "CONNECT" || request.Target.rfind(scheme, 0) != 0 || path == std::string::npos) {
      reply.Status = 403;
      reply.Reason = "Forbidden";
      reply.Body = "not forwarded by the test proxy";
      return reply;
    }
    httplib::Client origin(request.Target.substr(0, path));
    httplib::Headers headers;
    for (const auto& [name, value] : request.Headers)
      if (name != "Host" && name != "Proxy-Connection" && name != "Connection") headers.emplace(name, value);
    const httplib::Result answer = request.Method == "HEAD" ? origin.Head(request.Target.substr(path), headers)
                                                            : origin.Get(request.Target.substr(path), headers);
    if (!answer) {
      reply.Status = 502;
      reply.Reason = "Bad Gateway";
      return reply;
    }
    reply.Status = answer->status;
    reply.Reason = answer->reason;
    for (const auto& [name, value] : answer->headers)
      if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection" && name != "Keep-Alive")
        reply.Headers.emplace_back(name, value);
    reply.Body = answer->body;
    if (request.Method == "HEAD") {
      reply.SendBody = false;
      reply.OmitContentLength = true;
      if (answer->has_header("Content-Length"))
        reply.Headers.emplace_back("Content-Length", answer->get_header_value("Content-Length"));
    }
    return reply;
  }

  LoopbackHttpServer FServer;
};
