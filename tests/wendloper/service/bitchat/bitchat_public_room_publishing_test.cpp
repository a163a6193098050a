// The public room's own posts over a real database file: a real persona's public channel signs
// the frames, a recording writer stands for the radio, and a fake transport port runs the budget
// of outside public posts (5 units, one more every 2.5 s) on the manual clock.
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_prepared_media.h"
#include "service/bitchat/bitchat_public_ingress.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/bitchat/bitchat_room_transport.h"

#include "media/attachment_file.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"
#include "wendloper/service/storage/database_test_support.h"
#include "bitchat/bitchat_public_cache.h"
#include "features/social/social_profile_action.h"
#include "support/aac_clips.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::scalar;
using wendl::test::expectError;
using wendl::test::Person;
using wendl::test::run;
using wendl::test::settle;

// Shared by the port, the room and the history store of PublishingLab. The two-sided test below
// uses account names of its own.
const QString kAccount = QStringLiteral("acc");

// Stands between the room and the outside. It admits or refuses received events, and runs each
// publication as one piece of work that costs one unit. Tests set its fields directly, and
// `database` and `time` must be set before use.
struct PublishPort : BitchatRoomTransport {
    const DatabaseService *database = nullptr;
    wendl::ManualTimeSource *time = nullptr;
    bool allowIngress = true;
    bool retiredPort = false;
    // Counted before the answer is given, so a refused claim is included.
    int claims = 0;
    int units = 5;
    // The time from which the next unit is being earned, in milliseconds of the manual clock.
    std::int64_t refilledAt = 0;

    // Compares addresses, so a service rebuilt over the same file is a different one. `database`
    // must then be set again before a room is created.
    bool usesDatabase(const DatabaseService &other) const override { return &other == database; }
    QString account = kAccount;
    std::optional<QString> signedInUserId() const override { return account; }
    bool claimBitchatPublicIngress(const QString &, bool, const QString &) override
    {
        ++claims;
        return allowIngress;
    }
    wendl::Future<void> publishBitchatPublic(std::function<bool()> live,
                                             std::function<wendl::Future<void>()> work) override
    {
        // Comes before the budget, so a retired publication costs nothing.
        if (retiredPort || !live()) {
            return failed("External public publication retired");
        }
        const std::int64_t now = time->now().millis();
        // Whole steps only. With 1 unit left, 6000 ms after `refilledAt`, 2 units are earned: the
        // port then holds 3 and `refilledAt` moves on by 5000, which leaves the other 1000 ms
        // counting toward the next unit. At the cap of 5 there is nothing more to earn, so the
        // remainder is dropped.
        const std::int64_t earned = (now - refilledAt) / 2500;
        if (earned > 0) {
            units = int(std::min<std::int64_t>(5, units + earned));
            refilledAt = units == 5 ? now : refilledAt + earned * 2500;
        }
        if (units == 0) {
            return failed("Public rate limit");
        }
        // A full budget earns nothing, so the wait for the next unit starts with this use. Without
        // this, a first post 2000 ms after the start would get its unit back only 500 ms later.
        if (units == 5) {
            refilledAt = now;
        }
        // Taken before the work starts, so a second publication begun while the first is still
        // writing sees the reduced budget.
        --units;
        // The coroutine lambda captures nothing and gets what it needs as parameters. Parameters
        // live in the coroutine's frame, while captures would be gone with the temporary lambda as
        // soon as the work is suspended.
        return wendl::share([](PublishPort *self, std::function<wendl::Future<void>()> work) -> QCoro::Task<void> {
            try {
                co_await work();
            } catch (...) {
                // Failed work gives its unit back, and the error goes on to the caller unchanged.
                ++self->units;
                throw;
            }
        }(this, std::move(work)));
    }
    // Refusals arrive through the returned future, so callers handle them in the same way as
    // errors of the work itself.
    static wendl::Future<void> failed(const char *message)
    {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QString::fromLatin1(message))));
    }
};

