// PrivateGroupEngine::receive on arbitrary bytes, from a member of the one active group the
// engine holds (the owner "me" with the members "bea" and "cai"). The first byte picks the
// sender, whether the packet came through the tunnel, and whether the rest is a whole packet or
// a body that the harness completes: its "content" object sealed for "me" as "sealed" (for the
// kind's seal and context), "hops" moved outside, and the text signed with the key of its
// "author" when that is a member ("@bea", "@cai" and "@me" in its text stand for their public
// ids, which are new in every process), so that each kind's own checks are reached. Only the system's
// own errors may come out, and a refused packet leaves the group as it was.

#include "fuzz_application.h"
#include "support/group_fixture.h"

#include "codec/binary_codec.h"
#include "core/labels.h"
#include "sealing/sealed_payload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Site {
    wendl::test::GroupPerson bea = wendl::test::groupPerson(QStringLiteral("bea"));
    wendl::test::GroupPerson cai = wendl::test::groupPerson(QStringLiteral("cai"));
    wendl::test::GroupEngineHarness harness{wendl::test::groupPerson(QStringLiteral("me"))};

    Site()
    {
        wendl::PrivateGroup group = wendl::test::signedGroup(
            harness.local, wendl::test::manifestObject(QStringLiteral("g1"), QStringLiteral("Crew"), harness.local,
                                                       {&harness.local, &bea, &cai}));
        group.accepted = true;
        wendl::test::putGroup(harness.memory.held, group);
        harness.start();
    }
};

// The packet of a body the input gives, or none when the input is no JSON object.
std::optional<QByteArray> completedPacket(Site &site, QByteArray bytes)
{
    for (const wendl::test::GroupPerson *person : {&site.bea, &site.cai, &site.harness.local}) {
        bytes.replace(QByteArray("@") + person->profile.id.toUtf8(),
                      wendl::MeshIdentity::publicId(person->identity->publicKeys()).toUtf8());
    }
    wendl::Json body;
    try {
        body = wendl::json::parse(bytes);
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
    if (!body.is_object()) {
        return std::nullopt;
    }
    std::optional<wendl::Json> hops;
    if (const auto found = body.find("hops"); found != body.end()) {
        hops = *found;
        body.erase(found);
    }
    const QString kind = wendl::json::textField(body, "kind").value_or(QString());
    if (const auto content = body.find("content"); content != body.end()) {
        const QString context = wendl::json::textField(body, "group").value_or(QString()) + u':' +
                                QString::number(wendl::json::intField(body, "epoch").value_or(1)) + u':' +
                                wendl::json::textField(body, "id").value_or(QString());
        const wendl::Json &recipient = *site.harness.local.profile.identity;
        wendl::Json sealed;
        try {
            if (kind == u"talkieFloor") {
                const QByteArray frame = wendl::BinaryCodec::frame(wendl::BinaryFrameType::application,
                                                                   wendl::BinaryCodec::encodeMap(*content));
                const QByteArray label(wendl::labels::groupTalkieFloor.data(),
                                       qsizetype(wendl::labels::groupTalkieFloor.size()));
                sealed = wendl::SealedPayload::sealNow(recipient, frame, label + context.toUtf8(),
                                                       wendl::labels::groupMedia, wendl::SealedPayload::groupLimit);
            } else {
                sealed = wendl::SealedPayload::sealNow(recipient, wendl::json::write(*content), context.toUtf8(),
                                                       wendl::labels::groupSealed, wendl::SealedPayload::groupLimit);
            }
        } catch (const wendl::WendlError &) {
            return std::nullopt;
        }
        body.erase(content);
        body["sealed"] = std::move(sealed);
    }
    const QString author = wendl::json::textField(body, "author").value_or(QString());
    const wendl::test::GroupPerson *signer =
        author == u"bea" ? &site.bea : (author == u"cai" ? &site.cai : &site.harness.local);
    wendl::Json packet;
    try {
        packet = wendl::test::signedPacket(*signer, body);
    } catch (const wendl::WendlError &) {
        return std::nullopt;
    }
    if (hops) {
        packet["hops"] = *hops;
    }
    return wendl::json::write(packet);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("group_receive_fuzz");
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    QByteArray packet(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (choice & 8) {
        if (const std::optional<QByteArray> completed = completedPacket(site, packet)) {
            packet = *completed;
        }
    }
    const wendl::PeerProfile &sender = (choice & 1) ? site.cai.profile : site.bea.profile;
    std::function<bool()> tunnel;
    if (choice & 2) {
        tunnel = [choice] { return (choice & 4) == 0; };
    }
    site.harness.nowMs += 1000;
    const QString before = site.harness.memory.held.at(QStringLiteral("group|g1"));
    try {
        wendl::test::run(site.harness.engine->receive(sender, packet, tunnel));
    } catch (const wendl::WendlError &) {
        if (site.harness.memory.held.at(QStringLiteral("group|g1")) != before) {
            std::abort(); // a refused packet changed the stored group
        }
    }
    if (!site.harness.engine->groups().contains(QStringLiteral("g1"))) {
        std::abort();
    }
    return 0;
}
