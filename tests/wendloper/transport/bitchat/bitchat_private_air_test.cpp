/*
 * Connects node A's private generation to a scripted Bitchat peer P over a simulated radio, so
 * that handshakes, texts and receipts cross a link as split writes and notifications. The set-up
 * brings the link up and binds A's data to its room; a test then starts P's Noise side, delivers
 * P's values to A and reads A's writes until an expected event shows up. P's answers wait until
 * the test delivers them, which lets it repeat or reorder handshake messages. Results are read
 * from P's events, A's database rows and the notices the host collected.
 */
#include "bitchat_air_lab.h"

#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/bitchat_private_generation.h"
#include "transport/bitchat/bitchat_private_peer.h"

#include "service/bitchat/bitchat_peer_moderation.h"
#include "service/bitchat/bitchat_private_outbox.h"
#include "wendloper/service/storage/database_test_support.h"

#include "bitchat/bitchat_owned_session.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_action.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <map>

using namespace wendloper;
using namespace wendloper::test;
using wendl::Json;

namespace {

const QString kAccount = QString(64, QLatin1Char('a'));

// The persona scope's side of node A's private generation: the lab's scope and discovery generation,
// one Noise budget, the account's database and consent records in memory.
struct AirPrivateHost final : BitchatPrivateHost {
    std::shared_ptr<FakeBitchatGenerationScope> scope;
    // Empty until SetUp has started the node, because the private generation is built before there
    // is a discovery generation to point to. TearDown clears it again.
    std::shared_ptr<DiscoveryGeneration> discovery;
    std::shared_ptr<wendl::BitchatNoiseBudget> budget;
    BitchatPrivateShared held;
    std::optional<BitchatPrivateAccount> account;
    DatabaseService *database = nullptr;

    bool scopeCurrent() override { return true; }
    bool live(const wendl::BitchatGenerationPtr &) override { return true; }
    BitchatGenerationRoomPtr room() override { return scope->currentRoom; }
    std::shared_ptr<DiscoveryGeneration> network(const wendl::BitchatGenerationPtr &) override { return discovery; }
    wendl::BitchatGuard visibility() override
    {
        return [] { return true; };
    }
    std::shared_ptr<BitchatHistoryStore> openHistory(wendl::BitchatGuard owner, QString persona) override
    {
        // Opens a further store on the account and database that the outbox room's store also
        // uses. The owner guard and the persona come from the caller, so rows written through this
        // store can be read back by the tests with plain SQL on the same database.
        return std::make_shared<BitchatHistoryStore>(kAccount, std::move(owner), *database, std::move(persona));
    }
    const std::shared_ptr<wendl::BitchatNoiseBudget> &noiseBudget() override { return budget; }
    // Reads the same field as the lab's `clock`, so the host, the Noise budget and the persona
    // cycle agree on the time when a test or the lab moves it.
    wendl::Timestamp now() override { return scope->at; }
    void notifyListeners() override {}
    void reportError(std::exception_ptr) override {}
    void raiseNotice(std::shared_ptr<BitchatPrivateNotice> notice) override { notices.push_back(std::move(notice)); }
    BitchatPrivateShared &shared() override { return held; }
    std::vector<std::shared_ptr<BitchatPrivateNotice>> notices;
    std::optional<BitchatPrivateAccount> privateAccount() override { return account; }
};

// The outbox's view of its room: it stays current throughout and keeps one moderation record per
// fingerprint, so two loans for the same peer share one record.
struct AirOutboxRoom final : BitchatOutboxRoom {
    std::unique_ptr<BitchatHistoryStore> store;
    std::map<QString, std::shared_ptr<BitchatPeerModeration>> records;

