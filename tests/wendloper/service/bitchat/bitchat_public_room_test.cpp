// The public room over a real database file: its lifecycle, receiving through a held ingress,
// history pages and the local choices on its authors.
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/bitchat/bitchat_room_transport.h"

#include "wendloper/service/storage/database_test_support.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_public_cache.h"
#include "features/social/social_profile_action.h"
#include "support/expect_error.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

namespace wendloper {
namespace {

using test::rows;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

// The SQL in RoomLab::peer and RoomLab::posts spells this account out as 'acc', so changing it
// here means changing it there, or the rooms would look for rows under another account.
const QString kAccount = QStringLiteral("acc");

// A peer's fingerprint: 64 hex digits whose first 16 are its author id.
QString fingerprint(int n)
{
    // The number is zero-padded hex, so fingerprint(10) is "000000000000000a" followed by 48 times
    // 'e'. Fixed width makes text order equal numeric order, which the paging test for local
    // choices relies on.
    return QStringLiteral("%1").arg(n, 16, 16, QLatin1Char('0')) + QString(48, QLatin1Char('e'));
}
QString author(int n)
{
    return fingerprint(n).left(16);
}

// Answers the room's questions about account and database, and logs each rate claim with its
// arguments. A test steers it through plain fields, which may change while a room is alive.
struct RateClaims : BitchatRoomTransport {
    // Compared by address in usesDatabase, so null matches no service. RoomLab points it at its
    // own service, and a test that replaces that service has to set it again.
    const DatabaseService *database = nullptr;
    std::optional<QString> user = kAccount;
    bool allow = true;
    std::vector<std::tuple<QString, bool, QString>> claims;
    // Called at each claim, before it is answered.
    std::function<void()> onClaim;

    bool usesDatabase(const DatabaseService &other) const override { return &other == database; }
    std::optional<QString> signedInUserId() const override { return user; }
    bool claimBitchatPublicIngress(const QString &source, bool counted, const QString &link) override
    {
        // Logged before the hook and the answer, so refused claims appear here as well.
        claims.emplace_back(source, counted, link);
        if (onClaim) {
            onClaim();
        }
        return allow;
    }
    wendl::Future<void> publishBitchatPublic(std::function<bool()>, std::function<wendl::Future<void>()>) override
    {
        // The failure arrives through the future, not as an exception from the call itself.
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("External public publication retired"))));
    }
};

// Stores each frame's text as the room admits it; frames name their author by sender id, and the
// payload is the text. Held, it stops before admitting until let go.
struct HeldIngress : BitchatRoomIngress, std::enable_shared_from_this<HeldIngress> {
    // Handed over by the room when it makes the ingress: admission decides on a frame, history
    // stores what was admitted.
    BitchatRoomIngressParts parts;
    bool hold = false;
    std::deque<wendl::Completer<void>> held;
    // Counts frames that reached the ingress, held ones included. Frames still queued in the room
    // do not count, which is how a test tells the two apart.
    int received = 0;
    bool retired = false;
    wendl::Completer<void> closing;
    // When false, close() hands out a future that stays pending until the test completes `closing`
    // itself.
    bool closeAtOnce = true;
    // One entry for each answer of the admission, in order: nullopt for a refusal, otherwise the
    // guard that the store is given for its commit.
    std::vector<std::optional<wendl::BitchatGuard>> answers;

    wendl::Future<bool> receive(wendl::BitchatFrame frame, std::int64_t, wendl::BitchatGuard live) override
    {
        ++received;
        return wendl::share(receiveNow(shared_from_this(), std::move(frame), std::move(live)));
    }
    // Static, with everything taken by value: the coroutine frame then owns the ingress, the frame
    // and the guard across each suspension. References, or a bare `this`, could dangle once
    // receive() has returned.
    static QCoro::Task<bool> receiveNow(std::shared_ptr<HeldIngress> self, wendl::BitchatFrame frame,
                                        wendl::BitchatGuard live)
    {
        if (self->hold) {
            // The deque gets a copy of the completer while the coroutine waits on this one, so a
            // test wakes it by completing the copy. Opened gates are not removed from the deque;
            // the newest one is at the back.
            wendl::Completer<void> gate;
            self->held.push_back(gate);
            co_await gate.future();
        }
        const QString sender = BitchatPublicRoom::hex(frame.sender());
        const QString body = QString::fromUtf8(frame.plainPayload()->toByteArray());
        wendl::BitchatPublicEvent event{nullptr, frame, wendl::BitchatPublicKind::message, {}, body, {}};
        const std::optional<wendl::BitchatGuard> commit =
            co_await self->parts.admission(event, sender + QString(48, QLatin1Char('e')));
        self->answers.push_back(commit);
        // The guard is asked after the awaits, because the attachment may have ended while this
        // receive was suspended. The answer is already logged at this point, so `answers` has an
        // entry even if nothing gets stored.
        if (!commit || !live()) {
            co_return false;
        }
        // The id is the SHA-256 of the frame's bytes as 64 hex digits. Two frames with the same
        // author and text have equal bytes and therefore the same id.
        const QString id = QString::fromLatin1(
            QCryptographicHash::hash(frame.byteArray(), QCryptographicHash::Sha256).toHex());
        co_return co_await self->parts.history->recordPublic(sender, body, id, QStringLiteral("n"), *commit);
    }
    QStringList retained;
    // Author ids of 16 digits, not full fingerprints.
    QStringList retainedHintAuthors() override { return retained; }
    void retire() override { retired = true; }
    wendl::Future<void> close() override
    {
        retired = true;
        // Completed once at most, so close() may be called again and then returns the same future.
        if (closeAtOnce && !closing.isCompleted()) {
            closing.complete();
        }
        return closing.future();
    }
};

