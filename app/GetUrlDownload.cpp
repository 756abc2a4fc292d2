// The query to the download service and how its reply sets up the window.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/OmbreviaMainForm.h"
#include "download/ServiceQuery.h"
#include "platform/base/Paths.h"
#include "platform/os/Environment.h"

void TMainFormDownloadSetup::GetUrlDownload(QObject* Sender) {
  ServiceQuery query;
  query.Url = FServiceUrl;
  query.Sender = paths::ExtractBareName(Environment::Current().ExecutablePath());
  query.SistemaOperativo =
      Environment::Current().Is64BitSystem() ? QStringLiteral("64-bit Linux") : QStringLiteral("32-bit Linux");
  // The query does not pump: nothing in the window acts until the reply is applied.
  const Result<ServiceReply> reply = AskDownloadService(query, {});
  if (reply.IsRefused()) return tellRefusal(reply.Reason());
  if (reply.Ok()) applyReply(reply.Value(), Sender);
}

void TMainFormDownloadSetup::applyReply(const ServiceReply& reply, QObject* Sender) {
  FReply = reply;
  LabelAvanzamento->setText(QStringLiteral("Download... ") + FReply.DownloadFileName);
  const QString& operation = FReply.Operation;
  if (operation.isEmpty()) return;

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
