// Two whole stacks that meet only through a Bitchat relay: the private tunnel's routes from the
// recognition tags of their announcements, chats and receipts sealed into type-17 frames, the
// sealing's size limit, and frames the receiver refuses.

#include "bitchat_air_lab.h"

#include "service/messaging/message_repository.h"
#include "testing/transport_service_test_access.h"
#include "transport/bitchat/bitchat_tunnel.h"

#include "bitchat/bitchat_persona.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace wendloper::test {
namespace {

using namespace std::chrono_literals;

// One version-1 frame as the format table lays it out.
struct AirFrame {
    int type = 0;
    int ttl = 0;
    std::int64_t time = 0;
    int flags = 0;
    QByteArray sender;
    QByteArray recipient;
    QByteArray payload;
    QByteArray bytes;
};

quint64 bigEndian(const QByteArray &data, int at, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | std::uint8_t(data[at + i]);
    }
    return value;
}

std::optional<AirFrame> parseFrame(const QByteArray &data)
{
    if (data.size() < 22 || data[0] != 1) {
        return std::nullopt;
    }
    AirFrame frame;
    frame.type = std::uint8_t(data[1]);
    frame.ttl = std::uint8_t(data[2]);
    frame.time = std::int64_t(bigEndian(data, 3, 8));
    frame.flags = std::uint8_t(data[11]);
    const int length = int(bigEndian(data, 12, 2));
    frame.sender = data.mid(14, 8);
    int offset = 22;
    if (frame.flags & 0x01) {
        frame.recipient = data.mid(22, 8);
        offset = 30;
    }
    if (data.size() < offset + length) {
        return std::nullopt;
    }
    frame.payload = data.mid(offset, length);
    frame.bytes = data;
    return frame;
}

// The whole frames among `values`, type-32 fragments joined by sender and fragment id once every
// index is there.
std::vector<AirFrame> wholeFrames(const std::vector<QByteArray> &values)
{
    std::vector<AirFrame> out;
    std::map<QByteArray, std::map<int, QByteArray>> streams;
    for (const QByteArray &value : values) {
        const std::optional<AirFrame> frame = parseFrame(value);
        if (!frame) {
            continue;
        }
        if (frame->type != 32) {
            out.push_back(*frame);
            continue;
        }
        const QByteArray key = frame->sender + frame->payload.left(8);
        const int index = int(bigEndian(frame->payload, 8, 2));
        const int total = int(bigEndian(frame->payload, 10, 2));
        auto &parts = streams[key];
        parts[index] = frame->payload.mid(13);
        if (int(parts.size()) == total) {
            QByteArray joined;
            for (const auto &[at, data] : parts) {
                joined += data;
            }
            streams.erase(key);
            if (const std::optional<AirFrame> whole = parseFrame(joined)) {
                out.push_back(*whole);
            }
        }
    }
    return out;
}

std::vector<AirFrame> tunnelFrames(const std::vector<QByteArray> &values)
{
    std::vector<AirFrame> out;
    for (const AirFrame &frame : wholeFrames(values)) {
        if (frame.type == 17) {
            out.push_back(frame);
        }
    }
    return out;
}

// `frame` as type-32 fragments of at most `size` data bytes, addressed as the frame is.
std::vector<QByteArray> fragmentsOf(const AirFrame &frame, const QByteArray &stream, int size = 130)
{
    std::vector<QByteArray> out;
    const int total = int((frame.bytes.size() + size - 1) / size);
    for (int index = 0; index < total; ++index) {
        QByteArray payload = stream;
        payload.append(char(index >> 8)).append(char(index)).append(char(total >> 8)).append(char(total));
        payload.append(char(frame.type));
        payload.append(frame.bytes.mid(index * size, size));
        QByteArray data;
        data.append(char(1)).append(char(32)).append(char(7));
        for (int shift = 56; shift >= 0; shift -= 8) {
            data.append(char(quint64(frame.time) >> shift));
        }
        data.append(char(0x01)).append(char(payload.size() >> 8)).append(char(payload.size()));
        out.push_back(data + frame.sender + frame.recipient + payload);
    }
    return out;
}

class BitchatTunnelAir : public BitchatStacksAirLab {
public:
    void SetUp() override
    {
        BitchatStacksAirLab::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(runUntil([&] { return routed(a, bId) && routed(b, aId); }, 120s))
            << "each keeps a route to the other from the announcements R passed on";
    }

