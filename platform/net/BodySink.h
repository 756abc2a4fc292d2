// Where a reply's body goes as it arrives, instead of into memory: the caller's own sink,
// told of the reply's head before the body's first byte. A download writes each range
// straight to its place in the file this way, copying it once.
//
// Threads: the thread that waits for the request; the calls come from inside that wait.
#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class BodySink {
 public:
  // What becomes of the body whose head the sink was shown.
  enum class Take {
    Keep,    // Write receives it
    Drop,    // read and dropped: the reply still ends with its status, on a connection kept alive
    Refuse,  // not read at all: the request ends at once as a failure and its connection is closed
  };

  virtual ~BodySink() = default;
  // The final reply's status and header lines, before the first byte of its body. Not called
  // for a reply without a body.
  virtual Take Head(int status, const QList<QByteArray>& headerLines) = 0;
  // The next bytes of a kept body, in order, never more than the request's body limit. False
  // ends the request as a failure (the sink knows why).
  virtual bool Write(const char* data, qsizetype size) = 0;
};
