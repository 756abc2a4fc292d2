/*
 * Turns the download road's refusals into the user's text. keyOf maps each DownloadMessage to a
 * row key of the table loaded from the app resource. shownArgs rewrites byte counts as megabytes,
 * and TsiLang::Fill puts the blanks into the row. Text adds the technical detail after a blank
 * line. Summary keeps only the first line of the filled message, without the detail.
 */
#include "app/DownloadMessages.h"

#include "lang/QnLangGlobalDataModule.h"

namespace {

// A binary megabyte: 1048576 bytes.
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

QString keyOf(const Refusal& refusal) {
  switch (refusal.Message) {
    case DownloadMessage::ServiceEmptyReply: return QStringLiteral("ServiceEmptyReply");
    case DownloadMessage::ServiceUnreachable: return QStringLiteral("ServiceUnreachable");
    case DownloadMessage::ServiceReplyInvalid: return QStringLiteral("ServiceReplyInvalid");
    case DownloadMessage::InsecureConnection: return QStringLiteral("InsecureConnection");
    case DownloadMessage::FileNameRefused: return QStringLiteral("FileNameRefused");
    case DownloadMessage::AlreadyDownloading: return QStringLiteral("AlreadyDownloading");
    case DownloadMessage::PackageNotFound: return QStringLiteral("PackageNotFound");
    case DownloadMessage::NotEnoughRoom: return QStringLiteral("NotEnoughRoom");
    case DownloadMessage::DownloadFailed:
      // The second blank is a byte count. When it is missing or "0", the plain row is used; any
      // other text selects the resumable row, e.g. {name, "2097152"} gives
      // DownloadFailedResumable.
      return refusal.Args.value(1, QStringLiteral("0")) == QLatin1String("0")
                 ? QStringLiteral("DownloadFailed")
                 : QStringLiteral("DownloadFailedResumable");
    case DownloadMessage::CannotWrite: return QStringLiteral("CannotWrite");
    case DownloadMessage::PackageRefused: return QStringLiteral("PackageRefused");
    case DownloadMessage::ExtractionFailed: return QStringLiteral("ExtractionFailed");
    case DownloadMessage::SettingUnusable: return QStringLiteral("SettingUnusable");
    case DownloadMessage::PackageNotVerified: return QStringLiteral("PackageNotVerified");
    case DownloadMessage::NothingDownloaded: return QStringLiteral("NothingDownloaded");
    case DownloadMessage::PackageMisnamed: return QStringLiteral("PackageMisnamed");
    case DownloadMessage::PackageOutdated: return QStringLiteral("PackageOutdated");
    case DownloadMessage::SignatureTooOld: return QStringLiteral("SignatureTooOld");
    case DownloadMessage::SignatureIncomplete: return QStringLiteral("SignatureIncomplete");
    case DownloadMessage::AcceptedUnreadable: return QStringLiteral("AcceptedUnreadable");
    case DownloadMessage::FileReplaced: return QStringLiteral("FileReplaced");
  }
  return {};
}

// One decimal: "1572864" gives "1.5". Text that toLongLong cannot read becomes 0, shown as "0.0".
QString megabytes(const QString& bytes) { return QString::number(bytes.toLongLong() / kBytesPerMegabyte, 'f', 1); }

// The blanks as the user reads them: sizes in megabytes rather than bytes.
QStringList shownArgs(const Refusal& refusal) {
  QStringList args = refusal.Args;
  // Each index is rewritten only when it exists. NotEnoughRoom needs three blanks, so with only
  // two, neither size is converted.
  if (refusal.Message == DownloadMessage::DownloadFailed && args.size() > 1) args[1] = megabytes(args[1]);
  if (refusal.Message == DownloadMessage::NotEnoughRoom && args.size() > 2) {
    args[1] = megabytes(args[1]);
    args[2] = megabytes(args[2]);
  }
  return args;
}

}  // namespace

// The table lives in this static library; naming its resource keeps the linker from dropping it.
static void loadMessagesResource() { Q_INIT_RESOURCE(app); }

DownloadMessages::DownloadMessages() {
  // The resource must be registered before LoadTable reads a path inside it.
  loadMessagesResource();
  FTable.LoadTable(QStringLiteral(":/app/messages.tsv"));
  // Each DownloadMessages constructed registers its own table.
  SetGlobalLangDispatcher(&FTable);
}

QString DownloadMessages::Text(const Refusal& refusal) const {
  return Text(keyOf(refusal), shownArgs(refusal), refusal.Detail);
}

QString DownloadMessages::Text(const QString& key, const QStringList& args, const QString& detail) const {
  QString filled = TsiLang::Fill(FTable.GetText(key), args);
  // The detail follows after a blank line only when there is one, so Summary never sees it.
  if (!detail.isEmpty()) filled += QStringLiteral("\n\n") + detail;
  return filled;
}

QString DownloadMessages::Summary(const Refusal& refusal) const {
  // Section 0 is the text before the first newline: "A\nB" gives "A", and a one-line message comes
  // back whole.
  return message(refusal).section(QLatin1Char('\n'), 0, 0);
}

MessageKind DownloadMessages::Kind(const Refusal& refusal) {
  // A refusal the road lets pass is a warning whatever its severity.
  const bool mendable = refusal.MayPass || SeverityOf(refusal.Message) == MessageSeverity::Warning;
  return mendable ? MessageKind::Warning : MessageKind::Error;
}

QString DownloadMessages::message(const Refusal& refusal) const {
  return TsiLang::Fill(FTable.GetText(keyOf(refusal)), shownArgs(refusal));
}
