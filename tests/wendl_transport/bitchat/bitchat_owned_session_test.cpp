/*
 * Checks how an owned Noise session treats its two key pairs: the static pair is on loan from the
 * persona and must survive, while the ephemeral pair is its own and is destroyed on close.
 * Generation builds a real persona cycle and keeps a pointer to the static pair, so a test can
 * watch its secret and the loan count. The tests drive prepare() and then close(), and provoke
 * failures through the factories, the owner guard, the epoch and a hook that makes key destruction
 * fail.
 */
#include "bitchat/bitchat_owned_session.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

template<typename E, typename T>
void expectFails(const Future<T> &future, const char *message)
{
    test::expectError<E>([&] { test::run(toTask(future)); }, QString::fromLatin1(message));
}

QCoro::Task<> nothing()
{
    co_return;
}

// A live generation of a real cycle, and its static key pair as a borrow sees it.
struct Generation {
    // The cycle reads this through a captured this pointer, so changing it retires the generation,
    // and the struct must stay where it was built.
    std::int64_t epoch = 1;
    std::shared_ptr<BitchatPersonaCycle> cycle = BitchatPersonaCycle::withFactory(
        [] { return Timestamp::fromMicros(1'700'000'000'000'000); },
        [](BitchatGuard live) { return BitchatPersona::create(std::move(live)); }, [] { return true; },
        [this] { return epoch; }, [](BitchatGenerationPtr) -> QCoro::Task<> { co_return; });
    BitchatGenerationPtr generation;
    std::shared_ptr<const crypto::X25519KeyPair> staticKeys;

    Generation()
    {
        EXPECT_TRUE(test::run(toTask(cycle->maintain())));
        generation = cycle->active();
        // The pointer copied here outlives the borrow, so tests can ask holdsSecret() later
        // without adding to loans().
        test::run(toTask(generation->withNoiseKey([this](std::shared_ptr<const crypto::X25519KeyPair> keys) {
            staticKeys = keys;
            return nothing();
        })));
    }
    int loans() const { return generation->persona()->activeBorrows(); }
};

TEST(BitchatOwnedSession, LendsTheStaticKeyUntilCloseAndDestroysOnlyTheEphemeral)
{
    Generation g;
    BitchatNoiseKeyPair ephemeral;
    std::shared_ptr<const crypto::X25519KeyPair> lent;
    auto owned = BitchatOwnedSession::withFactories(
        [] { return true; }, g.generation,
        [&] {
            ephemeral = std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
            return ephemeral;
        },
        [&](auto staticKeys, auto ephemeralKeys, BitchatGuard current) {
            lent = staticKeys;
            return std::make_shared<BitchatNoiseSession>(true, staticKeys, ephemeralKeys, std::move(current));
        });
    const auto session = test::run(toTask(owned->prepare()));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(test::run(toTask(owned->prepare())), session);
    EXPECT_EQ(lent, g.staticKeys);
    EXPECT_TRUE(owned->current());
    test::settle();
    // Two prepare() calls still make one loan, and the fixture's own borrow no longer counts.
    EXPECT_EQ(g.loans(), 1);

    test::run(toTask(owned->close()));
    EXPECT_EQ(g.loans(), 0);
    EXPECT_TRUE(session->isClosed());
    EXPECT_FALSE(ephemeral->holdsSecret());
    EXPECT_TRUE(g.staticKeys->holdsSecret());
    EXPECT_FALSE(owned->current());
    expectFails<StateError>(owned->prepare(), "Original Bitchat session owner retired");
}

TEST(BitchatOwnedSession, AFactoryGivingTheLentPairFailsAndLeavesTheStaticKeyAlone)
{
    Generation g;
    // The ephemeral factory casts away const and returns the very object that was lent. It has to
    // be refused before the session factory runs, because close() destroys the ephemeral and would
    // take the persona's static secret with it.
    auto owned = BitchatOwnedSession::withFactories(
        [] { return true; }, g.generation,
        [&] { return std::const_pointer_cast<crypto::X25519KeyPair>(g.staticKeys); },
        [](auto, auto, BitchatGuard) -> BitchatOwnedSession::SessionPtr {
            ADD_FAILURE() << "no session without an ephemeral of its own";
            return nullptr;
        });
    expectFails<StateError>(owned->prepare(), "Bitchat ephemeral cannot be the static loan");
    test::run(toTask(owned->close()));
    EXPECT_TRUE(owned->isClosed());
    EXPECT_TRUE(g.staticKeys->holdsSecret());
    EXPECT_EQ(g.loans(), 0);
}

TEST(BitchatOwnedSession, AFailedEphemeralDestructionFailsTheCloseAndARetryCompletesIt)
{
    Generation g;
    BitchatNoiseKeyPair ephemeral;
    auto owned = BitchatOwnedSession::withFactories(
        [] { return true; }, g.generation,
        [&] {
            ephemeral = std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
            return ephemeral;
        },
        [](auto staticKeys, auto ephemeralKeys, BitchatGuard current) {
            return std::make_shared<BitchatNoiseSession>(false, staticKeys, ephemeralKeys, std::move(current));
        });
    test::run(toTask(owned->prepare()));
    // One destruction is made to fail, so the first close() reports an error and the secret is
    // still there. The retry with true finds the injected failure used up and completes.
    crypto::failKeyDestructionsForTesting(1);
    expectFails<StateError>(owned->close(), "Bitchat ephemeral destruction not confirmed");
    EXPECT_TRUE(ephemeral->holdsSecret());
    test::run(toTask(owned->close(true)));
    EXPECT_FALSE(ephemeral->holdsSecret());
    EXPECT_TRUE(g.staticKeys->holdsSecret());
}

TEST(BitchatOwnedSession, AnOwnerOrGenerationThatLeftClosesIt)
{
    Generation g;
    bool owner = true;
    auto owned = BitchatOwnedSession::create([&] { return owner; }, g.generation, true);
    const auto session = test::run(toTask(owned->prepare()));
    owner = false;
    // Asking current() is what notices the lost owner: the object is closed before close() is
    // called, which then finishes the session and returns the loan.
    EXPECT_FALSE(owned->current());
    EXPECT_TRUE(owned->isClosed());
    test::run(toTask(owned->close()));
    EXPECT_TRUE(session->isClosed());
    EXPECT_EQ(g.loans(), 0);

    // The generation refuses the loan once the epoch has moved on.
    g.epoch = 2;
    // The owner guard holds here, so the refusal comes from the generation alone. Closing after a
    // failed prepare() must still succeed.
    auto late = BitchatOwnedSession::create([] { return true; }, g.generation, false);
    expectFails<StateError>(late->prepare(), "Retired Bitchat generation");
    EXPECT_TRUE(late->isClosed());
    test::run(toTask(late->close()));
}

} // namespace
} // namespace wendl
