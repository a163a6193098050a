/*
 * Drives a DiscoveryGeneration between a fake scope, air and room: received frames go from the
 * link checks through the queue to presence, tunnels, relay or room, and outgoing ones from the
 * choice of links to the pieces written. A test sets up the fakes first, calls make(), opens links
 * and then delivers frames or starts writes. The helpers open and deliver settle pending work
 * before they return, so that results can be read at once. Where a test holds an opening, a packet
 * size or the room, finish() lets it go before the generation is closed. Several tests run with
 * change counts, under which the generation may keep the answers of its checks between frames.
 */
#include "transport/bitchat/discovery_generation.h"

#include "testing/fake_bitchat_generation_scope.h"

#include "bitchat/bitchat_announcement.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/real_work.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace wendloper;
using wendl::BitchatFrame;
using wendl::BitchatIngressRejection;
using wendl::test::Person;

namespace {

// In microseconds, the unit plusMicros takes: 10 * second is ten seconds.
constexpr std::int64_t second = 1'000'000;

// Signing may run on the global pool; everything else here runs on this thread.
void settleWork()
{
    EXPECT_TRUE(wendl::test::settleRealWork());
}

// "(none)" stands for a future that succeeded and also for one not ready yet, so work has to be
// settled before the text says anything about the outcome.
QString failureOf(const wendl::Future<void> &future)
{
    return future.isReady() && future.hasError() ? wendl::test::errorText(future.error()) : QStringLiteral("(none)");
}

// Settles work itself, unlike failureOf, so a read just started can be passed in directly. A read
// whose packet size is held stays unready and gives "(none)".
QString failureOfValue(const wendl::Future<int> &future)
{
    settleWork();
    return future.isReady() && future.hasError() ? wendl::test::errorText(future.error()) : QStringLiteral("(none)");
}

// Runs the task to its end on the spot and turns whatever it throws into text, so that a test can
// compare the kind of error and its message in one string.
template<typename T>
QString failureOfTask(QCoro::Task<T> task)
{
    try {
        wendl::test::run(std::move(task));
    } catch (...) {
        return wendl::test::errorText(std::current_exception());
    }
    return QStringLiteral("(none)");
}

// The scope and the air exist before the generation does, so a test can change them first. `rooms`
// holds rooms the scope has let go of while they still hold a frame; finish() could not reach them
// otherwise.
struct GenerationTest : ::testing::Test {
    std::shared_ptr<FakeBitchatGenerationScope> scope = std::make_shared<FakeBitchatGenerationScope>();
    std::shared_ptr<FakeBitchatGenerationAir> air = std::make_shared<FakeBitchatGenerationAir>();
    Person me = Person::make();
    Person ann = Person::make();
    std::shared_ptr<DiscoveryGeneration> generation;

    // Tunnel makers, the nickname, relaying and held openings are set on the fakes before this
    // call or before the first link opens, because the generation takes them up from then on.
    void make() { generation = DiscoveryGeneration::create(scope, air, nullptr, me.persona, me.snapshot); }
    // Lets everything still held go and closes the generation, so that no job waits forever.
    void finish()
    {
        // A test may have completed a gate itself, as the one with the small and the whole link
        // does, so only the open ones are completed here.
        for (auto &[device, gate] : air->opening) {
            if (!gate.isCompleted()) {
                gate.complete();
            }
        }
        air->releasePackets();
        settleWork();
        // Rooms are released after the openings and packet reads have settled and before the
        // closing, so that a dispatch waiting in a room can end first.
        for (const auto &room : rooms) {
            room->release();
        }
        if (scope->currentRoom) {
            scope->currentRoom->release();
        }
        if (generation) {
            // The future is kept while the work settles, and the generation is let go only after
            // its closing has had the chance to run.
            wendl::Future<void> closed = generation->close();
            settleWork();
            generation.reset();
        }
        // With the list empty and the generation reset, a second call finds little left to do.
        // That matters because restart() and TearDown() both come here.
        rooms.clear();
    }
    void TearDown() override { finish(); }
    // A fresh scope and air for the next case, handing out change counts when `counted`.
    void restart(bool counted)
    {
        // Must come before the fakes are replaced: finish() reaches the held gates and rooms
        // through the current scope and air pointers.
        finish();
        scope = std::make_shared<FakeBitchatGenerationScope>();
        air = std::make_shared<FakeBitchatGenerationAir>();
        if (counted) {
            keepCounts();
        }
    }
    void fillHeldRoom();
    std::vector<std::shared_ptr<FakeBitchatPublicRoom>> rooms;
    FakeBitchatPublicRoom &room() { return *scope->currentRoom; }
    // The scope and the room hand out their change counts, so that the generation keeps answers.
    void keepCounts()
    {
        // It is the presence of a value, not its size, that turns counting on; changeScope looks
        // for it. The current room is the one switched on, so a room set later needs its own flag.
        scope->epoch = 1;
        room().keepsEpoch = true;
    }
    // A change of the scope, as a scope with a count makes it.
    void changeScope(const std::function<void(FakeBitchatGenerationScope &)> &change)
    {
        // The change is made before the count moves, so whoever sees the new count also finds the
        // new state. Without a count there is nothing to move, and the generation asks every time.
        change(*scope);
        if (scope->epoch) {
            ++*scope->epoch;
        }
    }

