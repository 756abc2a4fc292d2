#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QStyle>
#include <QTimer>
#include <atomic>
#include <utility>

#include "app/GradientProgressBar.h"
#include "platform/ui/StyleManager.h"
#include "tests/app/MainFormFixture.h"
#include "tools/DemoDownloadService.h"

namespace {

struct ControlStates {
  bool salvaInVisible, selectVisible, selectEnabled, buttonsVisible, buttonsEnabled, chiudiVisible;
};

ControlStates statesOf(const QWidget& window) {
  const auto shown = [&window](const char* name) { return !FindControl(window, name)->isHidden(); };
  const auto enabled = [&window](const char* name) { return FindControl(window, name)->isEnabled(); };
  return {shown("LabelSalvaIn") && shown("EditDestFolder"),
          shown("ButtonSelectFolder"),
          enabled("ButtonSelectFolder"),
          shown("ButtonSalva") && shown("ButtonSalvaEInstalla"),
          enabled("ButtonSalva") && enabled("ButtonSalvaEInstalla"),
          shown("ButtonChiudi")};
}

// The window holds no package to download: "Salva" and "Salva e Installa" are out of use, so
// pressing them shows nothing and asks nothing of `service` (when given).
void expectNoPackageTaken(QWidget& window, RecordingMessageBoxes& boxes, const LoopbackHttpServer* service = nullptr) {
  const std::size_t boxesBefore = boxes.Boxes.size();
  const std::size_t requestsBefore = service ? service->Requests().size() : 0;
  for (const char* name : {"ButtonSalva", "ButtonSalvaEInstalla"}) {
    SCOPED_TRACE(name);
    auto* button = FindControl<QPushButton>(window, name);
    EXPECT_FALSE(button->isEnabled());
    button->click();
  }
  EXPECT_EQ(boxes.Boxes.size(), boxesBefore);
  if (service) {
    EXPECT_EQ(service->Requests().size(), requestsBefore);
  }
}

// As created: every control visible, the folder choice and "Chiudi" in use, nothing to download.
void expectCreationState(QWidget& window, RecordingMessageBoxes& boxes) {
  const ControlStates states = statesOf(window);
  EXPECT_TRUE(states.salvaInVisible && states.selectVisible && states.selectEnabled && states.buttonsVisible &&
              states.chiudiVisible);
  EXPECT_TRUE(FindControl(window, "EditDestFolder")->isEnabled());
  EXPECT_TRUE(FindControl(window, "ButtonChiudi")->isEnabled());
  expectNoPackageTaken(window, boxes);
}

// The parts of a multipart body: each part's header block and its value.
std::vector<std::pair<std::string, std::string>> partsOf(const HttpRequest& request) {
  const std::string type = request.Header("Content-Type");
  const std::string delimiter = "--" + type.substr(type.find("boundary=") + 9);
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t at = request.Body.find(delimiter);
  while (at != std::string::npos) {
    const std::size_t start = at + delimiter.size();
    if (request.Body.compare(start, 2, "--") == 0) break;
    const std::size_t next = request.Body.find("\r\n" + delimiter, start);
    const std::string part = request.Body.substr(start + 2, next - start - 2);
    const std::size_t blank = part.find("\r\n\r\n");
    parts.emplace_back(part.substr(0, blank), part.substr(blank + 4));
    at = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

}  // namespace

TEST_F(MainFormFixture, CreatedWindowHasItsLayoutAndTheDefaultFolder) {
  MakeForm("http://127.0.0.1:9/none");
  expectCreationState(*form, boxes);
  EXPECT_EQ(Progress(), "Download...");
  const QString folder = root.Path() + "Quarnell/Download/";
  EXPECT_TRUE(QDir(folder).exists());
  EXPECT_EQ(form->PercorsoDest(), folder);
  EXPECT_EQ(FolderBox()->text(), folder);
  EXPECT_EQ(form->windowTitle(), "Quarnell - download");
  EXPECT_EQ(form->size(), QSize(506, 155));
  const std::pair<const char*, QRect> places[] = {
      {"ButtonSalva", {147, 108, 100, 25}},   {"ButtonSalvaEInstalla", {267, 108, 100, 25}},
      {"ButtonChiudi", {387, 108, 100, 25}},  {"ButtonSelectFolder", {460, 24, 25, 25}},
      {"EditDestFolder", {128, 24, 321, 24}}, {"cxProgressBar1", {128, 72, 361, 17}},
      {"cxImage1", {6, 17, 113, 120}},        {"LabelAvanzamento", {128, 53, 361, 16}},
  };
  for (const auto& [name, place] : places) EXPECT_EQ(Find(name)->geometry(), place) << name;
  EXPECT_EQ(Label("LabelSalvaIn")->text(), "Salva in");
  EXPECT_EQ(Bar()->Max(), 100);
  EXPECT_FALSE(Label("cxImage1")->pixmap().isNull());
  EXPECT_EQ(form->palette().color(QPalette::Window), QColor(Qt::black));
  EXPECT_EQ(form->palette().color(QPalette::WindowText), QColor(Qt::white));
}

TEST_F(MainFormFixture, QuerySendsTheFourFieldsWithTheirPartHeaders) {
  StartService(R"({"DownloadUrl":"http://127.0.0.1:9/p.zip","DownloadFileName":"p.zip"})");
  for (bool is64 : {true, false}) {
    SCOPED_TRACE(is64);
    environment.Is64Bit = is64;
    environment.Executable = "/somewhere/bin/ombrevia-download";
    MakeForm();
    const std::size_t before = service->Requests().size();
    ShowAndRunStart();
    ASSERT_EQ(service->Requests().size(), before + 1);  // the one query, and nothing else
    const HttpRequest request = service->Requests().back();
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Target, "/web_download/GetUrlDownload.php");
    EXPECT_EQ(request.Version, "HTTP/1.0");
    EXPECT_EQ(request.Header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    const auto parts = partsOf(request);
    const std::string os = is64 ? "64-bit Linux" : "32-bit Linux";
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"action", "Ombrevia"}, {"Sender", "ombrevia-download"}, {"TipoChiave", ""}, {"SistemaOperativo", os}};
    ASSERT_EQ(parts.size(), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(parts[i].first, "Content-Disposition: form-data; name=\"" + fields[i].first +
                                    "\"\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable");
      EXPECT_EQ(parts[i].second, fields[i].second);
    }
  }
}

TEST_F(MainFormFixture, ReplySetsTheControlsByItsOperation) {
  struct Case {
    const char* operation;  // nullptr: no "TipoOperazione" member
    ControlStates states;
    bool downloads;
  };
  const Case cases[] = {
      {nullptr, {true, true, true, true, true, true}, false},
      {"", {true, true, true, true, true, true}, false},
      {"salva", {true, true, false, true, false, true}, true},
      {"installa", {false, false, false, false, false, false}, true},
      {"Salva", {true, true, false, true, false, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation ? c.operation : "(absent)");
    std::string reply = R"({"DownloadUrl":"{base}/missing/pkg.zip","DownloadFileName":"pkg.zip")";
    if (c.operation) reply += std::string(R"(,"TipoOperazione":")") + c.operation + "\"";
    StartService(reply + "}");
    boxes.Boxes.clear();
    MakeForm();
    ShowAndRunStart();
    const ControlStates states = statesOf(*form);
    EXPECT_EQ(states.salvaInVisible, c.states.salvaInVisible);
    EXPECT_EQ(states.selectVisible, c.states.selectVisible);
    EXPECT_EQ(states.selectEnabled, c.states.selectEnabled);
    EXPECT_EQ(states.buttonsVisible, c.states.buttonsVisible);
    EXPECT_EQ(states.buttonsEnabled, c.states.buttonsEnabled);
    EXPECT_EQ(states.chiudiVisible, c.states.chiudiVisible);
    // A download started by the reply asks the package server for the reply's URL and fails
    // there (404); the label then says so.
    const std::vector<HttpRequest> requests = service->Requests();
    ASSERT_EQ(requests.size(), c.downloads ? 2u : 1u);
    if (!c.downloads) {
      EXPECT_EQ(Progress(), "Download... pkg.zip");
      EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
      continue;
    }
    EXPECT_EQ(Progress(), "File pkg.zip non trovato!!!");
    EXPECT_EQ(requests[1].Method, "HEAD");
    EXPECT_EQ(requests[1].Target, "/missing/pkg.zip");
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), "File pkg.zip non trovato!!!");
    EXPECT_EQ(Cause(boxes.Boxes[0].Text), "HTTP/1.1 404 Not Found");
  }
}

