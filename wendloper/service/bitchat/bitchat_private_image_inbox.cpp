// The inbox's photo operation: a photo of the channel goes through the shared file path
// and is handed back only while it is still current.
#include "service/bitchat/bitchat_private_inbox.h"

#include "core/errors.h"

namespace wendloper {

using wendl::BitchatGuard;

wendl::Future<std::shared_ptr<BitchatIncomingImage>>
BitchatPrivateInbox::receiveImage(std::shared_ptr<const wendl::BitchatChannelFile> file, BitchatGuard guard)
{
    Self self = shared_from_this();
    return receiveOriginal<std::shared_ptr<BitchatIncomingImage>>(
        [self, file, guard]() -> QCoro::Task<std::shared_ptr<BitchatIncomingImage>> {
            return [](Self self, std::shared_ptr<const wendl::BitchatChannelFile> file,
                      BitchatGuard guard) -> QCoro::Task<std::shared_ptr<BitchatIncomingImage>> {
                const auto stored = std::static_pointer_cast<BitchatIncomingImage>(
                    co_await self->storeFile(self, BitchatStoredKind::image, file, guard));
                if (stored && !stored->current()) {
                    throw wendl::StateError(QStringLiteral("Original Bitchat incoming image retired"));
                }
                co_return stored;
            }(self, file, guard);
        });
}

} // namespace wendloper
