// The download: the road (download/) fetches and checks the package while the bar shows
// how much of it is in; the completion actions (CompletionActions.cpp) follow.
#include <QPushButton>
#include <QScopeGuard>

#include "app/ElidedLabel.h"
#include "app/GradientProgressBar.h"
#include "app/OmbreviaMainForm.h"
#include "download/PackageDownload.h"

void TMainFormDownloadSetup::DownloadFile(QObject*, bool Installa) {
  if (FDownloading) return;  // a click handled inside a progress event of the running download
  FDownloading = true;
  const auto downloadingReset = qScopeGuard([this] { FDownloading = false; });
  // Nothing but closing acts while the download runs; what the user could choose before
  // comes back when it fails, with the focus on "Salva" for another try.
  const QList<QWidget*> held = holdChoices();
  const auto release = qScopeGuard([this, &held] {
    for (QWidget* choice : held) choice->setEnabled(true);
    if (held.contains(ButtonSalva)) ButtonSalva->setFocus(Qt::OtherFocusReason);
  });
  cxProgressBar1->setFocus(Qt::OtherFocusReason);

  PackageDownload download(FReply, FPercorsoDest);
  download.Progressed = [this](const DownloadProgress& progress) { showProgress(progress); };
  const Result<DownloadedPackage> downloaded = download.Run(liveWait());
  if (downloaded.IsStopped() || terminating()) return;  // the user closed the window: not an error
  if (downloaded.IsRefused()) return tellRefusal(downloaded.Reason());
  IdHTTP1WorkEnd(this, WorkMode::Read);
  runCompletionActions(Installa, downloaded.Value());
}

void TMainFormDownloadSetup::showProgress(const DownloadProgress& progress) {
  if (progress.Total != FWorkCountMax) IdHTTP1WorkBegin(this, WorkMode::Read, progress.Total);
  IdHTTP1Work(this, WorkMode::Read, progress.Good);
}

void TMainFormDownloadSetup::IdHTTP1WorkBegin(QObject*, WorkMode, qint64 AWorkCountMax) {
  FWorkCountMax = AWorkCountMax;
  cxProgressBar1->SetMax(100);
  cxProgressBar1->SetPosition(0);
  setProgressText(text("Label.Download") + FReply.DownloadFileName);
}

void TMainFormDownloadSetup::IdHTTP1Work(QObject*, WorkMode, qint64 AWorkCount) {
  // Without a length there is nothing to measure against: the bar waits for the end.
  if (FWorkCountMax > 0) cxProgressBar1->SetPosition(static_cast<double>(AWorkCount * 100) / FWorkCountMax);
}

void TMainFormDownloadSetup::IdHTTP1WorkEnd(QObject*, WorkMode) { cxProgressBar1->SetPosition(100); }