// A room with one attached radio, ready to send when the test body starts. The room and the
// radio's callbacks hold `port` and `this`, which must outlive them, so the destructor closes the
// room while all members still exist.
struct PublishingLab : ::testing::Test, test::DatabaseFixture {
    PublishPort port;
    Person me = Person::make();
    std::shared_ptr<wendl::BitchatPublicCache> cache;
    std::shared_ptr<BitchatPublicRoom> room;
    BitchatRoomRadioPtr radio;
    std::vector<wendl::BitchatFrame> written;
    // Called with each frame before it counts as written; throws to fail the write.
    std::function<QCoro::Task<void>(const wendl::BitchatFrame &)> onWrite;
    // Read anew whenever the room asks for the frame size, so a test can change it without
    // attaching another radio.
    qsizetype frameBytes = 4096;

    PublishingLab()
    {
        // The database is opened and the port filled in before the room is created, since the room
        // is given both.
        run(service->database());
        port.database = service.get();
        port.time = &time;
        port.refilledAt = time.now().millis();
        cache = wendl::BitchatPublicCache::create([this] { return service->incomingFileNow(); }, [] { return true; });
        room = BitchatPublicRoom::create(
            kAccount, [] {}, [] { return true; }, *service,
            std::make_shared<wendl::SocialProfileAction>([] { return true; }), cache,
            [] { return QStringLiteral("me"); }, nullptr, port, BitchatPublicIngress::factory());
        // The room has to be ready before a radio is attached to it.
        run(room->ready());
        BitchatRadioParts parts;
        parts.persona = me.persona;
        parts.snapshot = me.snapshot;
        // This channel prepares and signs the persona's own frames and gets no keys of others.
        // Senders of received frames are looked up through `keySource` below.
        parts.channel = wendl::BitchatPublicChannel::create(
            [] { return true; }, [] { return true; },
            [](QByteArray) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
                co_return wendl::BitchatPublicKeyReadPtr();
            },
            me.snapshot,
            me.persona);
        parts.guard = [] { return true; };
        parts.writePermission = [] { return true; };
        parts.diagnostics = std::make_shared<wendl::BitchatIngressDiagnostics>();
        // Nobody has a live session here: every sender gets a read object without keys.
        parts.keySource = [](QByteArray) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
            co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, [] { return true; });
        };
        // Must have the account and persona of the room and the radio, because the public ingress
        // refuses a journal of another.
        parts.history = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *service,
                                                              BitchatPublicRoom::hex(me.snapshot->peerId()));
        parts.frameBytes = [this]() { return wendl::Future<qsizetype>::ready(frameBytes); };
        // A frame is added to `written` only after `onWrite` has finished. During the hook
        // `written.size()` is therefore the number of earlier writes, and a throwing hook leaves
        // its frame out of the list.
        parts.writer = [this](wendl::BitchatFrame frame, wendl::BitchatGuard) {
            return wendl::share([](PublishingLab *self, wendl::BitchatFrame frame) -> QCoro::Task<void> {
                if (self->onWrite) {
                    co_await self->onWrite(frame);
                }
                self->written.push_back(frame);
            }(this, std::move(frame)));
        };
        radio = room->attachRadio(std::move(parts));
    }
    ~PublishingLab() override { run(room->close()); }

    // A send claims its gesture even when it refuses the text, so each call needs a new one.
    static std::shared_ptr<wendl::SocialProfileAction> gesture()
    {
        return std::make_shared<wendl::SocialProfileAction>([] { return true; });
    }
    std::int64_t publicRows()
    {
        return scalar(*raw(), QStringLiteral("SELECT COUNT(*) FROM bitchat_public_messages")).toLongLong();
    }
    void send(const QString &text) { run(room->send(wendl::BitchatTextPlan::publicMessage(text), gesture())); }
    // Empty `bytes` stands for the default clip. The conversion step ignores the file it is given
    // and returns these bytes, so the prepared voice has known content.
    std::shared_ptr<PreparedBitchatVoice> voice(QByteArray bytes = {})
    {
        if (bytes.isEmpty()) {
            bytes = wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a"));
        }
        return run(PreparedBitchatVoice::prepare(
            [] { return true; }, QStringLiteral("v.m4a"),
            [bytes](AttachmentFilePtr) -> QCoro::Task<AttachmentFilePtr> {
                co_return std::make_shared<const NamedMemoryFile>(bytes, QStringLiteral("v.m4a"));
            },
            nullptr));
    }
};

