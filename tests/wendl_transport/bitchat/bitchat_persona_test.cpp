/*
 * Checks a persona, which makes a Noise and a signing key pair through injected factories and
 * signs frames with them, and the cycle that replaces personas when an epoch number changes. The
 * factories keep a shared reference to the pairs they hand out, so a test can ask afterwards
 * whether a secret is still held. The cycle fixture reads clock, epoch and ownership from plain
 * fields through lambdas. Changing a field therefore has no effect until the next call into the
 * persona or cycle, and the order of changes and calls in a test matters.
 */
#include "bitchat/bitchat_persona.h"

#include "core/json.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

// Microseconds, to match Timestamp::fromMicros: 24 × 3600 × 1,000,000.
constexpr std::int64_t day = 86'400'000'000;

// The future is run inside the callable, so a failure that arrives on completion is caught. An
// error thrown while the argument itself is being built would escape. E has to be named by the
// caller, T is deduced.
template<typename E, typename T>
void expectFails(const Future<T> &future, const char *message)
{
    test::expectError<E>([&] { test::run(toTask(future)); }, QString::fromLatin1(message));
}

// Key factories that count their calls and hold the made pairs, optionally waiting on a gate.
struct Keys {
    // Both counters rise on entry, before any wait, so a repeated factory call is counted even
    // while the first still hangs at the gate.
    int noiseCalls = 0;
    int signingCalls = 0;
    // Empty means a fresh random pair. A test that needs a known public key sets the raw private
    // key here before the factory runs.
    QByteArray noisePrivate;
    std::optional<Completer<void>> gate;
    // The persona receives a copy of this shared pointer, so holdsSecret() here tells what
    // happened to the persona's own key. Null until the factory has run.
    BitchatNoiseKeyPair noise;
    BitchatEd25519KeyPair signing;

    // The lambda keeps the address of this object, so a Keys must stay in place and outlive any
    // persona that may still call its factories.
    BitchatNoiseKeyFactory noiseFactory()
    {
        return [this]() -> QCoro::Task<BitchatNoiseKeyPair> {
            ++noiseCalls;
            if (gate) {
                co_await gate->future();
            }
            noise = std::make_shared<crypto::X25519KeyPair>(
                noisePrivate.isEmpty() ? crypto::X25519KeyPair::generate()
                                       : crypto::X25519KeyPair::fromPrivateKey(noisePrivate));
            co_return BitchatNoiseKeyPair(noise); // a copy: QCoro moves from a returned lvalue
        };
    }
    BitchatSigningKeyFactory signingFactory()
    {
        return [this]() -> QCoro::Task<BitchatEd25519KeyPair> {
            ++signingCalls;
            signing = std::make_shared<crypto::Ed25519KeyPair>(crypto::Ed25519KeyPair::generate());
            co_return BitchatEd25519KeyPair(signing);
        };
    }
};

// All but the sender is fixed, so when a persona treats two of these frames differently, the
// sender is the reason.
BitchatFrame frameFrom(const QByteArray &sender)
{
    return BitchatFrame::v1("hello", sender, 1'700'000'000'000, 7, 2);
}

TEST(BitchatPersona, ConcurrentPreparationsShareOneResultAndThePeerIdComesFromTheNoiseKey)
{
    const Json v = json::parse(test::readVector(QStringLiteral("bitchat/noise.json")));
    Keys keys;
    keys.noisePrivate = QByteArray::fromHex(QByteArray::fromStdString(v["init_static"].get<std::string>()));
    // The gate must exist before the first prepare(). Otherwise that one could finish before the
    // second starts, and sharing a run in flight would go untested.
    keys.gate.emplace();
    auto persona = BitchatPersona::withKeyFactories([] { return true; }, keys.noiseFactory(), keys.signingFactory());
    Future<void> first = persona->prepare();
    Future<void> second = persona->prepare();
    // Both preparations are still open here, and a half-made persona must not show.
    EXPECT_EQ(persona->snapshot(), nullptr);
    keys.gate->complete();
    test::run(toTask(first));
    test::run(toTask(second));
    EXPECT_EQ(keys.noiseCalls, 1);
    EXPECT_EQ(keys.signingCalls, 1);
    const BitchatPersonaSnapshotPtr face = persona->snapshot();
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->noisePublicKey(), keys.noise->publicKey());
    // The expected ID comes from the vector file, which pins the derivation to a fixed key rather
    // than to this run's own result.
    EXPECT_EQ(face->peerId().toHex().toStdString(), v["init_peer_id"].get<std::string>());
    ASSERT_NE(keys.signing, nullptr);
    EXPECT_EQ(face->signingPublicKey(), keys.signing->publicKey());
    // Preparing again after success must keep the same snapshot object, which the pointer
    // comparison checks.
    test::run(toTask(persona->prepare()));
    EXPECT_EQ(persona->snapshot(), face);
}

