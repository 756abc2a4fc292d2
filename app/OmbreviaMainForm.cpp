#include "app/OmbreviaMainForm.h"

#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>
#include <QWindow>

#include "app/DestinationFolder.h"
#include "app/ElidedLabel.h"
#include "app/GradientProgressBar.h"
#include "app/ProgramTexts.h"
#include "lang/QnLangGlobalDataModule.h"
#include "app/TrustedSettingsReport.h"
#include "platform/base/Dialogs.h"
#include "platform/base/Paths.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"

TMainFormDownloadSetup* MainFormDownloadSetup = nullptr;

// The logo lives in this static library; naming its resources keeps the linker from dropping them.
static void loadAppResources() { Q_INIT_RESOURCE(app); }

namespace {

// Client area and control places at 96 pixels per inch; Qt's high-DPI scaling does the rest.
constexpr int kClientWidth = 506;
constexpr int kClientHeight = 155;

template <class Control>
Control* named(Control* control, const char* name, const QRect& place) {
  control->setObjectName(QLatin1String(name));
  control->setGeometry(place);
  return control;
}

// A button that Return presses while it has the focus, as in a dialog; its text comes from
// the window's translation table.
QPushButton* makeButton(QWidget* parent, const char* name, const QRect& place) {
  QPushButton* button = named(new QPushButton(parent), name, place);
  button->setAutoDefault(true);
  return button;
}

QLabel* makeLabel(QWidget* parent, const char* name, const QRect& place) {
  return named(new QLabel(parent), name, place);
}

}  // namespace

QIcon ProgramIcon() {
  loadAppResources();
  const QPixmap logo(QStringLiteral(":/app/logo.png"));
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128})
    icon.addPixmap(logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  return icon;
}

TMainFormDownloadSetup::TMainFormDownloadSetup(const QString& serviceUrl, std::unique_ptr<FolderPicker> picker,
                                               QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      FileOpenDialog1(std::move(picker)),
      FServiceUrl(serviceUrl) {
  setObjectName(QStringLiteral("MainFormDownloadSetup"));
  loadAppResources();
  LoadProgramTexts(FTexts);
  SetGlobalLangDispatcher(&FTexts);
  createControls();
  translateControls();
  FormCreate();
  centreOnScreen();
}

void TMainFormDownloadSetup::centreOnScreen() {
  const QRect screenArea = Screen::Current().Geometry();
  move(screenArea.center() - QRect(QPoint(0, 0), size()).center());
}

TMainFormDownloadSetup::~TMainFormDownloadSetup() {
  if (MainFormDownloadSetup == this) MainFormDownloadSetup = nullptr;
}

void TMainFormDownloadSetup::createControls() {
  setWindowTitle(QStringLiteral("Quarnell - download"));
  setWindowIcon(ProgramIcon());
  setFixedSize(kClientWidth, kClientHeight);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, Qt::black);
  colours.setColor(QPalette::WindowText, Qt::white);
  setPalette(colours);
  setAutoFillBackground(true);
  // Tahoma where the system has it, else a sans face narrow enough for the fixed layout.
  QFont tahoma;
  tahoma.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Sans Serif")});
  tahoma.setPixelSize(13);
  setFont(tahoma);

  cxProgressBar1 = named(new GradientProgressBar(this), "cxProgressBar1", QRect(128, 72, 361, 17));
  LabelAvanzamento = named(new ElidedLabel(this), "LabelAvanzamento", QRect(128, 53, 361, 16));
  cxImage1 = makeLabel(this, "cxImage1", QRect(6, 17, 113, 120));
  cxImage1->setAttribute(Qt::WA_TranslucentBackground);
  cxImage1->setAlignment(Qt::AlignCenter);
  cxImage1->setPixmap(
      QPixmap(QStringLiteral(":/app/logo.png")).scaled(113, 120, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  ButtonSalva = makeButton(this, "ButtonSalva", QRect(147, 108, 100, 25));
  ButtonSalvaEInstalla = makeButton(this, "ButtonSalvaEInstalla", QRect(267, 108, 100, 25));
  EditDestFolder = named(new QLineEdit(this), "EditDestFolder", QRect(128, 24, 321, 24));
  ButtonSelectFolder = makeButton(this, "ButtonSelectFolder", QRect(460, 24, 25, 25));
  ButtonSelectFolder->setText(QStringLiteral("..."));
  LabelSalvaIn = makeLabel(this, "LabelSalvaIn", QRect(128, 8, 45, 16));
  LabelSalvaIn->setBuddy(EditDestFolder);  // the folder box is named by it
  ButtonChiudi = makeButton(this, "ButtonChiudi", QRect(387, 108, 100, 25));

  // Tab order of the layout: bar, logo, Salva, Salva e Installa, folder box, "...", Chiudi.
  // The bar takes the focus when every button is out of use (a download, the "installa"
  // state), so that the focus is where the user sees what happens.
  cxProgressBar1->setFocusPolicy(Qt::TabFocus);
  cxImage1->setFocusPolicy(Qt::NoFocus);
  setTabOrder(cxProgressBar1, ButtonSalva);
  setTabOrder(ButtonSalva, ButtonSalvaEInstalla);
  setTabOrder(ButtonSalvaEInstalla, EditDestFolder);
  setTabOrder(EditDestFolder, ButtonSelectFolder);
  setTabOrder(ButtonSelectFolder, ButtonChiudi);

  auto handler = [this](void (TMainFormDownloadSetup::*click)(QObject*), QPushButton* button) {
    connect(button, &QPushButton::clicked, this,
            [this, click, button] { Application::Instance()->RunHandler([&] { (this->*click)(button); }); });
  };
  handler(&TMainFormDownloadSetup::ButtonSalvaClick, ButtonSalva);
  handler(&TMainFormDownloadSetup::ButtonSalvaEInstallaClick, ButtonSalvaEInstalla);
  handler(&TMainFormDownloadSetup::ButtonSelectFolderClick, ButtonSelectFolder);
  handler(&TMainFormDownloadSetup::ButtonChiudiClick, ButtonChiudi);
}

// Captions and names in every language, switched with the program's language selection.
void TMainFormDownloadSetup::translateControls() {
  const auto translated = [this](QObject* control, const char* property, const char* key) {
    const QString name = QString::fromLatin1(key);
    FTexts.AddProperty(control, property,
                       {FTexts.GetTextIn(name, 1), FTexts.GetTextIn(name, 2), FTexts.GetTextIn(name, 3)});
  };
  translated(ButtonSalva, "text", "Window.ButtonSalva");
  translated(ButtonSalvaEInstalla, "text", "Window.ButtonSalvaEInstalla");
  translated(ButtonChiudi, "text", "Window.ButtonChiudi");
  translated(LabelSalvaIn, "text", "Window.LabelSalvaIn");
  // "..." says nothing read aloud: its name and tooltip say what it is for.
  translated(ButtonSelectFolder, "accessibleName", "Window.ButtonSelectFolder");
  translated(ButtonSelectFolder, "toolTip", "Window.ButtonSelectFolder");
  translated(cxImage1, "accessibleName", "Window.cxImage1");
  LabelSalvaIn->adjustSize();  // sized to its text, as the layout's labels are
}

void TMainFormDownloadSetup::SetPercorsoDest(const QString& folder) {
  FPercorsoDest = paths::IncludeTrailingPathDelimiter(folder);
}

void TMainFormDownloadSetup::FormCreate() {
  FReply = {};
  setProgressText(text("Label.Start"));
  // Nothing to download before a reply named a package.
  ButtonSalva->setEnabled(false);
  ButtonSalvaEInstalla->setEnabled(false);
  cxProgressBar1->setFocus(Qt::OtherFocusReason);
  SetPercorsoDest(GetDefaultDownloadFolder());
  if (!paths::DirectoryExists(FPercorsoDest)) paths::ForceDirectories(FPercorsoDest);
  ReportUnusableDownloadFolder(FPercorsoDest);
  ReportUntrustedSettings();
  EditDestFolder->setText(FPercorsoDest);
}

void TMainFormDownloadSetup::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) QCoreApplication::postEvent(this, new QEvent(WM_START_DOWNLOAD));
}