TEST_F(PublishingLab, TextPlansThatMayBePublished)
{
    // Every part carries its " (i/n)" suffix within the 99 bytes: 23 parts.
    const auto longest = wendl::BitchatTextPlan::publicMessage(QString(2048, QLatin1Char('a')));
    // With 23 parts a suffix is 7 bytes up to " (9/23)" and 8 from " (10/23)" on. That leaves room
    // for 9 × 92 + 14 × 91 = 2102 bytes of text, while 22 parts would hold only 2011, less than
    // the 2048 needed.
    ASSERT_EQ(longest.parts().size(), 23);
    // All 23 frames go out although the budget is 5 units and the clock stands still: a whole plan
    // is one publication.
    run(room->send(longest, gesture()));
    EXPECT_EQ(written.size(), 23u);
    EXPECT_EQ(publicRows(), 23);

    // The plans themselves can be built, and it is the room that refuses them. The text of the
    // last one would be fine as a public message, so only its private bound is at fault.
    const struct {
        const char *what;
        wendl::BitchatTextPlan plan;
    } refused[] = {
        {"2049 bytes", wendl::BitchatTextPlan::publicMessage(QString(2049, QLatin1Char('a')))},
        {"white space only", wendl::BitchatTextPlan::publicMessage(QStringLiteral(" \n\t "))},
        {"the private bound", wendl::BitchatTextPlan::privateMessage(QStringLiteral("hello"))},
    };
    for (const auto &each : refused) {
        SCOPED_TRACE(each.what);
        auto action = gesture();
        expectError<wendl::ArgumentError>([&] { run(room->send(each.plan, action)); },
                                          QStringLiteral("Original public text plan required"));
        // The gesture is used up although nothing was sent, so it cannot serve a second attempt.
        EXPECT_TRUE(action->claimed());
    }
    EXPECT_EQ(written.size(), 23u);
    EXPECT_EQ(publicRows(), 23);
}

TEST_F(PublishingLab, PartsAreTimedInOrderAndRecordedBeforeTheFirstWrite)
{
    // Taken from the clock that the room stamps its frames with, which does not move during the
    // test.
    const std::uint64_t start = std::uint64_t(service->incomingFileNow().millis());
    std::vector<std::int64_t> rowsAtWrite;
    onWrite = [this, &rowsAtWrite](const wendl::BitchatFrame &) -> QCoro::Task<void> {
        rowsAtWrite.push_back(publicRows());
        co_return;
    };
    // With three parts the suffix " (1/3)" takes 6 of the 99 bytes. That leaves 93 for text, and
    // 250 bytes need three such parts.
    send(QString(250, QLatin1Char('b')));
    ASSERT_EQ(written.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The parts are one millisecond apart, so their times keep the order of the text although
        // they are sent at the same moment.
        EXPECT_EQ(written[i].timestampMilliseconds(), start + i);
    }
    // Three rows are there already at the first write, so the journal is complete before anything
    // reaches the radio.
    EXPECT_EQ(rowsAtWrite, (std::vector<std::int64_t>{3, 3, 3}));
    // The own frame fed back through the ingress is not stored again.
    run(room->receive(written[0], QStringLiteral("link"), [] { return true; }, radio));
    EXPECT_EQ(publicRows(), 3);
}

TEST_F(PublishingLab, AWriterFailingPartWayLeavesOnlyTheWrittenRows)
{
    // Lets the first of three frames through and fails the second, so the third is not tried.
    onWrite = [this](const wendl::BitchatFrame &) -> QCoro::Task<void> {
        if (written.size() == 1) {
            wendl::raise<wendl::StateError>("radio gone");
        }
        co_return;
    };
    expectError<wendl::StateError>([&] { send(QString(250, QLatin1Char('c'))); }, QStringLiteral("radio gone"));
    EXPECT_EQ(written.size(), 1u);
    // The rows of all three parts were stored before the first write. Those of the two unwritten
    // parts have to be taken out again, leaving the row that carries the id of the frame sent.
    EXPECT_EQ(scalar(*raw(), QStringLiteral("SELECT message_id FROM bitchat_public_messages")),
              wendl::BitchatPublicCache::identityOf(written[0]));
    // The failure must also release the room, or it would go on refusing new posts as busy.
    EXPECT_FALSE(room->sending());
}

