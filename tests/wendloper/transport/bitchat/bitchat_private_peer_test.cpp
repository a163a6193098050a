/*
 * Checks the private peers of node A from the handshake to stored messages, with P as a real Noise
 * peer whose messages the test carries by hand. Each frame goes into A's discovery or private
 * generation, the pending work settles, and the frames A sent on link "p" are read back and given
 * to P. The first fixture has no database and covers admission, sessions, parked ciphers, jobs and
 * routes. The second adds a database and an account, and covers conversations, receipts, notices,
 * photos and closing. Time moves only when a test changes the host's clock.
 */
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/bitchat_private_generation.h"
#include "transport/bitchat/bitchat_private_peer.h"

#include "testing/fake_bitchat_generation_scope.h"

#include "service/bitchat/bitchat_peer_moderation.h"
#include "wendloper/service/storage/database_test_support.h"

#include "bitchat/bitchat_frame.h"
#include "features/social/social_profile_action.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/real_work.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

#include <QBuffer>
#include <QImage>

#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

using namespace wendloper;
using wendl::BitchatFrame;

namespace {

// Microseconds, the unit of plusMicros, so 20 * second is 20,000,000.
constexpr std::int64_t second = 1'000'000;
const QString kAccount = QString(64, QLatin1Char('a'));

void settleWork()
{
    EXPECT_TRUE(wendl::test::settleRealWork());
}

// Lets work settle, then tells three outcomes apart: a future that is still waiting, one that
// succeeded and one that failed. Comparing the text makes a call that hangs show up as a different
// result and not as a missing error.
QString failureOf(const wendl::Future<void> &future)
{
    settleWork();
    if (!future.isReady()) {
        return QStringLiteral("(pending)");
    }
    return future.hasError() ? wendl::test::errorText(future.error()) : QStringLiteral("(none)");
}

wendl::Timestamp start()
{
    // A fixed instant in microseconds. Frames carry it in milliseconds: 1,700,000,000,000.
    return wendl::Timestamp::fromMicros(1'700'000'000'000'000);
}

// One persona cycle on a shared manual clock, with its active generation.
std::shared_ptr<wendl::BitchatPersonaCycle> personaCycle(const wendl::ProtocolNow &clock)
{
    auto cycle = wendl::BitchatPersonaCycle::withFactory(
        clock, [](wendl::BitchatGuard live) { return wendl::BitchatPersona::create(std::move(live)); },
        [] { return true; }, [] { return std::int64_t(1); },
        [](wendl::BitchatGenerationPtr) -> QCoro::Task<> { co_return; });
    // The cycle has no active generation to hand out before this pass, and the fixture reads
    // active() right after construction.
    wendl::test::run(wendl::toTask(cycle->maintain()));
    return cycle;
}

// A's surroundings with switches a test can turn while the peers run: the time, the visibility and
// the durable parts. Errors, notices and listener calls are collected for the checks.
struct FakePrivateHost final : BitchatPrivateHost {
    bool scope = true;
    bool visible = true;
    std::shared_ptr<FakeBitchatGenerationScope> generationScope;
    std::shared_ptr<DiscoveryGeneration> discovery;
    std::shared_ptr<wendl::BitchatNoiseBudget> budget;
    wendl::Timestamp at = start();
    int notified = 0;
    // The state the host shares between private peers: the list that counts towards the limit of
    // 256 and the parked early ciphers. Tests look into it directly and also plant records there.
    BitchatPrivateShared held;

    bool scopeCurrent() override { return scope; }
    bool live(const wendl::BitchatGenerationPtr &) override { return true; }
    BitchatGenerationRoomPtr room() override { return generationScope->currentRoom; }
    std::shared_ptr<DiscoveryGeneration> network(const wendl::BitchatGenerationPtr &) override { return discovery; }
    wendl::BitchatGuard visibility() override
    {
        // The guard reads the field each time it is asked, so setting `visible` to false also
        // stops guards handed out earlier.
        return [this] { return visible; };
    }
    std::shared_ptr<BitchatHistoryStore> openHistory(wendl::BitchatGuard owner, QString persona) override
    {
        // Without a database there is no history to open. The plain fixture leaves the pointer
        // null and so runs handshakes and key exchange without stored messages.
        return database ? std::make_shared<BitchatHistoryStore>(kAccount, std::move(owner), *database, std::move(persona))
                        : nullptr;
    }
    const std::shared_ptr<wendl::BitchatNoiseBudget> &noiseBudget() override { return budget; }
    wendl::Timestamp now() override { return at; }
    void notifyListeners() override { ++notified; }
    void reportError(std::exception_ptr error) override { errors.push_back(error); }
    void raiseNotice(std::shared_ptr<BitchatPrivateNotice> notice) override { notices.push_back(std::move(notice)); }
    BitchatPrivateShared &shared() override { return held; }
    std::optional<BitchatPrivateAccount> privateAccount() override { return account; }

    std::optional<BitchatPrivateAccount> account;
    DatabaseService *database = nullptr;
    std::vector<std::exception_ptr> errors;
    std::vector<std::shared_ptr<BitchatPrivateNotice>> notices;
};

// Our node A on one discovery generation with one ready link "p", and the remote device P: a
// Noise peer of its own persona whose handshake messages and ciphertexts travel as frames.
struct PrivatePeerTest : ::testing::Test {
    std::shared_ptr<FakeBitchatGenerationScope> scope = std::make_shared<FakeBitchatGenerationScope>();
    std::shared_ptr<FakeBitchatGenerationAir> air = std::make_shared<FakeBitchatGenerationAir>();
    std::shared_ptr<FakePrivateHost> host = std::make_shared<FakePrivateHost>();
    // Reads the host's time on each call. Members are initialised in the order they are declared,
    // so the host must stand above this line and both persona cycles below it.
    wendl::ProtocolNow clock = [this] { return host->at; };
    std::shared_ptr<wendl::BitchatPersonaCycle> myCycle = personaCycle(clock);
    std::shared_ptr<wendl::BitchatPersonaCycle> theirCycle = personaCycle(clock);
    wendl::BitchatGenerationPtr mine = myCycle->active();
    wendl::BitchatGenerationPtr theirs = theirCycle->active();
    std::shared_ptr<BitchatPrivateGeneration> privates;
    std::shared_ptr<DiscoveryGeneration> discovery;
    // P spends from its own budget. A test can use up A's allowance without keeping P from sending
    // or reading.
    std::shared_ptr<wendl::BitchatNoiseBudget> remoteBudget;
    std::shared_ptr<wendl::BitchatNoisePeer> remote;
    // Handshake messages P has written, oldest first. They wait here until a test delivers them,
    // so it can hold message 3 back or send it twice.
    std::deque<QByteArray> fromRemote;
    // How far sentToRemote has read into the list of frames sent on link "p".
    std::size_t readSent = 0;

    QByteArray ownId() const { return mine->snapshot()->peerId(); }
    QByteArray remoteId() const { return theirs->snapshot()->peerId(); }

    void SetUp() override
    {
        // The private generation gets the host in its constructor, so the scope and the budget are
        // filled in first. The discovery generation is added as soon as it exists.
        host->generationScope = scope;
        host->budget = std::make_shared<wendl::BitchatNoiseBudget>(clock, [] { return true; });
        remoteBudget = std::make_shared<wendl::BitchatNoiseBudget>(clock, [] { return true; });
        privates = std::make_shared<BitchatPrivateGeneration>(host, mine, mine->persona(), mine->snapshot());
        scope->privateOwner = privates;
        // The link's packet size must be known to the air before open() brings the link up.
        air->packet[QStringLiteral("p")] = 512;
        discovery = DiscoveryGeneration::create(scope, air, mine, mine->persona(), mine->snapshot());
        host->discovery = discovery;
        discovery->open(QStringLiteral("p"), BleRole::central);
        settleWork();
        // Binding the data needs the open link and the current room. Everything the durable
        // fixture puts on the host must be there by now, since this is where it is taken up.
        wendl::test::run(wendl::toTask(privates->bindData(scope->currentRoom)));
        ASSERT_TRUE(privates->dataCurrent());
        remote = wendl::BitchatNoisePeer::create(remoteBudget, clock, [] { return true; }, theirs, ownId());
    }
    // The room is released first, then the remote, the private side and discovery begin to close
    // together and settle in one go. None of the closes is awaited alone, so one may depend on
    // another's progress.
    void TearDown() override
    {
        settleWork();
        scope->currentRoom->release();
        wendl::Future<void> closedRemote = remote->close();
        wendl::Future<void> closedPrivate = privates->close();
        wendl::Future<void> closedDiscovery = discovery->close();
        settleWork();
        EXPECT_EQ(failureOf(closedPrivate), QStringLiteral("(none)"));
        EXPECT_EQ(failureOf(closedDiscovery), QStringLiteral("(none)"));
        // A closed private generation must have let go of its room.
        EXPECT_FALSE(privates->room());
        // The room's radio holds the private side's key lookup, which holds this host.
        scope->privateOwner = nullptr;
        // The host points to discovery and scope, and these lead back to the host. Clearing the
        // pointers lets the shared objects be freed between tests.
        host->discovery.reset();
        host->generationScope.reset();
    }

    // The writer queues the message and finishes at once. From P's side the write has succeeded,
    // although nothing reaches A before a test calls deliver.
    wendl::BitchatNoisePeer::HandshakeWriter remoteWriter()
    {
        return [this](QByteArray message, wendl::BitchatGuard) -> QCoro::Task<> {
            fromRemote.push_back(message);
            co_return;
        };
    }
    BitchatFrame frameTo(const QByteArray &recipient, int type, const QByteArray &payload,
                         std::optional<QByteArray> sender = std::nullopt) const
    {
        BitchatFrame::Options options;
        options.recipient = recipient;
        // The frame is encoded and decoded again, so a test hands over what a parser makes of the
        // bytes and not the locally built object. The sender is P unless a test names another one.
        const BitchatFrame local =
            BitchatFrame::v1(payload, sender.value_or(remoteId()), std::uint64_t(start().millis()), 7, type, options);
        return *BitchatFrame::tryDecode(local.byteArray());
    }
    // P's version-2 type-17 frame to us whose payload inflates to `size` zero bytes.
    BitchatFrame compressedCipherTo(qsizetype size, std::optional<QByteArray> sender = std::nullopt) const
    {
        // qCompress gives a 4-byte size and a zlib stream: its 2-byte header, raw DEFLATE, 4-byte check.
        const QByteArray data = qCompress(QByteArray(size, '\0'), 9).mid(6).chopped(4);
        // Appends a number with its most significant byte first. The size 1,179,728 in four bytes
        // becomes 00 12 00 50.
        const auto big = [](QByteArray &out, std::uint64_t value, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) {
                out.append(char((value >> (8 * i)) & 0xff));
            }
        };
        QByteArray out;
        out.append(char(2));
        out.append(char(17));
        out.append(char(7));
        big(out, std::uint64_t(start().millis()), 8);
        out.append(char(BitchatFrame::hasRecipientFlag | BitchatFrame::isCompressedFlag));
        // The payload length covers the four bytes that hold the inflated size as well as the
        // compressed data, so it is 4 more than the data alone.
        big(out, std::uint64_t(4 + data.size()), 4);
        out.append(sender.value_or(remoteId()));
        out.append(ownId());
        big(out, std::uint64_t(size), 4);
        out.append(data);
        const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(out);
        EXPECT_TRUE(frame);
        // Confirms that the payload inflates to exactly the wanted size. The size limits are
        // tested one byte apart, so a helper that was off by one would prove nothing.
        EXPECT_EQ(wendl::BitchatPayload::tryDecode(*frame).value_or(QByteArray()).size(), size);
        return *frame;
    }
    // P's frame as it comes off the air on link "p".
    void deliver(int type, const QByteArray &payload)
    {
        // Goes in through discovery as bytes on link "p", the path a real frame takes, and settles
        // so the caller can check the outcome on the next line.
        discovery->receive({QStringLiteral("p"), BleRole::central, frameTo(ownId(), type, payload).byteArray()});
        settleWork();
    }
    // Handshake messages and ciphertexts A wrote to P since the last call, as (type, payload).
    std::vector<std::pair<int, QByteArray>> sentToRemote()
    {
        std::vector<std::pair<int, QByteArray>> out;
        const std::vector<QByteArray> sent = air->sentTo(QStringLiteral("p"));
        // The position also moves past frames that are skipped, so each frame is looked at once.
        // Calling the helper and ignoring the result is how tests drop what was sent before the
        // step they check.
        for (; readSent < sent.size(); ++readSent) {
            const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(sent[readSent]);
            // Keeps types 16 and 17, the handshake messages and ciphertexts, and only those
            // addressed to P. Announcements and frames to other peers are left out of the counts.
            if (!frame || (frame->type() != 16 && frame->type() != 17) || !frame->recipient() ||
                frame->recipient()->toByteArray() != remoteId()) {
                continue;
            }
            out.emplace_back(frame->type(), *wendl::BitchatPayload::tryDecode(*frame));
        }
        return out;
    }
    // Any answer P makes lands in fromRemote through the writer. After message 2 this is message
    // 3, and P can encrypt from then on.
    void remoteReceives(const QByteArray &message)
    {
        wendl::Future<std::shared_ptr<wendl::BitchatPeerChannel>> handled =
            remote->receiveHandshake(message, [] { return true; }, remoteWriter());
        settleWork();
        ASSERT_TRUE(handled.isReady());
        ASSERT_FALSE(handled.hasError()) << wendl::test::errorText(handled.error()).toStdString();
    }
    std::shared_ptr<BitchatPrivatePeer> peer() const
    {
        // Looks the peer up afresh on each call. After a close or a retry the result may be null
        // or another object, so a test that needs the old one keeps its own pointer.
        const auto found = privates->peers().find(QString::fromLatin1(remoteId().toHex()));
        return found == privates->peers().end() ? nullptr : found->second;
    }
    // P starts; A answers; P's message 3 is held back and returned.
    QByteArray handshakeUpToMessage3()
    {
        // Takes message 1 out of P's queue, gives it to A and reads A's 96-byte answer back. On
        // return P has its sending channel while A still waits for message 3, the state in which
        // early ciphers can occur.
        wendl::Future<void> started = remote->initiate([] { return true; }, remoteWriter());
        settleWork();
        EXPECT_EQ(fromRemote.size(), 1u);
        deliver(16, fromRemote.front());
        fromRemote.pop_front();
        const auto answer = sentToRemote();
        EXPECT_EQ(answer.size(), 1u);
        // Without an answer there is nothing for P to handle, and answer[0] would not exist. The
        // empty result tells the caller to stop.
        if (answer.empty()) {
            return {};
        }
        EXPECT_EQ(answer[0].first, 16);
        EXPECT_EQ(answer[0].second.size(), 96);
        remoteReceives(answer[0].second);
        EXPECT_EQ(fromRemote.size(), 1u);
        QByteArray third = fromRemote.front();
        fromRemote.pop_front();
        return third;
    }
    // A ciphertext with P's peer state, made on P's sending channel but not delivered. It can be
    // made as soon as P has handled message 2, so tests also use it as an early cipher.
    QByteArray remoteCipher(std::uint64_t capabilities = 0x300)
    {
        const auto channel = remote->sendingChannel();
        EXPECT_TRUE(channel);
        return channel ? wendl::test::run(channel->sendPeerState(capabilities, theirs->snapshot()->signingPublicKey()))
                       : QByteArray();
    }
    std::shared_ptr<const wendl::BitchatPeerState> remoteReads(const QByteArray &cipher)
    {
        const auto channel = remote->receivingChannel();
        EXPECT_TRUE(channel);
        if (!channel) {
            return nullptr;
        }
        // The channel takes in the payload and remembers the peer state it held, so the state is
        // read from the channel afterwards.
        wendl::test::run(channel->receive(cipher, [] { return true; }));
        return channel->peerState();
    }
    wendl::BitchatPublicKeyReadPtr keysOfRemote() { return wendl::test::run(privates->publicKeys(remoteId())); }
};

// --- admission ---

TEST_F(PrivatePeerTest, FramesOutsideTheAdmissionRulesMakeNoPeer)
{
    // Calls the private generation directly, since these frames are to be judged by its own
    // admission rules. A handshake payload may have 1 to 2,048 bytes; 19 bytes are too few for a
    // ciphertext and 1,179,729 are one too many.
    const QByteArray other = QByteArray::fromHex("0102030405060708");
    struct Case {
        const char *name;
        BitchatFrame frame;
    };
    const Case cases[] = {
        {"another recipient", frameTo(other, 16, QByteArray(32, 'h'))},
        {"broadcast", frameTo(QByteArray(8, '\xff'), 16, QByteArray(32, 'h'))},
        {"own sender", frameTo(ownId(), 16, QByteArray(32, 'h'), ownId())},
        {"empty handshake", frameTo(ownId(), 16, QByteArray())},
        {"handshake of 2,049 bytes", frameTo(ownId(), 16, QByteArray(2049, 'h'))},
        {"ciphertext of 19 bytes", frameTo(ownId(), 17, QByteArray(19, 'c'))},
        {"ciphertext of 1,179,729 bytes", compressedCipherTo(1'179'729)},
    };
    for (const Case &one : cases) {
        wendl::test::run(privates->receive(one.frame, *discovery, [] { return true; }));
        settleWork();
        EXPECT_TRUE(privates->peers().empty()) << one.name;
        // Both lists must stay empty. A peer left in the shared list would use up one of its
        // places although no frame was accepted.
        EXPECT_TRUE(host->held.peers.empty()) << one.name;
    }
    // A handshake and a ciphertext of the largest sizes are admitted and make the peer.
    wendl::test::run(privates->receive(frameTo(ownId(), 16, QByteArray(2048, 'h')), *discovery, [] { return true; }));
    settleWork();
    // The bytes are no valid handshake, and still the peer exists: admission looks at addresses,
    // type and size, before Noise reads the content.
    EXPECT_TRUE(peer());
    // Here `second` is another sender's id and hides the time constant of the same name. With a
    // sender of its own, the large ciphertext has to make a second peer.
    const QByteArray second = QByteArray::fromHex("0a0b0c0d0e0f0102");
    wendl::test::run(
        privates->receive(compressedCipherTo(1'179'728, second), *discovery, [] { return true; }));
    settleWork();
    EXPECT_TRUE(privates->peers().contains(QString::fromLatin1(second.toHex())));
    EXPECT_EQ(host->held.peers.size(), 2u);
}

// The limit of 256 counts peers in the shared list. The next request gets a null pointer and
// evicts nobody; closing one peer brings the count to 255, and the same id is then accepted.
TEST_F(PrivatePeerTest, The257thSenderGetsNoPeerUntilOneCloses)
{
    std::vector<std::shared_ptr<BitchatPrivatePeer>> made;
    for (int i = 0; i < 256; ++i) {
        // Distinct ids that share the first byte and hold the counter in the last two, so i = 255
        // ends in 00 ff. None of them equals `last`, which starts with 7f.
        QByteArray id(8, '\0');
        id[6] = char(i >> 8);
        id[7] = char(i & 0xff);
        id[0] = '\x7e';
        made.push_back(privates->_peer(id));
        ASSERT_TRUE(made.back()) << i;
    }
    QByteArray last = QByteArray::fromHex("7f00000000000001");
    EXPECT_FALSE(privates->_peer(last));
    wendl::Future<void> closed = made.front()->close();
    EXPECT_EQ(failureOf(closed), QStringLiteral("(none)"));
    EXPECT_EQ(host->held.peers.size(), 255u);
    EXPECT_TRUE(privates->_peer(last));
    EXPECT_FALSE(privates->_peer(ownId()));
}

// --- the handshake over the air ---

TEST_F(PrivatePeerTest, RemoteHandshakeOpensTheChannelAndThePeerStateIsAnnouncedOnce)
{
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    deliver(16, third);
    const auto opened = peer()->noise()->receivingChannel();
    ASSERT_TRUE(opened);
    // announced() gives the channel on which the peer state was sent. Being the open channel
    // itself, it keeps later set-ups from sending the state again.
    EXPECT_EQ(peer()->announced(), opened);

    // A announced its peer state: private files and automatic retry, with its signing key.
    const auto announcement = sentToRemote();
    ASSERT_EQ(announcement.size(), 1u);
    EXPECT_EQ(announcement[0].first, 17);
    const auto state = remoteReads(announcement[0].second);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->capabilities(), 0x300u);
    EXPECT_EQ(state->key().toByteArray(), mine->snapshot()->signingPublicKey());