    bool current() override { return true; }
    BitchatHistoryStore *historyStore() override { return store.get(); }
    wendl::Future<std::shared_ptr<BitchatPeerModeration>> moderation(const QString &fingerprint) override
    {
        // operator[] adds an empty pointer for a new fingerprint, and the reference lets the next
        // lines fill that entry in place. A second call for the fingerprint finds the record and
        // makes no other.
        auto &record = records[fingerprint];
        if (!record) {
            record = std::make_shared<BitchatPeerModeration>([] { return true; }, *store, fingerprint);
        }
        // The record goes in as a coroutine parameter and not as a capture. The lambda object is
        // gone at the end of this statement while the coroutine may still wait in ready(); a
        // parameter lives in the coroutine's own frame, a capture would not.
        return wendl::share([](std::shared_ptr<BitchatPeerModeration> r)
                                -> QCoro::Task<std::shared_ptr<BitchatPeerModeration>> {
            co_await r->ready();
            co_return r;
        }(record));
    }
    // Nothing to do here: the map owns the records for as long as the room lives, whatever is
    // borrowed or returned.
    void giveBack(const BitchatModerationLoan &) override {}
};

// Node A with its private generation on the simulated radio, and the scripted Bitchat peer P with
// its own Noise side, on links of the packet size of the test's parameter.
struct BitchatPrivateAirLab : BitchatAirLab, ::testing::WithParamInterface<int> {
    // Members are destroyed in reverse order, so the database declared ahead of the room and the
    // host outlasts this fixture's own pointers to the objects built on its service.
    DatabaseFixture db;
    std::shared_ptr<AirOutboxRoom> outboxRoom = std::make_shared<AirOutboxRoom>();
    // Consent records by space and id joined into one key; readConsent and commitConsent in SetUp
    // must build the key the same way.
    std::map<QString, QString> consents;
    std::shared_ptr<AirPrivateHost> host = std::make_shared<AirPrivateHost>();
    wendl::ProtocolNow clock = [this] { return scope->at; };
    std::shared_ptr<wendl::BitchatPersonaCycle> cycle;
    wendl::BitchatGenerationPtr mine;
    std::shared_ptr<BitchatPrivateGeneration> privates;
    std::unique_ptr<ScriptedBitchatPeer> peer;
    QString p;
    // Filled by startP together with pNoise. privatePeer() looks up by this id and stored() by
    // pNoise, so neither finds anything of P before startP has run.
    QByteArray pId;
    QString pNoise;
    std::vector<Json> events;
    // Values P wants to send but that have not been delivered. Only pUntil adds to it and
    // takePending empties it.
    std::vector<QByteArray> pending;

    void SetUp() override
    {
        BitchatAirLab::SetUp();
        // Opens the database before the first store is built on it.
        wendl::test::run(db.service->database());
        cycle = wendl::BitchatPersonaCycle::withFactory(
            clock, [](wendl::BitchatGuard live) { return wendl::BitchatPersona::create(std::move(live)); },
            [] { return true; }, [] { return std::int64_t(1); },
            [](wendl::BitchatGenerationPtr) -> QCoro::Task<> { co_return; });
        // One maintenance pass gives the cycle its generation; active() is read only after it, and
        // everything below is built on that generation.
        wendl::test::run(wendl::toTask(cycle->maintain()));
        mine = cycle->active();

        outboxRoom->store = std::make_unique<BitchatHistoryStore>(kAccount, [] { return true; }, *db.service,
                                                                 QString(16, QLatin1Char('0')));
        // Stands for attachment preparation and hands the source back unchanged, since the tests
        // here exchange texts only.
        const BitchatAttachmentPreparer same = [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
            co_return source;
        };
        const wendl::BitchatGuard yes = [] { return true; };
        BitchatPrivateAccount account;
        account.inbox = {kAccount, kAccount, db.service.get(), yes, yes, same, same};
        account.outbox = {kAccount, kAccount, db.service.get(), yes, yes, same};
        account.room = outboxRoom;
        account.personas = cycle;
        account.readConsent = [this](QString space, QString id) -> QCoro::Task<std::optional<QString>> {
            const auto found = consents.find(space + id);
            co_return found == consents.end() ? std::nullopt : std::optional<QString>(found->second);
        };
        account.commitConsent = [this](QString space, wendl::BitchatPrivateConsent::Writes writes, QStringList,
                                       wendl::BitchatGuard canCommit) -> QCoro::Task<> {
            // The guard is asked before the first record changes, so a refused commit leaves the
            // map as it was and reaches the caller as a StateError.
            if (!canCommit()) {
                throw wendl::StateError(QStringLiteral("consent write refused"));
            }
            for (auto &[id, data] : writes) {
                consents[space + id] = data;
            }
            co_return;
        };
        // The same nickname for each peer; the notice of an accepted text is expected to carry it.
        account.nickname = [](const QString &) { return QStringLiteral("pat"); };
        host->scope = scope;
        host->account = account;
        host->database = db.service.get();
        host->budget = std::make_shared<wendl::BitchatNoiseBudget>(clock, [] { return true; });
        // The host already has its scope, account, database and budget at this point; only the
        // discovery generation follows, once the node has started.
        privates = std::make_shared<BitchatPrivateGeneration>(host, mine, mine->persona(), mine->snapshot());
        scope->privateOwner = privates;

        peer = std::make_unique<ScriptedBitchatPeer>(air, QStringLiteral("11:00:00:00:00:1A"));
        // P's packet size is set before it publishes and A's before the link is opened, so the
        // link comes up with the size of the test's parameter on both sides.
        peer->plugin.maxMtu = GetParam();
        drive(peer->publish());
        p = peer->plugin.address();
        startNode(mine);
        node->node.plugin.maxMtu = GetParam();
        // From here the host's network() answers with the lab's generation. It has to be in place
        // before bindData, and before P's first frame needs a route for an answer.
        host->discovery = generation;
        generation->open(p, BleRole::central);
        // Waits for the link to be ready and for A's first write to P, so a test does not start
        // while the connection is still being set up.
        ASSERT_TRUE(runUntilTrue([&] { return generation->readyLinks().size() == 1 && !peer->writes().empty(); }));
        const wendl::Future<void> bound = privates->bindData(scope->currentRoom);
        ASSERT_TRUE(runUntilTrue([&] { return bound.isReady(); }));
        ASSERT_FALSE(bound.hasError()) << wendl::test::errorText(bound.error()).toStdString();
    }
    // The order matters: work in progress settles, the room is let go, the private side closes
    // while the radio still runs, and only then does the base lab take the radio down.
    void TearDown() override
    {
        wendl::test::settleRealWork();
        scope->currentRoom->release();
        const wendl::Future<void> closed = privates->close();
        EXPECT_TRUE(runUntilTrue([&] { return closed.isReady(); }));
        EXPECT_FALSE(closed.hasError());
        BitchatAirLab::TearDown();
        // The room's radio holds the private side's key lookup, which holds this host.
        scope->privateOwner = nullptr;
        // The host owns the scope and the discovery generation while they lead back to it through
        // the key lookup. Dropping both pointers ends that circle of shared pointers, which would
        // otherwise keep all of them alive.
        host->discovery.reset();
        host->scope.reset();
        peer.reset();
    }