    // Opens central links and lets them become ready (each announces once).
    void open(std::initializer_list<const char *> devices)
    {
        // The openings are started together and settled once, so the links may become ready in the
        // same round and share an announcement pass.
        for (const char *device : devices) {
            generation->open(QString::fromLatin1(device), BleRole::central);
        }
        settleWork();
    }
    void deliver(const char *device, const QByteArray &bytes)
    {
        // Frames arrive in the central role here, which is why their source and their key in
        // links() read "central:" and the device name.
        generation->receive({QString::fromLatin1(device), BleRole::central, bytes});
        settleWork();
    }
    QByteArray message(const Person &from, int payloadBytes, char fill = 'm') const
    {
        // With the last argument false the frame is 22 bytes longer than its payload, so 490
        // payload bytes make a frame of 512. `fill` lets a test tell messages apart by their first
        // payload byte.
        return from.frame(2, QByteArray(payloadBytes, fill), wendl::test::now, false).byteArray();
    }
    // The types in the order the room received them, so a comparison checks the order as well as
    // the selection.
    std::vector<int> roomTypes()
    {
        std::vector<int> out;
        for (const auto &one : room().received) {
            out.push_back(one.frame.type());
        }
        return out;
    }
};

// --- construction and links ---

TEST_F(GenerationTest, ConstructionNeedsThePrivateSideAndARoom)
{
    scope->privateOwner = nullptr;
    wendl::test::expectError<wendl::StateError>([&] { make(); }, QStringLiteral("Original private key owner unavailable"));
    // The private side is put back before the room is taken away, so the second error can only
    // come from the missing room.
    scope->privateOwner = std::make_shared<BitchatClosedPrivateSide>();
    scope->currentRoom = nullptr;
    wendl::test::expectError<wendl::StateError>([&] { make(); }, QStringLiteral("Original public room unavailable"));
}

// The epoch is a token compared by identity. Losing "a" leaves "b" ready and the token stays;
// losing "b" leaves no route and a new token is there as soon as the call returns.
TEST_F(GenerationTest, RouteEpochChangesOnlyWhenTheLastReadyLinkGoes)
{
    make();
    open({"a", "b"});
    ASSERT_EQ(generation->readyLinks().size(), 2u);
    const wendl::BitchatToken first = generation->routeEpoch();
    generation->disconnected(QStringLiteral("a"), BleRole::central);
    EXPECT_EQ(generation->routeEpoch(), first);
    generation->disconnected(QStringLiteral("b"), BleRole::central);
    EXPECT_NE(generation->routeEpoch(), first);
    settleWork();
    EXPECT_TRUE(generation->links().empty());
}

// An opening that fails goes to `reported` and not to `failures`, so it does not count as a
// failure of the run. The dead link keeps its place in the map until maintain() sweeps it out.
TEST_F(GenerationTest, AFailedOpeningIsReportedAndTheLinkStaysUntilMaintenance)
{
    make();
    air->failOpen[QStringLiteral("a")] = QStringLiteral("No connection");
    open({"a"});
    EXPECT_EQ(scope->reported, std::vector<QString>{QStringLiteral("StateError: No connection")});
    EXPECT_TRUE(scope->failures.empty());
    EXPECT_EQ(generation->links().count(QStringLiteral("central:a")), 1u);
    wendl::test::run(generation->maintain());
    EXPECT_TRUE(generation->links().empty());
}

TEST_F(GenerationTest, MaintenanceReattachesAChangedRoomAfresh)
{
    make();
    // The old objects are held on purpose: while they live, no new assembler or tunnel can get the
    // same address, so the comparisons below cannot match or differ by chance.
    auto oldRoom = scope->currentRoom;
    auto oldAssembler = generation->assembler();
    auto oldTunnel = generation->privateTunnel();
    scope->currentRoom = std::make_shared<FakeBitchatPublicRoom>();
    wendl::test::run(generation->maintain());
    EXPECT_EQ(oldRoom->closedRadios, 1);
    EXPECT_EQ(generation->room(), scope->currentRoom);
    EXPECT_EQ(generation->binding(), room().active);
    EXPECT_NE(generation->assembler(), oldAssembler);
    EXPECT_TRUE(oldAssembler->closed());
    EXPECT_NE(generation->privateTunnel(), oldTunnel);
    // The cast relies on the fake scope's default tunnel, which is what the generation gets here
    // because this test sets no privateTunnelMaker.
    EXPECT_TRUE(std::static_pointer_cast<BitchatSilentPrivateTunnel>(oldTunnel)->isRetired());
    // One public tunnel from the construction and one from the new attachment.
    EXPECT_EQ(scope->publicTunnels.size(), 2u);
}

// --- ingress ---

struct IngressCase {
    const char *name;
    const char *device; // "" for a link the generation does not hold
    bool ready;
    // A plain function pointer, so the builders capture nothing and get the sender passed in.
    QByteArray (*bytes)(const Person &);
    // Empty means that nothing was reported, which covers both a frame that passed and one that
    // was dropped in silence; roomFrames tells the two apart.
    std::optional<BitchatIngressRejection> rejection;
    int roomFrames;
};

QByteArray fragmentOf(const Person &from, int total)
{
    // A type-32 frame of `total` bytes: the sender's header and an opaque fragment body.
    QByteArray body(total - 22, 'f');
    // The frame adds 22 bytes, the 8-byte sender among them: a total of 60 takes a body of 38, and
    // 513 takes one of 491.
    return BitchatFrame::v1(body, from.snapshot->peerId(), std::uint64_t(wendl::test::now), 7, 32).byteArray();
}

// The same fault is reported or not by the kind of frame: 513 bytes give frameSize for a fragment
// and silence for a message. With 512 bytes the message goes through, so the limit includes 512.
TEST_F(GenerationTest, IngressChecksLinkSizeAndSyntaxAndReportsOnlyFragmentsAndFiles)
{
    // In the undecodable cases the second byte still names the type: 0x20 is 32, a fragment, and
    // is reported; 0x02 is a message and is not.
    const IngressCase cases[] = {
        {"no link", "", true, [](const Person &p) { return fragmentOf(p, 100); }, BitchatIngressRejection::physicalScope,
         0},
        {"link not ready", "held", false, [](const Person &p) { return fragmentOf(p, 100); },
         BitchatIngressRejection::physicalScope, 0},
        {"513 bytes", "a", true, [](const Person &p) { return fragmentOf(p, 513); }, BitchatIngressRejection::frameSize,
         0},
        {"undecodable fragment", "a", true, [](const Person &) { return QByteArray("\x01\x20garbage", 9); },
         BitchatIngressRejection::frameSyntax, 0},
        {"undecodable message: not reported", "a", true, [](const Person &) { return QByteArray("\x01\x02garbage", 9); },
         std::nullopt, 0},
        {"513-byte message: not reported", "a", true,
         [](const Person &p) { return p.frame(2, QByteArray(491, 'm'), wendl::test::now, false).byteArray(); },
         std::nullopt, 0},
        {"512-byte message", "a", true,
         [](const Person &p) { return p.frame(2, QByteArray(490, 'm'), wendl::test::now, false).byteArray(); },
         std::nullopt, 1},
    };
    for (const IngressCase &one : cases) {
        SCOPED_TRACE(one.name);
        finish();
        scope = std::make_shared<FakeBitchatGenerationScope>();
        air = std::make_shared<FakeBitchatGenerationAir>();
        // The opening of "held" never completes during the case, so its link is in the map without
        // being ready. The new scope above brings new diagnostics, which matters because only the
        // first rejection is read.
        air->holdOpen.insert(QStringLiteral("held"));
        make();
        open({"a", "held"});
        // An empty device name becomes "elsewhere", which was never opened, so the generation has
        // no link for the frame.
        deliver(*one.device ? one.device : "elsewhere", one.bytes(ann));
        EXPECT_EQ(scope->diag->firstRejection(), one.rejection);
        EXPECT_EQ(int(room().received.size()), one.roomFrames);
    }
}

// Run both ways because kept answers may spare checks but must not change the capacity, the order
// or what is reported.
TEST_F(GenerationTest, AHeldRoomFillsTheQueueTo119AndRefusesTheNext)
{
    for (const bool counted : {false, true}) {
        SCOPED_TRACE(counted ? "with change counts" : "asking every time");
        restart(counted);
        fillHeldRoom();
    }
}

void GenerationTest::fillHeldRoom()
{
    make();
    open({"a"});
    room().hold();
    // The first message goes to the room and is held there, and the others wait behind it. The
    // capacity of 120 counts the one being dispatched, hence 119 in the queue.
    for (int i = 0; i < DiscoveryGeneration::ingressCapacity; ++i) {
        deliver("a", message(ann, 10, char('A' + i % 50)));
    }
    EXPECT_EQ(generation->queuedIngress(), 119u);
    EXPECT_EQ(scope->diag->firstRejection(), std::nullopt);
    deliver("a", message(ann, 10)); // a message is refused without a report
    EXPECT_EQ(scope->diag->firstRejection(), std::nullopt);
    // At 60 bytes the fragment is far below the size limit, so the full queue is what refuses it.
    // Fragments are reported where the message just before was not.
    deliver("a", fragmentOf(ann, 60));
    EXPECT_EQ(scope->diag->firstRejection(), BitchatIngressRejection::receiveCapacity);
    room().release();
    settleWork();
    // Releases again as long as records are left, so the test does not depend on how many frames
    // one release lets through.
    while (generation->queuedIngress() > 0) {
        room().release();
        settleWork();
    }
    // The 120 accepted messages arrive and the two refused ones do not. The letters repeat after
    // 50, so index 49 is 'r', index 50 is 'A' again and index 119 is 'T'.
    ASSERT_EQ(room().received.size(), 120u);
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(room().received[std::size_t(i)].frame.payloadSection().at(0), char('A' + i % 50)) << i;
    }
}

