// quarnell-window-screens OUTDIR: the window in each of its states, and each of its messages,
// photographed from the X display it runs on (scripts/window-screens.sh runs it under Xvfb at
// each scale and in each language). The states come from a real window talking to servers on
// 127.0.0.1; a message box is the window's own wording (DownloadMessages) in its own kind of
// box, with a typical cause.
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "app/DownloadMessages.h"
#include "app/ElidedLabel.h"
#include "app/GradientProgressBar.h"
#include "app/OmbreviaMainForm.h"
#include "lang/QnLangGlobalDataModule.h"
#include "lang/UserLanguage.h"
#include "platform/base/Dialogs.h"
#include "platform/ui/Application.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/StyleManager.h"
#include "tools/LoopbackHttpServer.h"

namespace {

// Absolute output folder with a trailing slash, set by main before any shot, so a name such as
// "state-ready" becomes OUTDIR/state-ready.png.
QString outFolder;

// The part of the screen that `windows` cover, with a margin, saved as NAME.png.
void Shoot(const QString& name, const QList<QWidget*>& windows) {
  // Lets pending show, move and paint events land first, so the grab sees the windows as they now
  // stand.
  QCoreApplication::processEvents();
  QRect area;
  // An empty QRect united with a rectangle yields that rectangle, so the first window sets the
  // area and each further one, such as an open box, widens it.
  for (QWidget* window : windows) area |= window->frameGeometry();
  // Six pixels on each side: a 400 by 300 frame at (100, 100) becomes a 412 by 312 grab at (94,
  // 94), so the frame's edge is in the picture.
  area.adjust(-6, -6, 6, 6);
  // Window id 0 grabs from the whole screen rather than one widget, so whatever lies in the area,
  // tooltips and boxes included, is in the picture.
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  // A failed save is only reported on stderr; the run goes on with the next shot.
  if (!shot.save(outFolder + name + QStringLiteral(".png")))
    std::fprintf(stderr, "could not save %s\n", qUtf8Printable(name));
}

// Runs `action` once, the first time `ready` holds at a turn of whichever loop runs then
// (the window's waits pump the queue).
void WhenReady(std::function<bool()> ready, std::function<void()> action) {
  // The timer has no parent and deletes itself once the action has run; until `ready` holds, it
  // keeps checking every 30 ms.
  auto* timer = new QTimer;
  timer->setInterval(30);
  QObject::connect(timer, &QTimer::timeout, [timer, ready = std::move(ready), action = std::move(action)] {
    if (!ready()) return;
    // Stopped before the action runs, because the action can enter a modal loop in which this
    // timer would otherwise fire again and repeat it.
    timer->stop();
    timer->deleteLater();
    action();
  });
  timer->start();
}

// The modal box on screen, if any.
QMessageBox* OpenBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

// Looks a child up by type and object name anywhere below `window`; it gives nullptr when none
// matches, and the callers use the result directly.
template <class Control>
Control* Find(QWidget& window, const char* name) {
  return window.findChild<Control*>(QLatin1String(name));
}

// A 404 reply with no body, given for every path the servers do not serve.
HttpReply NotFound() {
  HttpReply reply;
  reply.Status = 404;
  reply.Reason = "Not Found";
  return reply;
}

// A service naming `name` at /packages/<name> on itself, and a package server that serves
// `length` bytes there, in honest ranges; the range that starts at `stallAt` never ends.
class Servers {
 public:
  // Each request is answered on the server's own thread. Example with `length` 2097152: "Range:
  // bytes=100-199" gives 206 with "Content-Range: bytes 100-199/2097152" and 100 bytes of 'x'. A
  // request without two numbers in its range gets the full length with the default status, and
  // HEAD gets the same length with no body.
  Servers(std::string name, std::string operation, std::int64_t length, std::int64_t stallAt = -1)
      : FServer([=, this](const HttpRequest& request) {
          // While held, the service does not answer, so the window stays waiting on it for as long
          // as the script needs.
          if (request.Target == "/web_download/GetUrlDownload.php") {
            while (FHeld) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            HttpReply reply;
            // The download URL is built from the request's own Host header, so it points back at
            // this same loopback server whatever port it is bound to.
            reply.Body = R"({"DownloadUrl":"http://)" + request.Header("Host") + "/packages/" + name +
                         R"(","DownloadFileName":")" + name + R"(","TipoOperazione":")" + operation + "\"}";
            return reply;
          }
          // A negative length stands for a package the server does not have: only the service
          // answers, and every package request gets 404.
          if (request.Target != "/packages/" + name || length < 0) return NotFound();
          HttpReply reply;
          reply.Source = BodySource{static_cast<std::uint64_t>(length), [](std::uint64_t, char* out, std::size_t max) {
                                      std::fill(out, out + max, 'x');
                                      return max;
                                    }};
          if (request.Method == "HEAD") {
            reply.SendBody = false;
            return reply;
          }
          std::uint64_t first = 0, last = 0;
          const std::string range = request.Header("Range");
          if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) == 2) {
            // A range reaching past the end is cut at the last byte, so Content-Range and the body
            // length agree with `length`.
            last = std::min<std::uint64_t>(last, length - 1);
            reply.Status = 206;
            reply.Reason = "Partial Content";
            reply.Headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                          "/" + std::to_string(length)});
            reply.Source = BodySource{last - first + 1, [](std::uint64_t, char* out, std::size_t max) {
                                        std::fill(out, out + max, 'x');
                                        return max;
                                      }};
            // Only a range starting exactly at `stallAt` stalls: it sends nothing for 120 seconds,
            // so the transfer hangs there while the window is photographed. The default of -1
            // never matches.
            if (static_cast<std::int64_t>(first) == stallAt) {
              reply.StallAfterBytes = 0;
              reply.StallMilliseconds = 120000;
            }
          }
          return reply;
        }) {}

  // The address the window is built with; the package address is learnt only from the service's
  // reply.
  QString ServiceUrl() const { return QString::fromStdString(FServer.BaseUrl() + "/web_download/GetUrlDownload.php"); }
  void Hold(bool held) { FHeld = held; }
  // True once any request has reached the server, which is how a scenario knows the window has
  // started asking.
  bool Asked() const { return !FServer.Requests().empty(); }

 private:
  // Declared before FServer, so it is built before the handler that reads it can run.
  std::atomic<bool> FHeld{false};
  LoopbackHttpServer FServer;
};

