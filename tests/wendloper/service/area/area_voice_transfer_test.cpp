// Transfers over real stores on in-process links: a clip moving from its holder to a downloader,
// pacing on slow links, tampered blocks, the holder's limits, link loss, cancelling, closing and
// resuming after a restart.

#include "area_voice_devices.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::AreaVoiceAction;
using wendl::AreaVoiceControl;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// Lists the block offsets a control's inventory marks, in ascending order, so front() and back()
// are the lowest and highest. The inventory is dereferenced unchecked: pass just controls that
// carry one, such as requests.
std::vector<qint64> marked(const AreaVoiceControl &control)
{
    std::vector<qint64> out;
    for (qint64 offset = 0; offset < kClipBytes; offset += kBlock) {
        if (control.inventory()->contains(offset)) {
            out.push_back(offset);
        }
    }
    return out;
}

// Picks the controls of one action from the wire's log in the order they were sent. A wire logs
// one direction, so choosing the wire also chooses the sender.
std::vector<AreaVoiceControl> sentOf(const VoiceWire &wire, AreaVoiceAction action)
{
    std::vector<AreaVoiceControl> out;
    for (const auto &[at, control] : wire.sent) {
        if (control.action() == action) {
            out.push_back(control);
        }
    }
    return out;
}

// The tests use a mostly as the holder and c as the downloader. connect() returns two wires, the
// first carrying what its first argument sends. Messages wait in air until they are delivered, so
// a test can look at or discard what is under way.
class AreaVoiceTransferTest : public VoiceDevicesTest {
protected:
    VoiceDevice &a = device("a");
    VoiceDevice &c = device("c");
};

TEST_F(AreaVoiceTransferTest, AClipMovesFromItsHolderInWindowsOfEight)
{
    auto [toC, toA] = connect(a, c, "lan:1");
    const wendl::AreaPost post = publish(&a);
    run(c.transfer->download(post, {}));
    deliver();

    EXPECT_EQ(storedClip(c, post), author.bytes());
    EXPECT_EQ(c.completions, (std::vector<std::pair<QString, bool>>{{post.id(), true}}));
    EXPECT_EQ(c.transfer->runningDownloads(), 0);
    const std::vector<AreaVoiceControl> requests = sentOf(*toA, AreaVoiceAction::request);
    // 43 blocks make five windows of 8 and a last one of 3. The first window covers offsets 0 to 7
    // * 6144 = 43008.
    ASSERT_EQ(requests.size(), 6U) << "43 blocks in windows of 8";
    for (const AreaVoiceControl &request : requests) {
        EXPECT_LE(marked(request).size(), 8U);
    }
    EXPECT_EQ(marked(requests.front()).back(), 43008);
    // Exactly 43 block controls means that no block was sent twice.
    EXPECT_EQ(sentOf(*toC, AreaVoiceAction::block).size(), 43U);
    EXPECT_TRUE(c.errors.empty()) << c.errors.front().toStdString();
    EXPECT_TRUE(a.errors.empty());
}

TEST_F(AreaVoiceTransferTest, BlocksOnASlowLinkKeepToTheirBudgetWhileAQueryPasses)
{
    auto [toC, toA] = connect(a, c, "ble:1", false);
    const wendl::AreaPost post = publish(&a);
    // Each device holds a clip the other wants, so a has to serve blocks and run its own download
    // over the same slow link.
    const wendl::AreaPost other = publish(&c);
    run(c.transfer->download(post, {}));
    deliver();
    ASSERT_EQ(a.blocksSent().size(), 1U) << "one block fits the full bucket";

    // a's own query goes out at once behind its held-back blocks.
    run(a.transfer->download(other, {}));
    // The clock has not moved since the first block used up the budget, so the query can only be
    // out already if it does not wait behind the queued blocks.
    ASSERT_EQ(sentOf(*toC, AreaVoiceAction::query).size(), 1U);
    deliver();
    // Each step lets the budget refill and more blocks pass; the limit of 120 steps keeps a
    // stalled transfer from looping for ever.
    for (int i = 0; i < 120 && storedClip(c, post).isEmpty(); ++i) {
        second();
    }
    EXPECT_EQ(storedClip(c, post), author.bytes());
    EXPECT_EQ(storedClip(a, other), author.bytes());

    const std::vector<std::pair<wendl::Timestamp, qint64>> blocks = a.blocksSent();
    qint64 total = 0;
    for (const auto &[at, bytes] : blocks) {
        total += bytes;
        const double elapsed = double(at.micros() - blocks.front().first.micros()) / 1e6;
        // The bound must hold at every block, not just at the end: 12000 bytes at the start and
        // 6000 more for each second since the first block. Two seconds in, for example, the total
        // including the current block may be at most 24000.
        EXPECT_LE(double(total), 12000 + 6000 * elapsed);
    }
}