// A frame whose sender is our own persona has come back over the mesh. Taking it in would show our
// own message as received, and relaying it would send it round again.
TEST_F(GenerationTest, OwnFramesAreDroppedAndNeverRelayed)
{
    scope->relaying = true;
    make();
    open({"a"});
    ASSERT_EQ(scope->relays.size(), 1u);
    deliver("a", message(me, 10));
    deliver("a", fragmentOf(me, 80));
    EXPECT_TRUE(room().received.empty());
    EXPECT_TRUE(scope->relays[0]->types.empty());
    // The same type from another sender goes through, so the empty lists above are due to the
    // sender and not to a relay or room that takes nothing.
    deliver("a", message(ann, 10));
    EXPECT_EQ(scope->relays[0]->types, std::vector<int>{2});
    EXPECT_EQ(roomTypes(), std::vector<int>{2});
}

// Fixes the order of the steps: presence is changed first, then the private tunnel is told, and
// the cache sees the event last. The tunnel's callback is the point from which both sides are
// observed.
TEST_F(GenerationTest, AnnounceAndLeaveReachPresenceBeforeTheCache)
{
    std::vector<std::pair<int, bool>> remembered; // people listed, cache already saw it
    // Set before make(), since the generation asks for its tunnel while it is being built.
    scope->privateTunnelMaker = [&] {
        auto tunnel = std::make_shared<FakeNotingPrivateTunnel>();
        tunnel->onRemember = [&](const wendl::BitchatPublicEvent &event) {
            // For the announce this notes {1, false}: the person is listed and the cache has not
            // seen the event. For the leave it notes {0, false}: the person is gone already, and
            // the cache is still behind.
            remembered.emplace_back(int(generation->presence().people().size()), generation->cache()->seen(event));
        };
        return tunnel;
    };
    make();
    open({"a"});
    deliver("a", ann.frame(1, ann.announcement(QStringLiteral("Bea"))).byteArray());
    ASSERT_EQ(generation->presence().people().size(), 1);
    EXPECT_EQ(generation->presence().people()[0].nickname, QStringLiteral("Bea"));
    deliver("a", ann.frame(2, QByteArray("hello")).byteArray());
    deliver("a", ann.frame(3, QByteArray()).byteArray());
    EXPECT_TRUE(generation->presence().people().isEmpty());
    EXPECT_EQ(roomTypes(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(room().received[0].source, QStringLiteral("central:a"));
    // The message went to the room only; announce and leave reached presence, then the cache.
    EXPECT_EQ(remembered, (std::vector<std::pair<int, bool>>{{1, false}, {0, false}}));
}

TEST_F(GenerationTest, ARecordWhoseAttachmentWasReplacedIsSkipped)
{
    scope->relaying = true;
    make();
    open({"a"});
    auto oldRoom = scope->currentRoom;
    // The scope is about to drop this room while it holds a frame, so it is put where finish() can
    // release it if the test stops early.
    rooms.push_back(oldRoom);
    oldRoom->hold();
    deliver("a", message(ann, 10, 'x'));
    // 'x' is in the room and waits there; 'y' is still in the queue, bound to the attachment of
    // the old room.
    deliver("a", message(ann, 10, 'y'));
    scope->currentRoom = std::make_shared<FakeBitchatPublicRoom>();
    wendl::test::run(generation->maintain());
    // The drain goes on and meets 'y', whose attachment is no longer the current one. It reaches
    // neither the old room nor the new one, and the queue ends up empty.
    oldRoom->release();
    settleWork();
    EXPECT_EQ(oldRoom->received.size(), 1u);
    EXPECT_TRUE(room().received.empty());
    // The waiting record kept the relay of its own attachment, which never saw it.
    ASSERT_EQ(scope->relays.size(), 2u);
    // The one entry is 'x', relayed through the first attachment before the room was changed.
    EXPECT_EQ(scope->relays[0]->types, std::vector<int>{2});
    EXPECT_TRUE(scope->relays[1]->types.empty());
    EXPECT_EQ(generation->queuedIngress(), 0u);
}

// Of the three messages one is in the room and two are queued. Retiring drops the two, and neither
// the end of the held one nor a later arrival starts another dispatch, so the room stays at one.
TEST_F(GenerationTest, RetireEmptiesTheQueueAndDispatchesNothingMore)
{
    make();
    open({"a"});
    room().hold();
    for (int i = 0; i < 3; ++i) {
        deliver("a", message(ann, 10));
    }
    generation->retire();
    EXPECT_EQ(generation->queuedIngress(), 0u);
    room().release();
    settleWork();
    deliver("a", message(ann, 10));
    EXPECT_EQ(room().received.size(), 1u);
}

// A private tunnel whose capture fails for frames whose payload starts with 'x'.
struct FailingCaptureTunnel final : BitchatPrivateTunnel {
    void retire() override {}
    // Throws out of receive() before the frame is queued. A null arrival means that the tunnel
    // takes no interest, and the message goes on to the room.
    BitchatPrivateArrivalPtr captureArrival(const wendl::BitchatFrame &frame, const BitchatLinkPtr &) override
    {
        if (frame.payloadSection().startsWith("x")) {
            wendl::raise<wendl::StateError>("Capture failed");
        }
        return nullptr;
    }
    void remember(const wendl::BitchatPublicEvent &, const BitchatLinkPtr &) override {}
};

TEST_F(GenerationTest, AFrameWhoseCaptureFailsIsNotQueuedAndTheNextTakesItsPlace)
{
    scope->privateTunnelMaker = [] { return std::make_shared<FailingCaptureTunnel>(); };
    make();
    open({"a"});
    room().hold();
    deliver("a", message(ann, 10, 'a')); // dispatched, held in the room
    deliver("a", message(ann, 10, 'b'));
    // The error reaches the caller of receive() and is not sent to the run's failures.
    EXPECT_THROW(generation->receive({QStringLiteral("a"), BleRole::central, message(ann, 10, 'x')}),
                 wendl::StateError);
    // Only 'b' is queued: 'a' has left for the room and 'x' was never added. A place half filled
    // by 'x' would show up here or in the order at the end.
    EXPECT_EQ(generation->queuedIngress(), 1u);
    deliver("a", message(ann, 10, 'c'));
    EXPECT_EQ(generation->queuedIngress(), 2u);
    room().release();
    settleWork();
    EXPECT_EQ(generation->queuedIngress(), 0u);
    std::vector<char> order;
    for (const auto &one : room().received) {
        order.push_back(one.frame.payloadSection().at(0));
        EXPECT_EQ(one.source, QStringLiteral("central:a"));
    }
    EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
}

// A private tunnel that runs `during` while it captures a frame whose payload starts with 'x'.
struct ActingCaptureTunnel final : BitchatPrivateTunnel {
    // Empty until the test sets it. The check before the call is needed because calling an empty
    // std::function throws.
    std::function<void()> during;
    void retire() override {}
    BitchatPrivateArrivalPtr captureArrival(const wendl::BitchatFrame &frame, const BitchatLinkPtr &) override
    {
        if (during && frame.payloadSection().startsWith("x")) {
            during();
        }
        return nullptr;
    }
    void remember(const wendl::BitchatPublicEvent &, const BitchatLinkPtr &) override {}
};

// The checks of a received frame share what they found only until the generation calls out: a
// capture that ends the persona, the run, the link or the generation keeps its frame from the room.
TEST_F(GenerationTest, AFrameWhoseCaptureEndsItsScopeIsNotDispatched)
{
    struct Case {
        const char *name;
        // Gets the fixture as an argument because restart() replaces the scope and the generation
        // for each case while the table stays.
        std::function<void(GenerationTest &)> end;
    };
    const Case cases[] = {
        {"persona generation no longer live",
         [](GenerationTest &t) { t.changeScope([](FakeBitchatGenerationScope &s) { s.alive = false; }); }},
        {"run no longer current",
         [](GenerationTest &t) { t.changeScope([](FakeBitchatGenerationScope &s) { s.run = false; }); }},
        {"link disconnected",
         [](GenerationTest &t) { t.generation->disconnected(QStringLiteral("a"), BleRole::central); }},
        {"generation retired", [](GenerationTest &t) { t.generation->retire(); }},
    };
    for (const bool counted : {false, true})
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        SCOPED_TRACE(counted ? "with change counts" : "asking every time");
        restart(counted);
        auto tunnel = std::make_shared<ActingCaptureTunnel>();
        scope->privateTunnelMaker = [tunnel] { return tunnel; };
        make();
        open({"a"});
        // Goes through first, so that with change counts there are kept answers which the capture
        // of the next frame then has to overturn.
        deliver("a", message(ann, 10, 'a'));
        // Runs inside captureArrival, when the frame has already passed the checks made on
        // arrival. What the generation learned before the call may no longer hold after it and has
        // to be asked again before the dispatch.
        tunnel->during = [&] { one.end(*this); };
        deliver("a", message(ann, 10, 'x'));
        std::vector<char> order;
        for (const auto &received : room().received) {
            order.push_back(received.frame.payloadSection().at(0));
        }
        EXPECT_EQ(order, std::vector<char>{'a'});
        EXPECT_EQ(generation->queuedIngress(), 0u);
    }
}

// With change counts the checks keep their answers from frame to frame; each change a count stands
// for ends what was kept, and the next frame is checked afresh.
TEST_F(GenerationTest, KeptAnswersEndWhenTheirCountMoves)
{
    struct Case {
        const char *name;
        std::function<void(GenerationTest &)> change;
        // Lost links are reported as physicalScope. A run, persona or room that has ended drops
        // the fragment without a report, so the field is empty there, as it is when nothing
        // changes.
        std::optional<BitchatIngressRejection> rejection; // of a fragment after the change
        int roomFrames;                                   // with a message after the change
    };
    // Looks the link up when the change is made, since each case has a new generation. The first
    // entry is the right one because "a" is the only link opened.
    const auto link = [](GenerationTest &t) { return t.generation->links().begin()->second; };
    const Case cases[] = {
        {"nothing changes", [](GenerationTest &) {}, std::nullopt, 2},
        {"link retired", [link](GenerationTest &t) { link(t)->retire(); }, BitchatIngressRejection::physicalScope, 1},
        {"link forgotten by the radio", [link](GenerationTest &t) { t.air->_forgetBitchatLink(*link(t)); },
         BitchatIngressRejection::physicalScope, 1},
        {"run no longer current",
         [](GenerationTest &t) { t.changeScope([](FakeBitchatGenerationScope &s) { s.run = false; }); }, std::nullopt,
         1},
        {"persona generation no longer live",
         [](GenerationTest &t) { t.changeScope([](FakeBitchatGenerationScope &s) { s.alive = false; }); },
         std::nullopt, 1},
        {"room no longer current",
         [](GenerationTest &t) {
             t.room().current = false;
             // The fake's flag does not move its count, so the test does it by hand; the kept
             // answer would otherwise still stand.
             ++t.room().epoch;
         },
         std::nullopt, 1},
        {"attachment retired by the room",
         [](GenerationTest &t) { t.room().retireRadio(t.generation->binding()); }, std::nullopt, 1},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        restart(true);
        make();
        open({"a"});
        // A message and a fragment both pass before the change, so that the answers for either
        // kind of frame have been kept by then.
        deliver("a", message(ann, 10, 'a'));
        deliver("a", fragmentOf(ann, 60));
        ASSERT_EQ(room().received.size(), 1u);
        // New diagnostics after the first two frames, so that the rejection and the frame count
        // below speak only of what follows the change.
        scope->diag = std::make_shared<wendl::BitchatIngressDiagnostics>();
        one.change(*this);
        deliver("a", fragmentOf(ann, 60));
        // The room has 'a' from before the change. It gets 'b' only where nothing changed, which
        // makes the expected number 2 there and 1 in the other cases.
        deliver("a", message(ann, 10, 'b'));
        EXPECT_EQ(scope->diag->firstRejection(), one.rejection);
        // Only a fragment that passed every check is counted.
        EXPECT_EQ(scope->diag->frames(), one.roomFrames == 2 ? 1 : 0);
        EXPECT_EQ(int(room().received.size()), one.roomFrames);
        EXPECT_EQ(generation->queuedIngress(), 0u);
    }
}

// What a guard reads from a clock changes without moving a count: a kept answer ends where its
// span does (a persona's keep-until deadline on the protocol clock, today's date on the wall
// clock, either way the wall clock moves), and the next frame is checked afresh.
TEST_F(GenerationTest, KeptAnswersEndWhereTheirSpanEnds)
{
    const wendl::Timestamp start = wendl::Timestamp::fromMillis(1'700'000'000'000);
    // Ten seconds after start. The end does not belong to the span: one microsecond before it an
    // answer is still kept, and at this very time it is not.
    const wendl::Timestamp until = start.plusMicros(10 * second);
    struct Case {
        const char *name;
        // Says whose guard is under test, and so which span is bounded and which flag is turned
        // later on.
        bool roomSpan;                            // else the scope's
        std::function<void(BitchatAnswerSpan &)> bound;
        std::function<void(GenerationTest &)> clock; // moves a clock to the span's end
    };
    const Case cases[] = {
        {"protocol clock at the keep-until deadline", false, [until](BitchatAnswerSpan &s) { s.until = until; },
         [until](GenerationTest &t) { t.scope->at = until; }},
        {"wall clock at midnight", false,
         [start, until](BitchatAnswerSpan &s) {
             s.wallFrom = start;
             s.wallUntil = until;
         },
         [until](GenerationTest &t) { t.scope->wall = until; }},
        {"wall clock set back before the day", false,
         [start, until](BitchatAnswerSpan &s) {
             s.wallFrom = start;
             s.wallUntil = until;
         },
         [start](GenerationTest &t) { t.scope->wall = start.plusMicros(-1); }},
        {"wall clock at midnight, the room's span", true,
         [start, until](BitchatAnswerSpan &s) {
             s.wallFrom = start;
             s.wallUntil = until;
         },
         [until](GenerationTest &t) { t.scope->wall = until; }},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        restart(true);
        // Done before the first frame, since a kept answer lasts as long as the span it was given
        // with. restart() has just made a new scope and room, so the bounds of the last case are
        // gone.
        one.bound(one.roomSpan ? room().span : scope->span);
        make();
        open({"a"});
        deliver("a", message(ann, 10, 'a'));
        ASSERT_EQ(room().received.size(), 1u);
        // The answer turns, as it would from the clock alone: no count moves.
        if (one.roomSpan) {
            room().current = false;
        } else {
            // Set directly and not through changeScope, which would move the count and end the
            // kept answer for that reason instead of the clock.
            scope->alive = false;
        }
        // The last microsecond inside the span on the protocol clock. 'b' gets through although
        // the flag already says no, which proves that the answer was kept and not asked again.
        scope->at = until.plusMicros(-1);
        deliver("a", message(ann, 10, 'b'));
        EXPECT_EQ(room().received.size(), 2u) << "kept inside the span";
        // The clock reaches the end of the span, or falls just before its start. The guard is
        // asked again, finds the flag turned and keeps 'c' from the room.
        one.clock(*this);
        deliver("a", message(ann, 10, 'c'));
        EXPECT_EQ(room().received.size(), 2u) << "asked afresh at the span's end";
        EXPECT_EQ(generation->queuedIngress(), 0u);
    }
}

// Queued records borrow their link: a link closed and dropped while they wait stays with the
// generation until the queue is empty, and its records are skipped.
TEST_F(GenerationTest, ALinkDroppedWhileItsRecordsWaitOutlivesThem)
{
    keepCounts();
    make();
    open({"a"});
    // A weak pointer, so the test can watch the link's life without prolonging it.
    std::weak_ptr<BleBitchatLink> link = generation->links().begin()->second;
    room().hold();
    deliver("a", message(ann, 10, 'a'));
    deliver("a", message(ann, 10, 'b'));
    deliver("a", message(ann, 10, 'c'));
    // 'a' is in the room, and 'b' and 'c' are queued with a borrowed link. The link leaves the map
    // at once, but destroying it now would leave those two records pointing at nothing.
    generation->disconnected(QStringLiteral("a"), BleRole::central);
    settleWork();
    EXPECT_TRUE(generation->links().empty());
    EXPECT_FALSE(link.expired());
    room().release();
    settleWork();
    // Only 'a' arrived. 'b' and 'c' were skipped because their link is closed, and with the queue
    // empty the generation gave up the last hold on the link.
    EXPECT_EQ(room().received.size(), 1u);
    EXPECT_EQ(generation->queuedIngress(), 0u);
    EXPECT_TRUE(link.expired());
}

// A relay refused for visibility is kept refused only until the scope's count moves.
TEST_F(GenerationTest, AKeptRelayRefusalEndsWhenTheScopeChanges)
{
    keepCounts();
    scope->relaying = true;
    // Set before the link opens, so no relay is created at that point, unlike in the test of own
    // frames where one exists right after open().
    scope->visible = false;
    make();
    open({"a"});
    deliver("a", message(ann, 10));
    EXPECT_TRUE(scope->relays.empty());
    // Moves the count from 1 to 2 along with the flag. That is what ends the kept refusal; a flag
    // turned without the count would go unnoticed.
    changeScope([](FakeBitchatGenerationScope &s) { s.visible = true; });
    deliver("a", message(ann, 10));
    ASSERT_EQ(scope->relays.size(), 1u);
    // One entry, for the second message. The first was refused for good and is not relayed
    // afterwards.
    EXPECT_EQ(scope->relays[0]->types, std::vector<int>{2});
}

// A failure ends the pass over the queue but not the generation: it is handed to the run once, the
// records behind it stay in order, and the next arrival starts a new pass.
TEST_F(GenerationTest, ARoomFailureEndsTheDrainAndReachesTheRunOnce)
{
    make();
    open({"a"});
    // The first payload bytes in order of arrival. The room notes a frame even when its receive
    // fails, so 'x' and 'a' appear as well.
    auto fills = [this] {
        QByteArray out;
        for (const auto &one : room().received) {
            out += one.frame.payloadSection().at(0);
        }
        return out;
    };
    room().failing = 1; // a receive that fails at once
    deliver("a", message(ann, 10, 'x'));
    ASSERT_EQ(scope->failures.size(), 1u);
    EXPECT_TRUE(scope->failures[0].contains(QStringLiteral("Original public room failed"))) << scope->failures[0].toStdString();

    room().hold(); // one that fails after waiting, with two records behind it
    deliver("a", message(ann, 10, 'a'));
    deliver("a", message(ann, 10, 'b'));
    deliver("a", message(ann, 10, 'c'));
    EXPECT_EQ(scope->failures.size(), 1u);
    // Used up by one failure, which is why it is set again here. It is set while 'a' waits in the
    // room, so 'a' fails when it is released.
    room().failing = 1;
    room().release();
    settleWork();
    ASSERT_EQ(scope->failures.size(), 2u);
    EXPECT_TRUE(scope->failures[1].contains(QStringLiteral("Original public room failed"))) << scope->failures[1].toStdString();
    // 'b' and 'c' are left: the failed 'a' is not put back, and the pass does not go on to them by
    // itself.
    EXPECT_EQ(generation->queuedIngress(), 2u);

    deliver("a", message(ann, 10, 'd')); // the next arrival drains what was left, in order
    EXPECT_EQ(generation->queuedIngress(), 0u);
    EXPECT_EQ(fills(), QByteArray("xabcd"));
    EXPECT_EQ(scope->failures.size(), 2u);
}

// Owners that record what reaches them: the private side, and tunnels whose arrivals take frames.
struct RecordingPrivateSide final : BitchatPrivateSide {
    std::vector<int> types;
    QCoro::Task<wendl::BitchatPublicKeyReadPtr> publicKeys(QByteArray) override
    {
        co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, [] { return true; });
    }
    void maintain() override {}
    QCoro::Task<> receive(BitchatFrame frame, DiscoveryGeneration &, wendl::BitchatGuard) override
    {
        types.push_back(frame.type());
        co_return;
    }
};
// One class for both kinds of arrival, told apart by the parameters of receive(). The private one
// answers whether it took the frame; the public one takes it without an answer.
struct TakingArrival final : BitchatPrivateTunnelArrival, BitchatPublicTunnelArrival {
    bool accept = false;
    // Points into the TakingTunnels object that made the arrival, so that object has to outlive
    // it. The test holds it for as long as frames are delivered.
    std::vector<int> *seen = nullptr;
    QCoro::Task<bool> receive(BitchatFrame frame) override
    {
        seen->push_back(frame.type());
        co_return accept;
    }
    QCoro::Task<> receive(BitchatFrame frame, BitchatLinkPtr) override
    {
        seen->push_back(frame.type());
        co_return;
    }
};
// Plays both tunnels at once. The two captureArrival overloads differ in the link parameter, and
// one retire() serves both bases.
struct TakingTunnels final : BitchatPrivateTunnel, BitchatPublicTunnel {
    std::vector<int> privateSeen;
    std::vector<int> publicSeen;
    void retire() override {}
    BitchatPrivateArrivalPtr captureArrival(const BitchatFrame &frame, const BitchatLinkPtr &) override
    {
        auto arrival = std::make_shared<TakingArrival>();
        // The tunnel takes type-17 frames whose first payload byte is 1.
        arrival->accept = frame.type() == 17 && frame.payloadSection().size() > 0 && frame.payloadSection()[0] == 1;
        arrival->seen = &privateSeen;
        // Handed out for every frame type. Whether receive() is then called is up to the
        // generation, and that is what the test looks at.
        return arrival;
    }
    BitchatPublicArrivalPtr captureArrival(const BitchatFrame &) override
    {
        auto arrival = std::make_shared<TakingArrival>();
        arrival->seen = &publicSeen;
        return arrival;
    }
    void remember(const wendl::BitchatPublicEvent &, const BitchatLinkPtr &) override {}
};