    // P's Noise side towards A, its frames split for the link's writes (the packet less 3).
    void startP(bool initiator)
    {
        // P is told A's peer id and the size of one write: packets of 185 give writes of at most
        // 182 bytes, packets of 512 writes of at most 509.
        const Json started =
            peer->startNoise(initiator, mine->snapshot()->peerId(), scope->at.millis(), GetParam() - 3);
        pId = QByteArray::fromHex(QByteArray::fromStdString(started["id"].get<std::string>()));
        const QByteArray pStatic =
            QByteArray::fromHex(QByteArray::fromStdString(started["publicStatic"].get<std::string>()));
        // The SHA-256 of P's static public key in hex is the name under which A's history and
        // notices know P, unlike the short peer id used on the air.
        pNoise = QString::fromLatin1(wendl::crypto::sha256(pStatic).toHex());
    }
    void deliver(const std::vector<QByteArray> &values) { drive(peer->notifyAll(node->node.address(), values)); }
    // P reads what A wrote until `done` holds of the events so far; P's own answers are kept in
    // `pending` for the test to deliver or hold back.
    bool pUntil(const std::function<bool()> &done)
    {
        // What each poll takes is appended before `done` is asked, so the condition sees the
        // newest events. Events are kept for the whole test, which makes the counts checked at its
        // end counts over everything read so far.
        return runUntilTrue([&] {
            const Json taken = peer->takeWrites();
            for (const Json &event : taken["events"]) {
                events.push_back(event);
            }
            for (QByteArray &value : ScriptedBitchatPeer::writesOf(taken)) {
                pending.push_back(std::move(value));
            }
            return done();
        });
    }
    // The exchange leaves `pending` empty, so a value is handed out once. A test that wants to
    // deliver it twice has to keep the returned copy, as with the relayed message 3.
    std::vector<QByteArray> takePending() { return std::exchange(pending, {}); }
    std::vector<Json> eventsOf(const std::string &kind) const
    {
        std::vector<Json> out;
        for (const Json &event : events) {
            if (event["kind"].get<std::string>() == kind) {
                out.push_back(event);
            }
        }
        return out;
    }
    bool hasEvent(const std::string &kind, const QString &id) const
    {
        // Handshake and peer state events may have no id; the contains check keeps them from being
        // read as if they did.
        for (const Json &event : eventsOf(kind)) {
            if (event.contains("id") && QString::fromStdString(event["id"].get<std::string>()) == id) {
                return true;
            }
        }
        return false;
    }
    std::shared_ptr<BitchatPrivatePeer> privatePeer() const
    {
        // Peers are listed under the hex form of their id. The result is null as long as A has
        // made no peer for P.
        const auto found = privates->peers().find(QString::fromLatin1(pId.toHex()));
        return found == privates->peers().end() ? nullptr : found->second;
    }
    bool stored(const QString &id)
    {
        // True only if the lookup finished, did not fail and found a part. It runs the air while
        // it waits, so it can be used inside another wait's condition.
        const auto part = privates->history()->privatePart(id, pNoise, false, [] { return true; });
        return runUntilTrue([&] { return part.isReady(); }) && !part.hasError() && part.result().has_value();
    }
    QStringList outgoingStates()
    {
        // One entry per outgoing message, as text. With a single message sent, the list goes from
        // 1 to 2 on a delivered receipt and to 3 on a read receipt.
        return rows(*db.raw(), QStringLiteral("SELECT state FROM bitchat_private_messages WHERE outgoing = 1"));
    }
    Json text(const QString &id, const QString &content)
    {
        // toStdString gives UTF-8, so the accented letter of the first text crosses the link as
        // two bytes.
        return Json{{"kind", "message"}, {"id", id.toStdString()}, {"content", content.toStdString()}};
    }
    Json receipt(const char *kind, const QString &id) { return Json{{"kind", kind}, {"id", id.toStdString()}}; }
    // P initiates; A's answer is message 2. Answers P's message 3, held back.
    std::vector<QByteArray> handshakeUpToMessage3()
    {
        startP(true);
        deliver(peer->initiateNoise());
        EXPECT_TRUE(pUntil([&] { return !eventsOf("handshake").empty(); }));
        const std::vector<Json> answers = eventsOf("handshake");
        // Anything but one answer ends the helper with an empty result, since answers[0] below
        // needs an entry. Callers assert that the result is not empty.
        if (answers.size() != 1) {
            ADD_FAILURE() << "A answered message 1 " << answers.size() << " times";
            return {};
        }
        EXPECT_EQ(answers[0]["message"].get<int>(), 2);
        // The sizes are those of the Noise XX pattern with empty payloads. Message 2 is a 32-byte
        // ephemeral key, a 32-byte static key with its 16-byte tag and a 16-byte tag for the
        // payload: 32 + 48 + 16 = 96.
        EXPECT_EQ(answers[0]["bytes"].get<int>(), 96);
        EXPECT_TRUE(eventsOf("handshakeRefused").empty());
        std::vector<QByteArray> third = takePending();
        EXPECT_FALSE(third.empty());
        return third;
    }
};

// P initiates and A answers; P's message 3 opens A's channel, on which A announces its peer state
// once and the two exchange texts with their delivered and read receipts. A relayed copy of
// message 3 changes nothing: no new answer, the same channel, texts still flowing.
TEST_P(BitchatPrivateAirLab, APeerThatInitiatesOpensAChannelForTextsAndReceipts)
{
    const std::vector<QByteArray> third = handshakeUpToMessage3();
    ASSERT_FALSE(third.empty());
    deliver(third);
    ASSERT_TRUE(pUntil([&] { return !eventsOf("peerState").empty(); }));
    ASSERT_TRUE(privatePeer());
    // The channel's pointer is kept as its identity: later comparisons with `opened` fail if a
    // repeated message or a maintenance pass put a new session in its place.
    const auto opened = privatePeer()->noise()->receivingChannel();
    ASSERT_TRUE(opened);
    const std::vector<Json> states = eventsOf("peerState");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["plaintext"].get<std::string>(),
              "2101010200030220" + mine->snapshot()->signingPublicKey().toHex().toStdString());
    EXPECT_EQ(states[0]["capabilities"].get<int>(), 0x300);