// One scenario: a fresh window on `servers`, run in a message loop of its own until it closes.
void Scenario(Servers& servers, const std::function<void(TMainFormDownloadSetup&)>& script) {
  // A fresh Application per scenario, so each window starts from the same state; the global form
  // pointer is set to this form for the code that reads it.
  Application application(QStringLiteral("ombrevia-download"));
  TMainFormDownloadSetup form(servers.ServiceUrl());
  MainFormDownloadSetup = &form;
  application.SetMainForm(&form);
  // Deferred until exec has started, so the script's WhenReady timers run inside this scenario's
  // loop.
  QTimer::singleShot(0, [&] {
    form.show();
    form.activateWindow();  // as on a desktop: the focus shows
    script(form);
  });
  QCoreApplication::exec();
}

// The window's states, each from a real window.
void ShootStates() {
  // No package and a held service: the window is caught after its first request, before any answer
  // comes.
  Servers asking("OmbreviaSetup.zip", "", -1);
  asking.Hold(true);
  Scenario(asking, [&](TMainFormDownloadSetup& form) {
    WhenReady([&] { return asking.Asked(); },
              [&] {
                Shoot(QStringLiteral("state-asking"), {&form});
                form.close();
              });
  });
  // Released once the window has closed, so the handler still spinning on the server's thread can
  // return before the servers are destroyed.
  asking.Hold(false);

  Servers ready("OmbreviaSetup.zip", "", -1);
  Scenario(ready, [&](TMainFormDownloadSetup& form) {
    // An enabled save button is taken as the sign that the service has answered and the window is
    // ready.
    WhenReady([&] { return Find<QPushButton>(form, "ButtonSalva")->isEnabled(); },
              [&] {
                Shoot(QStringLiteral("state-ready"), {&form});
                form.close();
              });
  });

  // A name far wider than the progress label, so the label elides it and its tooltip carries it
  // whole.
  const std::string longName = "Quarnell-Ombrevia-Setup-full-edition-with-every-module-2026.12-x86_64-linux.zip";
  Servers longNamed(longName, "", -1);
  Scenario(longNamed, [&](TMainFormDownloadSetup& form) {
    WhenReady([&] { return Find<QPushButton>(form, "ButtonSalva")->isEnabled(); },
              [&] {
                Shoot(QStringLiteral("state-long-name"), {&form});
                auto* label = Find<ElidedLabel>(form, "LabelAvanzamento");
                // The tooltip is shown by hand, just below the label and 20 pixels in, since no
                // mouse hovers over the virtual display.
                QToolTip::showText(label->mapToGlobal(QPoint(20, label->height())), label->toolTip(), label);
                WhenReady([] { return QToolTip::isVisible(); },
                          [&] {
                            QList<QWidget*> windows{&form};
                            // Qt shows tooltips in a top-level widget of its internal class
                            // QTipLabel; adding it to the windows widens the shot to cover it.
                            for (QWidget* top : QApplication::topLevelWidgets())
                              if (top->inherits("QTipLabel") && top->isVisible()) windows << top;
                            Shoot(QStringLiteral("state-long-name-tooltip"), windows);
                            form.close();
                          });
              });
  });

  // 64 times 32768, 2097152 bytes in all; the stall sits at 1048576, half way, and the shot is
  // taken at 45 percent or more, just before that point.
  constexpr std::int64_t kLength = 64 * 32768;
  for (const std::string operation : {"", "installa"}) {
    Servers downloading("OmbreviaSetup.zip", operation, kLength, kLength / 2);
    Scenario(downloading, [&](TMainFormDownloadSetup& form) {
      // With an empty operation the script clicks save, as a user would; with "installa" it clicks
      // nothing and only waits for the bar to move.
      if (operation.empty())
        WhenReady([&] { return Find<QPushButton>(form, "ButtonSalva")->isEnabled(); },
                  [&] { Find<QPushButton>(form, "ButtonSalva")->click(); });
      WhenReady([&] { return Find<GradientProgressBar>(form, "cxProgressBar1")->Percent() >= 45; },
                [&, operation] {
                  Shoot(QString::fromStdString(operation.empty() ? "state-downloading" : "state-installa"), {&form});
                  form.close();
                });
    });
  }

  // A package the server does not have: the window's own box, then the window as it stays.
  Servers missing("OmbreviaSetup.zip", "", -1);
  Scenario(missing, [&](TMainFormDownloadSetup& form) {
    WhenReady([&] { return Find<QPushButton>(form, "ButtonSalva")->isEnabled(); },
              [&] {
                // Armed before the click, because clicking opens the box in a modal loop and does
                // not return until the box closes; this check then runs inside that loop.
                WhenReady([] { return OpenBox() != nullptr; },
                          [&] {
                            Shoot(QStringLiteral("message-PackageNotFound"), {&form, OpenBox()});
                            // Accepting closes the box and ends its modal loop, letting the click
                            // return; the window is then shot as it stays after the refusal.
                            OpenBox()->accept();
                            WhenReady([] { return OpenBox() == nullptr; },
                                      [&] {
                                        Shoot(QStringLiteral("state-refused"), {&form});
                                        form.close();
                                      });
                          });
                Find<QPushButton>(form, "ButtonSalva")->click();
              });
  });
}

