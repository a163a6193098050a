#pragma once

// The older per-device encryption: one P-256 key pair per process, its public key as a JSON Web
// Key, ECDH with a peer's key and AES-256-GCM of texts under the raw shared X coordinate. The
// wire forms (the key text, nonce || ciphertext || tag in standard base64) are what older peers
// speak; nothing here is stored.

#include "core/async.h"
#include "core/errors.h"
#include "crypto/crypto.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

// Every failure of the per-device encryption. Printed as "WebCryptoEncryptionException: " and
// the message.
class WebCryptoEncryptionException : public wendl::WendlError {
public:
    using WendlError::WendlError;
    const char *typeName() const noexcept override { return "WebCryptoEncryptionException"; }
    QString printed() const { return QStringLiteral("WebCryptoEncryptionException: ") + message(); }
};

// The printed form of an error: a WebCryptoEncryptionException with its type name, every other
// error by its message.
QString printedError(const std::exception_ptr &error);

class WebCryptoEncryptionService {
public:
    using RandomBytes = std::function<QByteArray(qsizetype count)>;
    using KeyPairSource = std::function<wendl::crypto::P256KeyPair()>;

    static constexpr qsizetype kNonceLength = 12;
    static constexpr qsizetype kTagLength = 16;
    static constexpr qsizetype kCoordinateLength = 32;
    // Peers with a key at a time; each needs an authenticated link, so this is never reached in use.
    static constexpr std::size_t kMaxSharedKeys = 1000;

    static constexpr const char *kNotInitialized = "Encryption service not initialized";
    static constexpr const char *kAuthenticationFailed = "Message authentication failed";
    static constexpr const char *kNoSharedKey = "No shared key found for device: ";
    static constexpr const char *kInvalidKeyExchange = "Invalid key exchange: ";
    static constexpr const char *kUnsupportedKey = "Unsupported public key";
    static constexpr const char *kInvalidPoint = "Invalid point";
    static constexpr const char *kNotOnCurve = "Public key is not on P-256";
    static constexpr const char *kOwnKey = "Invalid peer public key";
    static constexpr const char *kKeyAlreadyHeld = "Another shared key is held for the device";
    static constexpr const char *kSharedKeysFull = "Shared keys full";

    // `random` gives nonces and the 32-byte seed of the key pair (OpenSSL's DRBG by default, in
    // place of a Fortuna generator seeded from it). `keyPair`, when given, is the pair initialize
    // installs instead: a fixed pair for known-answer tests.
    explicit WebCryptoEncryptionService(RandomBytes random = wendl::crypto::randomBytes, KeyPairSource keyPair = {});
    ~WebCryptoEncryptionService();
    WebCryptoEncryptionService(const WebCryptoEncryptionService &) = delete;
    WebCryptoEncryptionService &operator=(const WebCryptoEncryptionService &) = delete;

    // Makes the key pair; every caller shares the first call's operation.
    wendl::Future<void> initialize();

    // {"kty":"EC","crv":"P-256","x":…,"y":…,"ext":true}, coordinates in unpadded base64url.
    // "Encryption service not initialized" before initialize.
    QCoro::Task<QString> getPublicKeyJwk();
    // Computes and stores the shared key for the device. A device that holds a key keeps it: the
    // same key again changes nothing, another is refused. Failures: "Encryption service not
    // initialized", else "Invalid key exchange: " and the cause.
    QCoro::Task<> deriveSharedKey(QString deviceId, QString jwk);
    // "No shared key found for device: <id>" without a key.
    QCoro::Task<QString> encryptMessage(QString text, QString deviceId);
    // "No shared key found for device: <id>" without a key; every later failure is "Message
    // authentication failed".
    QCoro::Task<QString> decryptMessage(QString encrypted, QString deviceId);

    // Lowercase hex SHA-256 of the text's UTF-8 bytes.
    static QString generateMessageHash(const QString &text);

    bool hasSharedKey(const QString &deviceId) const { return sharedKeys_.contains(deviceId); }
    void removeSharedKey(const QString &deviceId) { sharedKeys_.erase(deviceId); }

private:
    void requireKeyPair() const;
    QString publicKeyJwk() const;
    void deriveNow(const QString &deviceId, const QString &jwk);
    const wendl::crypto::SecretBytes &keyFor(const QString &deviceId) const;

    RandomBytes random_;
    KeyPairSource keyPairSource_;
    std::optional<wendl::crypto::P256KeyPair> keyPair_;
    std::optional<wendl::Future<void>> initialized_;
    std::map<QString, wendl::crypto::SecretBytes> sharedKeys_;
};

} // namespace wendloper
