// The private consent record on a real SQLite file: the stored row and its exact text, rows that
// do not decode, explicit gestures, guards across decisions, a failed write's recovery and the
// persona's rotation.
#include "service/bitchat/bitchat_consent_store.h"

#include "service/storage/feature_store.h"
#include "repository/database.h"

#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "wendloper/service/storage/database_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::BitchatConsentAction;
using wendl::BitchatConsentState;
using wendl::BitchatPrivateConsent;
using wendl::test::errorText;
using wendl::test::run;
using wendl::test::settle;

// Sixty-four lowercase characters, a shape the record accepts; the last test shows that uppercase
// letters or 63 characters are refused.
const QString account = QString(64, 'a');

// Reduces a future to one string for comparison: (pending) if settling did not finish it, empty on
// success, otherwise the error's text. A pending result therefore cannot pass for success.
template<typename T>
QString outcome(const wendl::Future<T> &future)
{
    settle();
    if (!future.isReady()) {
        return QStringLiteral("(pending)");
    }
    return future.hasError() ? errorText(future.error()) : QString();
}

// The default condition holds for good. Tests pass their own to make a gesture lapse, and build a
// new one for each decision because a claimed gesture is not accepted again.
std::shared_ptr<BitchatConsentAction> gesture(std::function<bool()> holds = [] { return true; })
{
    return std::make_shared<BitchatConsentAction>(std::move(holds));
}

// A persona, a channel from its Noise key to a peer, and consent records over one store.
struct ConsentLab : test::DatabaseFixture {
    std::unique_ptr<FeatureStore> store = std::make_unique<FeatureStore>(*service);
    wendl::BitchatNoiseKeyPair noise = std::make_shared<wendl::crypto::X25519KeyPair>(
        wendl::crypto::X25519KeyPair::generate());
    // The key factory returns the lab's noise pair instead of generating one, so the persona, the
    // handshake in channelTo and the hash in local() agree on the same local key.
    std::shared_ptr<wendl::BitchatPersona> persona = wendl::BitchatPersona::withKeyFactories(
        [] { return true; },
        [this]() -> QCoro::Task<wendl::BitchatNoiseKeyPair> {
            wendl::BitchatNoiseKeyPair pair = noise;
            co_return pair;
        },
        []() -> QCoro::Task<wendl::BitchatEd25519KeyPair> {
            co_return std::make_shared<wendl::crypto::Ed25519KeyPair>(wendl::crypto::Ed25519KeyPair::generate());
        });
    std::shared_ptr<const wendl::crypto::X25519KeyPair> peerStatic =
        std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
    std::shared_ptr<wendl::BitchatPeerChannel> channel;
    // Read through this by the ownership check of each record that make() creates, so changing it
    // affects records that already exist.
    bool owned = true;

    ConsentLab()
    {
        // The persona must be prepared before a test calls make(), which takes a snapshot of it.
        run(service->database());
        run(wendl::toTask(persona->prepare()));
        channel = channelTo(peerStatic);
    }
    // The body runs before the members are destroyed, so the service closes while the store built
    // on it still exists.
    ~ConsentLab() { run(service->close()); }

