// MeshWire::decode and verify on arbitrary bytes, as the router receives them: only our errors
// may come out of decode, verify never raises, and a relay's re-encoding of a decoded envelope
// decodes to the same envelope.

#include "core/errors.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Equality of envelope maps; entry order is not part of a map's value.
bool same(const wendl::Json &a, const wendl::Json &b)
{
    if (a.type() != b.type() || a.size() != b.size()) {
        return false;
    }
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same(it.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

const wendl::Json &authorKeys()
{
    // The author of the seed corpus: RFC 8032 §7.1 test 1 seed, RFC 7748 §6.1 Alice's key.
    static const wendl::Json keys = [] {
        const auto signing = wendl::crypto::Ed25519KeyPair::fromSeed(QByteArray::fromHex(
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
        const auto recipient = wendl::crypto::X25519KeyPair::fromPrivateKey(QByteArray::fromHex(
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
        wendl::Json map = wendl::Json::object();
        map["signing"] = signing.publicKey().toBase64().toStdString();
        map["recipient"] = recipient.publicKey().toBase64().toStdString();
        return map;
    }();
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     qsizetype(size));
    wendl::Json envelope;
    try {
        envelope = wendl::MeshWire::decode(input);
    } catch (const wendl::FormatError &) {
        return 0;
    } catch (const wendl::UpdateRequiredError &) {
        return 0;
    }
    const bool verified = wendl::MeshWire::verifyNow(envelope, authorKeys());

    // A relay changes the outer fields and sends the envelope on under its own type.
    envelope["hops"] = 3;
    envelope["remainingMs"] = 60000;
    QByteArray relayed;
    try {
        relayed = wendl::MeshWire::encode(envelope);
    } catch (const wendl::FormatError &) {
        // Tagged bytes under names outside the dictionary come back as texts, which may push
        // the packed form past the frame limit.
        return 0;
    } catch (const wendl::ArgumentError &) {
        return 0;
    }
    const wendl::Json again = wendl::MeshWire::decode(relayed);
    if (!same(again, envelope) || wendl::MeshWire::verifyNow(again, authorKeys()) != verified) {
        std::abort();
    }
    return 0;
}