TEST_F(AreaVoiceTransferTest, ATamperedBlockIsReportedAndAskedForAgain)
{
    connect(a, c, "lan:1");
    const wendl::AreaPost post = publish(&a);
    bool tampered = false;
    intercept = [&](VoiceWire &, const QByteArray &bytes) -> std::optional<QByteArray> {
        std::optional<AreaVoiceControl> control = AreaVoiceControl::decode(bytes);
        // Just the first sending of the third block, at offset 12288, is altered. The flag lets
        // the repeated block through, without which the download could not finish.
        if (tampered || !control || control->action() != AreaVoiceAction::block || control->offset() != 2 * kBlock) {
            return bytes;
        }
        tampered = true;
        AreaVoiceControl::Options options;
        options.offset = control->offset();
        // The replacement has the full block length and keeps the nonce, post id and offset, so it
        // passes as an answer to the request and is caught by its content alone.
        options.data = QByteArray(kBlock, 'x');
        return AreaVoiceControl(AreaVoiceAction::block, control->nonce(), control->postId(), options).encode();
    };
    run(c.transfer->download(post, {}));
    deliver();
    EXPECT_EQ(c.errors, (std::vector<QString>{QStringLiteral("FormatError: Public voice block integrity failed")}));
    EXPECT_TRUE(storedClip(c, post).isEmpty());
    // The bad block leaves a gap that nothing fills at once. After 21 seconds without progress the
    // download asks again and gets what is missing.
    second(21);
    EXPECT_EQ(storedClip(c, post), author.bytes()) << "queried again once idle";
}

// The holder's side, driven by hand-made controls as if from c.
TEST_F(AreaVoiceTransferTest, TheHolderAnswersWithinItsLimits)
{
    std::vector<VoiceWire *> toC;
    for (const char *id : {"lan:1", "lan:2", "lan:3", "lan:4", "lan:5", "lan:6"}) {
        toC.push_back(connect(a, c, id).first);
    }
    const wendl::AreaPost post = publish(&a);
    const wendl::AreaPost nothing = publish(nullptr);
    int nonces = 0;
    // The counter is padded to 19 digits, so each nonce has 24 characters and differs from the
    // ones before.
    auto nonce = [&] { return QStringLiteral("nonce%1").arg(++nonces, 19, 10, QLatin1Char('0')); };
    // Returns the number of offers made on this wire since the test began, not those for this
    // query. An unchanged number means the query got no answer.
    auto ask = [&](VoiceWire *wire, const wendl::AreaPost &target, QString id = {}) {
        run(a.transfer->receive(a.linkOf(wire), AreaVoiceControl(AreaVoiceAction::query, id.isEmpty() ? nonce() : id,
                                                                 target.id())));
        wendl::test::settle();
        return sentOf(*wire, AreaVoiceAction::offer).size();
    };
    auto expire = [&](std::int64_t after) {
        time.advance(seconds(after));
        run(a.transfer->tick());
    };

    // These six queries get no offer but still count towards the limit of queries per link. With
    // the two answered ones below they make eight at the same moment.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ask(toC[0], nothing), 0U) << "a holder with nothing stays silent";
    }
    EXPECT_EQ(ask(toC[0], post), 1U);
    EXPECT_EQ(ask(toC[0], post), 2U);
    EXPECT_EQ(ask(toC[0], post), 2U) << "2 offers per link";
    // After 21 seconds the earlier offers have lapsed, so the limit of two no longer explains the
    // silence; the eight queries from the start do. Another 39 seconds make those 60 seconds old,
    // and a query is answered again.
    expire(21);
    EXPECT_EQ(ask(toC[0], post), 2U) << "the 9th query within 60 s, the silent ones counted";
    expire(39);
    EXPECT_EQ(ask(toC[0], post), 3U) << "the oldest query is 60 s old";

    // Eight offers in all.
    expire(21);
    for (int link = 1; link <= 4; ++link) {
        ask(toC[link], post);
        ask(toC[link], post);
    }
    EXPECT_EQ(a.transfer->openOffers(), 8);
    EXPECT_EQ(ask(toC[5], post), 0U) << "a 9th offer is not made";

    // A request answers only its own offer's blocks of this clip.
    expire(21);
    const QString offered = nonce();
    ASSERT_EQ(ask(toC[5], post, offered), 1U);
    const wendl::FileChunkInventory two =
        wendl::FileChunkInventory::fromOffsets(post.voice()->fileHash(), {0, kBlock}, kClipBytes);
    // The offsets are the same and valid, but the inventory names another file hash, so the
    // request must not be answered with blocks of this clip.
    const wendl::FileChunkInventory otherHash =
        wendl::FileChunkInventory::fromOffsets(QString(64, u'b'), {0, kBlock}, kClipBytes);
    auto request = [&](VoiceWire *wire, const wendl::FileChunkInventory &inventory) {
        run(a.transfer->receive(a.linkOf(wire), AreaVoiceControl::request(offered, post.id(), inventory)));
        wendl::test::settle();
        return sentOf(*wire, AreaVoiceAction::block).size();
    };
    EXPECT_EQ(request(toC[5], otherHash), 0U);
    // The nonce belongs to an offer made on the sixth link. Sent over the fifth, the same request
    // gets nothing: an offer is tied to its link as well as to its nonce.
    EXPECT_EQ(request(toC[4], two), 0U) << "an offer on another link";
    EXPECT_EQ(request(toC[5], two), 2U);
}

