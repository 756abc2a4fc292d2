/*
 * Parses minisign public keys and .minisig files and checks a package's bytes against them with
 * libsodium; it also checks a package against a hexadecimal SHA-256. The parsers split text with
 * linesOf, decode base64 strictly and accept only the exact byte counts the format fixes.
 * CheckPackageSignature compares the key IDs first, then verifies the file's own signature (the
 * file's BLAKE2b-512 hash, or the whole file), then the global signature over the signature and
 * trusted comment. The file checks seek to the start, so they move the caller's read position. The
 * only shared state is the once-only libsodium start.
 */
#include "download/PackageSignature.h"

#include <sodium.h>

#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <algorithm>

namespace {

constexpr qsizetype kKeyIdBytes = 8;
constexpr qsizetype kAlgorithmBytes = 2;
// Bounds each signature line, and, doubled, how much of a public key text is looked at at all.
constexpr qsizetype kMaxLineBytes = 8192;  // minisign's own comment limit is far below
constexpr qint64 kReadBlock = 1024 * 1024;

// The function-local static runs sodium_init once per process and keeps its answer, so a failed
// start is never tried again.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<QByteArray> strictBase64(const QByteArray& text) {
  // Any character outside base64 fails the decode instead of being skipped; an empty text decodes
  // to an empty array, which the callers' length checks refuse.
  const auto decoded = QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decoded.decoded;
}

// Splits on "\n", dropping a "\r" before it and empty lines at the end.
QList<QByteArray> linesOf(const QByteArray& bytes) {
  QList<QByteArray> lines;
  // Example: "a\r\nb\n\n" splits into "a\r", "b", "", "", becomes "a", "b", "", "", and ends as
  // "a", "b"; an empty line in the middle is kept and counts as a line.
  for (QByteArray line : bytes.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    lines << line;
  }
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

bool verifies(const QByteArray& signature, const unsigned char* message, qsizetype size, const QByteArray& key) {
  // Returns 0 only for a valid signature; the parsers fix the signature at crypto_sign_BYTES and
  // the key at crypto_sign_PUBLICKEYBYTES.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()), message,
                                     static_cast<unsigned long long>(size),
                                     reinterpret_cast<const unsigned char*>(key.constData())) == 0;
}

// Hands the file's bytes, read in blocks from where it stands, to `update`; false when it
// cannot be read.
template <class Update>
bool readInBlocks(QFile& file, Update&& update) {
  QByteArray block(kReadBlock, Qt::Uninitialized);
  for (;;) {
    const qint64 got = file.read(block.data(), kReadBlock);
    // A failed read ends the whole hash with false; a read of 0 bytes is the file's end.
    if (got < 0) return false;
    if (got == 0) return true;
    update(reinterpret_cast<const unsigned char*>(block.constData()), static_cast<unsigned long long>(got));
  }
}

// The BLAKE2b-512 hash of the file, read in blocks; nothing when it cannot be read.
std::optional<QByteArray> blake2bOf(QFile& file) {
  crypto_generichash_state state;
  // No key, and the largest output (64 bytes): the BLAKE2b-512 that "ED" signatures cover. It
  // hashes from where the file stands; fileVerifies seeks to 0 first.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  if (!readInBlocks(file, [&state](const unsigned char* bytes, unsigned long long size) {
        crypto_generichash_update(&state, bytes, size);
      }))
    return std::nullopt;
  QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
  return hash;
}

// The SHA-256 of the file from its start, read in blocks (libsodium's runs at about three
// times the speed of Qt's here); nothing when it cannot be read.
std::optional<QByteArray> sha256Of(QFile& file) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Unlike blake2bOf, this one seeks to the start itself and refuses a closed file.
  if (!file.isOpen() || !file.seek(0) ||
      !readInBlocks(file, [&state](const unsigned char* bytes, unsigned long long size) {
        crypto_hash_sha256_update(&state, bytes, size);
      }))
    return std::nullopt;
  QByteArray hash(crypto_hash_sha256_BYTES, Qt::Uninitialized);
  crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(hash.data()));
  return hash;
}