// One database, one transport and one cache, shared by the rooms a test makes from it. The rooms'
// callbacks hold a plain pointer to the lab, so it has to be declared before them and outlive
// them.
struct RoomLab : test::DatabaseFixture {
    RateClaims transport;
    bool owned = true;
    int notices = 0;
    // The clock stands still at zero, so nothing in the cache ages during a test.
    std::shared_ptr<wendl::BitchatPublicCache> cache =
        wendl::BitchatPublicCache::create([] { return wendl::Timestamp::fromMicros(0); }, [] { return true; });
    // In order of creation, so back() belongs to the latest attachment. The shared ownership lets
    // a test inspect an ingress after the room has let go of it.
    std::vector<std::shared_ptr<HeldIngress>> ingresses;
    bool factoryThrows = false;
    bool holdIngress = false;
    // Replaces the owner's guard when set.
    std::function<bool()> guard;

    RoomLab()
    {
        // The database is opened before a test inserts its rows or makes a room.
        run(service->database());
        transport.database = service.get();
    }

    // Makes a room for the lab's service and transport. Passing another account, or a recovery of
    // another database or account, is how the tests provoke a refusal.
    std::shared_ptr<BitchatPublicRoom> room(BitchatRoomRecoveryPtr recovery = nullptr, QString account = kAccount)
    {
        auto photos = std::make_shared<wendl::SocialProfileAction>([] { return true; });
        // The guard is looked up at each question, so assigning lab.guard also changes the answer
        // for a room that already exists.
        return BitchatPublicRoom::create(
            account, [this] { ++notices; }, [this] { return guard ? guard() : owned; }, *service, photos, cache,
            [] { return QStringLiteral("me"); }, std::move(recovery), transport,
            [this](BitchatRoomIngressParts parts) -> std::shared_ptr<BitchatRoomIngress> {
                // Throws before anything is added to `ingresses`, so a failed attachment leaves no
                // entry there.
                if (factoryThrows) {
                    wendl::raise<wendl::StateError>("no ingress");
                }
                auto ingress = std::make_shared<HeldIngress>();
                ingress->parts = std::move(parts);
                // Copied at creation: a later change of holdIngress affects the next ingress,
                // while an existing one is steered through its own `hold`.
                ingress->hold = holdIngress;
                ingresses.push_back(ingress);
                return ingress;
            });
    }

    // One generation's parts: a prepared persona, its channel and its history store.
    BitchatRadioParts generation(QString account = kAccount)
    {
        BitchatRadioParts parts;
        parts.persona = wendl::BitchatPersona::create([] { return true; });
        // Has to finish before the snapshot is taken, since the channel and the history store
        // below are both built from that snapshot.
        run(parts.persona->prepare());
        parts.snapshot = parts.persona->snapshot();
        parts.channel = wendl::BitchatPublicChannel::create(
            [] { return true; }, [] { return true; },
            [](QByteArray) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
                co_return wendl::BitchatPublicKeyReadPtr();
            },
            parts.snapshot, parts.persona);
        parts.guard = [] { return true; };
        parts.writePermission = [] { return true; };
        // The store is bound to the account passed in and to the snapshot's peer id in hex. With
        // account "b" the parts agree among themselves but do not belong to the room's account.
        parts.history = std::make_shared<BitchatHistoryStore>(account, [] { return true; }, *service,
                                                              BitchatPublicRoom::hex(parts.snapshot->peerId()));
        return parts;
    }

    // The 16 hex digits of the author id become the 8 sender bytes, which HeldIngress turns back
    // into the same text. Author and text are all that differs between two frames.
    static wendl::BitchatFrame frame(int from, const QString &text)
    {
        const QByteArray sender = QByteArray::fromHex(author(from).toLatin1());
        return wendl::BitchatFrame::v1(text.toUtf8(), sender, 1, 7, 2);
    }
    // A gesture can be claimed once, so each choice or hide needs a new one; a claimed one is
    // refused.
    static std::shared_ptr<wendl::SocialProfileAction> gesture()
    {
        return std::make_shared<wendl::SocialProfileAction>([] { return true; });
    }
    void exec(const QString &sql) { raw()->execute(sql); }
    // The flags are plain integers so that a test can also store a value other than 0 and 1. The
    // row's persona is sixteen times 'a', the same as the default in posts().
    void peer(int n, int blocked = 0, int muted = 0, const QString &nickname = QStringLiteral("p"))
    {
        exec(QStringLiteral("INSERT INTO bitchat_peers (account, persona, noise, nickname, blocked, muted) "
                            "VALUES ('acc', '%1', '%2', '%3', %4, %5)")
                 .arg(QString(16, QLatin1Char('a')), fingerprint(n), nickname)
                 .arg(blocked)
                 .arg(muted));
    }
    static QString messageId(int from, int at)
    {
        // Own rows are shifted by 50000 to keep them apart from those of author 1: (1, 3) gives
        // 100003 and (-1, 3) gives 150003, padded to 64 digits. Ids stay distinct as long as `at`
        // is below 50000.
        const int number = std::abs(from) * 100000 + at + (from < 0 ? 50000 : 0);
        return QStringLiteral("%1").arg(number, 64, 10, QLatin1Char('0'));
    }
    // `count` public rows by `from` (an own row for -1), under `persona`, recorded now.
    void posts(int from, int count, const QString &persona = QString(16, QLatin1Char('a')), int first = 0)
    {
        auto connection = raw();
        // Read once, so the rows of one call share their time and are told apart in order by their
        // sequence alone.
        const std::int64_t now = service->incomingFileNow().millis();
        // A single transaction saves a commit for each row, which counts when a test writes 240 of
        // them.
        connection->execute(QStringLiteral("BEGIN"));
        for (int at = first; at < first + count; ++at) {
            // An own row carries the persona itself as its author. The nickname 'n' differs from
            // the 'p' that peer() stores, so a test can tell which table a name came from.
            connection->run(QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, message_id, author, "
                                           "nickname, body, recorded_at) VALUES ('acc', ?, ?, ?, 'n', ?, ?)"),
                            {persona, messageId(from, at), from < 0 ? persona : author(from),
                             QStringLiteral("%1:%2").arg(from).arg(at), now});
        }
        connection->execute(QStringLiteral("COMMIT"));
    }
    // What is stored, hidden or not, in the order it was recorded. Compare with bodiesOf, which
    // gives what a page shows.
    QStringList bodies()
    {
        return rows(*raw(), QStringLiteral("SELECT body FROM bitchat_public_messages ORDER BY sequence"));
    }
    // Each matching row as "blocked|muted", such as "1|0". The persona is not part of the
    // condition, so a second row for the same person under another persona would show up as a
    // second entry.
    QStringList choice(int n)
    {
        return rows(*raw(),
                    QStringLiteral("SELECT blocked, muted FROM bitchat_peers WHERE noise = '%1'").arg(fingerprint(n)));
    }
};