// Type 16 goes to the private side. Type 17 is offered to the private tunnel first and goes to the
// private side if refused. Type 160 goes to the public tunnel, type 2 to the room, and type 99 to
// none of them.
TEST_F(GenerationTest, FramesAreDispatchedByType)
{
    auto privateSide = std::make_shared<RecordingPrivateSide>();
    auto tunnels = std::make_shared<TakingTunnels>();
    scope->privateOwner = privateSide;
    scope->privateTunnelMaker = [&] { return tunnels; };
    scope->publicTunnelMaker = [&] { return tunnels; };
    make();
    open({"a"});
    deliver("a", ann.frame(16, QByteArray(40, '\x02'), wendl::test::now, false).byteArray());
    deliver("a", ann.frame(17, QByteArray(40, '\x01'), wendl::test::now, false).byteArray()); // the tunnel's
    deliver("a", ann.frame(17, QByteArray(40, '\x02'), wendl::test::now, false).byteArray());
    deliver("a", ann.frame(160, QByteArray(40, '\x03'), wendl::test::now, false).byteArray());
    deliver("a", ann.frame(2, QByteArray("hi"), wendl::test::now, false).byteArray());
    deliver("a", ann.frame(99, QByteArray("?"), wendl::test::now, false).byteArray());
    // The first type-17 frame is missing because the tunnel took it. The one here is the second,
    // whose first byte is 2. The tunnel was offered both, hence the two entries below, and was not
    // offered type 16.
    EXPECT_EQ(privateSide->types, (std::vector<int>{16, 17}));
    EXPECT_EQ(tunnels->privateSeen, (std::vector<int>{17, 17}));
    EXPECT_EQ(tunnels->publicSeen, std::vector<int>{160});
    EXPECT_EQ(roomTypes(), std::vector<int>{2});
}

