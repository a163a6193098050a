/*
 * Checks how `IdentityPersistence` orders its access to a store: simultaneous loads share a read,
 * and a save waits for a running load and for earlier saves. `ScriptedStore` hands it operations
 * that hang until a test completes or fails them, so each intermediate state can be examined.
 * Tests start operations, call `test::settle()` to let the coroutines run as far as they can, then
 * settle one pending operation and look again. The last test uses an in-memory secure store
 * instead.
 */
#include "core/async.h"
#include "identity/identity_persistence.h"
#include "platform/in_memory_secure_store.h"
#include "support/async_test_support.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <deque>

using namespace wendl;

namespace {

// Read and write operations that stay pending until the test settles them, and a log of the
// order in which they started.
struct ScriptedStore {
    std::vector<QString> started;
    // Settled entries are not removed, so `front()` stays the first operation and `back()` is the
    // latest.
    std::deque<Completer<std::optional<QString>>> reads;
    std::deque<Completer<void>> writes;

    IdentityPersistence persistence()
    {
        return IdentityPersistence(
            [this]() -> QCoro::Task<std::optional<QString>> {
                // Logged before the coroutine suspends, so `started` shows when an operation
                // began, not when it finished. The completer in the queue is a copy that shares
                // its state with the local one; completing it from the test resumes this
                // coroutine.
                started.push_back(QStringLiteral("read"));
                Completer<std::optional<QString>> read;
                reads.push_back(read);
                co_return co_await read.future();
            },
            [this](QString text) -> QCoro::Task<void> {
                started.push_back(QStringLiteral("write ") + text);
                Completer<void> write;
                writes.push_back(write);
                co_await write.future();
            });
    }
};

// Turns a future into text, so one comparison tells pending, success and the exact error message
// apart. A successful value is not reported.
template<typename T>
QString outcome(const Future<T> &future)
{
    if (!future.isReady()) {
        return QStringLiteral("pending");
    }
    return future.hasError() ? exceptionMessage(future.error()) : QStringLiteral("done");
}

} // namespace

TEST(IdentityPersistence, ConcurrentLoadsShareOneRead)
{
    ScriptedStore store;
    IdentityPersistence persistence = store.persistence();
    // Both calls come before `settle()`, so the second finds the first still running and joins its
    // read.
    const auto first = persistence.load();
    const auto second = persistence.load();
    test::settle();
    ASSERT_EQ(store.reads.size(), 1u);

    store.reads.front().complete(QStringLiteral("secret"));
    test::settle();
    EXPECT_EQ(first.result(), QStringLiteral("secret"));
    EXPECT_EQ(second.result(), QStringLiteral("secret"));

    // Once settled, the next load reads again.
    const auto third = persistence.load();
    test::settle();
    EXPECT_EQ(store.reads.size(), 2u);
    store.reads.back().complete(std::nullopt);
    test::settle();
    EXPECT_EQ(third.result(), std::nullopt);
}

TEST(IdentityPersistence, SaveWaitsForRunningLoadAndEarlierSaves)
{
    ScriptedStore store;
    IdentityPersistence persistence = store.persistence();
    const auto load = persistence.load();
    const auto save1 = persistence.save(QStringLiteral("one"));
    const auto save2 = persistence.save(QStringLiteral("two"));
    test::settle();
    // Neither save has started: a write during the load could change the entry while it is being
    // read.
    EXPECT_EQ(store.started, std::vector<QString>{QStringLiteral("read")});

    store.reads.front().complete(std::nullopt);
    test::settle();
    EXPECT_EQ(store.started, (std::vector<QString>{QStringLiteral("read"), QStringLiteral("write one")}));

    store.writes.front().complete();
    test::settle();
    EXPECT_EQ(outcome(save1), QStringLiteral("done"));
    EXPECT_EQ(store.started.back(), QStringLiteral("write two"));
    // The second write has started but not finished; its future must not report success before the
    // store does.
    EXPECT_EQ(outcome(save2), QStringLiteral("pending"));
    store.writes.back().complete();
    test::settle();
    EXPECT_EQ(outcome(save2), QStringLiteral("done"));
}

TEST(IdentityPersistence, FailureReachesOnlyItsCallerAndTheChainGoesOn)
{
    ScriptedStore store;
    IdentityPersistence persistence = store.persistence();
    const auto load = persistence.load();
    const auto failing = persistence.save(QStringLiteral("one"));
    const auto next = persistence.save(QStringLiteral("two"));
    test::settle();
    // The failed read must still release the first save, and the failed write the second.
    // Otherwise one store error would block later saves for good.
    store.reads.front().fail(StateError(QStringLiteral("Secure store unavailable")));
    test::settle();
    store.writes.front().fail(StateError(QStringLiteral("Secure store unavailable")));
    test::settle();
    // Proves that the second write began after the first had failed, and guards the `back()`
    // below, which would otherwise settle the wrong write.
    ASSERT_EQ(store.writes.size(), 2u);
    store.writes.back().complete();
    test::settle();

    EXPECT_EQ(outcome(load), QStringLiteral("Secure store unavailable"));
    EXPECT_EQ(outcome(failing), QStringLiteral("Secure store unavailable"));
    EXPECT_EQ(outcome(next), QStringLiteral("done"));
    // A failed load does not stay cached either.
    const auto again = persistence.load();
    test::settle();
    ASSERT_EQ(store.reads.size(), 2u);
    store.reads.back().complete(std::nullopt);
    test::settle();
    EXPECT_EQ(outcome(again), QStringLiteral("done"));
}

TEST(IdentityPersistence, OverSecureStoreUsesTheIdentityKey)
{
    InMemorySecureStore store;
    IdentityPersistence persistence = IdentityPersistence::overSecureStore(store);
    // An empty store gives no value rather than an error.
    EXPECT_EQ(test::run(persistence.load()), std::nullopt);
    test::run(persistence.save(QStringLiteral("{\"signing\":\"x\"}")));
    EXPECT_EQ(store.entries.value(QStringLiteral("wendl_mesh_identity")),
              QStringLiteral("{\"signing\":\"x\"}"));
    EXPECT_EQ(test::run(persistence.load()), QStringLiteral("{\"signing\":\"x\"}"));

    // The failed save throws to its caller, and the same instance saves again once the store
    // recovers. The text is stored as given: "other" is not JSON and is accepted all the same.
    store.failWrites = true;
    EXPECT_THROW(test::run(persistence.save(QStringLiteral("other"))), StateError);
    store.failWrites = false;
    test::run(persistence.save(QStringLiteral("other")));
    EXPECT_EQ(store.entries.value(QStringLiteral("wendl_mesh_identity")), QStringLiteral("other"));
}
