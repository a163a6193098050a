// Type-32 frames from three senders into one fragment assembler that lives for the whole process,
// on a clock that moves one second per input. The first byte picks the sender and whether the
// rest is a whole received frame or the payload of a fragment frame built around it; whatever
// arrives, the assembler stays within its bounds and a rebuilt frame is the one its fragments
// announced.

#include "bitchat/bitchat_fragments.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace wendl;

struct World {
    Micros time{0};
    std::unique_ptr<BitchatFragmentAssembler> assembler;

    void open()
    {
        assembler = std::make_unique<BitchatFragmentAssembler>([] { return true; }, [this] { return time; },
                                                               [](int, qsizetype, std::optional<qsizetype>) {},
                                                               [](BitchatIngressRejection) {});
    }
};

World &world()
{
    static World w;
    if (!w.assembler) {
        w.open();
    }
    return w;
}

const QByteArray kSenders[3] = {QByteArray::fromHex("0102030405060708"), QByteArray::fromHex("1112131415161718"),
                                QByteArray::fromHex("2122232425262728")};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    World &w = world();
    w.time += std::chrono::seconds(1);
    if (w.assembler->closed()) {
        w.open();
    }
    const QByteArrayView rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArray &sender = kSenders[data[0] % 3];
    std::optional<BitchatFrame> frame;
    if (data[0] & 0x80) {
        frame = BitchatFrame::tryDecode(rest);
    } else if (rest.size() <= 1280) {
        BitchatFrame::Options options;
        if (data[0] & 0x40) {
            options.recipient = QByteArray::fromHex("a1a2a3a4a5a6a7a8");
        }
        frame = BitchatFrame::v1(rest, sender, 1, 7, 32, options);
    }
    if (!frame) {
        return 0;
    }
    const std::optional<BitchatFragment> fragment = BitchatFragment::tryDecode(*frame);
    const std::optional<BitchatReassembledFrame> rebuilt = w.assembler->append(*frame);
    if (w.assembler->bufferedBytes() > BitchatFragmentAssembler::maxBufferedBytes ||
        w.assembler->bufferedBytes() < 0 || w.assembler->assemblyCount() > BitchatFragmentAssembler::maxAssemblies) {
        std::abort();
    }
    if (rebuilt && (!fragment || rebuilt->frame.type() != fragment->innerType() ||
                    rebuilt->frame.sender() != frame->sender() ||
                    rebuilt->frame.bytes().size() > BitchatFragmentLimits::assemblyBytes(fragment->innerType()))) {
        std::abort();
    }
    if (data[0] & 0x20) {
        w.assembler->prune();
    }
    return 0;
}
