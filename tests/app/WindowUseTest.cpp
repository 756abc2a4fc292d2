// The window as its users meet it: what can be pressed when, what the keyboard does, where
// the focus rests, what a screen reader is told, that the window stays alive (and closes)
// while the service is asked, and the user's language.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QKeyEvent>
#include <QScopeGuard>
#include <condition_variable>
#include <map>

#include "app/ElidedLabel.h"
#include "lang/QnLangGlobalDataModule.h"
#include "tests/app/PackageServerFixture.h"

namespace {

// Presses and lets go of `key` on `target`, as the keyboard does for the widget with the focus.
void Press(QWidget* target, Qt::Key key) {
  for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent event(type, key, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
  }
}

struct Choices {
  bool salva, salvaEInstalla, folderBox, selectFolder, chiudi;
  bool operator==(const Choices&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Choices& c) {
  return out << "salva " << c.salva << ", salva e installa " << c.salvaEInstalla << ", folder box " << c.folderBox
             << ", ... " << c.selectFolder << ", chiudi " << c.chiudi;
}

constexpr Choices kNothingButClosing{false, false, false, false, true};
constexpr Choices kEverything{true, true, true, true, true};
constexpr Choices kOnlyTheFolder{false, false, true, true, true};

class WindowUse : public PackageServerFixture {
 protected:
  void TearDown() override {
    Release();  // before the service stops: its handler may be waiting
    PackageServerFixture::TearDown();
  }

  // A service that answers `reply` only once the test calls Release(); until then the query waits.
  void StartHeldService(std::string reply) {
    service = std::make_unique<LoopbackHttpServer>([this, reply](const HttpRequest&) {
      std::unique_lock lock(heldMutex);
      heldCondition.wait(lock, [this] { return released; });
      HttpReply answer;
      answer.Body = reply;
      return answer;
    });
  }
  void Release() {
    {
      std::lock_guard lock(heldMutex);
      released = true;
    }
    heldCondition.notify_all();
  }
  bool Released() {
    std::lock_guard lock(heldMutex);
    return released;
  }
  bool QueryArrived() const { return service && !service->Requests().empty(); }

  Choices ChoicesNow() const {
    const auto enabled = [this](const char* name) { return Find(name)->isEnabled(); };
    return {enabled("ButtonSalva"), enabled("ButtonSalvaEInstalla"), enabled("EditDestFolder"),
            enabled("ButtonSelectFolder"), enabled("ButtonChiudi")};
  }

  // The control with the focus: one the user sees and can use.
  void ExpectFocusOnAVisibleControl(const char* when) const {
    SCOPED_TRACE(when);
    const QWidget* focus = form->focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(focus->isVisible()) << focus->objectName().toStdString();
    EXPECT_TRUE(focus->isEnabled()) << focus->objectName().toStdString();
  }

  std::mutex heldMutex;
  std::condition_variable heldCondition;
  bool released = false;
};

std::string PackageReply(const std::string& name, const std::string& operation = "") {
  std::string reply = R"({"DownloadUrl":"{base}/packages/)" + name + R"(","DownloadFileName":")" + name + "\"";
  if (!operation.empty()) reply += R"(,"TipoOperazione":")" + operation + "\"";
  return reply + "}";
}

}  // namespace

// "Salva" and "Salva e Installa" act once a reply named a package that can be saved, and not
// before; while the service is asked, only closing acts. A reply that names nothing usable
// says so in its box and in the label.
TEST_F(WindowUse, ChoicesActOnlyOnceTheReplyNamedAUsablePackage) {
  struct Case {
    std::string reply;
    Choices after;
    QString label;  // after the reply
    bool box;
  };
  const Case cases[] = {
      {PackageReply("pkg.zip"), kEverything, "Download... pkg.zip", false},
      {R"({"DownloadUrl":"{base}/x","DownloadFileName":"../pkg.zip"})", kOnlyTheFolder,
       "Il servizio di download ha indicato un nome di file non utilizzabile: \"../pkg.zip\".", true},
      {R"({"DownloadUrl":"{base}/x"})", kOnlyTheFolder,
       "Il servizio di download ha indicato un nome di file non utilizzabile: \"\".", true},
      {"not json", kOnlyTheFolder, "Il servizio di download ha indicato un nome di file non utilizzabile: \"\".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    boxes.Boxes.clear();
    released = false;
    StartHeldService(c.reply);
    MakeForm();
    EXPECT_EQ(ChoicesNow(), kOnlyTheFolder);  // as created
    std::optional<Choices> duringTheQuery;
    AtEveryPump([&] {
      if (!QueryArrived() || Released()) return;
      duringTheQuery = ChoicesNow();
      Release();
    });
    ShowAndRunStart();
    pumpWatchers.clear();
    ASSERT_TRUE(duringTheQuery.has_value());
    EXPECT_EQ(*duringTheQuery, kNothingButClosing);
    EXPECT_EQ(ChoicesNow(), c.after);
    EXPECT_EQ(Progress(), c.label);
    ASSERT_EQ(boxes.Boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), c.label);
    }
    ExpectFocusOnAVisibleControl("after the reply");
    if (!c.box) {
      EXPECT_EQ(form->focusWidget(), Button("ButtonSalva"));  // Return saves
    }
    service->Stop();
  }
}