QStringList bodiesOf(const BitchatRoomHistoryPage &page)
{
    QStringList out;
    for (const BitchatHistoryRow &row : page.rows) {
        out.append(std::get<QString>(row.value(QStringLiteral("body"))));
    }
    return out;
}

// Creating a room checks the signed-in user, the transport's database and the recovery's origin.
// Each case breaks one of these and leaves the others intact, so the error can be put down to it.
TEST(BitchatPublicRoom, ServesOnlyTheTransportsAccountAndItsOwnRecovery)
{
    RoomLab lab;
    expectError<wendl::ArgumentError>([&] { lab.room(nullptr, QStringLiteral("other")); },
                                      QStringLiteral("Public room requires its original account"));
    lab.transport.user.reset();
    expectError<wendl::ArgumentError>([&] { lab.room(); }, QStringLiteral("Public room requires its original account"));
    lab.transport.user = kAccount;
    // A null pointer equals no service's address, so the transport denies using this database.
    lab.transport.database = nullptr;
    expectError<wendl::ArgumentError>([&] { lab.room(); }, QStringLiteral("Public room requires its original account"));
    lab.transport.database = lab.service.get();

    // The second lab uses the same account name, so the database alone is what differs here. The
    // case after it has the right database and the wrong account.
    RoomLab other;
    auto foreign = std::make_shared<const BitchatRoomRecovery>(
        BitchatRoomRecovery{*other.service, kAccount, QString(16, QLatin1Char('a')), {}});
    expectError<wendl::ArgumentError>([&] { lab.room(foreign); },
                                      QStringLiteral("Local choices require their original account"));
    auto otherAccount = std::make_shared<const BitchatRoomRecovery>(
        BitchatRoomRecovery{*lab.service, QStringLiteral("b"), QString(16, QLatin1Char('a')), {}});
    expectError<wendl::ArgumentError>([&] { lab.room(otherAccount); },
                                      QStringLiteral("Local choices require their original account"));
}

// Erasing the messages ends a room that was current a moment before. Page, attachment and choices
// then fail with one and the same error, while close() must still complete.
TEST(BitchatPublicRoom, AnErasureRetiresTheRoomForGood)
{
    RoomLab lab;
    auto room = lab.room();
    run(room->ready());
    ASSERT_TRUE(room->current());
    run(lab.service->deleteAllMessages());
    const auto retired = QStringLiteral("Original public room retired");
    expectError<wendl::StateError>([&] { run(room->page(std::nullopt)); }, retired);
    expectError<wendl::StateError>([&] { room->attachRadio(lab.generation()); }, retired);
    expectError<wendl::StateError>([&] { run(room->localChoices(QString())); }, retired);
    EXPECT_FALSE(room->current());
    EXPECT_FALSE(room->canUseImages());
    // The same ready future for every caller, loaded before the erasure.
    EXPECT_TRUE(room->ready().isReady());
    run(room->close());
    EXPECT_TRUE(room->closed());

    // A guard that asks the room again cannot make it current.
    std::shared_ptr<BitchatPublicRoom> reentrant;
    // `reentrant` is null until room() returns, so this guard must not be asked while the room is
    // being created.
    lab.guard = [&] { return reentrant->current(); };
    reentrant = lab.room();
    // The room asks the guard, which asks the room again. The answer must be false instead of an
    // endless recursion.
    EXPECT_FALSE(reentrant->current());
    lab.guard = {};
    // With the guard cleared the lab answers true again, yet the room stays retired: one failed
    // check is final.
    EXPECT_FALSE(reentrant->current());
}

// The slot for a radio is taken from a successful attachRadio until the ingress has finished
// closing. Retiring alone does not free it.
TEST(BitchatPublicRoom, OneAttachmentAtATimeUntilTheLastOneClosed)
{
    RoomLab lab;
    auto room = lab.room();
    run(room->ready());
    const auto refused = QStringLiteral("Original public radio still owned or mismatched");

    // Parts that are not of one generation of this account.
    BitchatRadioParts foreign = lab.generation(QStringLiteral("b"));
    expectError<wendl::StateError>([&] { room->attachRadio(foreign); }, refused);
    BitchatRadioParts mixed = lab.generation();
    // Persona and snapshot are of one generation, the channel of another.
    mixed.channel = lab.generation().channel;
    expectError<wendl::StateError>([&] { room->attachRadio(mixed); }, refused);

    // An ingress that cannot be made leaves no attachment behind; its persona became the room's.
    lab.factoryThrows = true;
    BitchatRadioParts failed = lab.generation();
    expectError<wendl::StateError>([&] { room->attachRadio(failed); }, QStringLiteral("no ingress"));
    EXPECT_FALSE(room->radioToken());
    lab.factoryThrows = false;
    const QString persona = BitchatPublicRoom::hex(failed.snapshot->peerId());

    BitchatRadioParts first = lab.generation();
    BitchatRoomRadioPtr radio = room->attachRadio(first);
    EXPECT_TRUE(room->ownsRadio(radio));
    EXPECT_EQ(room->radioToken(), radio);
    EXPECT_EQ(room->persona(), persona);
    EXPECT_TRUE(room->canWrite());
    // These parts would be accepted on their own; the refusal comes from the radio already
    // attached.
    expectError<wendl::StateError>([&] { room->attachRadio(lab.generation()); }, refused);

    // Retired but still closing: the next generation waits for it.
    lab.ingresses.back()->closeAtOnce = false;
    wendl::Future<void> closing = room->closeRadio(radio);
    // Checked before any event has run: closeRadio retires the ingress and withdraws ownership and
    // write permission within the call, and only the end of the closing is asynchronous.
    EXPECT_TRUE(lab.ingresses.back()->retired);
    EXPECT_FALSE(room->ownsRadio(radio));
    EXPECT_FALSE(room->canWrite());
    expectError<wendl::StateError>([&] { room->attachRadio(lab.generation()); }, refused);
    // Lets pending work run first, so a future that is still not ready is really waiting for the
    // ingress.
    settle();
    EXPECT_FALSE(closing.isReady());
    lab.ingresses.back()->closing.complete();
    run(closing);
    // Closing a radio that is already closed is allowed and has nothing left to wait for.
    EXPECT_TRUE(room->closeRadio(radio).isReady());

    BitchatRoomRadioPtr next = room->attachRadio(lab.generation());
    EXPECT_TRUE(room->ownsRadio(next));
    // The first attached persona stays the room's history context.
    EXPECT_EQ(room->persona(), persona);
    run(room->close());
    EXPECT_FALSE(room->ownsRadio(next));

    // A generation may hold its radio after a room that was never closed is gone.
    auto dropped = lab.room();
    BitchatRoomRadioPtr orphan = dropped->attachRadio(lab.generation());
    std::weak_ptr<BitchatPublicRoom> gone = dropped;
    dropped.reset();
    // The test still holds the radio, and the lab still holds the ingress with its parts. That the
    // room is gone shows that neither of them owns it.
    ASSERT_TRUE(gone.expired());
    EXPECT_FALSE(orphan->current());
    EXPECT_FALSE(orphan->canWrite());
    // Must do nothing harmful although the room behind the radio no longer exists.
    orphan->retire();
}

