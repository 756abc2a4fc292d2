// Package signatures in the minisign format (Ed25519): the maker signs each package with
// the minisign tool, and the download checks the package against the public key in force
// before anything opens or starts it. Both signature kinds are accepted: "ED" (the file's
// BLAKE2b-512 hash is signed) and the legacy "Ed" (the file itself is signed). The trusted
// comment is covered by the global signature and is checked too.
//
// The parsers take bytes from strangers: they bound what they read and never raise. Their
// refusals name no package (the trust check that calls them does): a key that cannot be used
// is SettingUnusable ("PackagePublicKey"), everything else PackageRefused.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "download/Result.h"

class QFile;

struct PackagePublicKey {
  QByteArray KeyId;  // 8 bytes
  QByteArray Key;    // 32 bytes, Ed25519
};

struct PackageSignature {
  bool Prehashed = false;      // "ED": the signature covers the BLAKE2b-512 hash of the file
  QByteArray KeyId;            // 8 bytes: the key the maker signed with
  QByteArray Signature;        // 64 bytes
  QByteArray TrustedComment;   // the text after "trusted comment: "
  QByteArray GlobalSignature;  // 64 bytes over Signature followed by TrustedComment
};

// What the maker signed about the package besides its bytes, read from the trusted comment in
// the form the minisign tool writes by default: "timestamp:<seconds since 1970>" and
// "file:<the signed file's name>", separated by tabs (other fields, such as "hashed", ignored).
struct SignedStatement {
  qint64 Timestamp = 0;  // when it was signed, in seconds since 1970 (UTC)
  QByteArray FileName;   // the name of the file the maker signed, its bytes as written
};

// A key ID as minisign prints it: the eight bytes as a little-endian number in hexadecimal.
QString KeyIdText(const QByteArray& id);

// The key from the base64 key line of a minisign.pub, or from the whole file (its comment
// line is skipped; a second key line makes it malformed).
Result<PackagePublicKey> ParsePackagePublicKey(const QByteArray& text);

// A .minisig file: "untrusted comment: ...", the base64 signature line, "trusted comment: ...",
// the base64 global signature line.
Result<PackageSignature> ParsePackageSignature(const QByteArray& bytes);

// The statement of a trusted comment; none when the comment lacks either field, holds one
// twice, or gives a timestamp that is not a plain decimal number of seconds.
std::optional<SignedStatement> ReadTrustedComment(const QByteArray& comment);

// Passes when the bytes of `package` (open for reading; read from its start) carry
// `signature` by `key`; refused for another key, a signature that does not match the bytes,
// a trusted comment that does not match its signature, or bytes that cannot be read (a file
// that is not open included).
Check CheckPackageSignature(QFile& package, const PackageSignature& signature, const PackagePublicKey& key);

// Passes when the bytes of `package` (open for reading; read from its start) have the SHA-256
// `expectedHex` (64 hexadecimal digits, either case).
Check CheckPackageSha256(QFile& package, const QString& expectedHex);