// The label says what happened, and nothing can be downloaded.
TEST_F(MainFormFixture, UnreachableServiceShowsWhatFailedAndKeepsTheCreationState) {
  const int freePort = UnusedLoopbackPort();
  MakeForm(QString("http://127.0.0.1:%1/web_download/GetUrlDownload.php").arg(freePort));
  ShowAndRunStart();
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  // Something the user can look into (the connection, the proxy): a warning.
  EXPECT_EQ(boxes.Boxes[0].Kind, MessageKind::Warning);
  EXPECT_EQ(boxes.Boxes[0].Title, "ombrevia-download");
  const QString text = boxes.Boxes[0].Text;
  EXPECT_EQ(FirstLine(text), QString("Il servizio di download (127.0.0.1:%1) non risponde.").arg(freePort));
  EXPECT_TRUE(Cause(text).startsWith(QString("Request to 127.0.0.1:%1 failed: ").arg(freePort))) << text.toStdString();
  expectCreationState(*form, boxes);
  EXPECT_EQ(Progress(), FirstLine(text));
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // the busy cursor is gone
}

// A connection that fails is something the user may look into whichever request it fails: the
// package's HEAD as the service's query. A package the server says it does not have is not.
TEST_F(MainFormFixture, AFailedConnectionIsAWarningAndAMissingPackageAnError) {
  const int freePort = UnusedLoopbackPort();
  struct Case {
    const char* what;
    std::string packageUrl;
    MessageKind kind;
    QString causeStart;
  };
  const Case cases[] = {
      {"nobody listens", "http://127.0.0.1:" + std::to_string(freePort) + "/pkg.zip", MessageKind::Warning,
       QString("Request to 127.0.0.1:%1 failed: ").arg(freePort)},
      {"the server has no such package", "{base}/missing/pkg.zip", MessageKind::Error, "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.Boxes.clear();
    StartService(R"({"DownloadUrl":")" + c.packageUrl + R"(","DownloadFileName":"pkg.zip"})");
    MakeForm();
    ShowAndRunStart();
    Click("ButtonSalva");
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Kind, c.kind);
    EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), "File pkg.zip non trovato!!!");
    EXPECT_TRUE(Cause(boxes.Boxes[0].Text).startsWith(c.causeStart)) << boxes.Boxes[0].Text.toStdString();
  }
}

