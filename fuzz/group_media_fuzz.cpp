// Group media parcels on arbitrary bytes. The first byte picks the mode (its value modulo 3) and
// whether the link counts as fast (bit 3):
// 0: the rest is a parcel: parsed, authenticated against its sender, and opened through the
//    scope of the one group the two engines hold ("crew", epoch 3, the author and the recipient,
//    with the author's message of a 1,024-byte file), then read as its kind's payload;
// 1: the rest is canonical CBOR handed to GroupMediaHeader::fromMap when it is a map;
// 2: the rest is handed to GroupMediaAck::decode.
// The members' keys are fixed (those of tests/vectors/group-media-parcels.json), so the seeds are
// genuine parcels and mutations reach the opening. Only the system's own errors may come out;
// whatever parses must read back the same, and nothing opens that does not authenticate.

#include "fuzz_application.h"
#include "support/group_fixture.h"

#include "codec/canonical_cbor.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "groups/group_attachment.h"
#include "groups/group_media_parcel.h"
#include "groups/group_media_scope.h"

#include <QCborMap>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const QString kGroup = QStringLiteral("crew");

struct Site {
    wendl::test::GroupPerson author = wendl::test::fixedGroupPerson(QStringLiteral("author"));
    wendl::test::GroupPerson recipient = wendl::test::fixedGroupPerson(QStringLiteral("recipient"));
    wendl::test::GroupEngineHarness authorSide{author};
    wendl::test::GroupEngineHarness recipientSide{recipient};

    Site()
    {
        const QString reference = wendl::MeshIdentity::publicId(author.identity->publicKeys()) + QStringLiteral(":photo");
        const wendl::GroupAttachment file = wendl::test::fixedFile();
        for (wendl::test::GroupEngineHarness *side : {&authorSide, &recipientSide}) {
            const wendl::PrivateGroup group = wendl::test::crewWithFile(author, recipient, reference, file, side->nowMs);
            wendl::test::putGroup(side->memory.held, group);
            side->start();
            if (!side->engine->groups().contains(kGroup)) {
                std::abort(); // the fixed group must restore
            }
        }
    }
    const wendl::PeerProfile *profile(const QString &id) const
    {
        return id == author.profile.id ? &author.profile : (id == recipient.profile.id ? &recipient.profile : nullptr);
    }
};

void parcel(Site &site, const QByteArray &input, bool fast)
{
    std::optional<wendl::GroupMediaParcel> parsed;
    try {
        parsed = wendl::GroupMediaParcel::parse(input);
    } catch (const wendl::WendlError &) {
        return;
    }
    const wendl::GroupMediaHeader &header = parsed->header();
    if (parsed->bytes() != input || !(wendl::GroupMediaHeader::fromMap(header.toMap()) == header) ||
        wendl::GroupMediaParcel::restore(parsed->toRecord()).id() != parsed->id()) {
        std::abort();
    }
    const wendl::PeerProfile *sender = site.profile(header.sender());
    const bool authentic = sender && parsed->authenticateNow(*sender);
    wendl::test::GroupEngineHarness &side = header.target() == u"recipient" ? site.recipientSide : site.authorSide;
    const auto scope = side.engine->mediaScope(*parsed, sender ? *sender : site.author.profile, fast);
    if (!scope) {
        return;
    }
    QByteArray plaintext;
    try {
        plaintext = wendl::test::run(scope->open());
    } catch (const wendl::WendlError &) {
        return;
    }
    if (!authentic || !parsed->supported()) {
        std::abort(); // opened without a verified signature
    }
    try {
        if (header.kind() == u"block") {
            scope->attachment.checkBlock(wendl::GroupAttachmentBlock::decode(plaintext));
        } else if (header.kind() == u"ack") {
            wendl::GroupMediaAck::decode(plaintext);
        }
    } catch (const wendl::WendlError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("group_media_fuzz");
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (choice % 3) {
    case 0:
        parcel(site, input, (choice & 8) != 0);
        break;
    case 1:
        try {
            const QCborValue value = wendl::CanonicalCbor::decode(input);
            if (value.isMap()) {
                const wendl::GroupMediaHeader header = wendl::GroupMediaHeader::fromMap(value.toMap());
                if (!(wendl::GroupMediaHeader::fromMap(header.toMap()) == header) || header.context().isEmpty()) {
                    std::abort();
                }
            }
        } catch (const wendl::WendlError &) {
        }
        break;
    default:
        try {
            const wendl::GroupMediaAck ack = wendl::GroupMediaAck::decode(input);
            if (wendl::GroupMediaAck::decode(ack.encode()).state() != ack.state()) {
                std::abort();
            }
        } catch (const wendl::WendlError &) {
        }
        break;
    }
    return 0;
}