TEST(BitchatPersona, SignsOnlyItsOwnFramesAndACloseDuringSigningWaitsForTheBorrow)
{
    Keys keys;
    auto persona = BitchatPersona::withKeyFactories([] { return true; }, keys.noiseFactory(), keys.signingFactory());
    test::run(toTask(persona->prepare()));
    const QByteArray peerId = persona->snapshot()->peerId();

    expectFails<ArgumentError>(persona->sign(frameFrom(QByteArray::fromHex("0102030405060708")), [] { return true; }),
                               "Frame does not belong to this Bitchat persona");
    const BitchatFrame signedFrame = test::run(toTask(persona->sign(frameFrom(peerId), [] { return true; })));
    EXPECT_TRUE(BitchatSigning::verifyNow(signedFrame, keys.signing->publicKey()));

    std::optional<Future<void>> closing;
    bool heldDuringBorrow = false;
    // The guard runs within sign(), so it can start a close while the signing key is borrowed and
    // look at the secrets at that moment. It returns true, so the failure below is due to the
    // close and not to the guard's answer.
    Future<BitchatFrame> signing = persona->sign(frameFrom(peerId), [&] {
        closing = persona->close();
        heldDuringBorrow = keys.signing->holdsSecret() && keys.noise->holdsSecret();
        return true;
    });
    expectFails<StateError>(signing, "Retired Bitchat persona");
    ASSERT_TRUE(closing);
    EXPECT_TRUE(heldDuringBorrow);
    EXPECT_EQ(persona->snapshot(), nullptr);
    // Destruction is complete once the close has been awaited, which is why the secrets are
    // checked again after this line.
    test::run(toTask(*closing));
    EXPECT_FALSE(keys.signing->holdsSecret());
    EXPECT_FALSE(keys.noise->holdsSecret());
    expectFails<StateError>(persona->withNoiseKey([](auto) -> QCoro::Task<> { co_return; }),
                            "Retired Bitchat persona");
}

TEST(BitchatPersona, AFailedNoiseKeyDestructionStillDestroysTheSigningKeyAndTheNextCloseRetries)
{
    Keys keys;
    auto persona = BitchatPersona::withKeyFactories([] { return true; }, keys.noiseFactory(), keys.signingFactory());
    test::run(toTask(persona->prepare()));
    // One failure is armed and the Noise key uses it up. The signing key's destruction in the same
    // close then succeeds, and the second close meets no failure.
    crypto::failKeyDestructionsForTesting(1);
    expectFails<StateError>(persona->close(), "Bitchat key destruction not confirmed");
    EXPECT_TRUE(keys.noise->holdsSecret());
    EXPECT_FALSE(keys.signing->holdsSecret());
    test::run(toTask(persona->close()));
    EXPECT_FALSE(keys.noise->holdsSecret());
}

TEST(BitchatPersona, AGuardThatTurnsFalseSealsItAndAPreparationThatFailsReleasesTheKeys)
{
    Keys keys;
    bool live = true;
    auto persona = BitchatPersona::withKeyFactories([&] { return live; }, keys.noiseFactory(), keys.signingFactory());
    test::run(toTask(persona->prepare()));
    live = false;
    EXPECT_EQ(persona->snapshot(), nullptr);
    // The false answer was latched by the snapshot() above, so a guard that recovers must not
    // bring the persona back.
    live = true;
    EXPECT_EQ(persona->snapshot(), nullptr);
    expectFails<StateError>(persona->prepare(), "Retired Bitchat persona");

    Keys failing;
    // Asks 1 and 2 give true, and ask 3 gives 3 < 3, which is false. The limit depends on how
    // often prepare() asks its guard, so another check there would move the point of failure.
    int asks = 0;
    // Turns false after the Noise key was made: that key must not outlive the failure.
    auto second = BitchatPersona::withKeyFactories([&] { return ++asks < 3; }, failing.noiseFactory(),
                                                   failing.signingFactory());
    expectFails<StateError>(second->prepare(), "Retired Bitchat persona");
    ASSERT_NE(failing.noise, nullptr);
    EXPECT_FALSE(failing.noise->holdsSecret());
    EXPECT_EQ(failing.signingCalls, 0);
}