// The limit of sixteen includes the frame under way: of 17 frames sent at once, m0 is held in the
// ingress, m1 to m15 wait in the room and m16 is refused.
TEST(BitchatPublicRoom, FramesWaitInOrderBehindTheReceiveUnderWayUpToSixteen)
{
    RoomLab lab;
    lab.holdIngress = true;
    for (int n = 1; n <= 3; ++n) {
        lab.peer(n);
    }
    auto room = lab.room();
    run(room->ready());
    BitchatRoomRadioPtr radio = room->attachRadio(lab.generation());
    HeldIngress &ingress = *lab.ingresses.back();
    const wendl::BitchatGuard live = [] { return true; };

    std::vector<wendl::Future<void>> frames;
    for (int at = 0; at < 17; ++at) {
        // The authors rotate, m0 from 1, m1 from 2, m2 from 3, m3 from 1 again, so the order
        // checked below holds across authors and not just within one.
        frames.push_back(room->receive(RoomLab::frame(1 + at % 3, QStringLiteral("m%1").arg(at)),
                                       QStringLiteral("link"), live, radio));
    }
    settle();
    // A single gate means a single receive is running; the others have not reached the ingress.
    ASSERT_EQ(ingress.held.size(), 1u);
    expectError<wendl::StateError>([&] { run(frames.back()); }, QStringLiteral("Original public ingress busy"));
    // Cleared before the gate opens, otherwise the next frame could stop at a gate of its own and
    // the loop below would wait for it in vain.
    ingress.hold = false;
    ingress.held.front().complete();
    for (int at = 0; at < 16; ++at) {
        run(frames[std::size_t(at)]);
    }
    QStringList expected;
    for (int at = 0; at < 16; ++at) {
        expected.append(QStringLiteral("m%1").arg(at));
    }
    EXPECT_EQ(lab.bodies(), expected);
    EXPECT_EQ(ingress.received, 16);
    // A lower bound, because the room may also notify for reasons other than a stored frame.
    EXPECT_GE(lab.notices, 16);
    // The rate is claimed under the full fingerprint and not the short author id, together with
    // the link given to receive().
    EXPECT_EQ(lab.transport.claims.front(), std::make_tuple(fingerprint(1), true, QStringLiteral("link")));

    // Retiring the attachment fails the frames still waiting; the one under way stores nothing.
    ingress.hold = true;
    const auto link = QStringLiteral("link");
    wendl::Future<void> underWay = room->receive(RoomLab::frame(1, QStringLiteral("x")), link, live, radio);
    wendl::Future<void> waiting = room->receive(RoomLab::frame(2, QStringLiteral("y")), link, live, radio);
    settle();
    room->retireRadio(radio);
    expectError<wendl::StateError>([&] { run(waiting); }, QStringLiteral("Original public radio retired"));
    // The gate from the first half is still at the front of the deque, so the new one has to be
    // taken from the back.
    ingress.held.back().complete();
    // Completes without an error: losing the attachment in mid-receive drops the frame quietly,
    // whereas the one still queued failed.
    run(underWay);
    EXPECT_EQ(lab.bodies(), expected);

    // A frame of an attachment that is no longer the active one is ignored.
    run(room->receive(RoomLab::frame(1, QStringLiteral("late")), QStringLiteral("link"), live, radio));
    // The first 16 and "x". Neither "y", which failed in the queue, nor "late" reached the
    // ingress.
    EXPECT_EQ(ingress.received, 17);
    run(room->close());
}