    // A relayed copy of message 3 leaves the session alone and draws no answer.
    deliver(16, third);
    EXPECT_EQ(peer()->noise()->receivingChannel(), opened);
    EXPECT_TRUE(sentToRemote().empty());

    // P's own peer state gives its keys; nothing is announced again on the same channel.
    EXPECT_FALSE(keysOfRemote()->keys());
    deliver(17, remoteCipher());
    EXPECT_TRUE(sentToRemote().empty());
    const auto read = keysOfRemote();
    ASSERT_TRUE(read->keys());
    EXPECT_EQ(read->keys()->signingKey(), theirs->snapshot()->signingPublicKey());
    EXPECT_EQ(read->keys()->noiseKey(), theirs->snapshot()->noisePublicKey());
    EXPECT_TRUE(read->current());
}

// The budget limits sending, not the session. The channel opens without the announcement,
// announced() stays empty, and that is what makes the next maintenance pass try again.
TEST_F(PrivatePeerTest, APeerStateTheBudgetRefusesIsSentByALaterSetUp)
{
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    // Spends A's whole allowance for P within the current window; the loop ends at the first
    // refusal.
    while (host->budget->allowMessage(remoteId())) {
    }
    deliver(16, third);
    ASSERT_TRUE(peer()->noise()->receivingChannel());
    EXPECT_FALSE(peer()->announced());
    EXPECT_TRUE(sentToRemote().empty());

    // The budget's window passes; the next maintenance sets the channel up again.
    host->at = host->at.plusMicros(second + 1);
    privates->maintain();
    settleWork();
    const auto sent = sentToRemote();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 17);
    const auto state = remoteReads(sent[0].second);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->key().toByteArray(), mine->snapshot()->signingPublicKey());
    EXPECT_EQ(peer()->announced(), peer()->noise()->receivingChannel());
}