// A cycle on a manual clock and epoch whose personas use counted factories.
struct Cycle {
    std::int64_t now = 1'700'000'000'000'000;
    std::int64_t epoch = 1;
    bool owner = true;
    int drains = 0;
    bool drainFails = false;
    // One entry per factory call, in order, so keys[0] belongs to the first generation. They are
    // held by pointer because the key factories store the address of their Keys, which a growing
    // vector would otherwise change.
    std::vector<std::shared_ptr<Keys>> keys;
    // Runs before the persona is built, whereas whilePreparing runs later, from inside its Noise
    // key factory.
    std::function<void()> inFactory;
    std::function<void()> whilePreparing;
    // Declared after the fields its lambdas read through `this`, so they are initialised before it
    // and destroyed after it. For the same reason a Cycle must not be copied or moved.
    std::shared_ptr<BitchatPersonaCycle> cycle = BitchatPersonaCycle::withFactory(
        [this] { return Timestamp::fromMicros(now); },
        [this](BitchatGuard live) {
            if (inFactory) {
                inFactory();
            }
            auto k = std::make_shared<Keys>();
            keys.push_back(k);
            auto noise = k->noiseFactory();
            return BitchatPersona::withKeyFactories(
                std::move(live),
                [this, noise]() -> QCoro::Task<BitchatNoiseKeyPair> {
                    if (whilePreparing) {
                        whilePreparing();
                    }
                    co_return co_await noise();
                },
                k->signingFactory());
        },
        [this] { return owner; }, [this] { return epoch; },
        [this](BitchatGenerationPtr) -> QCoro::Task<> {
            // Counted before the refusal, so a failed drain shows in the count too.
            ++drains;
            if (drainFails) {
                raise<StateError>("drain refused");
            }
            co_return;
        });

    bool maintain() { return test::run(toTask(cycle->maintain())); }
};

TEST(BitchatPersonaCycle, AnEpochChangeEndsTheGenerationWhichIsErasedADayLaterNotBefore)
{
    Cycle c;
    ASSERT_TRUE(c.maintain());
    const BitchatGenerationPtr first = c.cycle->active();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->snapshot(), nullptr);
    // With epoch and clock unchanged, another pass keeps the generation it has.
    EXPECT_EQ(c.maintain(), true);
    EXPECT_EQ(c.cycle->active(), first);

    c.epoch = 2;
    c.now += 10;
    // No maintain() has run since the epoch changed: active() itself notices, seals the generation
    // and stamps its end with the current clock.
    EXPECT_EQ(c.cycle->active(), nullptr);
    EXPECT_TRUE(first->sealed());
    EXPECT_EQ(first->endedAt(), Timestamp::fromMicros(c.now));
    expectFails<StateError>(first->withNoiseKey([](auto) -> QCoro::Task<> { co_return; }),
                            "Retired Bitchat generation");
    const std::int64_t ended = c.now;

    ASSERT_TRUE(c.maintain());
    EXPECT_EQ(c.drains, 1);
    const BitchatGenerationPtr second = c.cycle->active();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->epoch(), 2);
    EXPECT_EQ(c.cycle->generations().size(), 2u);

    // The limit is inclusive: one microsecond short of a day both generations remain, and at
    // exactly ended + day the first is erased with its keys.
    c.now = ended + day - 1;
    ASSERT_TRUE(c.maintain());
    EXPECT_EQ(c.cycle->generations().size(), 2u);
    EXPECT_TRUE(c.keys[0]->noise->holdsSecret());
    c.now = ended + day;
    ASSERT_TRUE(c.maintain());
    EXPECT_EQ(c.cycle->generations().size(), 1u);
    EXPECT_FALSE(c.keys[0]->noise->holdsSecret());
    EXPECT_FALSE(c.keys[0]->signing->holdsSecret());
    EXPECT_EQ(c.drains, 1);
}

TEST(BitchatPersonaCycle, ACommittedSendKeepsTheGenerationUntilADayAfterItWasPrepared)
{
    Cycle c;
    ASSERT_TRUE(c.maintain());
    const BitchatGenerationPtr g = c.cycle->active();
    std::optional<BitchatOutgoingTicket> ticket = c.cycle->preparePrivateOutgoing();
    ASSERT_TRUE(ticket);
    const std::int64_t prepared = c.now;
    EXPECT_TRUE(c.cycle->committedPrivateOutgoing(*ticket));
    // A ticket counts once, so committing it again answers false.
    EXPECT_FALSE(c.cycle->committedPrivateOutgoing(*ticket));
    EXPECT_EQ(g->keepUntil(), Timestamp::fromMicros(prepared + day));

    // The epoch has moved on, yet the commitment keeps the generation active until keepUntil. One
    // microsecond earlier it is still the active one and no successor is made; at exactly that
    // time it ends.
    c.epoch = 2;
    c.now = prepared + day - 1;
    EXPECT_EQ(c.cycle->active(), g);
    ASSERT_TRUE(c.maintain());
    EXPECT_EQ(c.cycle->generations().size(), 1u);
    c.now = prepared + day;
    EXPECT_EQ(c.cycle->active(), nullptr);

    // A ticket of a generation that has left is marked committed and answers false.
    BitchatOutgoingTicket stale{g, Timestamp::fromMicros(c.now), false};
    EXPECT_FALSE(c.cycle->committedPrivateOutgoing(stale));
    EXPECT_TRUE(stale.committed);
}