// Whether the file's bytes carry `signature`: its hash for "ED", the whole file (mapped, not
// read into memory) for "Ed". Nothing when the file cannot be read.
std::optional<bool> fileVerifies(QFile& file, const PackageSignature& signature, const QByteArray& key) {
  if (!file.isOpen() || !file.seek(0)) return std::nullopt;
  if (signature.Prehashed) {
    const auto hash = blake2bOf(file);
    if (!hash) return std::nullopt;
    return verifies(signature.Signature, reinterpret_cast<const unsigned char*>(hash->constData()), hash->size(), key);
  }
  // An empty file is verified against the empty message directly instead of being mapped.
  if (file.size() == 0) return verifies(signature.Signature, reinterpret_cast<const unsigned char*>(""), 0, key);
  const uchar* mapped = file.map(0, file.size());
  // A file that cannot be mapped counts as unreadable, not as a bad signature.
  if (!mapped) return std::nullopt;
  const bool good = verifies(signature.Signature, mapped, file.size(), key);
  file.unmap(const_cast<uchar*>(mapped));
  return good;
}

Refusal refused(const QString& why) { return Refuse(DownloadMessage::PackageRefused, why); }

}  // namespace

QString KeyIdText(const QByteArray& id) {
  // Example: the bytes 01 02 03 04 05 06 07 08 are reversed to 08 07 ... 01 and shown as
  // "0807060504030201".
  QByteArray reversed = id;
  std::reverse(reversed.begin(), reversed.end());
  return QString::fromLatin1(reversed.toHex().toUpper());
}

std::optional<SignedStatement> ReadTrustedComment(const QByteArray& comment) {
  std::optional<qint64> timestamp;
  std::optional<QByteArray> fileName;
  // Example: "timestamp:12345\tfile:pkg.zip\thashed" gives 12345 and "pkg.zip"; "hashed" matches
  // neither prefix and is ignored.
  for (const QByteArray& field : comment.split('\t')) {
    if (field.startsWith("timestamp:")) {
      const QByteArray digits = field.mid(static_cast<qsizetype>(sizeof "timestamp:") - 1);
      bool ok = false;
      const qint64 seconds = digits.toLongLong(&ok);
      // toLongLong alone would also take a sign or surrounding spaces, so "+5" or " 5" is refused
      // here; ok is false for a value beyond qint64.
      const bool plain =
          !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      // A second timestamp field refuses the comment instead of taking either value.
      if (timestamp || !ok || !plain) return std::nullopt;
      timestamp = seconds;
    } else if (field.startsWith("file:")) {
      if (fileName) return std::nullopt;
      // Kept as written after the prefix; "file:" alone gives an empty name, which still counts as
      // present.
      fileName = field.mid(static_cast<qsizetype>(sizeof "file:") - 1);
    }
  }
  if (!timestamp || !fileName) return std::nullopt;
  return SignedStatement{*timestamp, *fileName};
}

Result<PackagePublicKey> ParsePackagePublicKey(const QByteArray& text) {
  auto unusable = [](const QString& why) {
    return Refuse(DownloadMessage::SettingUnusable, why, {QStringLiteral("PackagePublicKey")});
  };
  QList<QByteArray> keyLines;
  // Only the first 16384 bytes are read; blank lines and untrusted comments are not key lines.
  for (const QByteArray& line : linesOf(text.left(kMaxLineBytes * 2)))
    if (!line.trimmed().isEmpty() && !line.startsWith("untrusted comment:")) keyLines << line;
  // Which of two keys is meant cannot be told (the minisign tool reads the first).
  if (keyLines.size() > 1) return unusable(QStringLiteral("the public key file holds more than one key line"));
  // With no key line this is an empty array, refused just below as not base64.
  const QByteArray keyLine = keyLines.value(0);
  const auto decoded = strictBase64(keyLine);
  if (keyLine.isEmpty() || !decoded) return unusable(QStringLiteral("the public key is not base64 text"));
  // 2 + 8 + 32 = 42 bytes: "Ed", the key ID at bytes 2 to 9, the key at bytes 10 to 41.
  if (decoded->size() != kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !decoded->startsWith("Ed"))
    return unusable(QStringLiteral("the public key is not a minisign Ed25519 key"));
  return PackagePublicKey{decoded->mid(kAlgorithmBytes, kKeyIdBytes), decoded->mid(kAlgorithmBytes + kKeyIdBytes)};
}