// Someone on the air can send rubbish under P's id, so a bad ciphertext must neither be recorded
// as the peer's failure nor replace the session nor draw an answer.
TEST_F(PrivatePeerTest, ACiphertextThatFailsToDecryptIsDroppedWithoutAFailure)
{
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    deliver(16, third);
    sentToRemote();
    const auto opened = peer()->noise()->receivingChannel();
    ASSERT_TRUE(opened);
    QByteArray forged = remoteCipher();
    // Flips one bit in the authentication tag at the end of the ciphertext. The length stays
    // valid, so the frame passes admission and fails only in decryption.
    forged[forged.size() - 1] = char(forged.at(forged.size() - 1) ^ 0x01);
    deliver(17, forged);
    EXPECT_FALSE(peer()->failure());
    EXPECT_EQ(peer()->noise()->receivingChannel(), opened);
    EXPECT_TRUE(sentToRemote().empty());
    EXPECT_FALSE(keysOfRemote()->keys());
}

// P may encrypt as soon as it has made message 3, and its ciphertext can overtake that message. A
// cannot read it yet, so it is parked under the responder attempt and replayed when the channel
// opens.
TEST_F(PrivatePeerTest, ACipherBetweenMessages2And3IsParkedAndReplayedAfterMessage3)
{
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    deliver(17, remoteCipher());
    EXPECT_EQ(host->held.early.size(), 1u);
    deliver(16, third);
    EXPECT_TRUE(host->held.early.empty());
    ASSERT_TRUE(keysOfRemote()->keys());
    EXPECT_EQ(keysOfRemote()->keys()->signingKey(), theirs->snapshot()->signingPublicKey());
}

// Four ciphers are kept per peer and the newest one is turned away: of the payloads a to e the
// last one kept is d. A flood therefore cannot push out what came first.
TEST_F(PrivatePeerTest, EarlyCiphersAreBoundedPerPeerAndExpireAfter20Seconds)
{
    handshakeUpToMessage3();
    for (int i = 0; i < 5; ++i) {
        deliver(17, QByteArray(40, char('a' + i)));
    }
    ASSERT_EQ(host->held.early.size(), 4u);
    EXPECT_EQ(host->held.early.back()->payload, QByteArray(40, 'd'));

    const BitchatEarlyCipherPtr exact = host->held.early[0];
    const BitchatEarlyCipherPtr over = host->held.early[1];
    // Exactly 20 seconds is still in time, one microsecond more is not. Asking too late also
    // retires the record, and a time before it was parked counts as not current as well.
    EXPECT_TRUE(exact->current(exact->parkedAt.plusMicros(20 * second)));
    EXPECT_FALSE(over->current(over->parkedAt.plusMicros(20 * second + 1)));
    EXPECT_TRUE(over->retired);
    EXPECT_FALSE(exact->current(exact->parkedAt.plusMicros(-1)));
    host->at = host->at.plusMicros(20 * second + 1);
    privates->_pruneEarly();
    EXPECT_TRUE(host->held.early.empty());
}

