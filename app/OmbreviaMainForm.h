// The download tool's one window. It asks the download service which package is current,
// has the download road (download/) fetch and check it while the bar shows its progress, and
// then saves or installs it. The window owns only its widgets and its message boxes: every
// decision about the service's and the server's bytes is the road's.
//
// Its controls carry their names as objectName ("ButtonSalva", "cxProgressBar1"...), so that
// whoever drives the window finds them as a user does, by what they are. Their texts come from
// the window's translation table, attached to the program's language selection; each control
// has an accessible name (the bar is named after the progress label, the folder box by "Salva
// in"). "Salva" and "Salva e Installa" act only once a reply named a usable package, and no
// choice but closing acts while the service is asked or a download runs. Return presses the
// focused button, Esc closes the window; the focus never rests on a control that is hidden.
//
// Threads: the user-interface thread; the road's waits pump the message queue, so handlers
// may run inside a download.
#pragma once

#include <QEvent>
#include <QList>
#include <QWidget>
#include <memory>

#include "app/DownloadMessages.h"
#include "download/Result.h"
#include "download/ServiceReply.h"
#include "lang/TsiLang.h"
#include "platform/base/WaitControl.h"
#include "platform/ui/FolderPicker.h"

class ElidedLabel;
class QIcon;
class GradientProgressBar;
class QLabel;
class QLineEdit;
class QPushButton;
struct DownloadProgress;
struct DownloadedPackage;

// Posted by FormShow so that the window paints before the service query starts.
inline constexpr QEvent::Type WM_START_DOWNLOAD = static_cast<QEvent::Type>(QEvent::User + 300);

// The direction of a transfer, as the progress handlers receive it; not looked at.
enum class WorkMode { Read, Write };

class TMainFormDownloadSetup : public QWidget {
  Q_OBJECT

 public:
  // `serviceUrl` is the full URL of the download service's query script.
  explicit TMainFormDownloadSetup(const QString& serviceUrl,
                                  std::unique_ptr<FolderPicker> picker = std::make_unique<SystemFolderPicker>(),
                                  QWidget* parent = nullptr);
  ~TMainFormDownloadSetup() override;

  // The destination folder, always ending with a separator.
  QString PercorsoDest() const { return FPercorsoDest; }
  void SetPercorsoDest(const QString& folder);
  // The size of the package the current download announced (0 while none).
  qint64 WorkCountMax() const { return FWorkCountMax; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void createControls();
  void translateControls();
  void centreOnScreen();

  // Handlers.
  void FormCreate();
  void WMStartDownload();
  void GetUrlDownload(QObject* Sender);
  void ButtonSalvaClick(QObject* Sender);
  void ButtonSalvaEInstallaClick(QObject* Sender);
  void ButtonSelectFolderClick(QObject* Sender);
  void ButtonChiudiClick(QObject* Sender);
  void DownloadFile(QObject* Sender, bool Installa);
  // The progress of the download: its size once known, each change of the bytes in, the end.
  void IdHTTP1WorkBegin(QObject* ASender, WorkMode AWorkMode, qint64 AWorkCountMax);
  void IdHTTP1Work(QObject* ASender, WorkMode AWorkMode, qint64 AWorkCount);
  void IdHTTP1WorkEnd(QObject* ASender, WorkMode AWorkMode);

  Result<ServiceReply> askService();
  void applyReply(const ServiceReply& reply, QObject* Sender);
  void showProgress(const DownloadProgress& progress);
  // The progress label's text, which also names the bar.
  void setProgressText(const QString& text);
  void runCompletionActions(bool Installa, const DownloadedPackage& package);
  // False when the package could not be installed (the user was told): nothing was started.
  bool installPackage(const DownloadedPackage& package);
  // The one place the road's refusals reach the user: the box, and the bar and label saying
  // what happened.
  void tellRefusal(const Refusal& refusal);
  // Disables the choices (buttons, folder box) that are enabled now; returns them.
  QList<QWidget*> holdChoices();
  // What a wait of the road is given: the window stays alive, and its close stops the wait.
  WaitControl liveWait();
  void pump();
  bool terminating() const;
  QString text(const char* key) const;  // one of the program's texts, in the active language

  // Components, by their names in the layout.
  GradientProgressBar* cxProgressBar1 = nullptr;
  ElidedLabel* LabelAvanzamento = nullptr;
  QLabel* cxImage1 = nullptr;
  QPushButton* ButtonSalva = nullptr;
  QPushButton* ButtonSalvaEInstalla = nullptr;
  QLineEdit* EditDestFolder = nullptr;
  QPushButton* ButtonSelectFolder = nullptr;
  QLabel* LabelSalvaIn = nullptr;
  QPushButton* ButtonChiudi = nullptr;
  std::unique_ptr<FolderPicker> FileOpenDialog1;
  DownloadMessages FMessages;  // the refusals in the user's language
  TsiLang FTexts;              // captions, labels and accessible names in every language

  // State, as the reply and the download leave it.
  QString FServiceUrl;
  ServiceReply FReply;  // the service's reply, empty until one was applied
  QString FPercorsoDest;
  qint64 FWorkCountMax = 0;    // size announced at the start of the current download
  bool FStartPending = false;  // the start message came before the window was on screen
  bool FQueryStarted = false;  // the service is asked once per run
  bool FDownloading = false;   // guards against a download nested in a progress event
};

// The program's icon, drawn from the logo in the sizes that docks and title bars ask for (the
// logo itself is too large for the window property that carries an icon).
QIcon ProgramIcon();

// The global main window, as the rest of the program knows it.
extern TMainFormDownloadSetup* MainFormDownloadSetup;