// While the package comes in only closing acts, and the focus stays where the progress shows;
// a download that fails puts the bar back to 0, the label says what happened, and the choices
// come back for another try. A range the server does not have is an error; one whose every
// ask was cut off is a warning: the next try may well pass.
TEST_F(WindowUse, AFailedDownloadSaysWhatHappenedAndGivesTheChoicesBack) {
  struct Case {
    const char* what;
    std::function<void(HttpReply&)> spoil;
    MessageKind kind;
  };
  const Case cases[] = {
      {"the server does not have a range",
       [](HttpReply& reply) {
         reply = HttpReply();
         reply.Status = 404;
         reply.Reason = "Not Found";
       },
       MessageKind::Error},
      {"every ask of a range is cut off", [](HttpReply& reply) { reply.DropAfterBytes = 100; }, MessageKind::Warning},
  };
  FakeClock clock;  // the retries' waits pass at once
  clock.RealWaitMs = 1;
  Publish(PatternBytes(6 * kRangeSize));
  SetConnections(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(TargetPath());
    Script([&c](const HttpRequest& request, HttpReply& reply) {
      if (request.Method == "GET" && FirstByte(request) == 3 * kRangeSize) c.spoil(reply);
    });
    OpenWindow();
    std::vector<Choices> duringTheDownload;
    double mostShown = 0;
    QObject::connect(Bar(), &GradientProgressBar::PositionChanged, form.get(), [&](double position) {
      mostShown = std::max(mostShown, position);
      duringTheDownload.push_back(ChoicesNow());
      EXPECT_EQ(form->focusWidget(), Bar());
    });
    Download();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Kind, c.kind);
    EXPECT_EQ(FirstLine(boxes.Boxes[0].Text), "Il download di pkg.bin non è riuscito.");
    EXPECT_GT(mostShown, 0);
    ASSERT_FALSE(duringTheDownload.empty());
    for (const Choices& choices : duringTheDownload) EXPECT_EQ(choices, kNothingButClosing);
    EXPECT_EQ(Bar()->Position(), 0);
    EXPECT_EQ(Progress(), "Il download di pkg.bin non è riuscito.");
    EXPECT_EQ(ChoicesNow(), kEverything);
    EXPECT_EQ(form->focusWidget(), Button("ButtonSalva"));  // Return tries again
  }
}

// A name too long for the label is shown with its middle elided; the tooltip and what a
// screen reader reads hold it whole.
TEST_F(WindowUse, ALongNameIsElidedInTheMiddleWithTheWholeTextAsTooltip) {
  const std::string longName = "Quarnell-Ombrevia-Setup-" + std::string(80, 'x') + "-2026.12.zip";
  for (const std::string& name : {std::string("pkg.zip"), longName}) {
    SCOPED_TRACE(name);
    StartService(PackageReply(name));
    MakeForm();
    ShowAndRunStart();
    const QString whole = "Download... " + QString::fromStdString(name);
    auto* label = Find<ElidedLabel>("LabelAvanzamento");
    EXPECT_EQ(label->text(), whole);
    EXPECT_EQ(label->Elided(), name == longName);
    EXPECT_EQ(label->toolTip(), name == longName ? whole : QString());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), whole);
  }
}