// Two more limits hold across all peers, one on the number of records and one on their bytes.
TEST_F(PrivatePeerTest, EarlyCiphersAreBoundedInAllAndByBytes)
{
    handshakeUpToMessage3();
    const auto parked = [&] { return host->held.early.size(); };
    const auto guard = [] { return true; };
    // Records of other peers fill the shared set.
    auto other = privates->_peer(QByteArray::fromHex("0a0b0c0d0e0f0102"));
    const auto token = std::make_shared<int>(0);
    // 31 records of another peer are planted, so P stays below its own limit of four. P's first
    // cipher is number 32 and fits, the next one is refused.
    for (int i = 0; i < 31; ++i) {
        host->held.early.push_back(std::make_shared<BitchatEarlyCipher>(other, token, QByteArray(40, 'x'), discovery,
                                                                        discovery->routeEpoch(), guard, host->at,
                                                                        privates->dataEpoch()));
    }
    deliver(17, QByteArray(40, '1'));
    EXPECT_EQ(parked(), 32u);
    deliver(17, QByteArray(40, '2'));
    EXPECT_EQ(parked(), 32u);

    host->held.early.resize(2);
    // The two records left hold 40 bytes each, so 80 are taken. One byte more than the rest is
    // refused, exactly the rest is accepted.
    const qsizetype room = BitchatPrivateShared::maxEarlyBytes - 80;
    peer()->_defer(QByteArray(room + 1, 'b'), discovery, discovery->routeEpoch(), guard);
    EXPECT_EQ(parked(), 2u);
    peer()->_defer(QByteArray(room, 'b'), discovery, discovery->routeEpoch(), guard);
    EXPECT_EQ(parked(), 3u);
}

// Parking needs a responder attempt that could still open the channel. Without any session the
// cipher can never be read, so A drops it and sends message 1 of a new handshake, 32 bytes long.
TEST_F(PrivatePeerTest, ACipherWithoutAnySessionStartsAHandshakeInstead)
{
    deliver(17, QByteArray(40, 'c'));
    EXPECT_TRUE(host->held.early.empty());
    const auto sent = sentToRemote();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 16);
    EXPECT_EQ(sent[0].second.size(), 32);
}

// A cipher parked between messages 2 and 3 is replayed after message 3 only while it is at most 20 s old.
struct EarlyAge {
    const char *name;
    // In microseconds, how long before now the cipher is said to have been parked.
    std::int64_t age;
    bool replayed;
};

struct PrivatePeerEarlyAgeTest : PrivatePeerTest, ::testing::WithParamInterface<EarlyAge> {};

TEST_P(PrivatePeerEarlyAgeTest, AParkedCipherIsReplayedOnlyUpTo20SecondsAfterParking)
{
    // The responder's own deadline is 20 s from message 1, so message 3 cannot come that late: the
    // cipher is parked under this handshake's responder attempt as if it had come that long ago.
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    deliver(16, third);
    const auto channel = peer()->noise()->receivingChannel();
    ASSERT_TRUE(channel);
    ASSERT_TRUE(host->held.early.empty());
    // The record carries what a parked cipher is checked against: the peer, the responder attempt
    // that led to this channel, the route epoch and the data epoch. All of them are current here,
    // so only the age decides.
    host->held.early.push_back(std::make_shared<BitchatEarlyCipher>(
        peer(), peer()->noise()->establishedResponder(channel), remoteCipher(), discovery, discovery->routeEpoch(),
        [] { return true; }, host->at.plusMicros(-GetParam().age), privates->dataEpoch()));
    wendl::test::run(peer()->_drainEarly(channel));
    settleWork();
    // The drain takes the record out in both cases; only the one still in time is decrypted and
    // gives A the keys.
    EXPECT_TRUE(host->held.early.empty());
    EXPECT_EQ(bool(keysOfRemote()->keys()), GetParam().replayed);
}

// The two ages lie one microsecond apart on either side of the limit, which is inclusive.
INSTANTIATE_TEST_SUITE_P(Ages, PrivatePeerEarlyAgeTest,
                         ::testing::Values(EarlyAge{"exactly20s", 20 * second, true},
                                           EarlyAge{"20sAnd1us", 20 * second + 1, false}),
                         [](const ::testing::TestParamInfo<EarlyAge> &info) { return std::string(info.param.name); });

// --- initiation ---

TEST_F(PrivatePeerTest, InitiateChecksTheIdAndTheGestureAndStartsTheHandshake)
{
    const QString hex = QString::fromLatin1(remoteId().toHex());
    // Makes a new gesture for each call, since one that has been claimed already is refused, as
    // the third attempt shows.
    const auto action = [] { return std::make_shared<wendl::SocialProfileAction>([] { return true; }); };
    EXPECT_EQ(failureOf(privates->initiate(hex.toUpper(), action())),
              QStringLiteral("StateError: Original private opening unavailable"));
    EXPECT_EQ(failureOf(privates->initiate(hex.left(15), action())),
              QStringLiteral("StateError: Original private opening unavailable"));
    auto used = action();
    used->claim();
    EXPECT_EQ(failureOf(privates->initiate(hex, used)),
              QStringLiteral("StateError: Original private opening unavailable"));
    // The checks come before a peer is made, so a refused opening takes no place in the list.
    EXPECT_TRUE(privates->peers().empty());

    EXPECT_EQ(failureOf(privates->initiate(hex, action())), QStringLiteral("(none)"));
    const auto sent = sentToRemote();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 16);
    remoteReceives(sent[0].second);
    ASSERT_EQ(fromRemote.size(), 1u);
    deliver(16, fromRemote.front());
    const auto third = sentToRemote();
    // A's message 3 comes first; the announcement of its peer state may follow in the same batch,
    // hence at least one entry.
    ASSERT_GE(third.size(), 1u);
    remoteReceives(third[0].second);
    EXPECT_TRUE(remote->receivingChannel());
    EXPECT_TRUE(peer()->noise()->receivingChannel());
}

// A retired peer cannot be used again. The opening waits for its close, then makes another object
// under the same id, and the shared list holds only that one.
TEST_F(PrivatePeerTest, InitiateClosesARetiredPeerFirstAndMakesAFreshOne)
{
    const auto old = privates->_peer(remoteId());
    old->retire();
    const auto action = std::make_shared<wendl::SocialProfileAction>([] { return true; });
    EXPECT_EQ(failureOf(privates->initiate(QString::fromLatin1(remoteId().toHex()), action)), QStringLiteral("(none)"));
    ASSERT_TRUE(peer());
    EXPECT_NE(peer(), old);
    EXPECT_FALSE(peer()->isRetired());
    EXPECT_EQ(host->held.peers, std::vector<std::shared_ptr<BitchatPrivatePeer>>{peer()});
    EXPECT_EQ(sentToRemote().size(), 1u);
}

// The id and the gesture are valid here, so the error differs from the one for bad arguments: it
// says that no place was free.
TEST_F(PrivatePeerTest, InitiateWithAllPeersTakenIsRefused)
{
    for (int i = 0; i < 256; ++i) {
        QByteArray id(8, '\x11');
        id[7] = char(i);
        id[6] = char(i >> 8);
        ASSERT_TRUE(privates->_peer(id));
    }
    const auto action = std::make_shared<wendl::SocialProfileAction>([] { return true; });
    EXPECT_EQ(failureOf(privates->initiate(QString::fromLatin1(remoteId().toHex()), action)),
              QStringLiteral("StateError: Private peer reservation unavailable"));
}

// While a retired peer under the id closes, the discovery generation or the gesture goes.
struct PrivatePeerRetryTest : PrivatePeerTest, ::testing::WithParamInterface<const char *> {};