TEST_F(PublishingLab, OnePublicationAtATime)
{
    wendl::Completer<void> gate;
    // Holds the first write open until the test completes the gate, so the room stays in the
    // middle of a publication.
    onWrite = [&gate](const wendl::BitchatFrame &) -> QCoro::Task<void> { co_await gate.future(); };
    wendl::Future<void> first = room->send(wendl::BitchatTextPlan::publicMessage(QStringLiteral("first")), gesture());
    // Lets the first send run until it waits at the gate. The refusals below need it to be under
    // way.
    settle();
    ASSERT_TRUE(room->sending());
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(qRgb(90, 140, 200));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "JPEG"));
    // Preparing works while the room is busy, because it does not involve the room. The refusal
    // therefore comes from sendImage() itself.
    const auto image = run(PreparedBitchatImage::prepare(
        [] { return true; }, QStringLiteral("p.jpg"),
        [jpeg](AttachmentFilePtr) -> QCoro::Task<AttachmentFilePtr> {
            co_return std::make_shared<const NamedMemoryFile>(jpeg, QStringLiteral("p.jpg"));
        },
        nullptr));
    // Text, voice and image share one slot: a running text keeps out all three, each with a
    // message of its own.
    expectError<wendl::StateError>(
        [&] { run(room->send(wendl::BitchatTextPlan::publicMessage(QStringLiteral("x")), gesture())); },
        QStringLiteral("Original public send unavailable"));
    expectError<wendl::StateError>([&] { run(room->sendVoice(voice(), gesture())); },
                                   QStringLiteral("Original public voice unavailable"));
    expectError<wendl::StateError>([&] { run(room->sendImage(image, gesture())); },
                                   QStringLiteral("Original public image unavailable"));
    gate.complete();
    // The waiting post ends normally, and the three refused ones have added neither a frame nor a
    // row.
    run(first);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(publicRows(), 1);
}

TEST_F(PublishingLab, TheTransportGates)
{
    // Each short post costs one unit and the clock stands still, so the budget goes from 5 to 0.
    for (int i = 0; i < 5; ++i) {
        send(QStringLiteral("post %1").arg(i));
    }
    // The port refuses before it runs the work, and the post must leave no row behind either.
    expectError<wendl::StateError>([&] { send(QStringLiteral("sixth")); }, QStringLiteral("Public rate limit"));
    EXPECT_EQ(publicRows(), 5);
    EXPECT_EQ(written.size(), 5u);
    // Exactly one step after the first post, when counting began, so one unit is back.
    time.advance(std::chrono::milliseconds(2500));
    send(QStringLiteral("later"));
    EXPECT_EQ(publicRows(), 6);

    port.retiredPort = true;
    expectError<wendl::StateError>([&] { send(QStringLiteral("gone")); },
                                   QStringLiteral("External public publication retired"));
    EXPECT_EQ(publicRows(), 6);
    EXPECT_EQ(written.size(), 6u);
}

