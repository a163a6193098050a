// The hotspot WebSocket client's readers on arbitrary bytes: the upgrade answer, then the
// server's frames, each cut at arbitrary points; or, under the LAN link's bounds, a client's
// masked frames. However the bytes are split, both reach the same outcome; no message is longer
// than the bound (nor empty under the hotspot's), and nothing follows a close or failure.

#include "lan/hotspot_websocket_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using wendl::HotspotFrameReader;
using wendl::HotspotUpgradeAnswer;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

const QByteArray kKey("0123456789abcdef");

struct Outcome {
    HotspotUpgradeAnswer::Status status;
    std::vector<HotspotFrameReader::Event> events;
};

constexpr qsizetype kLanBound = 65543;

HotspotFrameReader readerFor(bool lan)
{
    if (lan) {
        return HotspotFrameReader(HotspotFrameReader::Sender::client,
                                  HotspotFrameReader::Bounds{kLanBound, true, true, true});
    }
    return HotspotFrameReader();
}

Outcome readAll(QByteArrayView input, QByteArrayView cuts, bool lan)
{
    HotspotUpgradeAnswer answer(kKey);
    HotspotFrameReader reader = readerFor(lan);
    Outcome outcome{HotspotUpgradeAnswer::Status::needMore, {}};
    qsizetype offset = 0;
    qsizetype cut = 0;
    while (offset < input.size()) {
        const qsizetype length = cut < cuts.size() ? std::min<qsizetype>(quint8(cuts[cut++]) + 1, input.size() - offset)
                                                   : input.size() - offset;
        const QByteArrayView piece = input.sliced(offset, length);
        offset += length;
        if (outcome.status == HotspotUpgradeAnswer::Status::needMore) {
            outcome.status = answer.feed(piece);
            if (outcome.status == HotspotUpgradeAnswer::Status::accepted) {
                const QByteArray rest = answer.takeRest();
                for (auto &event : reader.feed(rest)) {
                    outcome.events.push_back(std::move(event));
                }
            }
            continue;
        }
        if (outcome.status == HotspotUpgradeAnswer::Status::accepted) {
            for (auto &event : reader.feed(piece)) {
                outcome.events.push_back(std::move(event));
            }
        }
    }
    return outcome;
}

} // namespace

// The first byte gives the number of cuts (up to 15), the next bytes their lengths; the rest is
// what the server sends. A valid answer head is put in front when the second byte is odd, so the
// frame reader is reached often; its second bit reads the frames under the LAN link's bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::size_t cuts = std::min<std::size_t>(data[0] & 0x0f, size - 2);
    const bool withHead = data[1] & 1;
    const bool lan = data[1] & 2;
    const QByteArrayView cutBytes(reinterpret_cast<const char *>(data + 2), qsizetype(cuts));
    QByteArray input = withHead ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + wendl::hotspot_websocket::acceptFor(kKey) + "\r\n\r\n"
                                : QByteArray();
    input.append(reinterpret_cast<const char *>(data + 2 + cuts), qsizetype(size - 2 - cuts));

    const Outcome whole = readAll(input, {}, lan);
    const Outcome pieces = readAll(input, cutBytes, lan);
    require(whole.status == pieces.status);
    require(whole.events.size() == pieces.events.size());
    for (std::size_t i = 0; i < whole.events.size(); ++i) {
        const auto &event = whole.events[i];
        require(event.kind == pieces.events[i].kind && event.payload == pieces.events[i].payload);
        if (event.kind == HotspotFrameReader::Kind::message || event.kind == HotspotFrameReader::Kind::text) {
            require(lan || event.kind == HotspotFrameReader::Kind::message);
            require(lan ? event.payload.size() <= kLanBound
                        : !event.payload.isEmpty() && event.payload.size() <= wendl::hotspot_websocket::maxMessageBytes);
        }
        require(lan || event.kind != HotspotFrameReader::Kind::oversized);
        const bool last = event.kind == HotspotFrameReader::Kind::close || event.kind == HotspotFrameReader::Kind::oversized ||
                          event.kind == HotspotFrameReader::Kind::failed;
        require(!last || i + 1 == whole.events.size());
    }
    return 0;
}