TEST_F(AreaVoiceTransferTest, TheSendQueueHolds128ControlsAndDropsAnEqualOneSilently)
{
    // Slow links send one block at once and hold the rest back, so requests for whole clips in
    // windows of 8 fill the queue.
    std::vector<VoiceWire *> toC;
    for (const char *id : {"ble:1", "ble:2", "ble:3", "ble:4"}) {
        toC.push_back(connect(a, c, id, false).first);
    }
    const wendl::AreaPost post = publish(&a);
    std::vector<qint64> every;
    for (qint64 offset = 0; offset < kClipBytes; offset += kBlock) {
        every.push_back(offset);
    }
    std::vector<QString> raised;
    // Errors are collected and not passed on, so the loop below keeps sending requests after the
    // queue is full and each refusal can be checked.
    auto request = [&](VoiceWire *wire, const QString &nonce, std::vector<qint64> offsets) {
        try {
            run(a.transfer->receive(a.linkOf(wire),
                                    AreaVoiceControl::request(nonce, post.id(),
                                                              wendl::FileChunkInventory::fromOffsets(
                                                                  post.voice()->fileHash(), offsets, kClipBytes))));
        } catch (...) {
            raised.push_back(wendl::test::errorText(std::current_exception()));
        }
        wendl::test::settle();
    };
    auto nonceOf = [](std::size_t link) { return QStringLiteral("nonce%1").arg(link, 19, 10, QLatin1Char('0')); };
    // The clock stands still, so no budget refills. Four links ask for 43 blocks each, 172 in all;
    // four go out at once and 168 are left for 128 places. Three links fill 126 of them and the
    // fourth runs into the limit.
    for (std::size_t link = 0; link < toC.size(); ++link) {
        run(a.transfer->receive(a.linkOf(toC[link]), AreaVoiceControl(AreaVoiceAction::query, nonceOf(link), post.id())));
        wendl::test::settle();
        ASSERT_EQ(sentOf(*toC[link], AreaVoiceAction::offer).size(), 1U);
        for (std::size_t from = 0; from < every.size(); from += 8) {
            // The last window starts at index 40 and holds three blocks, hence the min.
            request(toC[link], nonceOf(link),
                    std::vector<qint64>(every.begin() + from, every.begin() + std::min(from + 8, every.size())));
        }
    }
    EXPECT_EQ(a.transfer->queuedControls(), wendl::AreaVoiceTransfer::maxQueue);
    ASSERT_FALSE(raised.empty());
    for (const QString &error : raised) {
        EXPECT_EQ(error, QStringLiteral("StateError: Public voice queue full"));
    }

    // Blocks already waiting on ble:1 are equal controls: dropped without an error.
    const std::size_t before = raised.size();
    // Blocks 2 to 9 straddle two of the earlier windows, so the request as a whole is new while
    // each of its blocks is already waiting. Equality is therefore judged block by block, and it
    // is checked before the full queue can raise an error.
    request(toC[0], nonceOf(0), std::vector<qint64>(every.begin() + 2, every.begin() + 10));
    EXPECT_EQ(a.transfer->queuedControls(), wendl::AreaVoiceTransfer::maxQueue);
    EXPECT_EQ(raised.size(), before);
}