    std::shared_ptr<wendl::BitchatPeerChannel> channelTo(std::shared_ptr<const wendl::crypto::X25519KeyPair> peer)
    {
        const auto yes = [] { return true; };
        // Our end is created with false and the peer's with true, and the peer writes first. Both
        // get a fresh second key pair, while the first one is the lasting identity.
        auto ours = std::make_shared<wendl::BitchatNoiseSession>(
            false, noise, std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()),
            yes);
        wendl::BitchatNoiseSession theirs(
            true, peer, std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()),
            yes);
        // Three messages in strict turn: peer, us, peer. Each is read by the other side before the
        // next is written, and the channel is bound after the third.
        run(ours->readMessage(run(theirs.writeMessage())));
        run(theirs.readMessage(run(ours->writeMessage())));
        run(ours->readMessage(run(theirs.writeMessage())));
        // The peer is named by the first 8 bytes of the SHA-256 of its public key; remote() uses
        // the full hash of the same key. Just our end of the session lives on in the channel.
        return wendl::BitchatPeerChannel::bind(yes, wendl::crypto::sha256(peer->publicKey()).left(8), ours);
    }

    std::shared_ptr<BitchatPrivateConsent> make(std::optional<wendl::BitchatPrivateConsentRecovery> recovery = {},
                                                const QString &who = account)
    {
        // Uses the channel and the persona snapshot as they are at this call, so a test exchanges
        // lab.channel first and then calls make(). Writing and reading go through the same store.
        return BitchatPrivateConsent::create(who, channel, BitchatConsentStore::committer(*store),
                                             [this] { return owned; }, persona, BitchatConsentStore::reader(*store),
                                             std::move(recovery), persona->snapshot());
    }
    QString remote() const { return QString::fromLatin1(wendl::crypto::sha256(peerStatic->publicKey()).toHex()); }
    QString local() const { return QString::fromLatin1(wendl::crypto::sha256(noise->publicKey()).toHex()); }
    // Account and local key form the namespace and the remote key is the row's id, so a change of
    // any of the three leads to another row.
    QString nameSpace() const { return "bitchat_private_consent_v1:" + account + ":" + local(); }
    QStringList stored()
    {
        // Selects without a filter, so a row written under a wrong key would show up too. The
        // columns of a row come back joined with a bar.
        return test::rows(*raw(), QStringLiteral("SELECT namespace, id, data FROM feature_records"));
    }
    wendl::BitchatChannelMessage text()
    {
        return wendl::BitchatChannelMessage(channel, *wendl::BitchatPrivateMessage::tryDecode(QByteArray::fromHex("00000100")));
    }
};

TEST(BitchatConsentStore, ANewPeerPassesWhileUndecidedAndTheDecisionSurvivesARestart)
{
    ConsentLab lab;
    auto consent = lab.make();
    // Nothing is known until the load completes; the absence of a row then turns unavailable into
    // undecided.
    EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);
    EXPECT_EQ(outcome(consent->ready()), "");
    EXPECT_EQ(consent->state(), BitchatConsentState::undecided);
    EXPECT_FALSE(consent->requested());
    // An undecided peer's message passes and also raises requested, which the decision below
    // clears again.
    EXPECT_TRUE(consent->receive(lab.text()));
    EXPECT_TRUE(consent->requested());

    EXPECT_EQ(outcome(consent->decide(true, gesture())), "");
    EXPECT_EQ(consent->state(), BitchatConsentState::accepted);
    EXPECT_FALSE(consent->requested());
    // Spelled out by hand because the order of the fields and the lack of spaces belong to the
    // format; canonical must produce the same characters.
    const QString row = R"({"version":1,"account":")" + account + R"(","localNoise":")" + lab.local()
        + R"(","remoteNoise":")" + lab.remote() + R"(","accepted":true})";
    EXPECT_EQ(lab.stored(), QStringList{lab.nameSpace() + "|" + lab.remote() + "|" + row});
    EXPECT_EQ(consent->canonical(true), row);

    // A restart: a new service on the same file reads the decision.
    run(consent->close());
    // Taken down from the top: the record is closed, then the store is dropped, then the service
    // it was built on is closed and replaced.
    lab.store.reset();
    run(lab.service->close());
    lab.service = lab.makeService();
    lab.store = std::make_unique<FeatureStore>(*lab.service);
    auto again = lab.make();
    EXPECT_EQ(outcome(again->ready()), "");
    EXPECT_EQ(again->state(), BitchatConsentState::accepted);
}

