/*
 * Bodies of the transport doubles that record, wait or fail. A held store call parks a completer
 * in a list and suspends; the matching release function completes the parked calls in order, and
 * each then carries on with the store's state at that moment. Scripted failures are thrown inside
 * the coroutine, so the caller meets them when it awaits the task.
 */
#include "testing/fake_transport_ports.h"

#include "core/errors.h"

namespace wendloper {

QCoro::Task<> FakeTrustedPeersService::add(QString peerId)
{
    calls.push_back(QStringLiteral("add ") + peerId);
    trusted.insert(peerId);
    // Runs after the insert, so a callback that clears `trusted` has the last word; the id is not
    // put back.
    if (onAdd) {
        onAdd(peerId);
    }
    co_return;
}

QCoro::Task<> FakeTrustedPeersService::remove(QString peerId)
{
    calls.push_back(QStringLiteral("remove ") + peerId);
    trusted.erase(peerId);
    co_return;
}

QCoro::Task<std::optional<QString>> FakeSecureStore::read(QString key)
{
    ++reads;
    if (holdReads) {
        wendl::Completer<void> held;
        heldReads_.push_back(held);
        wendl::Future<void> released = held.future();
        co_await released;
    }
    const auto found = entries.constFind(key);
    if (found == entries.cend()) {
        co_return std::nullopt;
    }
    co_return *found;
}

QCoro::Task<void> FakeSecureStore::write(QString key, QString value)
{
    ++writes;
    if (holdWrites) {
        wendl::Completer<void> held;
        heldWrites_.push_back(held);
        wendl::Future<void> released = held.future();
        co_await released;
    }
    // Checked after the wait, so a test can set failWrites while a write is held and have it fail
    // on release.
    if (failWrites) {
        wendl::raise<wendl::StateError>("Secure store unavailable");
    }
    entries.insert(key, value);
    co_return;
}

// Neither held, counted nor made to fail; the hold and fail flags concern reads and writes only.
QCoro::Task<void> FakeSecureStore::remove(QString key)
{
    entries.remove(key);
    co_return;
}

void FakeSecureStore::releaseReads()
{
    // Cleared before anything resumes, so a read started by a resumed caller answers at once
    // instead of being parked again.
    holdReads = false;
    // Moved to a local list because completing a read can run code that sets holdReads and parks a
    // new one; that would otherwise grow the vector during the loop.
    std::vector<wendl::Completer<void>> held = std::move(heldReads_);
    heldReads_.clear();
    for (wendl::Completer<void> &read : held) {
        read.complete();
    }
}

void FakeSecureStore::releaseWrites()
{
    holdWrites = false;
    std::vector<wendl::Completer<void>> held = std::move(heldWrites_);
    heldWrites_.clear();
    for (wendl::Completer<void> &write : held) {
        write.complete();
    }
}

QCoro::Task<> FakeGroupEngine::start()
{
    if (startError) {
        wendl::raise<wendl::StateError>(*startError);
    }
    co_return;
}

QCoro::Task<> FakeGroupEngine::flush()
{
    ++flushes;
    if (flushError) {
        wendl::raise<wendl::StateError>(*flushError);
    }
    co_return;
}

} // namespace wendloper