Result<PackageSignature> ParsePackageSignature(const QByteArray& bytes) {
  const QList<QByteArray> lines = linesOf(bytes);
  auto malformed = [](const QString& why) {
    return refused(QStringLiteral("the signature file is malformed: ") + why);
  };
  // Four lines after linesOf drops the trailing empty ones, so a blank line between them fails
  // here.
  if (lines.size() != 4) return malformed(QStringLiteral("it does not have four lines"));
  for (const QByteArray& line : lines)
    if (line.size() > kMaxLineBytes) return malformed(QStringLiteral("a line is too long"));
  if (!lines[0].startsWith("untrusted comment:")) return malformed(QStringLiteral("the first line is not a comment"));
  const auto signatureLine = strictBase64(lines[1]);
  // 2 + 8 + 64 = 74 bytes: the kind, the key ID and the signature.
  if (!signatureLine || signatureLine->size() != kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES)
    return malformed(QStringLiteral("the signature line is not a signature"));
  const QByteArray algorithm = signatureLine->left(kAlgorithmBytes);
  if (algorithm != "ED" && algorithm != "Ed") return malformed(QStringLiteral("the signature kind is unknown"));
  static const QByteArray trustedPrefix = "trusted comment: ";
  if (!lines[2].startsWith(trustedPrefix)) return malformed(QStringLiteral("the trusted comment is missing"));
  const auto global = strictBase64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return malformed(QStringLiteral("the global signature line is not a signature"));
  PackageSignature signature;
  signature.Prehashed = algorithm == "ED";
  signature.KeyId = signatureLine->mid(kAlgorithmBytes, kKeyIdBytes);
  signature.Signature = signatureLine->mid(kAlgorithmBytes + kKeyIdBytes);
  // Kept byte for byte without the prefix: the global signature covers exactly these bytes, so any
  // change, trailing spaces included, fails the check.
  signature.TrustedComment = lines[2].mid(trustedPrefix.size());
  signature.GlobalSignature = *global;
  return signature;
}

Check CheckPackageSignature(QFile& package, const PackageSignature& signature, const PackagePublicKey& key) {
  if (!sodiumReady()) return refused(QStringLiteral("the signature library could not be started"));
  // Compared before the file is read, so a signature by another key is refused with both IDs and
  // no hashing.
  if (signature.KeyId != key.KeyId)
    return refused(QStringLiteral("it was signed with another key (key ID %1, the key in force is %2)")
                       .arg(KeyIdText(signature.KeyId), KeyIdText(key.KeyId)));
  const auto fileGood = fileVerifies(package, signature, key.Key);
  if (!fileGood) return refused(QStringLiteral("the package cannot be read to check its signature"));
  if (!*fileGood) return refused(QStringLiteral("its signature does not match the package"));
  // The global signature is checked only after the file's bytes pass, over the 64 signature bytes
  // followed by the comment.
  const QByteArray covered = signature.Signature + signature.TrustedComment;
  if (!verifies(signature.GlobalSignature, reinterpret_cast<const unsigned char*>(covered.constData()), covered.size(),
                key.Key))
    return refused(QStringLiteral("the trusted comment of its signature has been altered"));
  return Passed();
}

Check CheckPackageSha256(QFile& package, const QString& expectedHex) {
  // Anchored, so exactly 64 hexadecimal digits with nothing around them; the echo in the refusal
  // is cut to 80 characters.
  static const QRegularExpression sha256Form(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  if (!sha256Form.match(expectedHex).hasMatch())
    return refused(
        QStringLiteral("the service's DownloadSha256 \"%1\" is not 64 hexadecimal digits").arg(expectedHex.left(80)));
  if (!sodiumReady()) return refused(QStringLiteral("the hash library could not be started"));
  const std::optional<QByteArray> hash = sha256Of(package);
  if (!hash) return refused(QStringLiteral("the package cannot be read to check its SHA-256"));
  const QString actual = QString::fromLatin1(hash->toHex());
  // Compared ignoring case; the refusal shows both hashes in lower case.
  if (actual.compare(expectedHex, Qt::CaseInsensitive) != 0)
    return refused(QStringLiteral("its SHA-256 is %1, the service announced %2").arg(actual, expectedHex.toLower()));
  return Passed();
}