    // A relayed copy of message 3.
    deliver(third);
    ASSERT_TRUE(pUntil([&] { return privatePeer() && privatePeer()->conversation(); }));
    EXPECT_EQ(privatePeer()->noise()->receivingChannel(), opened);

    const wendl::Future<void> decided = privatePeer()->conversation()->decide(
        true, std::make_shared<wendl::BitchatConsentAction>([] { return true; }));
    ASSERT_TRUE(runUntilTrue([&] { return decided.isReady(); }));
    ASSERT_FALSE(decided.hasError()) << wendl::test::errorText(decided.error()).toStdString();

    // P's text is stored; A's delivered receipt comes back, and its read receipt once read.
    const QString x = QStringLiteral("p-text-1");
    deliver(peer->sendPrivate(text(x, QStringLiteral("hello \u00e9"))));
    ASSERT_TRUE(pUntil([&] { return hasEvent("delivered", x); }));
    EXPECT_TRUE(stored(x));
    EXPECT_FALSE(hasEvent("read", x));
    // The read is started and not waited for by itself; the wait below runs the air until its
    // receipt reaches P, and by then the future must have finished with true.
    const wendl::Future<bool> read = privatePeer()->conversation()->read(x, [] { return true; });
    ASSERT_TRUE(pUntil([&] { return hasEvent("read", x); }));
    EXPECT_TRUE(read.isReady() && !read.hasError() && read.result());