// Three receives pass through the admission: one from a blocked author, one over the rate and one
// accepted. The order of the steps shows in what the room knows at the moment of each claim.
TEST(BitchatPublicRoom, AdmissionClaimsTheRateFirstAndRefusesBlockedAuthors)
{
    RoomLab lab;
    lab.peer(1);
    lab.peer(2, 1, 0);
    auto room = lab.room();
    run(room->ready());
    BitchatRoomRadioPtr radio = room->attachRadio(lab.generation());
    HeldIngress &ingress = *lab.ingresses.back();
    const wendl::BitchatGuard live = [] { return true; };
    // At the claim nothing of the author is known yet.
    std::vector<bool> knownAtClaim;
    lab.transport.onClaim = [&] { knownAtClaim.push_back(room->authorChoice(author(1)) != nullptr); };

    run(room->receive(RoomLab::frame(2, QStringLiteral("blocked")), QStringLiteral("l"), live, radio));
    lab.transport.allow = false;
    run(room->receive(RoomLab::frame(1, QStringLiteral("over the rate")), QStringLiteral("l"), live, radio));
    // Author 1 has an unblocked row, but the refused claim ended the admission before the choice
    // was loaded, and an author not loaded counts as not allowed.
    EXPECT_FALSE(room->publicAuthorAllowed(author(1)));
    lab.transport.allow = true;
    run(room->receive(RoomLab::frame(1, QStringLiteral("hello")), QStringLiteral("l"), live, radio));

    ASSERT_EQ(ingress.answers.size(), 3u);
    EXPECT_FALSE(ingress.answers[0]);
    EXPECT_FALSE(ingress.answers[1]);
    ASSERT_TRUE(ingress.answers[2]);
    // Three entries, so the blocked author's frame used up a claim too. In the third, author 1 is
    // still unknown although the message is accepted right afterwards.
    EXPECT_EQ(knownAtClaim, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(lab.bodies(), QStringList{QStringLiteral("hello")});
    EXPECT_TRUE(room->publicAuthorAllowed(author(1)));
    EXPECT_FALSE(room->publicAuthorAllowed(author(2)));

    // The commit guard ends with the author's block.
    const wendl::BitchatGuard commit = *ingress.answers[2];
    EXPECT_TRUE(commit());
    // The third argument is the block and the fourth the mute; here the block alone is given, and
    // the row reads "1|0".
    run(room->choose(author(1), RoomLab::gesture(), true, std::nullopt));
    EXPECT_FALSE(commit());
    EXPECT_EQ(lab.choice(1), QStringList{QStringLiteral("1|0")});
    run(room->close());
}

// The room loads an author's choice for a receive and drops it at a later one unless something
// still needs it. The tests sees this through publicAuthorAllowed, which is false for an unloaded
// author even when the stored row has no block.
TEST(BitchatPublicRoom, AuthorsNothingNeedsAnyMoreAreForgottenAfterTheNextReceive)
{
    RoomLab lab;
    for (int n = 1; n <= 4; ++n) {
        lab.peer(n);
    }
    auto room = lab.room();
    run(room->ready());
    BitchatRoomRadioPtr radio = room->attachRadio(lab.generation());
    HeldIngress &ingress = *lab.ingresses.back();
    const wendl::BitchatGuard live = [] { return true; };
    // The text depends on the author alone, so the second receive from 1 has the same bytes and
    // message id as the first. What counts here is which authors are loaded, not which rows are
    // stored.
    const auto receive = [&](int from) {
        run(room->receive(RoomLab::frame(from, QStringLiteral("from %1").arg(from)), QStringLiteral("l"), live, radio));
    };
    receive(1);
    receive(2);
    // Kept through its receive, forgotten by the next one.
    EXPECT_TRUE(room->publicAuthorAllowed(author(2)));
    EXPECT_FALSE(room->publicAuthorAllowed(author(1)));

    // An author whose announcement the ingress retains, and one lent out, stay.
    ingress.retained = {author(2)};
    std::shared_ptr<BitchatModerationLoan> loan = room->borrowModeration(fingerprint(3));
    receive(3);
    receive(4);
    // This third receive is the one that drops author 4, which would otherwise still be kept as
    // the author of the latest frame.
    receive(1);
    EXPECT_TRUE(room->publicAuthorAllowed(author(2)));
    EXPECT_TRUE(room->publicAuthorAllowed(author(3)));
    EXPECT_FALSE(room->publicAuthorAllowed(author(4)));
    EXPECT_FALSE(run(loan->ready())->blocked());
    // Closed before the room, whose own close() would otherwise wait for this loan.
    run(loan->close());
    run(room->close());
}

// Closing ends a loan's validity at once but waits for the borrower to hand it back. The recovery
// is available after that, when no one can change a choice any more.
TEST(BitchatPublicRoom, CloseWaitsForEveryLoanAndAnswersOneFuture)
{
    RoomLab lab;
    lab.peer(1);
    auto room = lab.room();
    run(room->ready());
    room->attachRadio(lab.generation());
    std::shared_ptr<BitchatModerationLoan> loan = room->borrowModeration(fingerprint(1));
    EXPECT_FALSE(run(loan->ready())->blocked());

    wendl::Future<void> closing = room->close();
    wendl::Future<void> again = room->close();
    // No event has run since close(), so the loan ended within that call.
    EXPECT_FALSE(loan->current());
    settle();
    EXPECT_FALSE(closing.isReady());
    EXPECT_FALSE(again.isReady());
    EXPECT_FALSE(room->closed());
    expectError<wendl::StateError>([&] { room->recovery(); }, QStringLiteral("Original local choices still owned"));
    run(loan->close());
    run(closing);
    EXPECT_TRUE(again.isReady());
    EXPECT_TRUE(room->closed());
    // Null, because no choice was left unstored.
    EXPECT_EQ(room->recovery(), nullptr);

    // A room retired before it could deliver the record retires the loan too.
    auto second = lab.room();
    run(second->ready());
    second->attachRadio(lab.generation());
    std::shared_ptr<BitchatModerationLoan> late = second->borrowModeration(fingerprint(1));
    // The loan's ready() has not been awaited yet, so the room closes while the record is still
    // owed.
    wendl::Future<void> closed = second->close();
    EXPECT_ANY_THROW(run(late->ready()));
    // A loan that failed to become ready must be closed all the same, or the room's closing would
    // not complete.
    run(late->close());
    run(closed);
}

// A page reads 256 stored rows and then filters them, so it can show far fewer. Of the 257 rows
// written here, the newest page covers all but the very first and shows 10 of them.
TEST(BitchatPublicRoom, APageShowsOwnRowsAndAuthorsKnownNeitherBlockedNorMuted)
{
    RoomLab lab;
    {
        // A room without any stored row or peer.
        auto empty = lab.room();
        const BitchatRoomHistoryPage page = run(empty->page(std::nullopt));
        EXPECT_TRUE(page.rows.empty());
        EXPECT_FALSE(page.sequence);
        EXPECT_FALSE(page.more);
        run(empty->close());
    }
    lab.peer(1);
    lab.peer(2, 1, 0);
    lab.peer(3, 0, 1);
    lab.posts(1, 1, QString(16, QLatin1Char('a')), 90);
    // Author 4 has no row among the peers, so its 240 messages are read but not shown. They push
    // the "1:90" written before them onto the second page.
    lab.posts(4, 240);
    lab.posts(1, 3);
    lab.posts(2, 3);
    // Own rows need no peer row to be shown.
    lab.posts(-1, 5);
    lab.posts(3, 3);
    lab.posts(1, 2, QString(16, QLatin1Char('a')), 3);
    auto room = lab.room();
    const BitchatRoomHistoryPage newest = run(room->page(std::nullopt));
    EXPECT_EQ(bodiesOf(newest), (QStringList{QStringLiteral("1:0"), QStringLiteral("1:1"), QStringLiteral("1:2"),
                                            QStringLiteral("-1:0"), QStringLiteral("-1:1"), QStringLiteral("-1:2"),
                                            QStringLiteral("-1:3"), QStringLiteral("-1:4"), QStringLiteral("1:3"),
                                            QStringLiteral("1:4")}));
    EXPECT_TRUE(newest.more);
    const QString oldest = test::scalar(
        *lab.raw(), QStringLiteral("SELECT MIN(sequence) FROM bitchat_public_messages WHERE body = '4:0'"));
    ASSERT_TRUE(newest.sequence);
    // The cursor is the oldest row read, "4:0", although that row is hidden. Taken from the shown
    // rows instead, it would be missing for a page on which everything is hidden, and paging could
    // not go on.
    EXPECT_EQ(QString::number(*newest.sequence), oldest);
    // Only a block keeps a person out of the people list; a mute hides the rows alone.
    EXPECT_TRUE(room->publicAuthorAllowed(author(1)));
    EXPECT_FALSE(room->publicAuthorAllowed(author(2)));
    EXPECT_TRUE(room->publicAuthorAllowed(author(3)));
    EXPECT_FALSE(room->publicAuthorAllowed(author(4)));

    const BitchatRoomHistoryPage older = run(room->page(newest.sequence));
    // Row 257 counted from the newest, and the last one left, hence no further page.
    EXPECT_EQ(bodiesOf(older), QStringList{QStringLiteral("1:90")});
    EXPECT_FALSE(older.more);
    run(room->close());
}

// Hiding affects one message by its id, not its author. It uses up a gesture, moves the reveal
// epoch on and can be reversed with a new gesture.
TEST(BitchatPublicRoom, AHiddenMessageLeavesThePageUntilShownAgain)
{
    RoomLab lab;
    lab.peer(1);
    lab.posts(1, 2);
    auto room = lab.room();
    ASSERT_EQ(bodiesOf(run(room->page(std::nullopt))).size(), 2);
    const QString id = test::scalar(*lab.raw(), QStringLiteral("SELECT message_id FROM bitchat_public_messages "
                                                               "WHERE body = '1:0'"));
    const wendl::BitchatToken before = room->revealEpoch();
    // Taken after the page was loaded, so the notices of the loading are not counted against the
    // hide.
    const int notices = lab.notices;
    run(room->hide(id, true, RoomLab::gesture()));
    EXPECT_NE(room->revealEpoch(), before);
    EXPECT_EQ(lab.notices, notices + 2);
    EXPECT_EQ(bodiesOf(run(room->page(std::nullopt))), QStringList{QStringLiteral("1:1")});

    auto used = RoomLab::gesture();
    // Claimed by the test itself, so the room finds nothing left to claim.
    ASSERT_TRUE(used->claim());
    expectError<wendl::StateError>([&] { run(room->hide(id, false, used)); },
                                   QStringLiteral("Original hide action retired"));
    run(room->hide(id, false, RoomLab::gesture()));
    EXPECT_EQ(bodiesOf(run(room->page(std::nullopt))), (QStringList{QStringLiteral("1:0"), QStringLiteral("1:1")}));
    run(room->close());
}

// One restore lifts one choice, the block before the mute. Someone both blocked and muted goes
// from "1|1" to "0|1" and would need a second restore to be visible again.
TEST(BitchatPublicRoom, RestoringAnAuthorUndoesItsStrongestChoice)
{
    struct Case {
        const char *name;
        int blocked;
        int muted;
        const char *stored;
    };
    const Case cases[] = {{"blocked and muted", 1, 1, "0|1"}, {"muted", 0, 1, "0|0"}, {"blocked", 1, 0, "0|0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so no row carries over.
        RoomLab lab;
        lab.peer(1, c.blocked, c.muted);
        lab.posts(1, 1);
        auto room = lab.room();
        // Besides showing that the message is hidden, reading the page loads author 1, which
        // restoreAuthor needs. Author 2 was never loaded, hence the error below.
        EXPECT_TRUE(run(room->page(std::nullopt)).rows.empty());
        run(room->restoreAuthor(author(1), RoomLab::gesture()));
        EXPECT_EQ(lab.choice(1), QStringList{QLatin1String(c.stored)});
        expectError<wendl::StateError>([&] { run(room->restoreAuthor(author(2), RoomLab::gesture())); },
                                       QStringLiteral("Original public author unavailable"));
        run(room->close());
    }
}

// The list is sorted by fingerprint and the bound is exclusive, so passing the last entry of one
// page gives the next: 1 to 256, then 257 to 300, which is 44 entries.
TEST(BitchatPublicRoom, LocalChoicesComeInPagesOf256AfterTheBound)
{
    RoomLab lab;
    {
        auto connection = lab.raw();
        connection->execute(QStringLiteral("BEGIN"));
        for (int n = 1; n <= 300; ++n) {
            connection->run(QStringLiteral("INSERT INTO bitchat_peers (account, persona, noise, nickname, blocked) "
                                           "VALUES ('acc', ?, ?, ?, 1)"),
                            {QString(16, QLatin1Char('a')), fingerprint(n), QStringLiteral("p%1").arg(n)});
        }
        connection->execute(QStringLiteral("COMMIT"));
    }
    auto room = lab.room();
    const std::vector<BitchatLocalChoice> first = run(room->localChoices(QString()));
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first.front().fingerprint, fingerprint(1));
    EXPECT_EQ(first.front().nickname, QStringLiteral("p1"));
    EXPECT_TRUE(first.front().blocked);
    EXPECT_FALSE(first.front().pending);
    EXPECT_EQ(first.back().fingerprint, fingerprint(256));
    const std::vector<BitchatLocalChoice> second = run(room->localChoices(first.back().fingerprint));
    ASSERT_EQ(second.size(), 44u);
    EXPECT_EQ(second.front().fingerprint, fingerprint(257));
    EXPECT_EQ(second.back().fingerprint, fingerprint(300));
    // A listed choice can be undone through its fingerprint.
    run(room->restoreChoice(fingerprint(300), RoomLab::gesture()));
    EXPECT_EQ(lab.choice(300), QStringList{QStringLiteral("0|0")});
    run(room->close());

    // A pending choice sorting before the bound is on the first page only.
    BitchatRoomRecovery carried{*lab.service, kAccount, QString(16, QLatin1Char('a')), {}};
    // The fields are blocked, muted and nickname. Number 0 has no row in the database and sorts
    // before all the stored ones.
    carried.choices[fingerprint(0)] = {true, false, QStringLiteral("Zed")};
    auto next = lab.room(std::make_shared<const BitchatRoomRecovery>(carried));
    const std::vector<BitchatLocalChoice> after = run(next->localChoices(fingerprint(256)));
    // 257 to 299: number 300 was restored above and is no longer a choice.
    ASSERT_EQ(after.size(), 43u);
    EXPECT_EQ(after.front().fingerprint, fingerprint(257));
    const std::vector<BitchatLocalChoice> again = run(next->localChoices(QString()));
    // The pending choice takes one of the 256 places, so a page does not grow beyond its size
    // because of it.
    ASSERT_EQ(again.size(), 256u);
    EXPECT_EQ(again.front().fingerprint, fingerprint(0));
    EXPECT_EQ(again.front().nickname, QStringLiteral("Zed"));
    EXPECT_TRUE(again.front().pending);
    run(next->close());
}

// A choice that could not be stored still takes effect in the room and stays pending. It can be
// retried there, or travel through recovery() to the next room and be retried in that one.
TEST(BitchatPublicRoom, AChoiceNotStoredStaysPendingAndMovesToTheNextRoom)
{
    RoomLab lab;
    lab.peer(1);
    lab.peer(2);
    lab.posts(1, 1);
    auto room = lab.room();
    ASSERT_EQ(run(room->page(std::nullopt)).rows.size(), 1u);
    // The room's UPDATE succeeds without an SQL error, but the row ends up as 0|0 again. The room
    // can notice this only by comparing the stored row with what it wanted.
    lab.exec(QStringLiteral("CREATE TRIGGER undo AFTER UPDATE ON bitchat_peers "
                            "BEGIN UPDATE bitchat_peers SET blocked = 0, muted = 0 WHERE rowid = NEW.rowid; END"));
    expectError<wendl::StateError>([&] { run(room->choose(author(1), RoomLab::gesture(), true, std::nullopt)); },
                                   QStringLiteral("Local choice is not stored"));
    const std::vector<BitchatPendingChoice> pending = room->pendingLocalChoices();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().fingerprint, fingerprint(1));
    // The name comes from the message row, not the 'p' of the peer row.
    EXPECT_EQ(pending.front().nickname, QStringLiteral("n"));
    const std::vector<BitchatLocalChoice> listed = run(room->localChoices(QString()));
    // Author 2 has a row with neither flag set, so it is no choice and is not listed.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed.front().pending);
    EXPECT_TRUE(listed.front().blocked);
    // The block hides the message although the database still says 0|0.
    EXPECT_TRUE(run(room->page(std::nullopt)).rows.empty());
    // A retry writes the pending values, not those of the restore.
    lab.exec(QStringLiteral("DROP TRIGGER undo"));
    // Despite its name the call writes "1|0" here: for a pending choice it repeats the write that
    // failed.
    run(room->restoreChoice(fingerprint(1), RoomLab::gesture()));
    EXPECT_EQ(lab.choice(1), QStringList{QStringLiteral("1|0")});
    EXPECT_TRUE(room->pendingLocalChoices().empty());

    // This time the trigger forces the block back, so lifting it fails and the pending choice
    // becomes "neither blocked nor muted".
    lab.exec(QStringLiteral("CREATE TRIGGER undo AFTER UPDATE ON bitchat_peers "
                            "BEGIN UPDATE bitchat_peers SET blocked = 1, muted = 0 WHERE rowid = NEW.rowid; END"));
    expectError<wendl::StateError>([&] { run(room->restoreAuthor(author(1), RoomLab::gesture())); },
                                   QStringLiteral("Local choice is not stored"));
    expectError<wendl::StateError>([&] { run(room->restoreChoice(fingerprint(2), RoomLab::gesture())); },
                                   QStringLiteral("Original local choice unavailable"));
    // Refused while the room is open, because a choice could still change after it had been copied
    // out.
    expectError<wendl::StateError>([&] { room->recovery(); }, QStringLiteral("Original local choices still owned"));
    run(room->close());
    BitchatRoomRecoveryPtr recovery = room->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->persona, QString(16, QLatin1Char('a')));
    ASSERT_EQ(recovery->choices.size(), 1u);
    const BitchatRoomRecovery::Choice &carried = recovery->choices.at(fingerprint(1));
    // Both false is a real choice to carry over: it says the stored block is still to be lifted.
    EXPECT_FALSE(carried.blocked);
    EXPECT_FALSE(carried.muted);
    EXPECT_EQ(carried.nickname, QStringLiteral("n"));

    // The next room starts with it pending, without reading the row, and retries it on request.
    lab.exec(QStringLiteral("DROP TRIGGER undo"));
    // Has to come after the trigger is dropped, which would turn the row into 1|0. With 1|1
    // stored, the row differs in both flags from the pending choice, so the two cannot be
    // confused.
    lab.exec(QStringLiteral("UPDATE bitchat_peers SET blocked = 1, muted = 1 WHERE noise = '%1'").arg(fingerprint(1)));
    auto next = lab.room(recovery);
    run(next->ready());
    ASSERT_EQ(next->pendingLocalChoices().size(), 1u);
    EXPECT_EQ(next->pendingLocalChoices().front().nickname, QStringLiteral("n"));
    const std::vector<BitchatLocalChoice> carriedOver = run(next->localChoices(QString()));
    ASSERT_EQ(carriedOver.size(), 1u);
    EXPECT_TRUE(carriedOver.front().pending);
    // Starting and listing wrote nothing; the row changes with the explicit retry below.
    EXPECT_EQ(lab.choice(1), QStringList{QStringLiteral("1|1")});
    run(next->restoreChoice(fingerprint(1), RoomLab::gesture()));
    EXPECT_EQ(lab.choice(1), QStringList{QStringLiteral("0|0")});
    EXPECT_TRUE(next->pendingLocalChoices().empty());
    expectError<wendl::StateError>([&] { run(next->restoreChoice(fingerprint(9), RoomLab::gesture())); },
                                   QStringLiteral("Original local choice unavailable"));
    run(next->close());
    EXPECT_EQ(next->recovery(), nullptr);
}