TEST_F(AreaVoiceTransferTest, DownloadsAreBoundedAndNeedAUsablePost)
{
    connect(a, c, "lan:1");
    const wendl::AreaPost first = publish(&a);
    // In this test the local name hides the fixture's second() helper, so time is moved with
    // time.advance further down.
    const wendl::AreaPost second = publish(&a);
    const wendl::AreaPost third = publish(&a);
    run(c.transfer->download(first, {}));
    run(c.transfer->download(second, {}));
    // Asking again for a running download is accepted and takes no further place; the third post
    // then meets the limit of two. Nothing is delivered in this test, so both downloads stay open.
    run(c.transfer->download(first, {})) ;
    expectError<wendl::StateError>([&] { run(c.transfer->download(third, {})); },
                                   "Public voice download capacity reached");
    // Both places are still taken, yet the error is that of an unusable post: permission is
    // checked before capacity.
    expectError<wendl::StateError>([&] { run(c.transfer->download(third, [] { return false; })); },
                                   "Public voice download unavailable");
    c.allowed = false;
    expectError<wendl::StateError>([&] { run(c.transfer->download(third, {})); }, "Public voice download unavailable");
    c.allowed = true;
    c.transfer->cancel(first.id());
    // The place freed by the cancel rules out capacity as the reason. The post lived 5 seconds and
    // 6 have passed.
    const wendl::AreaPost brief = publish(&a, seconds(5));
    time.advance(seconds(6));
    expectError<wendl::StateError>([&] { run(c.transfer->download(brief, {})); }, "Public voice download unavailable");
}

TEST_F(AreaVoiceTransferTest, ALostLinkMovesTheDownloadToTheNextPeer)
{
    VoiceDevice &b = device("b");
    // c is the first argument in both calls, so the first wire of each pair carries what c sends:
    // its query to a is logged on aToC and its query to b on bToC.
    auto [aToC, cToA] = connect(c, a, "lan:1");
    auto [bToC, cToB] = connect(c, b, "lan:2");
    const wendl::AreaPost post = publish(&a);
    publish(nullptr);
    b.posts = a.posts;
    // b becomes a second holder by admitting the same clip with the author's signed announcement,
    // so it can serve the post without having downloaded it.
    run(b.store->admitSource(b.bind(post), author.clip,
                             wendl::json::writeString(wendl::test::meshEnvelope(
                                 *author.identity, wendl::AreaPost::originalBody(author.content(post.id())))),
                             {}));
    // The first query goes to a; a's link drops before it answers.
    run(c.transfer->download(post, {}));
    ASSERT_EQ(sentOf(*aToC, AreaVoiceAction::query).size(), 1U);
    // Both directions go down and the message in flight is discarded, so a never sees the query.
    // One tick must then be enough to turn to b, without the wait that applies when no peer is
    // left.
    aToC->up = cToA->up = false;
    air.clear();
    second();
    EXPECT_EQ(sentOf(*bToC, AreaVoiceAction::query).size(), 1U) << "the next tick asks b at once";
    EXPECT_EQ(storedClip(c, post), author.bytes());
}

TEST_F(AreaVoiceTransferTest, WithoutPeersADownloadRetriesEvery20SecondsUntilItsPostExpires)
{
    auto [toC, toA] = connect(a, c, "lan:1");
    toC->up = toA->up = false;
    const wendl::AreaPost post = publish(&a, seconds(70));
    run(c.transfer->download(post, {}));
    EXPECT_EQ(c.transfer->runningDownloads(), 1);
    // With no link up, the tries at 0 and 20 seconds find nobody. The link returns at 25, which
    // does not start a try by itself: at 39 the clip is still missing, and the try at 40 fetches
    // it. The post's 70 seconds leave room for this.
    second(25);
    toC->up = toA->up = true;
    second(14);
    EXPECT_TRUE(storedClip(c, post).isEmpty()) << "not before 20 s after the last try";
    second(1);
    EXPECT_EQ(storedClip(c, post), author.bytes());

    const wendl::AreaPost lapsing = publish(&a, seconds(30));
    toC->up = toA->up = false;
    run(c.transfer->download(lapsing, {}));
    // The 30-second post lapses while no peer is reachable, and the ticks must end the download
    // instead of trying again.
    second(31);
    EXPECT_EQ(c.transfer->runningDownloads(), 0) << "gone with its post";
}

TEST_F(AreaVoiceTransferTest, CancelKeepsTheHoldersBlocksRetireDropsThem)
{
    connect(a, c, "ble:1", false);
    const wendl::AreaPost post = publish(&a);
    run(c.transfer->download(post, {}));
    deliver();
    const qsizetype waiting = a.transfer->queuedControls();
    ASSERT_GT(waiting, 0) << "blocks held back by the budget";
    // On the holder, cancel ends its own download of the post and leaves what it serves to others
    // alone. retire gives the post up, so its queued blocks and open offer must go too.
    a.transfer->cancel(post.id());
    EXPECT_EQ(a.transfer->queuedControls(), waiting);
    EXPECT_EQ(a.transfer->openOffers(), 1);
    a.transfer->retire(post.id());
    EXPECT_EQ(a.transfer->queuedControls(), 0);
    EXPECT_EQ(a.transfer->openOffers(), 0);
}