    // A's text arrives as P's 0x01 TLV; P's receipts mark it delivered, then read.
    const wendl::Future<void> sent =
        privatePeer()->outbox()->send(wendl::BitchatTextPlan::privateMessage(QStringLiteral("hi there")),
                                      std::make_shared<wendl::SocialProfileAction>([] { return true; }));
    ASSERT_TRUE(pUntil([&] { return !eventsOf("message").empty(); }));
    ASSERT_TRUE(runUntilTrue([&] { return sent.isReady(); }));
    EXPECT_FALSE(sent.hasError());
    const Json message = eventsOf("message").at(0);
    EXPECT_EQ(message["content"].get<std::string>(), "hi there");
    const QString id = QString::fromStdString(message["id"].get<std::string>());
    const std::string idBytes = id.toStdString();
    // Type byte 01, then field 00 with the id and field 01 with the content, each behind a length
    // byte. "hi there" has 8 bytes, hence 0108.
    EXPECT_EQ(message["plaintext"].get<std::string>(),
              "0100" + QByteArray(1, char(idBytes.size())).toHex().toStdString() +
                  QByteArray::fromStdString(idBytes).toHex().toStdString() + "0108" +
                  QByteArray("hi there").toHex().toStdString());
    EXPECT_EQ(outgoingStates(), QStringList{QStringLiteral("1")});
    deliver(peer->sendPrivate(receipt("delivered", id)));
    // The receipt is handled some time after its delivery, so the row is polled and not read once.
    EXPECT_TRUE(runUntilTrue([&] { return outgoingStates() == QStringList{QStringLiteral("2")}; }));
    deliver(peer->sendPrivate(receipt("read", id)));
    EXPECT_TRUE(runUntilTrue([&] { return outgoingStates() == QStringList{QStringLiteral("3")}; }));
    // A second delivered, then a text that shows it was taken in: still read.
    deliver(peer->sendPrivate(receipt("delivered", id)));
    const QString after = QStringLiteral("p-text-2");
    deliver(peer->sendPrivate(text(after, QStringLiteral("again"))));
    ASSERT_TRUE(pUntil([&] { return hasEvent("delivered", after); }));
    EXPECT_TRUE(stored(after));
    EXPECT_EQ(outgoingStates(), QStringList{QStringLiteral("3")});

    // A maintenance pass sets the same channel up again without a second peer state.
    privates->maintain();
    const QString last = QStringLiteral("p-text-3");
    deliver(peer->sendPrivate(text(last, QStringLiteral("still here"))));
    ASSERT_TRUE(pUntil([&] { return hasEvent("delivered", last); }));

    // One answer to the handshake in all, one peer state, on the channel message 3 opened.
    EXPECT_EQ(eventsOf("handshake").size(), 1u);
    EXPECT_EQ(eventsOf("peerState").size(), 1u);
    EXPECT_TRUE(eventsOf("undecryptable").empty());
    EXPECT_EQ(privatePeer()->noise()->receivingChannel(), opened);
    EXPECT_FALSE(privatePeer()->failure());
    // Each frame P read must name A's own peer id as its sender, whatever its kind.
    for (const Json &event : events) {
        EXPECT_EQ(event["sender"].get<std::string>(), mine->snapshot()->peerId().toHex().toStdString());
    }
}