// Return (or Enter) presses the button that has the focus; Esc closes the window wherever the
// focus is, also in the "installa" state where "Chiudi" is hidden.
TEST_F(WindowUse, ReturnPressesTheFocusedButtonAndEscCloses) {
  Publish(PatternBytes(3 * kRangeSize));
  struct Case {
    const char* focus;  // the control that has the focus
    Qt::Key key;
    const char* outcome;
  };
  const Case cases[] = {
      {"ButtonSelectFolder", Qt::Key_Return, "picker"}, {"ButtonSalva", Qt::Key_Enter, "saved"},
      {"ButtonSalva", Qt::Key_Return, "saved"},         {"ButtonChiudi", Qt::Key_Return, "closed"},
      {"ButtonChiudi", Qt::Key_Escape, "closed"},       {"EditDestFolder", Qt::Key_Escape, "closed"},
      {"ButtonSalva", Qt::Key_Escape, "closed"},        {"cxProgressBar1", Qt::Key_Escape, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + " " + QKeySequence(c.key).toString().toStdString());
    OpenWindow();
    picker->Shown = 0;
    QWidget* focus = Find(c.focus);
    focus->setFocus();
    ASSERT_EQ(form->focusWidget(), focus);
    Press(focus, c.key);
    application->ProcessMessages();
    const std::string outcome = picker->Shown == 1                              ? "picker"
                                : shell.Opened == QStringList{DownloadFolder()} ? "saved"
                                : application->Terminated()                     ? "closed"
                                                                                : "nothing";
    EXPECT_EQ(outcome, c.outcome);
  }

  // "installa": every button hidden; Esc during the download closes the window and stops it.
  Script([](const HttpRequest& request, HttpReply& reply) {
    if (request.Method == "GET" && FirstByte(request) == kRangeSize) {
      reply.StallAfterBytes = 0;
      reply.StallMilliseconds = 60000;
    }
  });
  StartService(R"({"DownloadUrl":")" + PackageUrl() + R"(","DownloadFileName":"pkg.bin","TipoOperazione":"installa"})");
  MakeForm();
  bool pressed = false;
  AtEveryPump([&] {
    if (pressed || Bar()->Position() <= 0) return;
    pressed = true;
    ExpectFocusOnAVisibleControl("installa");
    EXPECT_EQ(form->focusWidget(), Bar());
    Press(form->focusWidget(), Qt::Key_Escape);
  });
  ShowAndRunStart();
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(application->Terminated());
  EXPECT_TRUE(shell.Opened.isEmpty());
  EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
}

// Closing the window while the service has not answered ends the query at once, without its
// reply; the window repaints meanwhile.
TEST_F(WindowUse, WhileTheServiceIsAskedTheWindowRepaintsAndClosingEndsIt) {
  const std::map<std::string, std::function<void()>> closings = {
      {"close box", [this] { form->close(); }},
      {"Chiudi", [this] { Click("ButtonChiudi"); }},
      {"Esc", [this] { Press(form.get(), Qt::Key_Escape); }},
  };
  for (const auto& [how, closeTheWindow] : closings) {
    SCOPED_TRACE(how);
    released = false;
    StartHeldService(PackageReply("pkg.zip"));
    MakeForm();
    struct PaintCounter : QObject {
      int paints = 0;
      bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return false;
      }
    } counter;
    form->installEventFilter(&counter);
    int pumpsWhileAsked = 0;
    int paintsBeforeTheClose = -1;
    AtEveryPump([&, closeTheWindow = closeTheWindow] {
      if (!QueryArrived() || Released() || paintsBeforeTheClose >= 0) return;
      if (++pumpsWhileAsked == 1) counter.paints = 0;
      form->update();  // something to paint, as a window moved over it would ask
      if (pumpsWhileAsked < 5) return;
      paintsBeforeTheClose = counter.paints;
      closeTheWindow();
    });
    ShowAndRunStart();
    pumpWatchers.clear();
    EXPECT_GE(paintsBeforeTheClose, 1);
    EXPECT_TRUE(application->Terminated());
    EXPECT_FALSE(Released());  // the query ended without the service's reply
    EXPECT_EQ(Progress(), "Download...");
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    Release();
    service->Stop();
  }
}