// A reply that names no usable package leaves nothing to download: the box says why, and so
// does the label.
TEST_F(MainFormFixture, EmptyInvalidAndNonObjectRepliesAreHandled) {
  const QString noName = "Il servizio di download ha indicato un nome di file non utilizzabile: \"\".";
  struct Case {
    std::string reply;
    QString box;  // the message's first line, also the label's text
    QString cause;
    MessageKind kind = MessageKind::Error;  // a warning: the user may mend it (the connection)
  };
  const Case cases[] = {
      {"", "Errore: impossibile connettersi al server.", "", MessageKind::Warning},
      {"<html>not json</html>", noName, "the name is empty."},
      {R"(["DownloadUrl","x"])", "Il servizio di download ha dato una risposta non valida.", "Invalid class typecast"},
      {std::string(3 * 1024 * 1024, '\xff'), noName, "the name is empty."},
      {std::string(100000, '{'), noName, "the name is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 30));
    StartService(c.reply);
    boxes.Boxes.clear();
    MakeForm();
    ShowAndRunStart();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Kind, c.kind);
    EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), c.box);
    EXPECT_EQ(Cause(boxes.Boxes[0].Text), c.cause);
    EXPECT_EQ(Progress(), c.box);
    expectNoPackageTaken(*form, boxes, service.get());
  }
}