// Each message the download road can give, as the window words it, over the window.
void ShootMessages() {
  const QString name = QStringLiteral("OmbreviaSetup.zip");
  const QString folder = QDir::homePath() + QStringLiteral("/Scaricati/Quarnell/");
  // One sample per message: the key names the picture, and the refusal carries a typical cause and
  // the values the wording fills in.
  struct Sample {
    const char* key;
    Refusal refusal;
  };
  const Sample samples[] = {
      {"ServiceEmptyReply", Refuse(DownloadMessage::ServiceEmptyReply, {})},
      {"ServiceUnreachable",
       Refuse(DownloadMessage::ServiceUnreachable,
              QStringLiteral("Request to download.quarnell.example failed: Could not resolve host: "
                             "download.quarnell.example"),
              {QStringLiteral("download.quarnell.example")})},
      {"ServiceReplyInvalid", Refuse(DownloadMessage::ServiceReplyInvalid, QStringLiteral("Invalid class typecast"))},
      {"InsecureConnection",
       Refuse(DownloadMessage::InsecureConnection, QStringLiteral("SSL certificate problem: certificate has expired"),
              {QStringLiteral("download.quarnell.example")})},
      {"FileNameRefused", Refuse(DownloadMessage::FileNameRefused, QStringLiteral("the name holds a folder separator."),
                                 {QStringLiteral("../setup.zip")})},
      {"AlreadyDownloading", Refuse(DownloadMessage::AlreadyDownloading, {}, {folder + name})},
      {"NotEnoughRoom", Refuse(DownloadMessage::NotEnoughRoom, {},
                               {name, QStringLiteral("734003200"), QStringLiteral("209715200"), folder})},
      {"DownloadFailed",
       Refuse(DownloadMessage::DownloadFailed, QStringLiteral("bytes=65536-98303: HTTP/1.1 404 Not Found"),
              {name, QStringLiteral("0")})},
      {"DownloadFailedResumable",
       Refuse(DownloadMessage::DownloadFailed,
              QStringLiteral("bytes=52428800-52461567: Request to download.quarnell.example failed: no data for 60 "
                             "seconds."),
              {name, QStringLiteral("52428800")})},
      {"CannotWrite",
       Refuse(DownloadMessage::CannotWrite,
              QStringLiteral("Cannot create file \"%1\": Permission denied").arg(folder + name), {folder + name})},
      {"PackageRefused",
       Refuse(DownloadMessage::PackageRefused, QStringLiteral("the signature was made by another key."), {name})},
      {"ExtractionFailed",
       Refuse(DownloadMessage::ExtractionFailed, QStringLiteral("\"%1\" is not a zip archive.").arg(name), {name})},
      {"SettingUnusable", Refuse(DownloadMessage::SettingUnusable,
                                 QStringLiteral("/etc/ssl/quarnell-ca.pem cannot be read: No such file or directory"),
                                 {QStringLiteral("CaCertificates")})},
      {"PackageNotVerified", Refuse(DownloadMessage::PackageNotVerified,
                                    QStringLiteral("No key is in force to check its signature."), {name})},
      {"NothingDownloaded",
       Refuse(DownloadMessage::NothingDownloaded,
              QStringLiteral("The server gave no length for it: this run wrote no file at %1, and what that name "
                             "holds was not checked.")
                  .arg(folder + name),
              {name})},
      {"PackageMisnamed", Refuse(DownloadMessage::PackageMisnamed, {}, {name, QStringLiteral("OtherTool.zip")})},
      {"PackageOutdated", Refuse(DownloadMessage::PackageOutdated, {},
                                 {name, QStringLiteral("02/03/2026 10:00"), QStringLiteral("01/12/2026 09:30")})},
      {"SignatureTooOld",
       Refuse(DownloadMessage::SignatureTooOld, {}, {name, QStringLiteral("02/03/2025 10:00"), QStringLiteral("180")})},
      {"SignatureIncomplete", Refuse(DownloadMessage::SignatureIncomplete, {}, {name})},
      {"AcceptedUnreadable",
       Refuse(DownloadMessage::AcceptedUnreadable, QStringLiteral("Permission denied"),
              {QDir::homePath() + QStringLiteral("/Documenti/Quarnell/impostazioni/ombrevia/qngconf.ini"), name})},
      {"FileReplaced",
       Refuse(DownloadMessage::FileReplaced, QStringLiteral("The name now names another file."), {folder + name})},
  };
  Servers ready("OmbreviaSetup.zip", "", -1);
  Scenario(ready, [&](TMainFormDownloadSetup& form) {
    WhenReady(
        [&] { return Find<QPushButton>(form, "ButtonSalva")->isEnabled(); },
        [&] {
          // One DownloadMessages words every box, in the language set up in main.
          DownloadMessages messages;
          // The box is photographed and closed from inside its own modal loop.
          const auto shootBox = [&form](const char* key, MessageKind kind, const QString& text) {
            // Armed before ShowBox, which blocks until the box closes. The action fires inside
            // that modal loop while shootBox is still running, so `key` and `form`, captured by
            // reference, are still alive.
            WhenReady([] { return OpenBox() != nullptr; },
                      [&] {
                        Shoot(QStringLiteral("message-") + QLatin1String(key), {&form, OpenBox()});
                        OpenBox()->accept();
                      });
            ShowBox(kind, text);
          };
          // Each box is closed before the next one is shown, so the pictures are taken one after
          // another in this order.
          for (const Sample& sample : samples)
            shootBox(sample.key, DownloadMessages::Kind(sample.refusal), messages.Text(sample.refusal));
          // What the start-up says of settings and folders that others could change.
          const QString settings = QStringLiteral("/opt/Quarnell/Common/qngcommon.ini");
          const QString shared = QStringLiteral("/srv/condivisa/");
          // Start-up warnings have no Refusal: their kind is set here and their text is looked up
          // by key, some with another message's text as an argument.
          const struct {
            const char* key;
            MessageKind kind;
            QString text;
          } startUp[] = {
              {"SettingsFileShared", MessageKind::Warning,
               messages.Text(QStringLiteral("SettingsFileShared"), {settings, QStringLiteral("/opt/Quarnell/Common")})},
              {"SettingsFileOwnedBy", MessageKind::Warning,
               messages.Text(QStringLiteral("SettingsFileOwnedBy"), {settings, settings, QStringLiteral("mario")})},
              {"DownloadFolderNotOwn", MessageKind::Warning,
               messages.Text(QStringLiteral("DownloadFolderNotOwn"),
                             {shared, messages.Text(QStringLiteral("FolderShared"), {})})},
              {"DownloadFolderUnusable", MessageKind::Error,
               messages.Text(QStringLiteral("DownloadFolderUnusable"),
                             {shared, messages.Text(QStringLiteral("FolderCannotWrite"), {})})},
          };
          for (const auto& box : startUp) shootBox(box.key, box.kind, box.text);
          // Closing the form after the last box ends this scenario's loop.
          form.close();
        });
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  // Built before the argument check, so Qt can take its own options out of argv first.
  QApplication toolkit(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  // Made absolute and given a trailing slash, so Shoot can append names directly.
  outFolder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + QLatin1Char('/');
  QDir().mkpath(outFolder);
  WidgetDialogs dialogs;
  // Keeps `dialogs` in force as the Dialogs service for the whole run, until main returns.
  const ScopedService<Dialogs> dialogsInForce(dialogs);
  // The language is started and applied before any window or message is worded, and it is shut
  // down only after the last shot.
  LangStartUp();
  ApplyUserLanguage();
  // One style for every scenario, set before the first window is built.
  StyleManager::Activate(QStringLiteral("Charcoal Dark Slate"));
  // States first, then messages; each builds its own servers and windows.
  ShootStates();
  ShootMessages();
  LangShutDown();
  return 0;
}