// P holds message 3 back and sends a text first: A parks it, and decrypts it right after message 3.
TEST_P(BitchatPrivateAirLab, ATextAheadOfMessage3IsParkedAndTakenInAfterIt)
{
    const std::vector<QByteArray> third = handshakeUpToMessage3();
    ASSERT_FALSE(third.empty());
    const QString early = QStringLiteral("p-early");
    deliver(peer->sendPrivate(text(early, QStringLiteral("before the handshake ends"))));
    // The parked record is the sign that the text has reached A. Only then is message 3 delivered,
    // so the order under test is certain; without the wait both could be handled in one go.
    ASSERT_TRUE(runUntilTrue([&] { return host->held.early.size() == 1; }));
    EXPECT_FALSE(privatePeer()->noise()->receivingChannel());

    deliver(third);
    // The parked text is replayed after the channel has opened, so the wait also asks for the
    // shared list to be empty before the store is checked.
    ASSERT_TRUE(pUntil([&] { return privatePeer() && privatePeer()->conversation() && host->held.early.empty(); }));
    ASSERT_TRUE(privatePeer()->noise()->receivingChannel());
    EXPECT_TRUE(stored(early));
    EXPECT_EQ(eventsOf("handshake").size(), 1u);
    EXPECT_FALSE(privatePeer()->failure());
}

// A ciphertext that fails to decrypt and a text that does not decode are dropped: nothing stored,
// nothing receipted, and the next text is taken in as usual.
TEST_P(BitchatPrivateAirLab, APayloadThatFailsToDecryptOrDecodeLeavesNoTrace)
{
    const std::vector<QByteArray> third = handshakeUpToMessage3();
    ASSERT_FALSE(third.empty());
    deliver(third);
    ASSERT_TRUE(pUntil([&] { return privatePeer() && privatePeer()->conversation(); }));
    const wendl::Future<void> decided = privatePeer()->conversation()->decide(
        true, std::make_shared<wendl::BitchatConsentAction>([] { return true; }));
    ASSERT_TRUE(runUntilTrue([&] { return decided.isReady(); }));

    Json forged = text(QStringLiteral("forged"), QStringLiteral("not from P"));
    forged["forge"] = true;
    deliver(peer->sendPrivate(forged));
    // A text whose content field runs past the payload.
    deliver(peer->sendPrivate(Json{{"kind", "raw"}, {"plaintext", "010003616263010968656c6c6f"}}));
    // This text also marks the end of the two bad payloads: once its receipt is back, one
    // delivered event and one incoming row in all show that they left nothing behind.
    const QString good = QStringLiteral("p-good");
    deliver(peer->sendPrivate(text(good, QStringLiteral("fine"))));
    ASSERT_TRUE(pUntil([&] { return hasEvent("delivered", good); }));
    EXPECT_TRUE(stored(good));
    EXPECT_FALSE(stored(QStringLiteral("forged")));
    EXPECT_EQ(eventsOf("delivered").size(), 1u);
    EXPECT_EQ(rows(*db.raw(), QStringLiteral("SELECT COUNT(*) FROM bitchat_private_messages WHERE outgoing = 0")),
              QStringList{QStringLiteral("1")});
    EXPECT_FALSE(privatePeer()->failure());
}