TEST(BitchatConsentStore, ARowThatIsNotThisRecordsExactTextFailsTheLoad)
{
    ConsentLab lab;
    // Needed just for its text: canonical works before the record has loaded.
    auto probe = lab.make();
    const QString canonical = probe->canonical(false);
    QString otherAccount = canonical;
    otherAccount.replace(account, QString(64, 'b'));
    struct Case {
        QString data;
        const char *error;
    } cases[] = {
        {probe->canonical(true).replace(",\"accepted\"", ", \"accepted\""), "FormatError: Unknown Bitchat consent record"},
        {otherAccount, "FormatError: Unknown Bitchat consent record"},
        {QString(canonical).replace("\"version\":1", "\"version\":2"), "FormatError: Unknown Bitchat consent record"},
        {"[]", "FormatError: Unavailable Bitchat consent record"},
        {R"({"accepted":1})", "FormatError: Unavailable Bitchat consent record"},
        {canonical + " ", "FormatError: Oversized Bitchat consent record"},
        {"{", "FormatError: Invalid JSON"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data.toStdString());
        // Replaces the same row each time, and a new record then loads it.
        run(lab.store->put(lab.nameSpace(), lab.remote(), c.data));
        auto consent = lab.make();
        EXPECT_EQ(outcome(consent->ready()), c.error);
        // A row that cannot be read must not count as no row: undecided would let the peer's
        // messages through, while unavailable stops them.
        EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);
        EXPECT_FALSE(consent->receive(lab.text()));
    }
    // The unmodified text loads as a refusal, which shows that the errors above came from the
    // changes to it.
    run(lab.store->put(lab.nameSpace(), lab.remote(), canonical));
    auto refused = lab.make();
    EXPECT_EQ(outcome(refused->ready()), "");
    EXPECT_EQ(refused->state(), BitchatConsentState::refused);
    EXPECT_FALSE(refused->receive(lab.text()));
}

TEST(BitchatConsentStore, DecisionsNeedOneFreshGestureEach)
{
    ConsentLab lab;
    auto consent = lab.make();
    auto early = gesture();
    EXPECT_EQ(outcome(consent->decide(true, early)), "StateError: Bitchat consent needs an explicit local choice");
    // A decision made before the load is refused without using up the gesture.
    EXPECT_FALSE(early->isClaimed());
    EXPECT_EQ(outcome(consent->ready()), "");

    auto once = gesture();
    EXPECT_EQ(outcome(consent->decide(true, once)), "");
    // The gesture was claimed by the first decision, so the opposite choice fails with it. The
    // next call has a fresh gesture whose condition does not hold. Neither changes the stored
    // acceptance.
    EXPECT_EQ(outcome(consent->decide(false, once)), "StateError: Bitchat consent needs an explicit local choice");
    EXPECT_EQ(outcome(consent->decide(false, gesture([] { return false; }))),
              "StateError: Bitchat consent needs an explicit local choice");
    EXPECT_EQ(consent->state(), BitchatConsentState::accepted);
    EXPECT_EQ(lab.stored().size(), 1);
}

TEST(BitchatConsentStore, GuardsEndWithTheDecisionTheyWereTakenUnder)
{
    ConsentLab lab;
    auto consent = lab.make();
    EXPECT_EQ(outcome(consent->ready()), "");
    const wendl::BitchatGuard undecidedReceive = consent->captureReceive();
    // Capturing while undecided does not fail; it returns a guard that is already false.
    EXPECT_FALSE(consent->captureAccepted()());
    EXPECT_TRUE(undecidedReceive());

    EXPECT_EQ(outcome(consent->decide(true, gesture())), "");
    const wendl::BitchatGuard accepted = consent->captureAccepted();
    const wendl::BitchatGuard receiving = consent->captureReceive();
    EXPECT_TRUE(accepted());
    EXPECT_TRUE(receiving());
    // Receiving is still allowed after the acceptance, but this guard belongs to the undecided
    // state and has ended. Work that continues across a decision needs a new one.
    EXPECT_FALSE(undecidedReceive());

    EXPECT_EQ(outcome(consent->decide(false, gesture())), "");
    EXPECT_FALSE(consent->receive(lab.text()));
    EXPECT_FALSE(consent->captureReceive()());
    EXPECT_FALSE(accepted());
    EXPECT_EQ(outcome(consent->decide(true, gesture())), "");
    // Accepting again does not revive guards from the first acceptance. They follow the particular
    // decision, not the value it had.
    EXPECT_FALSE(accepted());
    EXPECT_FALSE(receiving());
    EXPECT_TRUE(consent->captureAccepted()());
}

