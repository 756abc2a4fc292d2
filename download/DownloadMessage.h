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
};

// Whether the user can do something about it (a warning) or not (an error).
enum class MessageSeverity { Warning, Error };

constexpr MessageSeverity SeverityOf(DownloadMessage message) {
  switch (message) {
    case DownloadMessage::ServiceUnreachable:
    case DownloadMessage::AlreadyDownloading:
    case DownloadMessage::NotEnoughRoom:
    case DownloadMessage::CannotWrite: return MessageSeverity::Warning;
    default: return MessageSeverity::Error;
  }
}
