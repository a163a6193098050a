// Opening private sealed packets from arbitrary bytes: only our errors may come out, and nothing
// opens that the fixed contact did not sign. The first byte picks the path:
//   0: the bytes are a type-9 frame;
//   1: the bytes are a tunnel packet;
//   2: the bytes are the plaintext of a sealed map that a peer sealed for us, so the checks after
//      decryption see arbitrary input too.

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/labels.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "sealing/private_sealed_packet.h"
#include "sealing/sealed_payload.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace wendl;

QString secret(const char *seedHex, const char *privateHex)
{
    return QStringLiteral("{\"signing\":\"%1\",\"recipient\":\"%2\"}")
        .arg(QString::fromLatin1(QByteArray::fromHex(seedHex).toBase64()),
             QString::fromLatin1(QByteArray::fromHex(privateHex).toBase64()));
}

std::unique_ptr<MeshIdentity> restoreNow(const QString &text)
{
    std::unique_ptr<MeshIdentity> identity;
    auto task = [](QString text, std::unique_ptr<MeshIdentity> *out) -> QCoro::Task<> {
        *out = co_await MeshIdentity::restore(text);
    }(text, &identity);
    // The restore never suspends, so it has finished here.
    return identity;
}

struct World {
    // Own identity: RFC 7748 §6.1 Bob's key; contact: Alice's, with RFC 8032 §7.1 seeds.
    std::unique_ptr<MeshIdentity> own = restoreNow(
        secret("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
               "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    std::unique_ptr<MeshIdentity> peer = restoreNow(
        secret("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
               "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    PeerProfile contact;

    World()
    {
        contact.id = peer->id();
        contact.name = QStringLiteral("Alice");
        contact.identity = peer->publicKeys();
    }
};

const World &world()
{
    static const World instance;
    return instance;
}

const QString route = QStringLiteral("0011223344556677:8899aabbccddeeff:1700000000000:7");
const QString alias = QString(64, u'a');

void check(const QByteArray &payload)
{
    // Every packet that opens carries a signature by the contact, who never signs more than a
    // sealed packet can hold.
    if (payload.size() > SealedPayload::privateLimit) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const World &w = world();
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1,
                                                     qsizetype(size - 1));
    const PrivateSealedPacket::ContactLookup contacts =
        [&w](const QString &id) -> std::optional<PeerProfile> {
        return id == w.contact.id ? std::optional<PeerProfile>(w.contact) : std::nullopt;
    };
    try {
        switch (data[0] % 3) {
        case 0:
            check(PrivateSealedPacket::openNow(contacts, *w.own, input, w.own->id(), alias)
                      .payload);
            break;
        case 1:
            check(PrivateSealedPacket::openForTunnelNow(route, *w.own, w.contact, input,
                                                        w.own->id()));
            break;
        default: {
            if (input.size() > SealedPayload::privateLimit) {
                return 0;
            }
            const QByteArray context(labels::privateSealed.data(),
                                     qsizetype(labels::privateSealed.size()));
            const Json sealed = SealedPayload::sealNow(w.own->publicKeys(), input, context,
                                                       labels::privateSealed,
                                                       SealedPayload::privateLimit);
            const QByteArray frame = BinaryCodec::frame(PrivateSealedPacket::frameType,
                                                        BinaryCodec::encodeMap(sealed));
            check(PrivateSealedPacket::openNow(contacts, *w.own, frame, w.own->id(), alias)
                      .payload);
            break;
        }
        }
    } catch (const FormatError &) {
    } catch (const UpdateRequiredError &) {
    }
    return 0;
}