TEST_F(PublishingLab, VoiceBudgetAndFrameSizeReads)
{
    run(room->sendVoice(voice(), gesture()));
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(publicRows(), 1);
    EXPECT_EQ(run(room->readVoiceFrameBytes()), 4096);

    // The same clip again at the same time is the same frame: refused, and the row already
    // stored under its id stays.
    expectError<wendl::StateError>([&] { run(room->sendVoice(voice(), gesture())); },
                                   QStringLiteral("Original public voice publication retired"));
    // The failed repeat must not clean up by id alone, since that would delete the row of the
    // first clip.
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(publicRows(), 1);

    // The radio's frame size counts when a clip is sent. The padded clip is far too long for
    // frames of 512 bytes and is refused before anything is written or stored.
    frameBytes = 512;
    EXPECT_THROW(run(room->sendVoice(voice(wendl::test::paddedClip(
                                         wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a")), 600'000)),
                                     gesture())),
                 BitchatVoiceTooLarge);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(publicRows(), 1);

    // A frame size of zero is treated as no usable radio. voiceFrameBytes() returns a function,
    // and the second pair of parentheses calls it to read the size.
    frameBytes = 0;
    expectError<wendl::StateError>([&] { run(room->voiceFrameBytes()()); },
                                   QStringLiteral("Original public voice retired"));
}

TEST_F(PublishingLab, HidingAMessageEndsAnOpenPhotosReadGuard)
{
    send(QStringLiteral("to hide"));
    // Both guards are taken before the changes below, to show that a guard already handed out can
    // turn false later.
    const std::function<bool()> read = room->captureImageRead();
    const std::function<bool()> purpose = room->captureImagePurpose();
    EXPECT_TRUE(read());
    EXPECT_TRUE(purpose());
    run(room->hide(wendl::BitchatPublicCache::identityOf(written[0]), true, gesture()));
    EXPECT_FALSE(read());
    // Hiding ends the guards given out earlier, not reading as such: one captured afterwards is
    // good again.
    EXPECT_TRUE(room->captureImageRead()());
    room->retireRadio(radio);
    EXPECT_FALSE(purpose());
    // Without a radio, a newly captured purpose is refused from the start, unlike the read guard
    // after hiding.
    EXPECT_FALSE(room->captureImagePurpose()());
}

// One side of the air: a room of `account` whose attachment speaks as `person`, writes its frames
// to `deliver` and knows the live sessions in `sessions`.
struct Side {
    // The room keeps a reference to this port, and the radio's callbacks capture `this`, so a Side
    // must stay where it was constructed.
    PublishPort port;
    Person person;
    std::shared_ptr<BitchatPublicRoom> room;
    BitchatRoomRadioPtr radio;
    std::map<QByteArray, wendl::BitchatPublicKeysPtr> sessions;
    std::function<QCoro::Task<void>(wendl::BitchatFrame)> deliver;

    Side(DatabaseService &database, wendl::ManualTimeSource &time, QString account, Person who)
        : person(std::move(who))
    {
        port.database = &database;
        port.time = &time;
        port.refilledAt = time.now().millis();
        port.account = account;
        open(database, account);
    }
    // Also used to reopen a side over a rebuilt service. The room, cache and radio are new then,
    // while `person`, `sessions` and `deliver` stay. The new cache starts empty, so whatever the
    // room lists must come from the database.
    void open(DatabaseService &database, const QString &account)
    {
        port.database = &database;
        auto cache = wendl::BitchatPublicCache::create([&database] { return database.incomingFileNow(); },
                                                       [] { return true; });
        room = BitchatPublicRoom::create(
            account, [] {}, [] { return true; }, database,
            std::make_shared<wendl::SocialProfileAction>([] { return true; }), cache,
            [] { return QStringLiteral("bee"); }, nullptr, port, BitchatPublicIngress::factory());
        run(room->ready());
        BitchatRadioParts parts;
        parts.persona = person.persona;
        parts.snapshot = person.snapshot;
        parts.channel = wendl::BitchatPublicChannel::create(
            [] { return true; }, [] { return true; },
            [](QByteArray) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
                co_return wendl::BitchatPublicKeyReadPtr();
            },
            person.snapshot, person.persona);
        parts.guard = [] { return true; };
        parts.writePermission = [] { return true; };
        parts.diagnostics = std::make_shared<wendl::BitchatIngressDiagnostics>();
        parts.keySource = [this](QByteArray id) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
            const auto found = sessions.find(id);
            co_return std::make_shared<wendl::BitchatPublicKeyRead>(found == sessions.end() ? nullptr : found->second,
                                                                    [] { return true; });
        };
        parts.history = std::make_shared<BitchatHistoryStore>(account, [] { return true; }, database,
                                                              BitchatPublicRoom::hex(person.snapshot->peerId()));
        parts.frameBytes = [] { return wendl::Future<qsizetype>::ready(4096); };
        parts.writer = [this](wendl::BitchatFrame frame, wendl::BitchatGuard) {
            // Without a `deliver` hook the frame is dropped and the write counts as done. Side A
            // is left like that.
            return wendl::share(deliver ? deliver(std::move(frame)) : []() -> QCoro::Task<void> { co_return; }());
        };
        radio = room->attachRadio(std::move(parts));
    }
    // One direction only: this side can then check frames of `other`, but not the other way round.
    void knows(const Side &other)
    {
        sessions[other.person.snapshot->peerId()] = std::make_shared<wendl::BitchatPublicKeys>(
            [] { return true; }, other.person.snapshot->noisePublicKey(), other.person.snapshot->signingPublicKey());
    }
    // Reads the first page of the history as the room shows it, and takes the body text of each
    // row in page order.
    QStringList bodies()
    {
        QStringList out;
        for (const BitchatHistoryRow &row : run(room->page(std::nullopt)).rows) {
            out.append(std::get<QString>(row.value(QStringLiteral("body"))));
        }
        return out;
    }
};