TEST_P(PrivatePeerRetryTest, InitiateFailsWhenTheWorldChangesWhileARetiredPeerCloses)
{
    const auto old = privates->_peer(remoteId());
    wendl::Completer<void> gate;
    // A job that waits on the gate keeps the retired peer from closing. The opening therefore
    // stays pending long enough for the test to change the world under it.
    wendl::Future<void> held = old->_run([gate]() -> QCoro::Task<> { co_await gate.future(); });
    old->retire();
    const auto action = std::make_shared<wendl::SocialProfileAction>([] { return true; });
    const wendl::Future<void> started = privates->initiate(QString::fromLatin1(remoteId().toHex()), action);
    settleWork();
    ASSERT_FALSE(started.isReady());
    if (std::string(GetParam()) == "route") {
        discovery->retire();
    } else {
        action->retire();
    }
    gate.complete();
    // After the wait the route and the gesture are checked again. Either change ends the opening,
    // with the old peer closed, no new one made and nothing sent.
    EXPECT_EQ(failureOf(started), QStringLiteral("StateError: Original private Retry retired"));
    EXPECT_EQ(failureOf(held), QStringLiteral("(none)"));
    EXPECT_FALSE(peer());
    EXPECT_TRUE(host->held.peers.empty());
    EXPECT_TRUE(sentToRemote().empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, PrivatePeerRetryTest, ::testing::Values("route", "gesture"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// --- jobs, routes and writes ---

TEST_F(PrivatePeerTest, OneJobAtATimeAndWritesFollowTheRoute)
{
    const auto peer = privates->_peer(remoteId());
    ASSERT_TRUE(peer);
    wendl::Completer<void> gate;
    // The job waits on the gate, so the second one meets a busy peer. It is refused at once and
    // not queued.
    wendl::Future<void> first = peer->_run([gate]() -> QCoro::Task<> {
        co_await gate.future();
        wendl::raise<wendl::StateError>("Held");
    });
    wendl::Future<void> second = peer->_run([]() -> QCoro::Task<> { co_return; });
    EXPECT_EQ(failureOf(second), QStringLiteral("StateError: Original private peer still owned"));
    gate.complete();
    // The recorded failure keeps the peer through the maintenance a new link brings.
    EXPECT_EQ(failureOf(first), QStringLiteral("StateError: Held"));

    // Gives the error's text or "(none)", so that each combination of epoch, type and file flag
    // can be checked in one line.
    const auto write = [&](wendl::BitchatToken epoch, int type, bool privateFile) {
        BitchatPrivateWriteOptions options;
        options.privateFile = privateFile;
        try {
            wendl::test::run(peer->_write(discovery, epoch, type, QByteArray(40, 'w'), [] { return true; }, options));
        } catch (...) {
            return wendl::test::errorText(std::current_exception());
        }
        return QStringLiteral("(none)");
    };
    // Files may travel only as type 17. The wrong type is an argument error found before anything
    // goes on the air.
    EXPECT_EQ(write(discovery->routeEpoch(), 16, true),
              QStringLiteral("ArgumentError: Private-file carrier must be Noise"));
    EXPECT_TRUE(sentToRemote().empty());
    EXPECT_EQ(write(discovery->routeEpoch(), 17, false), QStringLiteral("(none)"));
    EXPECT_EQ(sentToRemote().size(), 1u);

    // The last ready link goes and a new one comes: the old route epoch no longer writes.
    const wendl::BitchatToken old = discovery->routeEpoch();
    discovery->disconnected(QStringLiteral("p"), BleRole::central);
    discovery->open(QStringLiteral("q"), BleRole::central);
    settleWork();
    // The epoch taken before the link was lost is no longer the route's, although a new link is
    // ready. refusal() tells which condition failed: first the route's identity, then the
    // visibility with a current epoch.
    EXPECT_EQ(write(old, 17, false), QStringLiteral("StateError: Original private radio unavailable"));
    EXPECT_EQ(peer->refusal(), BitchatRouteRefusal::routeIdentity);
    host->visible = false;
    EXPECT_EQ(write(discovery->routeEpoch(), 17, false), QStringLiteral("StateError: Original private radio unavailable"));
    EXPECT_EQ(peer->refusal(), BitchatRouteRefusal::visibility);
}

// The guard is asked twice, before the frame is built and again right before it is written.
// Permission that ends in between must still stop the write.
TEST_F(PrivatePeerTest, AGuardFailingAfterTheFrameIsBuiltWritesNothing)
{
    const auto peer = privates->_peer(remoteId());
    ASSERT_TRUE(peer);
    int asks = 0;
    // True on the first question and false from the second on; the count of 2 at the end shows
    // that nobody asked a third time.
    const wendl::BitchatGuard once = [&asks] { return ++asks == 1; };
    try {
        wendl::test::run(peer->_write(discovery, discovery->routeEpoch(), 17, QByteArray(40, 'w'), once, {}));
        ADD_FAILURE() << "written";
    } catch (...) {
        EXPECT_EQ(wendl::test::errorText(std::current_exception()),
                  QStringLiteral("StateError: Original private radio retired"));
    }
    EXPECT_EQ(asks, 2);
    EXPECT_TRUE(sentToRemote().empty());
}

TEST_F(PrivatePeerTest, AWithdrawnPayloadIsRefusedAsWithdrawnOnEveryLaterCheck)
{
    const auto peer = privates->_peer(remoteId());
    ASSERT_TRUE(peer);
    wendl::Future<void> started = remote->initiate([] { return true; }, remoteWriter());
    settleWork();
    ASSERT_EQ(fromRemote.size(), 1u);
    // The link's guard holds for the peer's first two checks and then goes; it is not asked again.
    int asks = 0;
    bool askedAfterRefusal = false;
    const wendl::BitchatGuard link = [&] {
        // The questions go: first and second true, third false. A fourth would set the flag,
        // because a withdrawn payload must stay withdrawn without its guard being asked again.
        if (asks >= 3) {
            askedAfterRefusal = true;
        }
        return ++asks < 3;
    };
    wendl::test::run(peer->receive(16, fromRemote.front(), discovery, link));
    settleWork();
    EXPECT_GE(asks, 3);
    EXPECT_FALSE(askedAfterRefusal);
    ASSERT_TRUE(peer->lastReceive());
    // The reason recorded for the last receive says that the payload was withdrawn, which sets it
    // apart from one that was invalid. No answer was sent and no channel opened.
    EXPECT_EQ(peer->lastReceive()->purpose.value_or(QString()), QStringLiteral("receive.withdrawn"));
    EXPECT_TRUE(sentToRemote().empty());
    EXPECT_FALSE(peer->noise()->receivingChannel());
}

// Maintenance removes peers that have nothing to do, which frees their places. One with a recorded
// failure stays, so the failure can still be seen.
TEST_F(PrivatePeerTest, AnIdlePeerRetiresAfterMaintenanceWhileOneWithAFailureStays)
{
    const auto idle = privates->_peer(remoteId());
    const auto failing = privates->_peer(QByteArray::fromHex("0a0b0c0d0e0f0102"));
    wendl::Future<void> failed = failing->_run([]() -> QCoro::Task<> {
        wendl::raise<wendl::StateError>("Broken");
        // Never reached, but a co_ keyword is what makes the lambda a coroutine.
        co_return;
    });
    EXPECT_EQ(failureOf(failed), QStringLiteral("StateError: Broken"));
    privates->maintain();
    settleWork();
    EXPECT_TRUE(idle->isRetired());
    EXPECT_FALSE(failing->isRetired());
    EXPECT_EQ(privates->peers().size(), 1u);
    EXPECT_EQ(host->held.peers, std::vector<std::shared_ptr<BitchatPrivatePeer>>{failing});
}

TEST_F(PrivatePeerTest, AFormatErrorFromTheWireIsNotRecorded)
{
    const auto peer = privates->_peer(remoteId());
    // The last argument marks the job as work on received bytes. The caller sees the same
    // FormatError both times, yet only the job without the mark records it as the peer's failure:
    // bad input from the air is not A's own fault.
    wendl::Future<void> wire = peer->_run(
        []() -> QCoro::Task<> {
            wendl::raise<wendl::FormatError>("Invalid Bitchat ciphertext");
            co_return;
        },
        true);
    EXPECT_EQ(failureOf(wire), QStringLiteral("FormatError: Invalid Bitchat ciphertext"));
    EXPECT_FALSE(peer->failure());
    wendl::Future<void> local = peer->_run([]() -> QCoro::Task<> {
        wendl::raise<wendl::FormatError>("Invalid Bitchat ciphertext");
        co_return;
    });
    EXPECT_EQ(failureOf(local), QStringLiteral("FormatError: Invalid Bitchat ciphertext"));
    EXPECT_TRUE(peer->failure());
}

} // namespace

// --- the durable side ---

namespace {

// The durable tests' outbox room. It keeps one moderation record per fingerprint and can be told
// to fail a single return of a loan.
struct OutboxRoom final : BitchatOutboxRoom {
    std::unique_ptr<BitchatHistoryStore> store;
    std::map<QString, std::shared_ptr<BitchatPeerModeration>> records;

    bool current() override { return true; }
    BitchatHistoryStore *historyStore() override { return store.get(); }
    wendl::Future<std::shared_ptr<BitchatPeerModeration>> moderation(const QString &fingerprint) override
    {
        auto &record = records[fingerprint];
        if (!record) {
            record = std::make_shared<BitchatPeerModeration>([] { return true; }, *store, fingerprint);
        }
        // The record is passed as a parameter because the coroutine may outlive the temporary
        // lambda; parameters are kept in its frame, captures are not.
        return wendl::share([](std::shared_ptr<BitchatPeerModeration> r)
                                -> QCoro::Task<std::shared_ptr<BitchatPeerModeration>> {
            co_await r->ready();
            co_return r;
        }(record));
    }
    void giveBack(const BitchatModerationLoan &) override
    {
        // The exchange clears the error before it is thrown, so exactly one return fails and a
        // retried close succeeds.
        if (std::exception_ptr fault = std::exchange(failNextGiveBack, nullptr)) {
            std::rethrow_exception(fault);
        }
    }

    // The next loan given back fails with this error.
    std::exception_ptr failNextGiveBack;
};

// The same node with a real database: the room's history, the consent records in memory.
struct PrivatePeerDataTest : PrivatePeerTest {
    test::DatabaseFixture db;
    std::shared_ptr<OutboxRoom> outboxRoom = std::make_shared<OutboxRoom>();
    // Records by space and id joined, the same key in the reader and the writer below.
    std::map<QString, QString> consents;
    bool failConsentWrite = false;

    void SetUp() override
    {
        wendl::test::run(db.service->database());
        outboxRoom->store = std::make_unique<BitchatHistoryStore>(kAccount, [] { return true; }, *db.service,
                                                                 QString(16, QLatin1Char('0')));
        const BitchatAttachmentPreparer same = [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
            co_return source;
        };
        const wendl::BitchatGuard yes = [] { return true; };
        BitchatPrivateAccount account;
        account.inbox = {kAccount, kAccount, db.service.get(), yes, yes, same, same};
        account.outbox = {kAccount, kAccount, db.service.get(), yes, yes, same};
        account.room = outboxRoom;
        account.personas = myCycle;
        account.readConsent = [this](QString space, QString id) -> QCoro::Task<std::optional<QString>> {
            const auto found = consents.find(space + id);
            co_return found == consents.end() ? std::nullopt : std::optional<QString>(found->second);
        };
        account.commitConsent = [this](QString space, wendl::BitchatPrivateConsent::Writes writes, QStringList,
                                       wendl::BitchatGuard canCommit) -> QCoro::Task<> {
            // Fails ahead of the guard and of any change, so an unsettled decision really is
            // absent from the map.
            if (failConsentWrite) {
                throw wendl::StateError(QStringLiteral("consent write failed"));
            }
            if (!canCommit()) {
                throw wendl::StateError(QStringLiteral("consent write refused"));
            }
            for (auto &[id, data] : writes) {
                consents[space + id] = data;
            }
            co_return;
        };
        account.nickname = [](const QString &) { return QStringLiteral("pat"); };
        // The account and the database go onto the host before the base set-up, because that one
        // binds the private data at its end. Set later, they would come too late for the binding.
        host->account = account;
        host->database = db.service.get();
        PrivatePeerTest::SetUp();
    }
    QString remoteNoise() const
    {
        // P's name in the history, the outbox and the notices: the SHA-256 of its Noise public key
        // in hex, and not the peer id from the frames.
        return QString::fromLatin1(wendl::crypto::sha256(theirs->snapshot()->noisePublicKey()).toHex());
    }
    // P opens the channel; each side reads the other's peer state, P's announcing `capabilities`.
    void open(std::uint64_t capabilities = 0x300)
    {
        const QByteArray third = handshakeUpToMessage3();
        ASSERT_FALSE(third.isEmpty());
        deliver(16, third);
        ASSERT_TRUE(peer() && peer()->conversation());
        // Only A's announcement has been sent so far, so each waiting payload must read as a peer
        // state. Reading it here also leaves the sent list clear for the test.
        for (const auto &[type, payload] : sentToRemote()) {
            ASSERT_TRUE(remoteReads(payload));
        }
        // The conversation is bound before this arrives. What P announces decides later whether A
        // takes files from it.
        deliver(17, remoteCipher(capabilities));
    }
    // Records the user's yes to the conversation and expects it to be written. It needs the
    // channel's conversation, so open() comes first.
    void accept()
    {
        const wendl::Future<void> decided = peer()->conversation()->decide(
            true, std::make_shared<wendl::BitchatConsentAction>([] { return true; }));
        EXPECT_EQ(failureOf(decided), QStringLiteral("(none)"));
    }
    QByteArray text(const QString &id, const QString &body)
    {
        // Only encrypts; the test delivers the result, and may damage it first. Note the order:
        // sendMessage takes the body before the id, this helper the id before the body.
        return wendl::test::run(remote->sendingChannel()->sendMessage(body, id));
    }
    QStringList incoming()
    {
        // Ids of stored incoming messages in the order they were taken in.
        return test::rows(*db.raw(), QStringLiteral("SELECT message_id FROM bitchat_private_messages "
                                                    "WHERE outgoing = 0 ORDER BY sequence"));
    }
};

QByteArray jpeg()
{
    // A real picture encoded as JPEG, since the photo is expected to be stored as an image.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(qRgb(90, 140, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPEG"));
    return bytes;
}

} // namespace

TEST_F(PrivatePeerDataTest, TheOpenChannelBindsAConversationOutboxAndPeerRowUntilTheRouteEpochChanges)
{
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    deliver(16, third);
    // Kept by pointer, because the peer leaves the map when it closes and is still checked after
    // that.
    const std::shared_ptr<BitchatPrivatePeer> p = peer();
    ASSERT_TRUE(p);
    const auto first = p->conversation();
    ASSERT_TRUE(first);
    EXPECT_EQ(p->view(), first);
    EXPECT_EQ(first->consent()->remoteNoise(), remoteNoise());
    const auto outbox = p->outbox();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->remoteNoise(), remoteNoise());
    EXPECT_FALSE(p->failure());
    EXPECT_EQ(p->announced(), p->noise()->receivingChannel());
    const auto row = wendl::test::run(wendl::toTask(privates->history()->peer(remoteNoise(), [] { return true; })));
    EXPECT_TRUE(row);

    // Another set-up on the same channel and route keeps what is bound.
    privates->maintain();
    settleWork();
    EXPECT_EQ(p->conversation(), first);
    EXPECT_EQ(p->outbox(), outbox);

    // A new route epoch binds a new conversation on the same channel and keeps the same key's outbox.
    discovery->disconnected(QStringLiteral("p"), BleRole::central);
    discovery->open(QStringLiteral("q"), BleRole::central);
    settleWork();
    privates->maintain();
    settleWork();
    // A conversation belongs to one route epoch and is replaced when the last link goes. The
    // outbox belongs to the remote key, which is the same, so it lives on across routes.
    const auto second = p->conversation();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->current());
    EXPECT_EQ(p->view(), second);
    EXPECT_EQ(p->outbox(), outbox);

    // Closing the peer closes both and shows nothing.
    const wendl::Future<void> closed = p->close();
    // Closing the peer takes the conversation and the outbox with it; both objects held by the
    // test must notice.
    EXPECT_EQ(failureOf(closed), QStringLiteral("(none)"));
    EXPECT_FALSE(p->conversation());
    EXPECT_FALSE(p->outbox());
    EXPECT_FALSE(p->view());
    EXPECT_FALSE(second->current());
    EXPECT_TRUE(outbox->closed());
}

