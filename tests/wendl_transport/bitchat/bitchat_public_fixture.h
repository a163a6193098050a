/*
 * Creates personas and turns their payloads into frames as a receiver would hold them. make()
 * prepares a persona and keeps its snapshot, whose keys and peer id the frame builders then use.
 * They all end in received(), which signs if asked and decodes the resulting bytes again.
 */
#pragma once

// Bitchat personas whose signed public frames come off the air, for the public side's tests.

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_announcement.h"
#include "support/async_test_support.h"

namespace wendl::test {

// Fixed default timestamp of the frames below, so that tests can shift it by exact amounts without
// a real clock.
inline constexpr std::int64_t now = 1'700'000'000'000;

struct Person {
    std::shared_ptr<BitchatPersona> persona;
    BitchatPersonaSnapshotPtr snapshot;

    static Person make()
    {
        Person person{BitchatPersona::create([] { return true; }), nullptr};
        // The snapshot is taken only after prepare() has run to its end; until then the field
        // stays null.
        test::run(toTask(person.persona->prepare()));
        person.snapshot = person.persona->snapshot();
        return person;
    }
    QByteArray announcement(const QString &nickname = QStringLiteral("Ann")) const
    {
        // This is the payload alone; it still has to go through frame() to get a header and a
        // signature.
        return BitchatAnnouncement::local(nickname, snapshot->noisePublicKey(), std::nullopt,
                                          snapshot->signingPublicKey())
            .encode();
    }
    // A frame of this person as it comes off the air; unsigned when `sign` is false.
    BitchatFrame frame(int type, const QByteArray &payload, std::int64_t at = now, bool sign = true,
                       const BitchatFrame::Options &options = {}) const
    {
        return received(BitchatFrame::v1(payload, snapshot->peerId(), std::uint64_t(at), 7, type, options), sign);
    }
    BitchatFrame file(std::int64_t at = now, bool sign = true) const
    {
        const auto packet = BitchatFilePacket::local("photo", QStringLiteral("a.jpg"), QStringLiteral("image/jpeg"));
        return received(BitchatFrame::fileTransfer(packet, snapshot->peerId(), std::uint64_t(at)), sign);
    }
    BitchatFrame received(BitchatFrame local, bool sign) const
    {
        if (sign) {
            local = test::run(toTask(persona->sign(local, [] { return true; })));
        }
        // Decoding from the bytes leaves only what travels in the frame, and nothing of the
        // locally built object.
        return *BitchatFrame::tryDecode(local.bytes());
    }
};

} // namespace wendl::test