TEST(BitchatConsentStore, AFailedWriteLeavesItsChoiceForTheNextRecordOfTheSameKeys)
{
    ConsentLab lab;
    auto consent = lab.make();
    EXPECT_EQ(outcome(consent->ready()), "");
    // The gesture holds for its claim and the check before the write, not in the store's own check.
    int asked = 0;
    // The first two questions see 1 and 2 and are answered yes; the third sees 3 and is answered
    // no. The choice is thus claimed but cancelled before a row is written.
    const wendl::Future<void> decided = consent->decide(true, gesture([&] { return ++asked < 3; }));
    EXPECT_EQ(outcome(decided), "FeatureAdmissionCancelled: Feature admission cancelled");
    EXPECT_TRUE(lab.stored().isEmpty());
    // Not undecided, although no row exists: the record still holds the unwritten choice, and
    // ready() now reports that too.
    EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);
    EXPECT_EQ(outcome(consent->ready()), "StateError: Retry the original Bitchat choice");
    // The choice has one owner at a time, so it can be taken over only after this record is
    // closed.
    wendl::test::expectError<wendl::StateError>([&] { consent->recovery(); }, "Original private choice still owned");

    run(consent->close());
    const auto recovery = consent->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_TRUE(recovery->choice);
    EXPECT_EQ(recovery->remoteNoise, lab.remote());

    // Another peer's record refuses it; the same keys' record retries it with a new gesture.
    const auto original = lab.channel;
    // Keeps the local key and changes the peer, so the mismatch lies in the remote key alone.
    lab.channel = lab.channelTo(
        std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()));
    wendl::test::expectError<wendl::ArgumentError>([&] { lab.make(recovery); },
                                            "Private choice requires its original Noise keys");
    lab.channel = original;
    auto adopted = lab.make(recovery);
    // Loading reports the outstanding choice as an error, yet decide works afterwards, unlike a
    // decision made before the load.
    EXPECT_EQ(outcome(adopted->ready()), "StateError: Retry the original Bitchat choice");
    EXPECT_EQ(outcome(adopted->decide(true, gesture())), "");
    EXPECT_EQ(adopted->state(), BitchatConsentState::accepted);
    EXPECT_EQ(lab.stored().size(), 1);
    run(adopted->close());
    // Once the choice is stored, closing leaves nothing to recover.
    EXPECT_FALSE(adopted->recovery());
}

TEST(BitchatConsentStore, ChecksItsKeysAndEndsWithTheOwnerOrThePersona)
{
    ConsentLab lab;
    wendl::test::expectError<wendl::ArgumentError>([&] { lab.make({}, QString(64, 'A')); }, "Invalid original Bitchat account");
    wendl::test::expectError<wendl::ArgumentError>([&] { lab.make({}, QString(63, 'a')); }, "Invalid original Bitchat account");

    // A channel from another local key is not this persona's.
    const auto original = lab.channel;
    const auto own = lab.noise;
    // Exchanged just while the channel is built. The persona was prepared with the old pair, which
    // is put back so that the channel is the one part that differs.
    lab.noise = std::make_shared<wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
    lab.channel = lab.channelTo(lab.peerStatic);
    lab.noise = own;
    wendl::test::expectError<wendl::StateError>([&] { lab.make(); }, "Bitchat channel belongs to another local persona");
    lab.channel = original;

    auto consent = lab.make();
    EXPECT_EQ(outcome(consent->ready()), "");
    lab.owned = false;
    // Asked while ownership is gone. Restoring it does not bring the record back, so a new record
    // is needed from here on.
    EXPECT_FALSE(consent->current());
    lab.owned = true;
    EXPECT_FALSE(consent->current());
    EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);

    // A rotation: the persona's snapshot is gone, and the record with it.
    auto live = lab.make();
    EXPECT_EQ(outcome(live->ready()), "");
    EXPECT_TRUE(live->current());
    // Ownership is still in place here, so the persona's end alone retires the record, and a new
    // one cannot be made either.
    run(wendl::toTask(lab.persona->close()));
    EXPECT_FALSE(live->current());
    wendl::test::expectError<wendl::StateError>([&] { lab.make(); }, "Original Bitchat keys unavailable");
}

} // namespace
} // namespace wendloper