// A public tunnel whose arrivals wait for the test before they take their frame.
struct WaitingTunnel final : BitchatPublicTunnel {
    struct Arrival final : BitchatPublicTunnelArrival {
        // Filled in by captureArrival before receive() can run, so the co_await below may rely on
        // it.
        std::optional<wendl::Future<void>> gate;
        std::vector<int> *seen = nullptr;
        QCoro::Task<> receive(BitchatFrame frame, BitchatLinkPtr) override
        {
            // After the wait the coroutine reads `seen` from this object, so the arrival must stay
            // alive until receive() has ended and not just until it is first suspended.
            co_await *gate;
            seen->push_back(frame.type());
        }
    };
    wendl::Completer<void> open;
    std::vector<int> seen;
    void retire() override {}
    BitchatPublicArrivalPtr captureArrival(const BitchatFrame &) override
    {
        auto arrival = std::make_shared<Arrival>();
        // Arrivals share the one completer, so completing `open` lets go whatever is waiting.
        arrival->gate = open.future();
        arrival->seen = &seen;
        return arrival;
    }
};

TEST_F(GenerationTest, AWaitingTunnelArrivalIsKeptUntilItEnds)
{
    auto tunnel = std::make_shared<WaitingTunnel>();
    scope->publicTunnelMaker = [&] { return tunnel; };
    make();
    open({"a"});
    deliver("a", ann.frame(160, QByteArray(40, '\x03'), wendl::test::now, false).byteArray());
    deliver("a", ann.frame(2, QByteArray("hi"), wendl::test::now, false).byteArray());
    EXPECT_EQ(roomTypes(), std::vector<int>{}); // the message waits behind the tunnel's frame
    // Resumes the arrival, which notes its frame, and then the drain moves on to the message. The
    // frames are thus handled one after the other, whichever owner they go to.
    tunnel->open.complete();
    settleWork();
    EXPECT_EQ(tunnel->seen, std::vector<int>{160});
    EXPECT_EQ(roomTypes(), std::vector<int>{2});
}

