// Bitchat announcements and file packets as received payloads. An even first byte reads the rest
// as an announcement, an odd one as a file packet, whose photo and voice checks and private media
// id then run on what decodes. Only the checks' format errors may escape.

#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_file_packet.h"
#include "core/errors.h"
#include "core/utf8.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace wendl;
    if (size < 1) {
        return 0;
    }
    const QByteArrayView rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (data[0] % 2 == 0) {
        const auto announcement = BitchatAnnouncement::tryDecode(rest);
        if (!announcement) {
            return 0;
        }
        if (announcement->local() || announcement->noisePublicKey().size() != 32 ||
            announcement->signingPublicKey().size() != 32 ||
            (announcement->recognitionTag() &&
             (announcement->recognitionTag()->size() != 8 || rest.size() >= 100 ||
              utf8::encode(announcement->nickname()).size() > 19)) ||
            !announcement->matchesPeerId(announcement->peerId())) {
            std::abort();
        }
        return 0;
    }
    const auto packet = BitchatFilePacket::tryDecode(rest);
    if (!packet) {
        return 0;
    }
    if (packet->local() || packet->content().isEmpty() || packet->content().size() > BitchatFilePacket::maxContentBytes ||
        packet->size() > BitchatFilePacket::maxContentBytes) {
        std::abort();
    }
    try {
        BitchatImageClip::inspectFile(*packet);
    } catch (const FormatError &) {
    }
    try {
        BitchatVoiceClip::inspectFile(*packet);
    } catch (const FormatError &) {
    }
    if (packet->fileName()) {
        const QByteArray peer(8, 'p');
        const auto id = BitchatPrivateMediaIdentity::stableId(*packet->fileName(), peer, QByteArray(32, 'k'));
        if (id && (id->size() != 38 || !id->startsWith(QStringLiteral("media-")))) {
            std::abort();
        }
    }
    return 0;
}