// Every control a screen reader reaches has a name and a role: the bar is named after the
// progress label and valued in percent, the folder box is named by "Salva in", "..." and the
// logo say what they are. The names follow the user's language.
TEST_F(WindowUse, TheAccessibilityTreeNamesEveryControl) {
  LangStartUp();
  const auto moduleGone = qScopeGuard([] { LangShutDown(); });
  StartService(PackageReply("pkg.zip"));
  struct Expected {
    QAccessible::Role role;
    const char* italiano;
    const char* inglese;  // nullptr: as in Italian
  };
  const std::map<QString, Expected> controls = {
      {"cxProgressBar1", {QAccessible::ProgressBar, "Download... pkg.zip", nullptr}},
      {"LabelAvanzamento", {QAccessible::StaticText, "Download... pkg.zip", nullptr}},
      {"cxImage1", {QAccessible::Graphic, "Logo Quarnell", "Quarnell logo"}},
      {"ButtonSalva", {QAccessible::Button, "Salva", "Save"}},
      {"ButtonSalvaEInstalla", {QAccessible::Button, "Salva e Installa", "Save and Install"}},
      {"LabelSalvaIn", {QAccessible::StaticText, "Salva in", "Save in"}},
      {"EditDestFolder", {QAccessible::EditableText, "Salva in", "Save in"}},
      {"ButtonSelectFolder",
       {QAccessible::Button, "Scegli la cartella in cui salvare", "Choose the folder to save in"}},
      {"ButtonChiudi", {QAccessible::Button, "Chiudi", "Close"}},
  };
  for (const int language : {1, 2}) {
    SCOPED_TRACE(language);
    DataModuleQnLangGlobal->siLangDispatcherGlobal->SetActiveLanguage(language);
    MakeForm();
    ShowAndRunStart();
    Bar()->SetPosition(42.5);
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form.get());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->text(QAccessible::Name), "Quarnell - download");
    std::set<QString> met;
    for (int i = 0; i < window->childCount(); ++i) {
      QAccessibleInterface* child = window->child(i);
      ASSERT_NE(child, nullptr);
      const QString name = child->object()->objectName();
      SCOPED_TRACE(name.toStdString());
      EXPECT_EQ(child->parent(), window);
      ASSERT_TRUE(controls.count(name)) << "a control the test does not know";
      met.insert(name);
      const Expected& expected = controls.at(name);
      EXPECT_EQ(child->role(), expected.role);
      EXPECT_EQ(child->text(QAccessible::Name),
                QString::fromUtf8(language == 2 && expected.inglese ? expected.inglese : expected.italiano));
      EXPECT_FALSE(child->state().invisible);
    }
    EXPECT_EQ(met.size(), controls.size());

    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(Bar());
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_DOUBLE_EQ(bar->valueInterface()->currentValue().toDouble(), 42.5);
    EXPECT_EQ(bar->valueInterface()->minimumValue().toDouble(), 0);
    EXPECT_EQ(bar->valueInterface()->maximumValue().toDouble(), 100);
    EXPECT_EQ(bar->text(QAccessible::Value), "42%");
    EXPECT_TRUE(bar->state().focusable);
    // The folder box is labelled by "Salva in", as a screen reader's "label" relation says.
    QAccessibleInterface* folderBox = QAccessible::queryAccessibleInterface(FolderBox());
    const auto labels = folderBox->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0].first->object(), Label("LabelSalvaIn"));
  }
}

// In English the window's captions, its messages and its label are English; the program's
// Italian texts stay the default.
TEST_F(WindowUse, InEnglishTheWindowAndItsMessagesAreEnglish) {
  LangStartUp();
  const auto moduleGone = qScopeGuard([] { LangShutDown(); });
  DataModuleQnLangGlobal->siLangDispatcherGlobal->SetActiveLanguage(2);
  const int freePort = UnusedLoopbackPort();
  MakeForm(QString("http://127.0.0.1:%1/web_download/GetUrlDownload.php").arg(freePort));
  EXPECT_EQ(Button("ButtonSalva")->text(), "Save");
  EXPECT_EQ(Button("ButtonSalvaEInstalla")->text(), "Save and Install");
  EXPECT_EQ(Button("ButtonChiudi")->text(), "Close");
  EXPECT_EQ(Label("LabelSalvaIn")->text(), "Save in");
  EXPECT_EQ(Button("ButtonSelectFolder")->toolTip(), "Choose the folder to save in");
  ShowAndRunStart();
  ASSERT_EQ(boxes.Boxes.size(), 1u);
  const QString text = boxes.Boxes[0].Text;
  EXPECT_EQ(FirstLine(text), QString("The download service (127.0.0.1:%1) does not answer.").arg(freePort));
  EXPECT_EQ(text.section('\n', 1, 1), "Check the Internet connection or the proxy, then try again later.");
  EXPECT_TRUE(Cause(text).startsWith(QString("Request to 127.0.0.1:%1 failed: ").arg(freePort)));
  EXPECT_EQ(Progress(), FirstLine(text));
}