bool TMainFormDownloadSetup::event(QEvent* event) {
  if (event->type() != WM_START_DOWNLOAD) return QWidget::event(event);
  Application::Instance()->RunHandler([this] { WMStartDownload(); });
  return true;
}

void TMainFormDownloadSetup::WMStartDownload() {
  // The window must be on screen before the query: a message that arrives before the window
  // system has exposed it waits for the first paint.
  if (FQueryStarted) return;
  if (!windowHandle() || !windowHandle()->isExposed()) {
    FStartPending = true;
    return;
  }
  FQueryStarted = true;
  repaint();
  GetUrlDownload(this);
}

void TMainFormDownloadSetup::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!FStartPending) return;
  FStartPending = false;
  QCoreApplication::postEvent(this, new QEvent(WM_START_DOWNLOAD));
}

void TMainFormDownloadSetup::ButtonSalvaClick(QObject* Sender) { DownloadFile(Sender, false); }

void TMainFormDownloadSetup::ButtonSalvaEInstallaClick(QObject* Sender) { DownloadFile(Sender, true); }

void TMainFormDownloadSetup::ButtonChiudiClick(QObject*) { close(); }

void TMainFormDownloadSetup::keyPressEvent(QKeyEvent* event) {
  // As in a dialog: Esc closes, as "Chiudi" and the close box do (also while "Chiudi" is hidden).
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) return ButtonChiudiClick(this);
  QWidget::keyPressEvent(event);
}

void TMainFormDownloadSetup::setProgressText(const QString& text) {
  LabelAvanzamento->SetText(text);
  cxProgressBar1->setAccessibleName(text);
}

void TMainFormDownloadSetup::tellRefusal(const Refusal& refusal) {
  FWorkCountMax = 0;
  cxProgressBar1->SetPosition(0);
  setProgressText(FMessages.Summary(refusal));
  ShowBox(DownloadMessages::Kind(refusal), FMessages.Text(refusal));
}

QList<QWidget*> TMainFormDownloadSetup::holdChoices() {
  QList<QWidget*> held;
  for (QWidget* choice : {static_cast<QWidget*>(ButtonSalva), static_cast<QWidget*>(ButtonSalvaEInstalla),
                          static_cast<QWidget*>(EditDestFolder), static_cast<QWidget*>(ButtonSelectFolder)}) {
    if (!choice->isEnabled()) continue;
    // The focus goes where the user sees what happens, not to the next button (Return on
    // "Chiudi" would end the download).
    if (focusWidget() == choice) cxProgressBar1->setFocus(Qt::OtherFocusReason);
    choice->setEnabled(false);
    held << choice;
  }
  return held;
}

WaitControl TMainFormDownloadSetup::liveWait() {
  WaitControl control;
  control.Pump = [this] { pump(); };
  control.Stopping = [this] { return terminating(); };
  return control;
}

void TMainFormDownloadSetup::pump() { Application::Instance()->ProcessMessages(); }

bool TMainFormDownloadSetup::terminating() const { return Application::Instance()->Terminated(); }

QString TMainFormDownloadSetup::text(const char* key) const { return FTexts.GetText(QString::fromLatin1(key)); }