// Four personas take part: 'a' on the peer row, 'b' in the recovery, 'c' and 'd' on the messages.
// The test shows which of them the room adopts and that a retry still reaches the row under 'a'.
TEST(BitchatPublicRoom, ARecoveryAppliesOverStoredRowsWhichKeepTheirPersona)
{
    RoomLab lab;
    lab.peer(2);
    lab.posts(2, 1, QString(16, QLatin1Char('c')));
    // Starts at 1, since the call above already used the id and body of number 0.
    lab.posts(2, 1, QString(16, QLatin1Char('d')), 1);
    BitchatRoomRecovery carried{*lab.service, kAccount, QString(16, QLatin1Char('b')), {}};
    carried.choices[fingerprint(2)] = {false, true, QStringLiteral("Bo")};
    auto room = lab.room(std::make_shared<const BitchatRoomRecovery>(carried));
    run(room->ready());
    // The persona of the last message written, not the one named by the recovery.
    EXPECT_EQ(room->persona(), QString(16, QLatin1Char('d')));
    ASSERT_EQ(room->pendingLocalChoices().size(), 1u);
    EXPECT_EQ(room->pendingLocalChoices().front().nickname, QStringLiteral("Bo"));
    run(room->restoreChoice(fingerprint(2), RoomLab::gesture()));
    // A single entry, so the existing row was updated. A new row under the room's persona would
    // have added a second one.
    EXPECT_EQ(lab.choice(2), QStringList{QStringLiteral("0|1")});
    run(room->close());
}

