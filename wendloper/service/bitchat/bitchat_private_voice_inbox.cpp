// The inbox's voice operation: a voice clip of the channel goes through the shared file path
// and is handed back only while it is still current.
#include "service/bitchat/bitchat_private_inbox.h"

#include "core/errors.h"

namespace wendloper {

using wendl::BitchatGuard;

wendl::Future<std::shared_ptr<BitchatIncomingVoice>>
BitchatPrivateInbox::receiveVoice(std::shared_ptr<const wendl::BitchatChannelFile> file, BitchatGuard guard)
{
    Self self = shared_from_this();
    return receiveOriginal<std::shared_ptr<BitchatIncomingVoice>>(
        [self, file, guard]() -> QCoro::Task<std::shared_ptr<BitchatIncomingVoice>> {
            return [](Self self, std::shared_ptr<const wendl::BitchatChannelFile> file,
                      BitchatGuard guard) -> QCoro::Task<std::shared_ptr<BitchatIncomingVoice>> {
                const auto stored = std::static_pointer_cast<BitchatIncomingVoice>(
                    co_await self->storeFile(self, BitchatStoredKind::voice, file, guard));
                if (stored && !stored->current()) {
                    throw wendl::StateError(QStringLiteral("Original Bitchat incoming voice retired"));
                }
                co_return stored;
            }(self, file, guard);
        });
}

} // namespace wendloper