// --- writes ---

TEST_F(GenerationTest, AWriteWithoutAUsableTargetFails)
{
    make();
    // Too small a packet to carry the frame of 122 bytes even in fragments, so "a" is ready but of
    // no use as a target.
    air->packet[QStringLiteral("a")] = 20;
    open({"a", "b"});
    const BitchatFrame frame = ann.frame(2, QByteArray(100, 'z'), wendl::test::now, false);
    BitchatLinks onlyA{generation->links().at(QStringLiteral("central:a"))};
    BitchatLinks onlyB{generation->links().at(QStringLiteral("central:b"))};
    // Drops the announcements sent when the links became ready, so that the check for no writes at
    // the end is about this frame alone.
    air->sent.clear();
    // "b" is ready and could take the frame, but the captured targets limit the write to "a". It
    // fails and does not turn to another link.
    EXPECT_EQ(failureOfTask(generation->_writeFrame(frame, {}, {.capturedTargets = onlyA})),
              QStringLiteral("StateError: Public Bluetooth connection unavailable"));
    // "b" had room enough and is now gone. The captured set still holds the link object, so having
    // been captured does not make a link usable.
    generation->disconnected(QStringLiteral("b"), BleRole::central);
    EXPECT_EQ(failureOfTask(generation->_writeFrame(frame, {}, {.capturedTargets = onlyB})),
              QStringLiteral("StateError: Public Bluetooth connection unavailable"));
    EXPECT_TRUE(air->sent.empty());
}

