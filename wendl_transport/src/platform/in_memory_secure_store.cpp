/*
 * Keeps entries in a hash and turns the failure switches into StateError; the operations are
 * coroutines, so the error travels in the returned task and surfaces when the caller awaits it.
 */
#include "platform/in_memory_secure_store.h"

#include "core/errors.h"

namespace wendl {
namespace {

[[noreturn]] void refuse()
{
    throw StateError(QStringLiteral("Secure store unavailable"));
}

} // namespace

QCoro::Task<std::optional<QString>> InMemorySecureStore::read(QString key)
{
    // Counted before the failure check, so refused reads count too.
    ++reads;
    if (failReads) {
        refuse();
    }
    const auto it = entries.constFind(key);
    co_return it == entries.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> InMemorySecureStore::write(QString key, QString value)
{
    ++writes;
    if (failWrites) {
        refuse();
    }
    entries.insert(key, value);
    co_return;
}

QCoro::Task<void> InMemorySecureStore::remove(QString key)
{
    if (failRemovals) {
        refuse();
    }
    entries.remove(key);
    co_return;
}

} // namespace wendl