TEST_F(AreaVoiceTransferTest, ClosingWaitsForABlockBeingStoredAndLeavesEveryCallInert)
{
    connect(a, c, "lan:1");
    const wendl::AreaPost post = publish(&a);
    // With the gate in place, storing a block on c stops until the gate is completed, which holds
    // the transfer in the middle of its writes.
    c.gated->gate.emplace();
    run(c.transfer->download(post, {}));
    // Delivered without waiting for the receivers, which wait at the gate.
    std::vector<wendl::Future<void>> receiving;
    // Settling comes before each look at air, since a receiver may just have sent something new.
    // The entry is copied and removed before receive runs, because receive can add to air itself.
    for (wendl::test::settle(); !air.empty(); wendl::test::settle()) {
        auto [wire, bytes] = air.front();
        air.pop_front();
        // The receiver knows the link by its own outgoing wire, hence the reverse. share keeps the
        // result without waiting for it, as waiting at the closed gate would hang the test.
        receiving.push_back(wendl::share(
            wire->to->transfer->receive(wire->to->linkOf(reverse(*wire)), *AreaVoiceControl::decode(bytes))));
    }
    ASSERT_GT(c.gated->waiting, 0) << "blocks wait to be stored";

    wendl::Future<void> closing = wendl::share(c.transfer->close());
    wendl::test::settle();
    EXPECT_FALSE(closing.isReady()) << "close waits for the stores under way";
    // Opening the gate lets the stopped stores run on and end, and close() can finish after them.
    // Each receive must be done by then, or a call would outlive its transfer.
    c.gated->gate->complete();
    run(closing);
    EXPECT_EQ(c.gated->waiting, 0);
    for (const wendl::Future<void> &each : receiving) {
        EXPECT_TRUE(each.isReady());
    }
    const wendl::FileChunkInventory kept = run(c.store->inventory(c.bind(post), {}, false));
    // All 43 blocks are still missing, including those that were waiting at the gate: a store that
    // resumes after close has begun must not write.
    EXPECT_EQ(std::distance(kept.missingOffsets().begin(), kept.missingOffsets().end()), 43)
        << "a proof of a closed transfer is not current: nothing stored";

    EXPECT_TRUE(c.transfer->closed());
    // Of the calls made after closing, download reports an error, while tick and receive return
    // quietly and neither queue nor start anything.
    expectError<wendl::StateError>([&] { run(c.transfer->download(post, {})); }, "Public voice download unavailable");
    run(c.transfer->tick());
    run(c.transfer->receive(c.linkOf(c.wires.front()), AreaVoiceControl(AreaVoiceAction::query,
                                                                         QStringLiteral("nonce0000000000000000001"),
                                                                         post.id())));
    EXPECT_EQ(c.transfer->queuedControls(), 0);
    EXPECT_EQ(c.transfer->runningDownloads(), 0);
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(AreaVoiceTransferTest, APartialClipSurvivesARestartAndOnlyTheMissingBlocksAreAsked)
{
    auto [toC, toA] = connect(a, c, "lan:1");
    const wendl::AreaPost post = publish(&a);
    int blocks = 0;
    intercept = [&](VoiceWire &, const QByteArray &bytes) -> std::optional<QByteArray> {
        std::optional<AreaVoiceControl> control = AreaVoiceControl::decode(bytes);
        // Ten blocks pass, the first window of 8 and two of the second; an empty result from the
        // interceptor drops the rest. 43 - 10 = 33 blocks are then missing.
        if (control->action() == AreaVoiceAction::block && ++blocks > 10) {
            return std::nullopt;
        }
        return bytes;
    };
    run(c.transfer->download(post, {}));
    deliver();
    intercept = {};
    c.restart();
    const wendl::FileChunkInventory kept = run(c.store->inventory(c.bind(post), {}, false));
    EXPECT_EQ(std::distance(kept.missingOffsets().begin(), kept.missingOffsets().end()), 33);
    // The log is cleared so that the requests checked below date from after the restart. The first
    // of them must begin at block 10, offset 61440, and not at 0.
    toA->sent.clear();
    run(c.transfer->download(post, {}));
    deliver();
    EXPECT_EQ(storedClip(c, post), author.bytes());
    const std::vector<AreaVoiceControl> requests = sentOf(*toA, AreaVoiceAction::request);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(marked(requests.front()).front(), 10 * kBlock);
}

} // namespace
