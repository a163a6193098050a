/*
 * Puts identity reads and writes on one serial chain, so a load queued after a save reads what
 * that save left.
 */
#include "identity/identity_persistence.h"

#include "platform/secure_store.h"

namespace wendl {

IdentityPersistence::IdentityPersistence(ReadOperation read, WriteOperation write)
    : read_(std::move(read)), write_(std::move(write))
{
}

IdentityPersistence IdentityPersistence::overSecureStore(SecureStore &store)
{
    return IdentityPersistence(
        [&store] { return store.read(QString::fromLatin1(storageKey)); },
        [&store](QString secret) {
            return store.write(QString::fromLatin1(storageKey), std::move(secret));
        });
}

Future<std::optional<QString>> IdentityPersistence::load()
{
    // A settled load is not reused, so the next call queues a fresh read.
    if (loading_ && !loading_->isReady()) {
        return *loading_;
    }
    loading_ = chain_.run<std::optional<QString>>(read_);
    return *loading_;
}

Future<void> IdentityPersistence::save(QString secret)
{
    // The queued operation owns copies of the write function and the text.
    return chain_.run<void>([write = write_, secret = std::move(secret)] { return write(secret); });
}

} // namespace wendl