// An undecided conversation raises a request notice for P's first text only, with no body or
// nickname; once accepted, a text raises a notice with both.
TEST_P(BitchatPrivateAirLab, NoticesFollowTheConversationsConsent)
{
    const std::vector<QByteArray> third = handshakeUpToMessage3();
    ASSERT_FALSE(third.empty());
    deliver(third);
    ASSERT_TRUE(
        pUntil([&] { return privatePeer() && privatePeer()->conversation() && !eventsOf("peerState").empty(); }));
    ASSERT_EQ(privatePeer()->conversation()->state(), wendl::BitchatConsentState::undecided);

    const QString first = QStringLiteral("p-ask-1");
    const QString second = QStringLiteral("p-ask-2");
    deliver(peer->sendPrivate(text(first, QStringLiteral("are you there"))));
    deliver(peer->sendPrivate(text(second, QStringLiteral("hello?"))));
    ASSERT_TRUE(runUntilTrue([&] { return stored(first) && stored(second) && !host->notices.empty(); }));

    const wendl::Future<void> decided = privatePeer()->conversation()->decide(
        true, std::make_shared<wendl::BitchatConsentAction>([] { return true; }));
    ASSERT_TRUE(runUntilTrue([&] { return decided.isReady(); }));
    ASSERT_FALSE(decided.hasError()) << wendl::test::errorText(decided.error()).toStdString();
    const QString accepted = QStringLiteral("p-accepted");
    deliver(peer->sendPrivate(text(accepted, QStringLiteral("thanks"))));
    // The peer handles one payload at a time: the accepted text's notice comes after the others.
    ASSERT_TRUE(runUntilTrue([&] { return !host->notices.empty() && host->notices.back()->messageId == accepted; }));
    // Three texts were stored and two notices raised, so the second text of the undecided
    // conversation raised none.
    ASSERT_EQ(host->notices.size(), 2u);
    const BitchatPrivateNotice &request = *host->notices[0];
    EXPECT_TRUE(request.request);
    EXPECT_EQ(request.messageId, first);
    EXPECT_EQ(request.body, QString());
    EXPECT_EQ(request.nickname, QString());
    EXPECT_EQ(request.noise, pNoise);
    BitchatPrivateNotice &notice = *host->notices[1];
    EXPECT_FALSE(notice.request);
    EXPECT_EQ(notice.messageId, accepted);
    EXPECT_EQ(notice.body, QStringLiteral("thanks"));
    EXPECT_EQ(notice.nickname, QStringLiteral("pat"));
    EXPECT_EQ(notice.kind, BitchatStoredKind::text);
    EXPECT_TRUE(notice.current());
    // Accepting the conversation makes the earlier request notice out of date, while the newer one
    // still holds.
    EXPECT_FALSE(host->notices[0]->current());
    EXPECT_TRUE(stored(accepted));
}

// A starts the conversation and P answers as responder: the channel opens on both sides.
TEST_P(BitchatPrivateAirLab, APeerThatRespondsCompletesAHandshakeAStarted)
{
    // As responder P only gets ready here and sends nothing. It must know A's id, and the test P's
    // id, before A can start.
    startP(false);
    const wendl::Future<void> started = privates->initiate(
        QString::fromLatin1(pId.toHex()), std::make_shared<wendl::SocialProfileAction>([] { return true; }));
    ASSERT_TRUE(pUntil([&] { return !eventsOf("handshake").empty(); }));
    EXPECT_EQ(eventsOf("handshake")[0]["message"].get<int>(), 1);
    EXPECT_EQ(eventsOf("handshake")[0]["bytes"].get<int>(), 32);
    // The opening counts as done once message 1 is out: P's answer is still held in `pending` at
    // this point.
    ASSERT_TRUE(runUntilTrue([&] { return started.isReady(); }));
    EXPECT_FALSE(started.hasError());
    deliver(takePending());
    ASSERT_TRUE(pUntil([&] { return !eventsOf("peerState").empty(); }));
    const std::vector<Json> handshakes = eventsOf("handshake");
    ASSERT_EQ(handshakes.size(), 2u);
    EXPECT_EQ(handshakes[1]["message"].get<int>(), 3);
    // Message 3 holds the initiator's static key with its tag and the tag of an empty payload: 48
    // + 16 = 64.
    EXPECT_EQ(handshakes[1]["bytes"].get<int>(), 64);
    ASSERT_TRUE(privatePeer() && privatePeer()->noise()->receivingChannel());
    EXPECT_EQ(eventsOf("peerState")[0]["key"].get<std::string>(),
              mine->snapshot()->signingPublicKey().toHex().toStdString());

    // P's own peer state gives A its keys.
    const QByteArray pSigning = QByteArray(32, '\x5a');
    deliver(peer->sendPrivate(
        Json{{"kind", "peerState"}, {"capabilities", 0x300}, {"key", pSigning.toHex().toStdString()}}));
    wendl::BitchatPublicKeyReadPtr keys;
    // P's state is handled after its delivery, so the keys are asked for again on each poll until
    // they are there.
    ASSERT_TRUE(runUntilTrue([&] {
        keys = wendl::test::run(privates->publicKeys(pId));
        return keys && keys->keys();
    }));
    EXPECT_EQ(keys->keys()->signingKey(), pSigning);
}

// The whole suite runs once with packets of 185 and once with 512. The same messages are split
// into more writes in the first run, so the results must not depend on how a frame is cut.
INSTANTIATE_TEST_SUITE_P(PacketSizes, BitchatPrivateAirLab, ::testing::Values(185, 512),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Packet" + std::to_string(info.param);
                         });

} // namespace
