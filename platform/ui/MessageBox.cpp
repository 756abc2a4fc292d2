/*
 * Shows the Dialogs service's messages and questions as modal QMessageBox boxes over whichever
 * window is active, so each call waits until the user answers.
 */
#include "platform/ui/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

void WidgetDialogs::Show(MessageKind kind, const QString& title, const QString& text) {
  QWidget* owner = QApplication::activeWindow();
  switch (kind) {
    case MessageKind::Error: QMessageBox::critical(owner, title, text, QMessageBox::Ok); break;
    case MessageKind::Warning: QMessageBox::warning(owner, title, text, QMessageBox::Ok); break;
    case MessageKind::Information: QMessageBox::information(owner, title, text, QMessageBox::Ok); break;
  }
}

bool WidgetDialogs::Confirm(const QString& title, const QString& text) {
  // Only an Ok answer confirms; Cancel or closing the box gives false.
  return QMessageBox::question(QApplication::activeWindow(), title, text, QMessageBox::Ok | QMessageBox::Cancel) ==
         QMessageBox::Ok;
}