TEST(BitchatPersonaCycle, AHundredGenerationsStopMaintenanceFromMakingMore)
{
    Cycle c;
    for (int i = 0; i < BitchatPersonaCycle::maxGenerations; ++i) {
        ASSERT_TRUE(c.maintain()) << i;
        c.epoch += 1;
        // A hundred passes move the clock by just 100 µs, so no ended generation comes of age and
        // they pile up to the limit.
        c.now += 1;
    }
    EXPECT_EQ(c.cycle->generations().size(), 100u);
    EXPECT_FALSE(c.maintain());
    EXPECT_EQ(c.cycle->generations().size(), 100u);
    EXPECT_EQ(c.cycle->active(), nullptr);
    // The last of the hundred ended at the clock's present value, so one day more makes them all
    // due. The pass erases them and has room for a new one.
    c.now += day;
    EXPECT_TRUE(c.maintain());
    EXPECT_EQ(c.cycle->generations().size(), 1u);
}

TEST(BitchatPersonaCycle, ABackwardsClockRetiresTheCycle)
{
    Cycle c;
    ASSERT_TRUE(c.maintain());
    // One microsecond back is enough. Afterwards maintain() fails with an error, while
    // preparePrivateOutgoing() just answers with no ticket.
    c.now -= 1;
    EXPECT_EQ(c.cycle->active(), nullptr);
    EXPECT_TRUE(c.cycle->isRetired());
    expectFails<StateError>(c.cycle->maintain(), "Retired Bitchat cycle");
    EXPECT_FALSE(c.cycle->preparePrivateOutgoing());
}

TEST(BitchatPersonaCycle, AnEpochChangeWhilePreparingFailsTheRunAndErasesTheNewGeneration)
{
    struct Case {
        const char *name;
        // Picks the hook that changes the epoch: inside the Noise key factory, or before the
        // persona is built. The moment decides who notices, and so which message the run fails
        // with.
        bool noticedByPersona;
        const char *message;
    };
    const Case cases[] = {
        {"a persona step notices", true, "Retired Bitchat persona"},
        {"the cycle notices", false, "Retired Bitchat generation"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Cycle c;
        (k.noticedByPersona ? c.whilePreparing : c.inFactory) = [&c] { c.epoch = 9; };
        Future<bool> run = c.cycle->maintain();
        expectFails<StateError>(run, k.message);
        EXPECT_TRUE(c.cycle->generations().empty());
        EXPECT_EQ(c.cycle->active(), nullptr);
    }
}

TEST(BitchatPersonaCycle, CloseErasesAnEndedGenerationAtOnce)
{
    Cycle c;
    ASSERT_TRUE(c.maintain());
    const BitchatGenerationPtr first = c.cycle->active();
    c.epoch = 2;
    c.now += 1;
    ASSERT_TRUE(c.maintain());
    // One hour in microseconds, far less than a day, so maintenance keeps the ended generation and
    // its erasure below must come from close().
    c.now += 3'600'000'000;
    ASSERT_TRUE(c.maintain());
    ASSERT_EQ(c.cycle->generations().size(), 2u);
    test::run(toTask(c.cycle->close()));
    EXPECT_TRUE(c.cycle->generations().empty());
    for (const auto &k : c.keys) {
        EXPECT_FALSE(k->noise->holdsSecret());
    }
    expectFails<StateError>(first->withNoiseKey([](auto) -> QCoro::Task<> { co_return; }),
                            "Retired Bitchat generation");
}

TEST(BitchatPersonaCycle, AFailedDrainStaysFailedUntilARetriedCloseRunsItAgain)
{
    Cycle c;
    ASSERT_TRUE(c.maintain());
    c.drainFails = true;
    c.epoch = 2;
    expectFails<StateError>(c.cycle->maintain(), "drain refused");
    // The second pass repeats the stored failure without draining again, so the count stays at 1.
    // The same holds for the two plain closes below.
    expectFails<StateError>(c.cycle->maintain(), "drain refused");
    EXPECT_EQ(c.drains, 1);

    expectFails<StateError>(c.cycle->close(), "drain refused");
    expectFails<StateError>(c.cycle->close(), "drain refused");
    EXPECT_EQ(c.drains, 1);
    // Keys stay as long as their generation's drain has not succeeded.
    EXPECT_TRUE(c.keys[0]->noise->holdsSecret());
    c.drainFails = false;
    // Clearing the flag changes nothing by itself; retryClose() is what starts a second drain, and
    // after its success the generation is erased.
    test::run(toTask(c.cycle->retryClose()));
    EXPECT_EQ(c.drains, 2);
    EXPECT_TRUE(c.cycle->generations().empty());
    EXPECT_FALSE(c.keys[0]->noise->holdsSecret());
}

} // namespace
} // namespace wendl
