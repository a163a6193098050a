// Handshake reading on both roles from arbitrary bytes: only format errors may come out, a failed
// read always leaves the state destroyed, and a read that succeeds advances it. The first byte
// picks the step:
//   0: the responder reads the bytes as the first message;
//   1: the initiator reads them as the second message (after writing a genuine first one);
//   2: the responder reads them as the third message (after a genuine first and second one);
//   3: a genuine handshake carries the bytes as payloads, then the responder's transport cipher
//      reads them with an explicit nonce taken from their first byte.

#include "core/errors.h"
#include "crypto/crypto.h"
#include "session/noise_xx.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace wendl;

std::shared_ptr<const crypto::X25519KeyPair> key(const char *hex)
{
    return std::make_shared<const crypto::X25519KeyPair>(
        crypto::X25519KeyPair::fromPrivateKey(QByteArray::fromHex(hex)));
}

const char *const initiatorEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
const char *const responderEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";

struct Keys {
    std::shared_ptr<const crypto::X25519KeyPair> initiator =
        key("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
    std::shared_ptr<const crypto::X25519KeyPair> responder =
        key("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
};

const Keys &keys()
{
    static const Keys instance;
    return instance;
}

std::unique_ptr<NoiseXX> side(bool initiator)
{
    const Keys &k = keys();
    return NoiseXX::createNow(
        crypto::X25519KeyPair::fromPrivateKey(
            QByteArray::fromHex(initiator ? initiatorEphemeral : responderEphemeral)),
        initiator, "fuzz", initiator ? k.initiator : k.responder);
}

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Reads `input` at the reader's current index and checks the state afterwards.
void readChecked(NoiseXX &reader, const QByteArray &input)
{
    const int index = reader.messageIndex();
    try {
        reader.readMessageNow(input);
    } catch (const FormatError &) {
        require(reader.isDestroyed());
        return;
    }
    require(!reader.isDestroyed() && reader.messageIndex() == index + 1);
    require(reader.remoteEphemeral().has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    auto initiator = side(true);
    auto responder = side(false);
    switch (data[0] % 4) {
    case 0:
        readChecked(*responder, input);
        break;
    case 1:
        responder->readMessageNow(initiator->writeMessageNow());
        readChecked(*initiator, input);
        break;
    case 2:
        responder->readMessageNow(initiator->writeMessageNow());
        initiator->readMessageNow(responder->writeMessageNow());
        readChecked(*responder, input);
        require(responder->isDestroyed() ||
                responder->handshakeHash() != initiator->handshakeHash() ||
                *responder->remoteStatic() == keys().initiator->publicKey());
        break;
    default: {
        if (input.size() > 65535 - 64 - 16) {
            return 0;
        }
        require(responder->readMessageNow(initiator->writeMessageNow(input)) == input);
        require(initiator->readMessageNow(responder->writeMessageNow(input)) == input);
        require(responder->readMessageNow(initiator->writeMessageNow(input)) == input);
        require(initiator->handshakeHash() == responder->handshakeHash());
        NoiseCipher &cipher = *responder->receiveCipher();
        const std::int64_t nonce = input.isEmpty() ? 0 : std::int8_t(input[0]);
        try {
            cipher.decryptNow(input, {}, nonce);
            require(false); // nobody sealed these bytes under this key
        } catch (const FormatError &) {
            require(cipher.isDestroyed());
        }
        break;
    }
    }
    return 0;
}