// The conversation's moderation loan cannot be given back, so closing its data fails.
TEST_F(PrivatePeerDataTest, InitiateRecordsAFailedCloseOfARetiredPeerAsItsFailure)
{
    open();
    const auto old = peer();
    ASSERT_TRUE(old && old->conversation() && old->outbox());
    sentToRemote();
    outboxRoom->failNextGiveBack = std::make_exception_ptr(wendl::StateError(QStringLiteral("close broke")));
    old->retire();
    const auto action = std::make_shared<wendl::SocialProfileAction>([] { return true; });
    // The opening reports why the old peer could not be closed. It records the same error on that
    // peer, and sends no handshake while the old one is unsettled.
    EXPECT_EQ(failureOf(privates->initiate(QString::fromLatin1(remoteId().toHex()), action)),
              QStringLiteral("StateError: close broke"));
    ASSERT_TRUE(old->failure());
    // Wraps the recorded error in a failed future so that failureOf can turn it into text.
    EXPECT_EQ(failureOf(wendl::Future<void>::failed(old->failure())), QStringLiteral("StateError: close broke"));
    EXPECT_TRUE(sentToRemote().empty());
    // A retried close goes through.
    EXPECT_EQ(failureOf(old->close(true)), QStringLiteral("(none)"));
}

// Follows one text from P into A's store and the receipt back to P. The receipt is decrypted by
// P's own channel, so it must be readable there and name the right message.
TEST_F(PrivatePeerDataTest, ATextOfTheOpenChannelIsStoredByTheConversationAndItsDeliveryReceiptGoesBack)
{
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    deliver(16, third);
    ASSERT_TRUE(peer() && peer()->conversation());
    // Drops A's announcement unread. P can still decrypt the receipt that follows it.
    sentToRemote();
    const wendl::Future<void> decided = peer()->conversation()->decide(
        true, std::make_shared<wendl::BitchatConsentAction>([] { return true; }));
    EXPECT_EQ(failureOf(decided), QStringLiteral("(none)"));

    const QString id = QStringLiteral("text-x");
    deliver(17, wendl::test::run(remote->sendingChannel()->sendMessage(QStringLiteral("hello"), id)));
    const auto stored = wendl::test::run(wendl::toTask(
        privates->history()->privatePart(id, remoteNoise(), false, [] { return true; })));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(peer()->failure());

    // P decrypts A's delivered receipt for the text.
    QStringList receipts;
    for (const auto &[type, payload] : sentToRemote()) {
        EXPECT_EQ(type, 17);
        // The cast gives null for events of another kind, so only receipts are listed. A single
        // "d:" entry shows that storing a text does not count as reading it.
        const auto event = std::dynamic_pointer_cast<const wendl::BitchatChannelReceipt>(
            wendl::test::run(remote->receivingChannel()->receive(payload, [] { return true; })));
        if (event) {
            receipts.append((event->receipt().kind() == wendl::BitchatReceiptKind::read ? QStringLiteral("r:")
                                                                                        : QStringLiteral("d:")) +
                            event->receipt().messageId());
        }
    }
    EXPECT_EQ(receipts, QStringList{QStringLiteral("d:") + id});
}