TEST(BitchatPublicAir, PostsOfOneRoomBecomeAnotherRoomsHistory)
{
    test::DatabaseFixture lab;
    run(lab.service->database());
    // Both sides use one database file and one clock. The account names keep their rows apart.
    Side a(*lab.service, lab.time, QStringLiteral("ann"), Person::make());
    Side b(*lab.service, lab.time, QStringLiteral("bob"), Person::make());
    a.knows(b);
    // What B writes reaches A's attachment as received bytes.
    b.deliver = [&a](wendl::BitchatFrame frame) -> QCoro::Task<void> {
        // Decoded again from the bytes, so A gets nothing that B's frame object holds beyond what
        // is sent. The result is used unchecked, since a frame just written has to decode.
        const auto received = *wendl::BitchatFrame::tryDecode(frame.bytes());
        co_await a.room->receive(received, QStringLiteral("air"), [] { return true; }, a.radio);
    };
    // B announces itself first, so that A's room knows whose posts these are.
    const wendl::BitchatPreparedPublic hello = run(b.radio->parts().channel->prepareAnnouncement(
        QStringLiteral("bee"), {}, std::nullopt, std::uint64_t(lab.time.now().millis())));
    run(b.deliver(hello.frame));
    const QString longText = QString(300, QLatin1Char('l'));
    const auto longPlan = wendl::BitchatTextPlan::publicMessage(longText);
    run(b.room->send(wendl::BitchatTextPlan::publicMessage(QStringLiteral("hello room")), PublishingLab::gesture()));
    run(b.room->send(longPlan, PublishingLab::gesture()));

    QStringList expected{QStringLiteral("hello room")};
    for (const wendl::BitchatTextPart &part : longPlan.parts()) {
        expected.append(part.text);
    }
    EXPECT_EQ(a.bodies(), expected);
    EXPECT_EQ(b.bodies(), expected);
    // One claim for the announcement, one for the short post and one for each part. 300 letters at
    // 93 a part make 4 parts, so 6 claims in all.
    EXPECT_EQ(a.port.claims, 2 + int(longPlan.parts().size()));

    // Reopened, A still lists them; six hours later nothing is left.
    run(a.room->close());
    // Both rooms are closed before the service they work on is replaced below.
    run(b.room->close());
    b.room.reset();
    lab.service = lab.makeService();
    run(lab.service->database());
    // Sets the port's database to the new service first, since the port knows a service by its
    // address.
    a.open(*lab.service, QStringLiteral("ann"));
    EXPECT_EQ(a.bodies(), expected);
    // Exactly six hours on, the page has to be empty already.
    lab.time.advance(std::chrono::hours(6));
    EXPECT_TRUE(a.bodies().isEmpty());

    // A claim the port refuses stores nothing and asks nothing more.
    lab.time.advance(std::chrono::minutes(1));
    const int before = a.port.claims;
    // Refused at the port, after the sender has been recognised: A still holds B's session from
    // before the reopening.
    a.port.allowIngress = false;
    const auto refused = b.person.frame(2, "refused", lab.time.now().millis());
    run(a.room->receive(refused, QStringLiteral("air"), [] { return true; }, a.radio));
    EXPECT_EQ(a.port.claims, before + 1);
    EXPECT_TRUE(a.bodies().isEmpty());
    // Counts in the table itself, so the expired rows have to be deleted and not just left out of
    // the page. The account is named because B's own rows are in the same table.
    EXPECT_EQ(scalar(*lab.raw(), QStringLiteral("SELECT COUNT(*) FROM bitchat_public_messages WHERE account = 'ann'")),
              QStringLiteral("0"));
    // Side has no destructor that closes its room, so the test has to do it while the service
    // still exists.
    run(a.room->close());
}

} // namespace
} // namespace wendloper
