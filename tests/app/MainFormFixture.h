// A main window under test: a fresh system root, recording shell and message boxes, a
// scripted folder picker, and a real download service on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/GradientProgressBar.h"
#include "app/OmbreviaMainForm.h"
#include "platform/ui/Application.h"
#include "tests/support/Fakes.h"
#include "tests/support/TempFolder.h"
#include "tools/LoopbackHttpServer.h"

// The control called `name` in `window`, found as a user finds it: by what it is. A failure
// of the test when the window has none.
template <class Control = QWidget>
Control* FindControl(const QWidget& window, const char* name) {
  Control* control = window.findChild<Control*>(QLatin1String(name));
  if (!control) ADD_FAILURE() << "the window has no control " << name;
  return control;
}

// A refusal's box holds the message the user reads, a blank line, then the technical cause.
// The message's first line, the one that says what happened.
inline QString FirstLine(const QString& boxText) { return boxText.section(QLatin1Char('\n'), 0, 0); }
// The technical cause after the blank line; empty when the box gives none.
inline QString Cause(const QString& boxText) {
  const qsizetype blank = boxText.indexOf(QLatin1String("\n\n"));
  return blank < 0 ? QString() : boxText.mid(blank + 2);
}

class MainFormFixture : public ::testing::Test {
 protected:
  MainFormFixture() { environment.Root = root.Path(); }
  // The service stops before any fixture's members go: a request still being served (a
  // range the window dropped) may run a handler that uses them.
  void TearDown() override {
    if (service) service->Stop();
  }

  // Makes the window talking to `serviceUrl` (the default: the service started by StartService).
  void MakeForm(const QString& serviceUrl = {}) {
    form.reset();
    application = std::make_unique<Application>(QStringLiteral("ombrevia-download"));  // not terminating
    auto fakePicker = std::make_unique<FakeFolderPicker>();
    picker = fakePicker.get();
    const QString url = serviceUrl.isEmpty() && service
                            ? QString::fromStdString(service->BaseUrl() + "/web_download/GetUrlDownload.php")
                            : serviceUrl;
    form = std::make_unique<TMainFormDownloadSetup>(url, std::move(fakePicker));
    application->SetMainForm(form.get());
  }

  // A service whose query script answers `body`, with "{base}" replaced by the service's
  // own base URL; other paths go to `packages` when given, else answer 404.
  void StartService(std::string body, LoopbackHttpServer::Handler packages = {}) {
    service = std::make_unique<LoopbackHttpServer>([body, packages](const HttpRequest& request) {
      if (request.Target == "/web_download/GetUrlDownload.php") {
        HttpReply reply;
        reply.Body = body;
        for (std::size_t at; (at = reply.Body.find("{base}")) != std::string::npos;)
          reply.Body.replace(at, 6, "http://" + request.Header("Host"));
        return reply;
      }
      if (packages) return packages(request);
      HttpReply missing;
      missing.Status = 404;
      missing.Reason = "Not Found";
      return missing;
    });
  }

  // Shows the window and pumps, as the message loop would, until the start message has
  // reached the service, or the reply of a service the test runs itself has named a
  // package, or a box was shown.
  void ShowAndRunStart() {
    const std::size_t requestsBefore = service ? service->Requests().size() : 0;
    const QString labelBefore = Progress();
    form->show();
    PumpUntil([&] {
      return (service && service->Requests().size() > requestsBefore) || !boxes.Boxes.empty() ||
             Progress() != labelBefore;
    });
  }

  // Pumps, as the message loop would, until `done` answers true (400 turns at most). The
  // window's start needs no time to pass, only its events handled: the query it makes
  // waits for its reply inside the turn that sends it.
  void PumpUntil(const std::function<bool()>& done) {
    for (int turn = 0; turn < 400; ++turn) {
      application->ProcessMessages();
      if (done()) return;
    }
  }

  std::string ServiceUrl(const std::string& path) const { return service->BaseUrl() + path; }

  // The window's control called `name`, found as a user finds it: by what it is.
  template <class Control = QWidget>
  Control* Find(const char* name) const {
    return FindControl<Control>(*form, name);
  }
  QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
  QLabel* Label(const char* name) const { return Find<QLabel>(name); }
  QLineEdit* FolderBox() const { return Find<QLineEdit>("EditDestFolder"); }
  GradientProgressBar* Bar() const { return Find<GradientProgressBar>("cxProgressBar1"); }
  QString Progress() const { return Label("LabelAvanzamento")->text(); }
  // Presses the button as a user does: a disabled or hidden one does nothing.
  void Click(const char* name) { Button(name)->click(); }

  // Runs `check` at every turn of the message queue from now on (while the window waits for
  // the network, the moments when no write is under way), for as long as the fixture lives.
  void AtEveryPump(std::function<void()> check) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(0);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(check));
    timer->start();
    pumpWatchers.push_back(std::move(timer));
  }

  TempFolder root;
  FakeEnvironment environment;
  RecordingShell shell;
  RecordingMessageBoxes boxes;
  std::unique_ptr<Application> application;
  std::unique_ptr<LoopbackHttpServer> service;
  FakeFolderPicker* picker = nullptr;
  std::unique_ptr<TMainFormDownloadSetup> form;
  std::vector<std::unique_ptr<QTimer>> pumpWatchers;
};
