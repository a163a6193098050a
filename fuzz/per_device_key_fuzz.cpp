// The older per-device encryption's two inputs from peers: the first byte picks the key text of a
// key exchange (even) or an encrypted text (odd), the rest is that text as UTF-8. A key text is
// taken or refused with "Invalid key exchange: …"; a taken key encrypts and decrypts a text. An
// encrypted text opens under the one key of its peer or is refused with "Message authentication
// failed"; what opens encrypts and opens again to itself.
#include "fuzz_application.h"

#include "service/messaging/web_crypto_encryption_service.h"
#include "testing/drive.h"

#include "core/utf8.h"
#include "crypto/crypto.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

namespace {

using wendloper::WebCryptoEncryptionException;
using wendloper::WebCryptoEncryptionService;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// RFC 5903 §8.1: this node is the initiator, the peer "r" the responder.
const char *const kOwnKey = "C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433";
const char *const kPeerJwk = R"({"kty":"EC","crv":"P-256","x":"0S37UonI1PgSCLcCcDmMNCKWlwoLzLdMc2_HVUSUv2M",)"
                             R"("y":"VvvzyjZswj6BV4VME8WNaqwj8Eatow-DU-dPMwOYcqs","ext":true})";

struct Site {
    WebCryptoEncryptionService service{wendl::crypto::randomBytes, [] {
        return wendl::crypto::P256KeyPair::fromPrivateKey(QByteArray::fromHex(kOwnKey));
    }};

    Site()
    {
        require(!wendloper::drive(wendl::toTask(service.initialize())).error);
        require(!wendloper::drive(service.deriveSharedKey(QStringLiteral("r"), QString::fromLatin1(kPeerJwk))).error);
    }
};

Site &site()
{
    return wendl::fuzz::processSite<Site>("per_device_key_fuzz");
}

// The message of a WebCryptoEncryptionException; anything else ends the run.
QString refusal(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WebCryptoEncryptionException &e) {
        return e.message();
    } catch (...) {
        std::abort();
    }
}

void roundTrip(WebCryptoEncryptionService &service, const QString &deviceId, const QString &text)
{
    auto sealed = wendloper::drive(service.encryptMessage(text, deviceId));
    require(!sealed.error);
    auto opened = wendloper::drive(service.decryptMessage(*sealed.value, deviceId));
    require(!opened.error && *opened.value == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    WebCryptoEncryptionService &service = site().service;
    const QString text = wendl::utf8::decode(QByteArrayView(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
    if ((data[0] & 1) == 0) {
        const QString device = QStringLiteral("fuzz");
        const std::exception_ptr error = wendloper::drive(service.deriveSharedKey(device, text)).error;
        if (error) {
            require(refusal(error).startsWith(QLatin1String(WebCryptoEncryptionService::kInvalidKeyExchange)));
            require(!service.hasSharedKey(device));
            return 0;
        }
        require(service.hasSharedKey(device));
        roundTrip(service, device, QStringLiteral("{\"type\":\"ping\"}"));
        service.removeSharedKey(device);
        return 0;
    }
    auto opened = wendloper::drive(service.decryptMessage(text, QStringLiteral("r")));
    if (opened.error) {
        require(refusal(opened.error) == QLatin1String(WebCryptoEncryptionService::kAuthenticationFailed));
        return 0;
    }
    roundTrip(service, QStringLiteral("r"), *opened.value);
    return 0;
}
