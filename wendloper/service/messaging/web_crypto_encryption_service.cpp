/*
 * Encrypts text between devices with AES-256-GCM, under a secret that each pair of devices derives
 * from P-256 keys. The key pair is made once by initialize and must exist before the public key is
 * exported or a peer's key is taken in. A peer's JSON Web Key is checked, combined with the own
 * private key, and the secret is stored under the device id. Encrypting and decrypting look that
 * secret up and fail for a device without one.
 */
#include "service/messaging/web_crypto_encryption_service.h"

#include "model/message.h"

#include "core/bytes.h"
#include "core/json.h"
#include "core/utf8.h"

namespace wendloper {

namespace {

using wendl::crypto::P256KeyPair;
using wendl::crypto::SecretBytes;

[[noreturn]] void fail(QString message)
{
    throw WebCryptoEncryptionException(std::move(message));
}

// A coordinate of a JSON Web Key (RFC 7518 §6.2.1.2): base64url, padding optional, 32 bytes.
QByteArray coordinate(const wendl::Json &key, const char *name)
{
    // A missing field, bad base64url and a wrong length all give the same error.
    const std::optional<QString> text = wendl::json::textField(key, name);
    const std::optional<QByteArray> bytes = text ? wendl::base64UrlDecode(*text) : std::nullopt;
    if (!bytes || bytes->size() != WebCryptoEncryptionService::kCoordinateLength) {
        wendl::raise<wendl::FormatError>(WebCryptoEncryptionService::kInvalidPoint);
    }
    return *bytes;
}

// The peer's point from its key text; FormatError for any fault.
QByteArray peerPoint(const QString &jwk)
{
    const wendl::Json key = wendl::json::parse(jwk);
    if (!key.is_object() || wendl::json::textField(key, "kty") != QStringLiteral("EC")
        || wendl::json::textField(key, "crv") != QStringLiteral("P-256")) {
        wendl::raise<wendl::FormatError>(WebCryptoEncryptionService::kUnsupportedKey);
    }
    const QByteArray x = coordinate(key, "x");
    const QByteArray y = coordinate(key, "y");
    // Rebuilt from the compressed form, so that a Y that does not belong to X is refused.
    QByteArray compressed(1, (y.back() & 1) != 0 ? '\x03' : '\x02');
    // The prefix carries the parity of Y: a last byte of 0x07 is odd and gives 0x03. Decompression
    // returns 65 bytes, a prefix byte, then X, then Y, and both halves must equal what the peer
    // sent.
    compressed += x;
    const std::optional<QByteArray> point = wendl::crypto::p256DecompressPoint(compressed);
    if (!point || point->sliced(1, 32) != x || point->sliced(33) != y) {
        wendl::raise<wendl::FormatError>(WebCryptoEncryptionService::kNotOnCurve);
    }
    return *point;
}

} // namespace

QString printedError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WebCryptoEncryptionException &e) {
        return e.printed();
    } catch (...) {
        return wendl::exceptionMessage(error);
    }
}

WebCryptoEncryptionService::WebCryptoEncryptionService(RandomBytes random, KeyPairSource keyPair)
    : random_(std::move(random)), keyPairSource_(std::move(keyPair))
{
}

WebCryptoEncryptionService::~WebCryptoEncryptionService() = default;

wendl::Future<void> WebCryptoEncryptionService::initialize()
{
    // The first call's result is kept and shared, so later calls return the same future and never
    // replace the key pair.
    if (!initialized_) {
        // The service is passed as a parameter, not captured: a coroutine keeps its parameters,
        // while a capture would be lost with the lambda at the end of this block.
        auto generating = [](WebCryptoEncryptionService *self) -> QCoro::Task<> {
            if (self->keyPairSource_) {
                self->keyPair_ = self->keyPairSource_();
            } else {
                const SecretBytes seed(self->random_(wendl::crypto::kP256SeedLength));
                self->keyPair_ = P256KeyPair::fromSeed(seed.view());
            }
            co_return;
        };
        initialized_ = wendl::share(generating(this));
    }
    return *initialized_;
}

void WebCryptoEncryptionService::requireKeyPair() const
{
    if (!keyPair_) {
        fail(QLatin1String(kNotInitialized));
    }
}

QString WebCryptoEncryptionService::publicKeyJwk() const
{
    requireKeyPair();
    const QByteArray point = keyPair_->publicKey();
    wendl::Json key = wendl::Json::object();
    key["kty"] = "EC";
    key["crv"] = "P-256";
    // Byte 0 of the point is its format prefix; X takes bytes 1 to 32 and Y the remaining 32.
    key["x"] = wendl::json::fromString(wendl::base64UrlEncode(point.sliced(1, kCoordinateLength), true));
    key["y"] = wendl::json::fromString(wendl::base64UrlEncode(point.sliced(1 + kCoordinateLength), true));
    key["ext"] = true;
    return wendl::json::writeString(key);
}