// The question belongs to the write as a whole. Asked per link or per piece it could be answered
// differently halfway through, after some links had already received pieces.
TEST_F(GenerationTest, BeforeDispatchIsAskedOnceForEveryLinkAndPiece)
{
    make();
    for (const char *device : {"a", "b", "c"}) {
        air->packet[QString::fromLatin1(device)] = 100;
    }
    open({"a", "b", "c"});
    air->sent.clear();
    const BitchatFrame frame = ann.frame(2, QByteArray(400, 'z'), wendl::test::now, false);
    int asked = 0;
    wendl::test::run(generation->_writeFrame(frame, [] { return true; }, {.beforeDispatch = [&] {
                                                                              ++asked;
                                                                              return true;
                                                                          }}));
    EXPECT_EQ(asked, 1);
    const std::size_t pieces = air->sentTo(QStringLiteral("a")).size();
    EXPECT_GT(pieces, 1u);
    // The three links have the same packet size, so the 422-byte frame is cut into the same number
    // of pieces for each.
    EXPECT_EQ(air->sent.size(), 3 * pieces);
    for (const FakeBitchatGenerationAir::Sent &one : air->sent) {
        EXPECT_LE(one.bytes.size(), 100);
    }

    air->sent.clear();
    EXPECT_EQ(failureOfTask(generation->_writeFrame(frame, [] { return true; },
                                                    {.beforeDispatch = [] { return false; }})),
              QStringLiteral("StateError: Original private dispatch refused"));
    // A refusal comes before the first piece, so no link has been left with part of a frame.
    EXPECT_TRUE(air->sent.empty());
}

// The disconnect falls between the choice of the link and the answer to its packet size. The write
// ends with BitchatWriteRetired, which a caller can tell from the StateError of a write that had
// no target to begin with.
TEST_F(GenerationTest, ALinkRetiredWhileItsPacketSizeIsReadFailsTheWrite)
{
    make();
    open({"a"});
    air->holdPacket = true;
    air->duringPacket = [&] { generation->disconnected(QStringLiteral("a"), BleRole::central); };
    wendl::Future<void> write =
        wendl::share(generation->writePublic(ann.frame(2, QByteArray("x")), [] { return true; }));
    air->releasePackets();
    settleWork();
    EXPECT_EQ(failureOf(write), QStringLiteral("BitchatWriteRetired: Original public link retired"));
}

// The piece waits while the air reports pending writes and goes out once they are done. The write
// is delayed, not failed.
TEST_F(GenerationTest, NoPieceIsWrittenWhileOwnMeshWritesArePending)
{
    make();
    open({"a"});
    air->sent.clear();
    air->setPending(true);
    wendl::Future<void> write = wendl::share(generation->writePublic(ann.frame(2, QByteArray("x")), {}));
    settleWork();
    EXPECT_TRUE(air->sent.empty());
    air->setPending(false);
    settleWork();
    EXPECT_EQ(air->sent.size(), 1u);
    EXPECT_EQ(failureOf(write), QStringLiteral("(none)"));
}

TEST_F(GenerationTest, BudgetReads)
{
    make();
    // No link has been opened yet, so there is no packet size to read.
    EXPECT_EQ(failureOfValue(generation->readVoiceFrameBytes(generation->routeEpoch())),
              QStringLiteral("StateError: Original voice budget unavailable"));

    air->packet[QStringLiteral("b")] = 120;
    open({"a", "b"});
    air->holdPacket = true;
    const wendl::BitchatToken epoch = generation->routeEpoch();
    wendl::Future<int> first = generation->readVoiceFrameBytes(epoch);
    // The same epoch while the first read is still open: the caller joins that read. A different
    // token, as in the next call, is turned away until the read has ended.
    wendl::Future<int> shared = generation->readVoiceFrameBytes(epoch);
    EXPECT_EQ(failureOfValue(generation->readVoiceFrameBytes(wendl::newBitchatToken())),
              QStringLiteral("StateError: Original voice budget read still owned"));
    air->releasePackets();
    settleWork();
    // Both callers get 120, the packet size set for "b". A voice frame has to fit the links of the
    // route, so the tighter one sets the budget.
    EXPECT_EQ(wendl::test::run(first), 120);
    EXPECT_EQ(wendl::test::run(shared), 120);

    // A packet size of 0 is treated as a missing value and fails the read, instead of giving a
    // budget of nothing.
    air->packet[QStringLiteral("a")] = 0;
    EXPECT_EQ(failureOfValue(generation->readVoiceFrameBytes(epoch)),
              QStringLiteral("StateError: Original ATT value unavailable"));

    air->packet[QStringLiteral("a")] = 185;
    air->holdPacket = true;
    wendl::Future<int> lost = generation->readVoiceFrameBytes(epoch);
    // "a" is still ready, so the route epoch does not change. The read fails nevertheless, because
    // the links it set out with are no longer the same.
    generation->disconnected(QStringLiteral("b"), BleRole::central);
    air->releasePackets();
    settleWork();
    EXPECT_EQ(failureOfValue(lost), QStringLiteral("StateError: Original voice budget retired"));
}