// A stored flag that is neither 0 nor 1 counts as a block and leaves the rest of the page working:
// author 1 disappears while author 2 is shown.
TEST(BitchatPublicRoom, AnUnreadableChoiceHidesItsAuthorAndListsItAsBlocked)
{
    RoomLab lab;
    lab.peer(1, 7, 0, QStringLiteral("Odd"));
    lab.peer(2);
    lab.posts(1, 2);
    lab.posts(2, 1);
    auto room = lab.room();
    EXPECT_EQ(bodiesOf(run(room->page(std::nullopt))), QStringList{QStringLiteral("2:0")});
    const std::vector<BitchatHiddenPerson> hidden = room->hiddenPeople();
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden.front().author, author(1));
    EXPECT_TRUE(hidden.front().blocked);
    // From the messages again, not the "Odd" of the unreadable row.
    EXPECT_EQ(hidden.front().nickname, QStringLiteral("n"));
    // Listed as blocked, but there is no write waiting to be retried.
    EXPECT_FALSE(hidden.front().pending);
    EXPECT_FALSE(room->publicAuthorAllowed(author(1)));
    EXPECT_TRUE(room->publicAuthorAllowed(author(2)));
    // Author 5 has neither messages nor a peer row, and someone unknown is not allowed either.
    EXPECT_FALSE(room->publicAuthorAllowed(author(5)));
    // Still failed on the next page, not loaded again.
    EXPECT_EQ(bodiesOf(run(room->page(std::nullopt))), QStringList{QStringLiteral("2:0")});
    EXPECT_EQ(room->hiddenPeople().size(), 1u);
    run(room->close());
}