TEST_F(MainFormFixture, AnOversizedReplyIsRefusedNotSwallowed) {
  StartService(std::string(20 * 1024 * 1024, 'x'));
  MakeForm();
  ShowAndRunStart();
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  const QString text = boxes.Boxes[0].Text;
  EXPECT_EQ(FirstLine(text),
            "Il servizio di download (127.0.0.1:" + QString::number(service->Port()) + ") non risponde.");
  EXPECT_TRUE(Cause(text).startsWith("The reply is larger than")) << text.toStdString();
  EXPECT_EQ(Progress(), FirstLine(text));
}

TEST_F(MainFormFixture, QueryRunsOnceAfterTheWindowHasBeenPainted) {
  std::atomic<int> paintsBeforeQuery{-1};
  std::atomic<int> paints{0};
  struct PaintCounter : QObject {
    std::atomic<int>& count;
    explicit PaintCounter(std::atomic<int>& c) : count(c) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++count;
      return false;
    }
  } counter(paints);
  service = std::make_unique<LoopbackHttpServer>([&](const HttpRequest&) {
    if (paintsBeforeQuery < 0) paintsBeforeQuery = paints.load();
    HttpReply reply;
    reply.Body = R"({"DownloadFileName":"p"})";
    return reply;
  });
  MakeForm();
  form->installEventFilter(&counter);
  EXPECT_EQ(service->Requests().size(), 0u);  // nothing is asked before the window shows
  ShowAndRunStart();
  for (int i = 0; i < 20; ++i) application->ProcessMessages();
  EXPECT_EQ(service->Requests().size(), 1u);
  EXPECT_GE(paintsBeforeQuery.load(), 1);
}

TEST_F(MainFormFixture, FolderPickerRules) {
  MakeForm("http://127.0.0.1:9/none");
  const QString typed = root.Path() + "typed";
  QDir().mkpath(typed);

  // Confirmed choice: box and destination follow it; the picker opened at the box's folder.
  FolderBox()->setText(typed);
  picker->Choice = root.Path() + "chosen";
  Click("ButtonSelectFolder");
  EXPECT_EQ(picker->ProposedName, typed);
  EXPECT_EQ(picker->DefaultFolder(), typed);
  EXPECT_EQ(FolderBox()->text(), root.Path() + "chosen");
  EXPECT_EQ(form->PercorsoDest(), root.Path() + "chosen/");

  // Cancel: a typed folder takes effect and the box is left as typed.
  FolderBox()->setText(typed);
  picker->Choice.clear();
  Click("ButtonSelectFolder");
  EXPECT_EQ(FolderBox()->text(), typed);
  EXPECT_EQ(form->PercorsoDest(), typed + "/");

  // A typed folder that does not exist: the picker opens at the default folder.
  FolderBox()->setText(root.Path() + "missing");
  Click("ButtonSelectFolder");
  EXPECT_EQ(picker->ProposedName, root.Path() + "Quarnell/Download/");
  EXPECT_EQ(form->PercorsoDest(), root.Path() + "missing/");

  // The file system's root gets one separator, not two; an emptied box gives a lone one.
  picker->Choice = "/";
  Click("ButtonSelectFolder");
  EXPECT_EQ(form->PercorsoDest(), "/");
  picker->Choice.clear();
  FolderBox()->setText("");
  Click("ButtonSelectFolder");
  EXPECT_EQ(form->PercorsoDest(), "/");
  EXPECT_TRUE(StyleManager::SystemDialogsStyled());  // switched back on after every use
}