// --- announcements ---

TEST_F(GenerationTest, AnnouncementCadenceFollowsThePowerMode)
{
    make();
    open({"a"});
    ASSERT_EQ(air->sent.size(), 1u);
    // One loan for one signed announcement.
    EXPECT_EQ(scope->borrows, 1);
    const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(air->sent[0].bytes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type(), 1);
    EXPECT_EQ(frame->ttl(), 7);
    EXPECT_EQ(frame->sender().toByteArray(), me.snapshot->peerId());

    const wendl::Timestamp start = scope->at;
    struct Step {
        std::int64_t at; // seconds after the first announcement
        bool saver;
        std::size_t sent;
    };
    // Normally 30 seconds have to pass, so 29 sends nothing and 30 sends the second. The saver
    // counts from that one: 89 is 59 seconds later and too early, 90 is 60 seconds later and sends
    // the third. Without the saver, 89 would already have sent.
    for (const Step &step : {Step{29, false, 1}, Step{30, false, 2}, Step{89, true, 2}, Step{90, true, 3}}) {
        SCOPED_TRACE(step.at);
        scope->saver = step.saver;
        // Counted from the first announcement and not from the step before, so the seconds in the
        // table do not add up.
        scope->at = start.plusMicros(step.at * second);
        wendl::test::run(generation->maintain());
        settleWork();
        EXPECT_EQ(air->sent.size(), step.sent);
    }
}

// Both links get the same kind of announcement, one whole and one cut to 120-byte packets, and the
// assembler for received frames must accept what the sending side cut.
TEST_F(GenerationTest, ASmallLinkGetsTheAnnouncementInFragmentsThatRebuildIt)
{
    make();
    air->packet[QStringLiteral("small")] = 120;
    // Both openings are held, so that the two links exist before either becomes ready.
    air->holdOpen.insert(QStringLiteral("small"));
    air->holdOpen.insert(QStringLiteral("whole"));
    open({"small", "whole"});
    air->opening[QStringLiteral("small")].complete();
    air->opening[QStringLiteral("whole")].complete();
    settleWork();
    // One pass may have started with the first link alone; the other is due on the next.
    wendl::test::run(generation->maintain());
    const std::vector<QByteArray> whole = air->sentTo(QStringLiteral("whole"));
    const std::vector<QByteArray> pieces = air->sentTo(QStringLiteral("small"));
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_GT(pieces.size(), 1u);
    // The guard always agrees and the clock stands at 0, so no piece can be dropped for its age.
    wendl::BitchatFragmentAssembler assembler([] { return true; }, [] { return wendl::Micros(0); }, {}, {});
    std::optional<wendl::BitchatReassembledFrame> rebuilt;
    QByteArray id;
    for (const QByteArray &piece : pieces) {
        EXPECT_LE(piece.size(), 120);
        const std::optional<BitchatFrame> fragment = BitchatFrame::tryDecode(piece);
        ASSERT_TRUE(fragment);
        EXPECT_EQ(fragment->type(), 32);
        // A fragment's payload begins with an 8-byte id. The same id in every piece is what lets a
        // receiver put them together.
        const QByteArray pieceId = fragment->payloadSection().first(8).toByteArray();
        EXPECT_TRUE(id.isEmpty() || id == pieceId);
        id = pieceId;
        // Overwritten with each piece, so the check after the loop asks that the last piece
        // completes the frame.
        rebuilt = assembler.append(*fragment);
    }
    ASSERT_TRUE(rebuilt);
    const std::optional<BitchatFrame> announced = BitchatFrame::tryDecode(whole[0]);
    ASSERT_TRUE(announced);
    EXPECT_EQ(rebuilt->frame.type(), 1);
    EXPECT_EQ(rebuilt->frame.signature()->toByteArray().size(), 64);
    // The signature covers the announcement and not its fragments, so it has to hold again once
    // the frame is rebuilt.
    EXPECT_TRUE(wendl::BitchatSigning::verifyNow(rebuilt->frame, me.snapshot->signingPublicKey()));
}

// The nickname is a single zero-width space, which cleaning would remove. The announcement still
// goes out with the nickname as it was set, and no loan is taken for it, where the cadence test
// counts one.
TEST_F(GenerationTest, ANicknameThatCleansToEmptyIsAnnouncedUnchangedWithoutALoan)
{
    scope->nick = QStringLiteral("\u200B");
    make();
    open({"a"});
    EXPECT_EQ(scope->borrows, 0);
    ASSERT_EQ(air->sent.size(), 1u);
    const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(air->sent[0].bytes);
    ASSERT_TRUE(frame);
    const auto announcement = wendl::BitchatAnnouncement::tryDecode(*frame->plainPayload());
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->nickname(), QStringLiteral("\u200B"));
}

// --- close ---

TEST_F(GenerationTest, CloseWaitsForABudgetReadAndRetriesAfterAFailure)
{
    make();
    open({"a", "b"});
    air->holdPacket = true;
    // Held by the air, so the read is still open when the closing starts.
    wendl::Future<int> read = generation->readVoiceFrameBytes(generation->routeEpoch());
    air->failDisconnect = true;
    wendl::Future<void> closed = generation->close();
    settleWork();
    // The failed disconnect ends the closing without waiting for the read, which is still held at
    // this point.
    EXPECT_EQ(failureOf(closed), QStringLiteral("StateError: Disconnect failed"));
    EXPECT_TRUE(generation->closeFailed());
    // A plain close() after a failure gives the same failure back and tries nothing again; a new
    // attempt takes the argument true.
    EXPECT_EQ(failureOf(generation->close()), QStringLiteral("StateError: Disconnect failed"));

    // The retry closes the failed link again and then waits for the read in flight.
    wendl::Future<void> retried = generation->close(true);
    settleWork();
    // The links can be closed now, but the read is still held, so the closing must not be reported
    // as done.
    EXPECT_FALSE(retried.isReady());
    air->releasePackets();
    settleWork();
    settleWork();
    EXPECT_TRUE(read.isReady());
    EXPECT_EQ(failureOf(retried), QStringLiteral("(none)"));
    EXPECT_TRUE(generation->links().empty());
    EXPECT_FALSE(generation->closeFailed());
}

} // namespace
