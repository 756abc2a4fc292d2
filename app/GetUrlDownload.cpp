// The query to the download service and how its reply sets up the window.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>

#include "app/OmbreviaMainForm.h"
#include "download/SafeFileName.h"
#include "download/ServiceQuery.h"
#include "platform/base/Paths.h"
#include "platform/os/Environment.h"

void TMainFormDownloadSetup::GetUrlDownload(QObject* Sender) {
  const Result<ServiceReply> reply = askService();
  if (reply.IsStopped() || terminating()) return;  // the user closed the window meanwhile
  if (reply.IsRefused()) return tellRefusal(reply.Reason());
  applyReply(reply.Value(), Sender);
}

Result<ServiceReply> TMainFormDownloadSetup::askService() {
  ServiceQuery query;
  query.Url = FServiceUrl;
  query.Sender = paths::ExtractBareName(Environment::Current().ExecutablePath());
  query.SistemaOperativo =
      Environment::Current().Is64BitSystem() ? QStringLiteral("64-bit Linux") : QStringLiteral("32-bit Linux");
  // The window repaints and takes its close while the service answers; nothing else in it
  // acts until the reply is applied.
  const QList<QWidget*> held = holdChoices();
  const auto release = qScopeGuard([&held] {
    for (QWidget* choice : held) choice->setEnabled(true);
  });
  return AskDownloadService(query, liveWait());
}

void TMainFormDownloadSetup::applyReply(const ServiceReply& reply, QObject* Sender) {
  FReply = reply;
  setProgressText(text("Label.Download") + FReply.DownloadFileName);
  const QString& operation = FReply.Operation;
  if (operation.isEmpty()) {
    // A name that cannot be saved leaves nothing to choose: the user hears why at once.
    if (const Check usable = CheckFileName(FReply.DownloadFileName); !usable.Ok()) return tellRefusal(usable.Reason());
    ButtonSalva->setEnabled(true);
    ButtonSalvaEInstalla->setEnabled(true);
    ButtonSalva->setFocus(Qt::OtherFocusReason);
    return;
  }

  ButtonSalva->setEnabled(false);
  ButtonSalvaEInstalla->setEnabled(false);
  ButtonSelectFolder->setEnabled(false);
  if (operation == QLatin1String("salva")) {
    ButtonSalvaClick(Sender);
  } else if (operation == QLatin1String("installa")) {
    for (QWidget* control : {static_cast<QWidget*>(LabelSalvaIn), static_cast<QWidget*>(EditDestFolder),
                             static_cast<QWidget*>(ButtonSelectFolder), static_cast<QWidget*>(ButtonSalva),
                             static_cast<QWidget*>(ButtonSalvaEInstalla), static_cast<QWidget*>(ButtonChiudi)})
      control->hide();
    ButtonSalvaEInstallaClick(Sender);
  }
}