// The download takes the folder in force when it starts, not the one of the reply: a folder
// chosen with "..." after the reply is where the package goes, and what is opened after it.
TEST_F(MainFormFixture, TheFolderChosenAfterTheReplyIsWhereThePackageGoes) {
  TempFolder packages;
  packages.Write("pkg.zip", "the package");
  DemoDownloadService demo(packages.StdPath(), "pkg.zip", "");
  MakeForm(QString::fromStdString(demo.BaseUrl() + "/web_download/GetUrlDownload.php"));
  ShowAndRunStart();
  ASSERT_EQ(Progress(), "Download... pkg.zip");
  const QString chosen = root.Path() + "chosen/";
  ASSERT_TRUE(QDir().mkpath(chosen));
  picker->Choice = chosen;
  Click("ButtonSelectFolder");
  Click("ButtonSalva");
  EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
  EXPECT_EQ(ReadFile(chosen + "pkg.zip"), "the package");
  EXPECT_FALSE(QFileInfo::exists(root.Path() + "Quarnell/Download/pkg.zip"));
  EXPECT_EQ(shell.Opened, QStringList{chosen});
}

TEST_F(MainFormFixture, ChiudiAndTheCloseBoxEndTheApplicationAlike) {
  MakeForm("http://127.0.0.1:9/none");
  form->show();
  Click("ButtonChiudi");
  EXPECT_TRUE(form->isHidden());
  application->ProcessMessages();
  EXPECT_TRUE(application->Terminated());
}

TEST_F(MainFormFixture, TheWindowOpensCentredOnTheScreen) {
  FakeScreen screen;
  screen.Full = QRect(0, 0, 1920, 1080);
  MakeForm("http://127.0.0.1:9/none");
  EXPECT_EQ(form->geometry().center(), QRect(0, 0, 1920, 1080).center());
  screen.Full = QRect(1280, 0, 1024, 768);  // a second monitor to the right
  MakeForm("http://127.0.0.1:9/none");
  EXPECT_EQ(form->geometry().center(), QRect(1280, 0, 1024, 768).center());
}

// The application's style sheet does not reach the system's folder picker, and is back on
// the window once the picker is closed.
TEST_F(MainFormFixture, TheFolderPickerIsDrawnInTheSystemsOwnLook) {
  StyleManager::Activate(QStringLiteral("Charcoal Dark Slate"));
  const QString sheet = qApp->styleSheet();
  const auto plainAgain = qScopeGuard([] {
    qApp->setStyleSheet(QString());
    QApplication::setPalette(QApplication::style()->standardPalette());
  });
  ASSERT_FALSE(sheet.isEmpty());
  application = std::make_unique<Application>(QStringLiteral("ombrevia-download"));
  form = std::make_unique<TMainFormDownloadSetup>(QStringLiteral("http://127.0.0.1:9/none"));
  application->SetMainForm(form.get());
  QString sheetWhilePickerUp = QStringLiteral("(picker never shown)");
  QColor pickerWindowColour;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QFileDialog*>(window);
      if (!dialog || !dialog->isVisible()) continue;
      sheetWhilePickerUp = qApp->styleSheet();
      pickerWindowColour = dialog->palette().color(QPalette::Window);
      dialog->reject();
    }
  });
  watch.start(10);
  // From a running loop of its own: after an earlier test ended the application, a nested
  // loop (the picker's) would return at once until the next one starts.
  QTimer::singleShot(0, [&] {
    Click("ButtonSelectFolder");
    QCoreApplication::quit();
  });
  QCoreApplication::exec();
  watch.stop();
  EXPECT_EQ(sheetWhilePickerUp, QString());
  EXPECT_EQ(pickerWindowColour, QApplication::style()->standardPalette().color(QPalette::Window));
  EXPECT_EQ(qApp->styleSheet(), sheet);
}
