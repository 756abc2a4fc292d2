// What the download road can tell the user. The road names the message and fills its blanks;
// the window words it in the user's language and adds the technical cause on a second line.
#pragma once

enum class DownloadMessage {
  ServiceEmptyReply,    // the service answered nothing
  ServiceUnreachable,   // the service could not be asked, or refused: %1 the service's host
  ServiceReplyInvalid,  // the service's reply is not an object
  InsecureConnection,   // the secure connection to %1 (a host) was refused
  FileNameRefused,      // the service named the package %1, which cannot be a file name
  AlreadyDownloading,   // %1 (the package file) is being downloaded by another window
  PackageNotFound,      // the package %1 could not be found (its HEAD failed)
  NotEnoughRoom,        // %1 (package) needs %2 bytes, %3 are free in %4
  DownloadFailed,       // the download of %1 failed; %2 bytes are kept for the next run ("0": none)
  CannotWrite,          // the package file %1 cannot be written
  PackageRefused,       // the package %1 is not the maker's: it was deleted
  ExtractionFailed,     // the package %1 could not be extracted
  SettingUnusable,      // the setting %1 is present but cannot be used
  PackageNotVerified,   // %1 was saved and its folder opened, not started: nothing verified it
  NothingDownloaded,    // the server gave no length for %1: nothing was downloaded, nothing is started
  PackageMisnamed,      // the package offered as %1 is signed for another file, %2: it was deleted
  PackageOutdated,      // the package %1 (signed %2) is older than one already accepted (signed %3): deleted
  SignatureTooOld,      // the signature of %1 dates from %2, more than %3 days ago: it was deleted
  SignatureIncomplete,  // the signature of %1 says not when or for which file it was made: deleted
  AcceptedUnreadable,   // the record of accepted packages (%1) cannot be read: %2 was deleted
  FileReplaced,         // the file %1 was replaced by someone else during the download
};

// Whether the user can do something about it (a warning: try again later, check the
// connection, free some space, choose another folder) or not (an error: the service, the server
// or the package is at fault, or a setting the administrator must mend). A refusal whose cause
// was a connection that failed (Refusal::MayPass) is a warning whatever its message.
enum class MessageSeverity { Warning, Error };

constexpr MessageSeverity SeverityOf(DownloadMessage message) {
  switch (message) {
    case DownloadMessage::ServiceEmptyReply:
    case DownloadMessage::ServiceUnreachable:
    case DownloadMessage::NothingDownloaded:
    case DownloadMessage::AlreadyDownloading:
    case DownloadMessage::NotEnoughRoom:
    case DownloadMessage::CannotWrite:
    case DownloadMessage::PackageNotVerified:
    case DownloadMessage::AcceptedUnreadable:
    case DownloadMessage::FileReplaced: return MessageSeverity::Warning;
    case DownloadMessage::PackageNotFound:
    case DownloadMessage::DownloadFailed:
    case DownloadMessage::ServiceReplyInvalid:
    case DownloadMessage::InsecureConnection:
    case DownloadMessage::FileNameRefused:
    case DownloadMessage::PackageRefused:
    case DownloadMessage::ExtractionFailed:
    case DownloadMessage::SettingUnusable:
    case DownloadMessage::PackageMisnamed:
    case DownloadMessage::PackageOutdated:
    case DownloadMessage::SignatureTooOld:
    case DownloadMessage::SignatureIncomplete: return MessageSeverity::Error;
  }
  return MessageSeverity::Error;
}