TEST_F(PrivatePeerDataTest, ReceiptsOfTheOpenChannelMarkOurPartDeliveredThenRead)
{
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    deliver(16, third);
    ASSERT_TRUE(peer() && peer()->conversation() && peer()->outbox());
    sentToRemote();
    const wendl::Future<void> decided = peer()->conversation()->decide(
        true, std::make_shared<wendl::BitchatConsentAction>([] { return true; }));
    EXPECT_EQ(failureOf(decided), QStringLiteral("(none)"));
    const wendl::Future<void> sent =
        peer()->outbox()->send(wendl::BitchatTextPlan::privateMessage(QStringLiteral("hi")),
                               std::make_shared<wendl::SocialProfileAction>([] { return true; }));
    EXPECT_EQ(failureOf(sent), QStringLiteral("(none)"));

    // P reads A's text as its private message.
    QString id;
    // The outbox chose the id, so the test learns it from the message P decrypted and uses it in
    // P's receipts.
    for (const auto &[type, payload] : sentToRemote()) {
        const auto event = std::dynamic_pointer_cast<const wendl::BitchatChannelMessage>(
            wendl::test::run(remote->receivingChannel()->receive(payload, [] { return true; })));
        if (event) {
            EXPECT_EQ(event->message().content(), QStringLiteral("hi"));
            id = event->message().messageId();
        }
    }
    ASSERT_FALSE(id.isEmpty());
    const auto state = [this] {
        return test::rows(*db.raw(), QStringLiteral("SELECT state FROM bitchat_private_messages WHERE outgoing = 1"));
    };
    EXPECT_EQ(state(), QStringList{QStringLiteral("1")});
    const auto answer = [&](wendl::BitchatReceiptKind kind) {
        deliver(17, wendl::test::run(remote->sendingChannel()->sendReceipt(kind, id)));
    };
    answer(wendl::BitchatReceiptKind::delivered);
    EXPECT_EQ(state(), QStringList{QStringLiteral("2")});
    answer(wendl::BitchatReceiptKind::read);
    EXPECT_EQ(state(), QStringList{QStringLiteral("3")});
    // A delivered receipt that comes after the read one must not take the state back from 3 to 2.
    answer(wendl::BitchatReceiptKind::delivered);
    EXPECT_EQ(state(), QStringList{QStringLiteral("3")});
    EXPECT_FALSE(peer()->failure());
}

// An undecided conversation may store texts but shows little of them: one notice without body or
// nickname, however many follow. After the user accepts, each newly stored text raises a full one.
TEST_F(PrivatePeerDataTest, ARequestNotifiesItsFirstMessageOnlyAndAnAcceptedTextCarriesBodyAndNickname)
{
    open();
    ASSERT_EQ(peer()->conversation()->state(), wendl::BitchatConsentState::undecided);
    deliver(17, text(QStringLiteral("t1"), QStringLiteral("hello")));
    deliver(17, text(QStringLiteral("t2"), QStringLiteral("again")));
    EXPECT_EQ(incoming(), (QStringList{QStringLiteral("t1"), QStringLiteral("t2")}));
    ASSERT_EQ(host->notices.size(), 1u);
    const BitchatPrivateNotice &request = *host->notices[0];
    EXPECT_TRUE(request.request);
    EXPECT_EQ(request.messageId, QStringLiteral("t1"));
    EXPECT_EQ(request.body, QString());
    EXPECT_EQ(request.nickname, QString());
    EXPECT_EQ(request.noise, remoteNoise());
    EXPECT_EQ(request.persona, QString::fromLatin1(ownId().toHex()));
    EXPECT_EQ(request.account, kAccount);
    EXPECT_EQ(request.owner, kAccount);
    EXPECT_EQ(request.kind, BitchatStoredKind::text);

    accept();
    deliver(17, text(QStringLiteral("t3"), QStringLiteral("third")));
    // The same message once more is not newly stored and raises nothing.
    deliver(17, text(QStringLiteral("t3"), QStringLiteral("third")));
    // Four deliveries, two notices: t2 came second in an undecided request and the repeated t3 was
    // stored already.
    ASSERT_EQ(host->notices.size(), 2u);
    const BitchatPrivateNotice &accepted = *host->notices[1];
    EXPECT_FALSE(accepted.request);
    EXPECT_EQ(accepted.messageId, QStringLiteral("t3"));
    EXPECT_EQ(accepted.body, QStringLiteral("third"));
    EXPECT_EQ(accepted.nickname, QStringLiteral("pat"));
    EXPECT_GT(accepted.sequence, request.sequence);
    EXPECT_TRUE(host->notices[1]->current());
    // The decision outdates the request's notice, while the peer's latest notice remains current.
    EXPECT_FALSE(host->notices[0]->current());
    EXPECT_EQ(peer()->notice(), host->notices[1]);
    EXPECT_TRUE(host->errors.empty());
    EXPECT_FALSE(peer()->failure());
}

// Two ways to be invalid, a broken tag and readable bytes with broken fields. Neither may leave a
// row, a receipt, a notice or a failure, and the channel must go on working.
TEST_F(PrivatePeerDataTest, APayloadThatFailsToDecryptOrDecodeIsNotStoredReceiptedOrNotified)
{
    open();
    accept();
    sentToRemote();
    QByteArray forged = text(QStringLiteral("forged"), QStringLiteral("x"));
    forged[forged.size() - 1] = char(forged.at(forged.size() - 1) ^ 0x01);
    deliver(17, forged);
    // A private message whose fields do not decode.
    deliver(17, wendl::test::run(remote->sendingChannel()->session()->sendCipher()->encrypt(QByteArray("\x01\xff\xff", 3))));
    EXPECT_TRUE(incoming().isEmpty());
    EXPECT_TRUE(host->notices.empty());
    EXPECT_TRUE(sentToRemote().empty());
    EXPECT_FALSE(peer()->failure());

    // The channel goes on: the next text is stored, receipted and notified.
    deliver(17, text(QStringLiteral("good"), QStringLiteral("fine")));
    EXPECT_EQ(incoming(), QStringList{QStringLiteral("good")});
    EXPECT_EQ(host->notices.size(), 1u);
    EXPECT_EQ(sentToRemote().size(), 1u);
}

