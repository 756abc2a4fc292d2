// What follows a complete download: open the folder, or install the package.
#include "app/ElidedLabel.h"
#include "app/GradientProgressBar.h"
#include "app/OmbreviaMainForm.h"
#include "download/PackageInstall.h"
#include "platform/os/Shell.h"

void TMainFormDownloadSetup::runCompletionActions(bool Installa, const DownloadedPackage& package) {
  if (Installa) {
    // A package that could not be installed keeps the window, with its message, until the user closes it.
    if (!installPackage(package)) return;
  } else {
    Shell::Current().Open(FPercorsoDest);
  }
  if (!terminating()) close();
}

bool TMainFormDownloadSetup::installPackage(const DownloadedPackage& package) {
  setProgressText(text("Label.Extracting") + FReply.DownloadFileName);
  LabelAvanzamento->repaint();
  cxProgressBar1->SetPosition(0);
  const Result<InstallTarget> target = PrepareInstall(package);
  if (!target.Ok()) {
    tellRefusal(target.Reason());
    return false;
  }
  if (target.Value().Setup) {
    if (terminating()) return true;  // the window is already closing
    cxProgressBar1->SetPosition(0);
    setProgressText(text("Label.Installing") + FReply.DownloadFileName);
  }
  Shell::Current().OpenIn(target.Value().Path, target.Value().WorkingFolder);
  // Saved but not verified: the folder is open, and the user learns why nothing started.
  if (target.Value().Notice) tellRefusal(*target.Value().Notice);
  return true;
}