    bool routed(int at, const QString &contact) { return runtime(at)._tunnelEgress(contact).has_value(); }
    QByteArray personaId(int at) { return runtime(at).borrowedPersonas()->active()->snapshot()->peerId(); }
    std::optional<Message> row(int at, const QString &uniqueId)
    {
        return wendl::test::run(node(at).repository().getMessageByUniqueId(uniqueId));
    }
    bool delivered(int at, const QString &uniqueId)
    {
        const std::optional<Message> stored = row(at, uniqueId);
        return stored && stored->status == MessageStatus::delivered;
    }
};

// A's chat leaves as a type-17 frame with flags exactly 0x01 addressed to B's persona, B's
// messaging stores it and its receipt comes back the same way; every frame has a counter of its
// own.
TEST_F(BitchatTunnelAir, AChatCrossesAsATunnelFrameAndItsReceiptComesBack)
{
    EXPECT_FALSE(TransportServiceTestAccess::bitchatTunnel(node(a).service())._hasNativeTunnelAlternative(bId))
        << "no route of our own protocol between them";
    const std::size_t mark = relay->writes().size();
    ASSERT_EQ(finish(node(a).send(bId, QStringLiteral("t-1"), QStringLiteral("hello through R"), true), 120s),
              std::nullopt);
    ASSERT_TRUE(runUntil([&] { return receivedCount(node(b).received, QStringLiteral("t-1")) == 1; }, 60s));
    EXPECT_EQ(node(b).received.back().text, QStringLiteral("hello through R"));
    EXPECT_EQ(node(b).received.back().from, aId);
    EXPECT_TRUE(runUntil([&] { return delivered(a, QStringLiteral("t-1")); }, 60s));
    EXPECT_EQ(finish(node(a).send(bId, QStringLiteral("t-2"), QStringLiteral("and again"), true), 120s), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return receivedCount(node(b).received, QStringLiteral("t-2")) == 1; }, 60s));

    const std::vector<AirFrame> frames = tunnelFrames(writtenToRelay(mark));
    std::map<QByteArray, std::vector<quint64>> counters;
    for (const AirFrame &frame : frames) {
        EXPECT_EQ(frame.flags, 0x01);
        EXPECT_EQ(frame.ttl, 7);
        const bool fromA = frame.sender == personaId(a);
        EXPECT_TRUE(fromA || frame.sender == personaId(b));
        EXPECT_EQ(frame.recipient, personaId(fromA ? b : a));
        counters[frame.sender].push_back(bigEndian(frame.payload, 0, 4));
    }
    ASSERT_GE(counters[personaId(a)].size(), 2u) << "both chats";
    ASSERT_GE(counters[personaId(b)].size(), 1u) << "the receipts";
    for (const auto &[sender, list] : counters) {
        EXPECT_EQ(std::set<quint64>(list.begin(), list.end()).size(), list.size()) << "a counter per frame";
    }
}

// The largest text whose packet the sealing takes crosses whole, and B's receiver takes its sealed
// bytes (at most 16,444); one byte more fails at A with "Sealed packet too large" and nothing goes
// on the air.
TEST_F(BitchatTunnelAir, TheLargestSealablePacketCrossesAndOneByteMoreIsRefusedAtA)
{
    // Two probes tell how the sealed bytes grow with the text.
    std::vector<int> sealed;
    for (const int length : {15000, 15400}) {
        const std::size_t mark = relay->writes().size();
        const QString id = QStringLiteral("probe-%1").arg(length);
        ASSERT_EQ(finish(node(a).send(bId, id, QString(length, u'p'), false), 120s), std::nullopt);
        ASSERT_TRUE(runUntil([&] { return receivedCount(node(b).received, id) == 1; }, 120s));
        const std::vector<AirFrame> frames = tunnelFrames(writtenToRelay(mark));
        ASSERT_FALSE(frames.empty());
        sealed.push_back(int(frames.front().payload.size()) - 4);
    }
    const int estimate = 15000 + int(std::int64_t(16444 - sealed[0]) * 400 / (sealed[1] - sealed[0]));

    // From above the estimate down: each refusal is at A, with nothing on the air.
    int length = estimate + 8;
    int refused = 0;
    for (;; --length) {
        ASSERT_GT(length, estimate - 8);
        pump(1s);
        const std::size_t mark = relay->writes().size();
        const QString id = QStringLiteral("size-%1").arg(length);
        const std::optional<QString> failed = finish(node(a).send(bId, id, QString(length, u's'), false), 120s);
        if (!failed) {
            ASSERT_TRUE(runUntil([&] { return receivedCount(node(b).received, id) == 1; }, 120s));
            EXPECT_EQ(node(b).received.back().text, QString(length, u's'));
            const std::vector<AirFrame> frames = tunnelFrames(writtenToRelay(mark));
            ASSERT_FALSE(frames.empty());
            EXPECT_LE(frames.front().payload.size(), 4 + 16444);
            EXPECT_GT(frames.front().payload.size(), 4 + 16444 - 3) << "the largest the sealing takes";
            EXPECT_LE(frames.front().bytes.size(), 23552);
            break;
        }
        EXPECT_EQ(*failed, QStringLiteral("Sealed packet too large"));
        pump(1s);
        EXPECT_TRUE(writtenToRelay(mark).empty()) << "nothing on the air";
        EXPECT_EQ(receivedCount(node(b).received, id), 0);
        ++refused;
    }
    EXPECT_GE(refused, 1) << "one byte more than the largest was refused";
}