namespace {

// One combination of the user's decision and P's announced capabilities, with `file` telling
// whether the photo should be stored.
struct PhotoCase {
    const char *name;
    bool accepted;
    std::uint64_t capabilities;
    bool file;
};

struct PrivatePeerPhotoTest : PrivatePeerDataTest, ::testing::WithParamInterface<PhotoCase> {};

} // namespace

TEST_P(PrivatePeerPhotoTest, APhotoIsAFileOnlyWhileConsentIsAcceptedAndThePeerAnnouncedPrivateFiles)
{
    const PhotoCase &one = GetParam();
    open(one.capabilities);
    if (one.accepted) {
        accept();
    }
    const auto packet = wendl::BitchatFilePacket::local(
        jpeg(), QStringLiteral("img_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.jpg"), QStringLiteral("image/jpeg"));
    // Past the link's frame size a photo comes reassembled from fragments: handed to the generation whole.
    const QByteArray cipher = wendl::test::run(remote->sendingChannel()->sendFile(packet, [] { return true; }));
    wendl::test::run(privates->receive(frameTo(ownId(), 17, cipher), *discovery, [] { return true; }));
    settleWork();
    EXPECT_FALSE(peer()->failure());
    if (!one.file) {
        // A refused photo is dropped quietly: no row and no notice, and the check above has shown
        // no failure either.
        EXPECT_TRUE(incoming().isEmpty());
        EXPECT_TRUE(host->notices.empty());
        return;
    }
    EXPECT_EQ(incoming().size(), 1);
    ASSERT_EQ(host->notices.size(), 1u);
    BitchatPrivateNotice &notice = *host->notices[0];
    EXPECT_EQ(notice.kind, BitchatStoredKind::image);
    EXPECT_FALSE(notice.request);
    // A photo has no text to show, so the notice's body is empty even in an accepted conversation;
    // the nickname is there.
    EXPECT_EQ(notice.body, QString());
    EXPECT_EQ(notice.nickname, QStringLiteral("pat"));
    EXPECT_EQ(notice.noise, remoteNoise());
    EXPECT_EQ(notice.messageId, incoming().front());
    EXPECT_TRUE(notice.current());
}

// The third case differs from the first only in the capabilities: 0x300 without 0x100 leaves
// 0x200, and the photo is refused although the conversation is accepted.
INSTANTIATE_TEST_SUITE_P(Acceptance, PrivatePeerPhotoTest,
                         ::testing::Values(PhotoCase{"accepted", true, 0x300, true},
                                           PhotoCase{"undecided", false, 0x300, false},
                                           PhotoCase{"withoutPrivateFiles", true, 0x200, false}),
                         [](const ::testing::TestParamInfo<PhotoCase> &info) { return std::string(info.param.name); });

// The conversation and the outbox do not wait for the announcement. A refused one leaves them
// bound and usable, and the later set-up sends it without replacing either the channel or the
// conversation.
TEST_F(PrivatePeerDataTest, APeerStateTheBudgetRefusesStillBindsConversationAndOutboxAndALaterSetUpSendsIt)
{
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    while (host->budget->allowMessage(remoteId())) {
    }
    deliver(16, third);
    ASSERT_TRUE(peer());
    const auto conversation = peer()->conversation();
    ASSERT_TRUE(conversation);
    EXPECT_TRUE(peer()->outbox());
    EXPECT_EQ(peer()->view(), conversation);
    EXPECT_FALSE(peer()->announced());
    EXPECT_TRUE(sentToRemote().empty());

    // One microsecond past the budget's one-second window, so A may send to P again.
    host->at = host->at.plusMicros(second + 1);
    privates->maintain();
    settleWork();
    const auto sent = sentToRemote();
    ASSERT_EQ(sent.size(), 1u);
    const auto state = remoteReads(sent[0].second);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->capabilities(), 0x300u);
    EXPECT_EQ(peer()->announced(), peer()->noise()->receivingChannel());
    EXPECT_EQ(peer()->conversation(), conversation);
}

// A decision that could not be written is kept for recovery and belongs to the key it was made
// for. If another key's channel opens on a peer holding it, the new conversation is refused so
// that the decision is not applied to the wrong device.
TEST_F(PrivatePeerDataTest, AKeptRecoveryMeetingAnotherKeyRefusesTheNewConversation)
{
    // Q, a device of another key, opens a channel; the user's decision there cannot be written.
    const auto otherCycle = personaCycle(clock);
    const wendl::BitchatGenerationPtr other = otherCycle->active();
    const QByteArray otherId = other->snapshot()->peerId();
    const auto otherNoise = wendl::BitchatNoisePeer::create(remoteBudget, clock, [] { return true; }, other, ownId());
    std::deque<QByteArray> fromOther;
    const wendl::BitchatNoisePeer::HandshakeWriter toA = [&fromOther](QByteArray message,
                                                                      wendl::BitchatGuard) -> QCoro::Task<> {
        fromOther.push_back(message);
        co_return;
    };
    // Carries exactly one handshake message from Q to A. It builds the frame itself because
    // deliver() sends under P's id.
    const auto deliverFromOther = [&] {
        ASSERT_EQ(fromOther.size(), 1u);
        discovery->receive(
            {QStringLiteral("p"), BleRole::central, frameTo(ownId(), 16, fromOther.front(), otherId).byteArray()});
        fromOther.pop_front();
        settleWork();
    };
    wendl::Future<void> started = otherNoise->initiate([] { return true; }, toA);
    settleWork();
    deliverFromOther();
    std::optional<QByteArray> answer;
    // sentToRemote skips frames to anyone but P, so Q's answer is searched for by recipient in
    // everything sent on the link.
    for (const QByteArray &bytes : air->sentTo(QStringLiteral("p"))) {
        const auto frame = BitchatFrame::tryDecode(bytes);
        if (frame && frame->type() == 16 && frame->recipient() && frame->recipient()->toByteArray() == otherId) {
            answer = wendl::BitchatPayload::tryDecode(*frame);
        }
    }
    ASSERT_TRUE(answer);
    wendl::Future<std::shared_ptr<wendl::BitchatPeerChannel>> handled =
        otherNoise->receiveHandshake(*answer, [] { return true; }, toA);
    settleWork();
    deliverFromOther();
    const auto otherPeer = privates->peers().at(QString::fromLatin1(otherId.toHex()));
    const auto otherConversation = otherPeer->conversation();
    ASSERT_TRUE(otherConversation);
    failConsentWrite = true;
    EXPECT_EQ(failureOf(otherConversation->decide(true, std::make_shared<wendl::BitchatConsentAction>(
                                                            [] { return true; }))),
              QStringLiteral("StateError: consent write failed"));
    EXPECT_EQ(failureOf(otherPeer->close()), QStringLiteral("(none)"));
    // The close succeeds although the decision is unsettled; what could not be written is kept on
    // the peer.
    ASSERT_TRUE(otherPeer->recovery());
    failConsentWrite = false;

    // P's peer keeps that decision, then P's own channel opens.
    const auto p = privates->_peer(remoteId());
    // Puts Q's unsettled conversation on P's peer, which sets up the mismatch of keys before P's
    // handshake begins.
    p->_retainRecovery(otherConversation);
    ASSERT_TRUE(p->recovery());
    const QByteArray third = handshakeUpToMessage3();
    ASSERT_FALSE(third.isEmpty());
    deliver(16, third);
    ASSERT_TRUE(p->noise()->receivingChannel());
    ASSERT_TRUE(p->failure());
    EXPECT_EQ(wendl::test::errorText(p->failure()),
              QStringLiteral("StateError: Unsettled original private decision belongs to another key"));
    // The Noise channel is open, but no current conversation comes of it. The kept decision stays
    // available and is not thrown away to make room.
    EXPECT_FALSE(p->view());
    EXPECT_FALSE(p->conversation() && p->conversation()->current());
    EXPECT_TRUE(p->recovery());
    // TearDown closes only P's Noise side, so Q's is closed here.
    wendl::Future<void> closedOther = otherNoise->close();
    settleWork();
}