QCoro::Task<QString> WebCryptoEncryptionService::getPublicKeyJwk()
{
    co_return publicKeyJwk();
}

QCoro::Task<> WebCryptoEncryptionService::deriveSharedKey(QString deviceId, QString jwk)
{
    // Nothing suspends in deriveNow, so no other coroutine on this thread can come between its
    // check for a held key and the insertion.
    deriveNow(deviceId, jwk);
    co_return;
}

void WebCryptoEncryptionService::deriveNow(const QString &deviceId, const QString &jwk)
{
    // Stays outside the try block so that a missing key pair is reported as such, without the key
    // exchange prefix.
    requireKeyPair();
    std::optional<SecretBytes> secret;
    try {
        const QByteArray point = peerPoint(jwk);
        // This device's own public key sent back to it is not accepted as a peer's key.
        if (point == keyPair_->publicKey()) {
            wendl::raise<wendl::FormatError>(kOwnKey);
        }
        secret = keyPair_->sharedSecret(point);
        if (!secret) {
            wendl::raise<wendl::FormatError>(kNotOnCurve);
        }
        const auto held = sharedKeys_.find(deviceId);
        if (held != sharedKeys_.end()) {
            // Repeating an exchange that yields the same secret succeeds and changes nothing. It
            // is tested before the size limit, so it works even when the table is full.
            if (held->second == *secret) {
                return;
            }
            // A key is only replaced once its device is gone: a second exchange may come from
            // anyone who names the device.
            wendl::raise<wendl::StateError>(kKeyAlreadyHeld);
        }
        if (sharedKeys_.size() >= kMaxSharedKeys) {
            wendl::raise<wendl::StateError>(kSharedKeysFull);
        }
    } catch (...) {
        // Faults from parsing to the table limit leave as one exception type, with the specific
        // reason after the common prefix.
        fail(QLatin1String(kInvalidKeyExchange) + printedError(std::current_exception()));
    }
    // Reached only after every check has passed, so a failed exchange leaves the stored secrets as
    // they were.
    sharedKeys_.emplace(deviceId, std::move(*secret));
}

const SecretBytes &WebCryptoEncryptionService::keyFor(const QString &deviceId) const
{
    const auto found = sharedKeys_.find(deviceId);
    if (found == sharedKeys_.end()) {
        fail(QLatin1String(kNoSharedKey) + deviceId);
    }
    return found->second;
}

QCoro::Task<QString> WebCryptoEncryptionService::encryptMessage(QString text, QString deviceId)
{
    // The reference points into sharedKeys_; it stays valid because the body has no suspension
    // during which the entry could be removed.
    const SecretBytes &key = keyFor(deviceId);
    // GCM requires a new nonce for each message under the same key. It isn't secret and travels in
    // front of the sealed bytes.
    const QByteArray nonce = random_(kNonceLength);
    const QByteArray sealed = wendl::crypto::aes256GcmSeal(key.view(), nonce, wendl::utf8::encode(text));
    co_return wendl::base64Encode(nonce + sealed);
}

QCoro::Task<QString> WebCryptoEncryptionService::decryptMessage(QString encrypted, QString deviceId)
{
    const SecretBytes &key = keyFor(deviceId);
    const std::optional<QByteArray> bytes = wendl::base64Decode(encrypted);
    // Must come before the split below, which needs at least a nonce. Empty text yields exactly
    // the minimum, a nonce and a tag.
    if (!bytes || bytes->size() < kNonceLength + kTagLength) {
        fail(QLatin1String(kAuthenticationFailed));
    }
    const std::optional<QByteArray> plain =
        wendl::crypto::aes256GcmOpen(key.view(), bytes->first(kNonceLength), bytes->sliced(kNonceLength));
    // Bytes that authenticate but aren't valid UTF-8 are refused as well, with the same error as a
    // wrong tag or malformed base64.
    if (!plain || !wendl::utf8::isValid(reinterpret_cast<const std::uint8_t *>(plain->constData()),
                                       std::size_t(plain->size()))) {
        fail(QLatin1String(kAuthenticationFailed));
    }
    co_return wendl::utf8::decode(*plain);
}

QString WebCryptoEncryptionService::generateMessageHash(const QString &text)
{
    return messageTextHash(text);
}

} // namespace wendloper