// From a tunnel frame that B refuses nothing is admitted, stored or acknowledged: A's chat held
// back at R, then handed to B with other flags, its sealed bytes altered, another counter or
// stamped 121 s off. The frame itself is still taken afterwards.
TEST_F(BitchatTunnelAir, NothingIsAdmittedFromARefusedTunnelFrame)
{
    relay->relaying = false;
    std::size_t mark = relay->writes().size();
    ASSERT_EQ(finish(node(a).send(bId, QStringLiteral("held"), QStringLiteral("held back at R"), false), 120s),
              std::nullopt);
    std::optional<AirFrame> original;
    ASSERT_TRUE(runUntil([&] {
        for (const AirFrame &frame : tunnelFrames(writtenToRelay(mark))) {
            if (frame.sender == personaId(a)) {
                original = frame;
            }
        }
        return original.has_value();
    }));
    relay->relaying = true;
    pump(2s);

    struct Case {
        const char *name;
        std::function<void(QByteArray &)> change;
    };
    const int payloadAt = 30;
    const std::vector<Case> cases = {
        {"flags 0x03", [](QByteArray &bytes) { bytes[11] = char(0x03); }},
        {"flags 0x11", [](QByteArray &bytes) { bytes[11] = char(0x11); }},
        {"a sealed byte altered", [&](QByteArray &bytes) { bytes[payloadAt + 40] = char(bytes[payloadAt + 40] ^ 0x01); }},
        {"another counter", [&](QByteArray &bytes) { bytes[payloadAt + 3] = char(bytes[payloadAt + 3] ^ 0x01); }},
        {"stamped 121 s off",
         [&](QByteArray &bytes) {
             const quint64 time = quint64(original->time - 121'000);
             for (int i = 0; i < 8; ++i) {
                 bytes[3 + i] = char(time >> (56 - 8 * i));
             }
         }},
        {"unchanged", [](QByteArray &) {}},
    };
    const std::size_t receipts = node(a).receipts.size();
    int stream = 0;
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        AirFrame changed = *original;
        item.change(changed.bytes);
        mark = relay->writes().size();
        const QByteArray id = QByteArray(7, 'f') + char(++stream);
        ASSERT_EQ(finish(relay->notifyAll(QStringLiteral("AA:BB:CC:00:00:02"), fragmentsOf(changed, id))),
                  std::nullopt);
        pump(3s);
        if (item.name == std::string("unchanged")) {
            EXPECT_EQ(receivedCount(node(b).received, QStringLiteral("held")), 1);
            EXPECT_TRUE(runUntil([&] { return delivered(a, QStringLiteral("held")); }, 60s));
            continue;
        }
        EXPECT_EQ(receivedCount(node(b).received, QStringLiteral("held")), 0);
        EXPECT_FALSE(row(b, QStringLiteral("held")));
        // B's own Noise side may answer a frame it reads as an ordinary one; a tunnel frame of B
        // (a receipt) would carry a sealed payload of 64 bytes or more.
        for (const AirFrame &frame : tunnelFrames(writtenToRelay(mark))) {
            EXPECT_FALSE(frame.sender == personaId(b) && frame.payload.size() >= 64) << "no receipt from B";
        }
        EXPECT_EQ(node(a).receipts.size(), receipts);
    }
    EXPECT_TRUE(node(b).dataErrors().empty());
}

} // namespace
} // namespace wendloper::test