// The choice lives in the peer row, which neither closing the database nor erasing the messages
// removes. Here it is the mute that is set, so the row reads "0|1" from start to end.
TEST(BitchatPublicRoom, ABlockOutlivesReopeningTheDatabaseAndAnErasure)
{
    RoomLab lab;
    lab.peer(1);
    lab.posts(1, 1);
    {
        auto room = lab.room();
        ASSERT_EQ(run(room->page(std::nullopt)).rows.size(), 1u);
        run(room->choose(author(1), RoomLab::gesture(), std::nullopt, true));
        EXPECT_TRUE(run(room->page(std::nullopt)).rows.empty());
        run(room->close());
    }
    run(lab.service->close());
    lab.service = lab.makeService();
    run(lab.service->database());
    // The new service has another address, so without this line the transport would deny using it
    // and the room would be refused.
    lab.transport.database = lab.service.get();
    run(lab.service->deleteAllMessages());
    // Written again after the erasure, because an empty page proves nothing if there is no message
    // to hide.
    lab.posts(1, 1);
    auto room = lab.room();
    EXPECT_TRUE(run(room->page(std::nullopt)).rows.empty());
    const std::vector<BitchatLocalChoice> listed = run(room->localChoices(QString()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed.front().blocked);
    EXPECT_EQ(lab.choice(1), QStringList{QStringLiteral("0|1")});
    run(room->close());
}

} // namespace
} // namespace wendloper
