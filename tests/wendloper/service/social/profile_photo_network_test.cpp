// The photo network's pull and serving over two networks, with its limits and its drains.
#include "profile_photo_lab.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/profile_photos.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::ProfilePhotoLab;
using wendl::ProfilePhotoControl;
using wendl::ProfilePhotoDescriptor;
using wendl::ProfilePhotoMethod;
using wendl::ProfileThumbnail;
using wendl::test::expectError;
using wendl::test::settle;
using wendl::test::thumbnailOf;
using wendl::test::wantedOffsets;
using Delivery = ProfilePhotoLab::Delivery;
using Result = std::optional<ProfileThumbnail>;

// Pulls a photo between the lab's two networks, or plays the peer by handing single controls to
// one side with arrive(). A pull runs as query, offer, then requests for windows of blocks, and
// the tests count those controls in the lab's sent lists. Those lists record a control before its
// rule decides on delivery, so held, dropped and failed sends count too. Time moves when a test
// advances the manual clock, which makes limits exact, and settle() lets pending work finish
// before results are read.
const QString token = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");

// Pads the number to three digits, so 7 gives "query-token-007-AAAAAAAA": 24 characters, the same
// length as `token`, and distinct for each number up to 999.
QString tokenNumber(int n)
{
    return QStringLiteral("query-token-%1-AAAAAAAA").arg(n, 3, 10, QLatin1Char('0'));
}

// The permission is a function and not a flag, so a test can offer a photo whose owner refuses to
// have it sent.
ProfilePhotoSourcePtr sourceOf(const ProfileThumbnail &photo, std::function<bool()> permitted = [] { return true; })
{
    return std::make_shared<ProfilePhotoSource>(photo, std::move(permitted));
}

const auto always = [] { return true; };

// Reports a successful send without delivering anything, so the sender waits for an answer that
// never comes.
QCoro::Task<> sendNothing(ProfilePhotoControl, std::function<bool()>)
{
    co_return;
}

// share() turns the task into a future that a test can keep and poll while the request is still
// running.
wendl::Future<Result> requestOn(const ProfilePhotoDownloadPtr &download)
{
    return wendl::share(download->request(always));
}

// True when the request has ended with an `Error` or a type derived from it. A pending or
// successful request gives false, so a test that checks too early fails instead of throwing.
template <typename Error>
bool failedWith(const wendl::Future<Result> &result)
{
    if (!result.isReady() || !result.hasError()) {
        return false;
    }
    try {
        // An exception pointer does not reveal its type, so it is rethrown and sorted by the catch
        // clauses.
        std::rethrow_exception(result.error());
    } catch (const Error &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Takes hash and size from `photo`, so passing a different photo than the one on offer yields a
// well-formed request that does not match the offer.
ProfilePhotoControl requestFor(const QString &id, const ProfileThumbnail &photo, std::vector<qint64> offsets)
{
    return ProfilePhotoControl::request(
        id, wendl::FileChunkInventory::fromOffsets(photo.hash(), offsets, photo.bytes().size()));
}

TEST(ProfilePhotoNetworkTest, AFullPhotoArrivesInSixVerifiedWindows)
{
    ProfilePhotoLab lab;
    // 262,144 bytes in blocks of 6,144 make 42 full blocks and one of 4,096, so 43 in all. In
    // windows of eight that takes six requests: five full ones and one for the last three blocks.
    const ProfileThumbnail photo = thumbnailOf(262'144);
    lab[ProfilePhotoLab::b].source = sourceOf(photo);
    const ProfilePhotoDownloadPtr download = lab.network(ProfilePhotoLab::a).open(lab[ProfilePhotoLab::a].link, always);
    const wendl::Future<Result> result = requestOn(download);
    settle();
    ASSERT_TRUE(result.isReady());
    ASSERT_FALSE(result.hasError());
    ASSERT_TRUE(result.result());
    EXPECT_EQ(*result.result(), photo);
    EXPECT_EQ(lab.sentOf(ProfilePhotoLab::a, ProfilePhotoMethod::request), 6u);
    EXPECT_EQ(lab.sentOf(ProfilePhotoLab::b, ProfilePhotoMethod::block), 43u);
    EXPECT_EQ(lab.network(ProfilePhotoLab::b).liveOffers(), 0) << "every block sent retires the offer";
}

TEST(ProfilePhotoNetworkTest, APullWhoseLinkIsReplacedMovesToTheRenewedLinkAndCompletes)
{
    // A's pull goes out over a session that is replaced before anything comes back; the lab's
    // link stands for the replacing session.
    ProfilePhotoLab lab;
    const ProfileThumbnail photo = thumbnailOf(20'000);
    lab[ProfilePhotoLab::b].source = sourceOf(photo);
    // Switching this to false retires the old link without telling the download, which has to find
    // out by itself.
    bool oldCurrent = true;
    int lost = 0;
    const ProfilePhotoLinkPtr renewed = lab[ProfilePhotoLab::a].link;
    // Counts and swallows what is sent over it. The last argument is the renewal callback, which
    // hands out the lab's working link.
    const auto old = std::make_shared<ProfilePhotoLink>(
        QStringLiteral("b"), std::make_shared<int>(5), ProfilePhotoPurpose::consentedContact, nullptr,
        [&oldCurrent] { return oldCurrent; },
        [&lost](ProfilePhotoControl, std::function<bool()>) -> QCoro::Task<> {
            ++lost;
            co_return;
        },
        [renewed] { return renewed; });
    const ProfilePhotoDownloadPtr download = lab.network(ProfilePhotoLab::a).open(old, always);
    const wendl::Future<Result> result = requestOn(download);
    settle();
    // Just the query went out; with no offer coming back, no request for blocks follows.
    ASSERT_EQ(lost, 1);
    // The first route check happens while the old link is still current, so the renewal on offer
    // must not be taken.
    lab.time.advance(ProfilePhotoDownload::routeCheck);
    settle();
    EXPECT_FALSE(result.isReady()) << "a current link is not moved";

    oldCurrent = false;
    // A check between the retirement and the route check (a control arriving over the old link,
    // say) leaves the request waiting for its move.
    EXPECT_FALSE(download->current());
    settle();
    EXPECT_FALSE(result.isReady());
    // The second route check finds the old link retired, moves to the renewed one and starts the
    // pull again there.
    lab.time.advance(ProfilePhotoDownload::routeCheck);
    settle();
    ASSERT_TRUE(result.isReady());
    ASSERT_FALSE(result.hasError());
    ASSERT_TRUE(result.result());
    EXPECT_EQ(*result.result(), photo);
    // Compares addresses: the download must hold the very link that the renewal returned.
    EXPECT_EQ(&download->link(), renewed.get());
    EXPECT_EQ(lost, 1);
}

TEST(ProfilePhotoNetworkTest, APullWithoutAFittingRenewalEndsAtItsLimit)
{
    ProfilePhotoLab lab;
    lab[ProfilePhotoLab::b].source = sourceOf(thumbnailOf(2'000));
    bool oldCurrent = true;
    // This link is current and leads to the same peer, so its purpose is what makes it unfit as a
    // renewal.
    const auto otherPurpose = std::make_shared<ProfilePhotoLink>(
        QStringLiteral("b"), std::make_shared<int>(6), ProfilePhotoPurpose::publicProfile, nullptr, always, sendNothing);
    // A null link, an unfit link and an exception must all be treated as no renewal, without the
    // exception reaching the caller.
    const std::vector<std::pair<const char *, ProfilePhotoLink::Renew>> cases = {
        {"renewal answers none", [] { return ProfilePhotoLinkPtr(); }},
        {"renewal of another purpose", [&] { return otherPurpose; }},
        {"renewal that throws", []() -> ProfilePhotoLinkPtr { throw std::runtime_error("x"); }},
    };
    for (const auto &[name, renew] : cases) {
        // The previous case left the flag false, and open() refuses a link that is not current.
        oldCurrent = true;
        const auto old = std::make_shared<ProfilePhotoLink>(QStringLiteral("b"), std::make_shared<int>(5),
                                                            ProfilePhotoPurpose::consentedContact, nullptr,
                                                            [&oldCurrent] { return oldCurrent; }, sendNothing, renew);
        // The network admits two open downloads, so the third case could not open if the earlier
        // ones still held their places.
        const ProfilePhotoDownloadPtr download = lab.network(ProfilePhotoLab::a).open(old, always);
        const wendl::Future<Result> result = requestOn(download);
        settle();
        oldCurrent = false;
        // One jump over the whole lifetime: with no link to move to, the request ends as
        // cancelled.
        lab.time.advance(ProfilePhotoNetwork::lifetime);
        settle();
        EXPECT_TRUE(failedWith<ProfilePhotoCancelled>(result)) << name;
    }
}

TEST(ProfilePhotoNetworkTest, ATamperedBlockEndsTheRequestAndTheNextAsksOnlyForWhatIsMissing)
{
    ProfilePhotoLab lab;
    const ProfileThumbnail photo = thumbnailOf(262'144);
    lab[ProfilePhotoLab::b].source = sourceOf(photo);
    // Limits the forgery to one block, so that the second request can get the genuine one.
    bool forged = false;
    lab[ProfilePhotoLab::b].tamper = [&forged](ProfilePhotoControl control) {
        // Lets everything pass except the first block at offset 61,440, which is block 10 counted
        // from 0 and so belongs to the second window.
        if (control.method() != ProfilePhotoMethod::block || forged || (*control.payload())[1] != 10 * 6144) {
            return control;
        }
        forged = true;
        // Keeps the id, the first payload value, the offset and the length, so nothing but the
        // content check can tell the block from a genuine one.
        return ProfilePhotoControl::block(control.id(), wendl::json::toQString((*control.payload())[0]), 10 * 6144,
                                          QByteArray(6144, 'x'));
    };
    const ProfilePhotoDownloadPtr download = lab.network(ProfilePhotoLab::a).open(lab[ProfilePhotoLab::a].link, always);
    const wendl::Future<Result> first = requestOn(download);
    settle();
    ASSERT_TRUE(first.hasError());
    // result() rethrows the stored error, so the message can be compared.
    expectError([&] { first.result(); }, QStringLiteral("Profile photo block integrity failed"));
    EXPECT_TRUE(download->current()) << "the download stays open";

    // The sent list keeps growing over both requests, so its present size is the index of the
    // first control of the second one.
    const std::size_t before = lab[ProfilePhotoLab::a].sent.size();
    const wendl::Future<Result> second = requestOn(download);
    settle();
    ASSERT_TRUE(second.isReady() && !second.hasError() && second.result());
    EXPECT_EQ(*second.result(), photo);
    const std::vector<ProfilePhotoControl> &sent = lab[ProfilePhotoLab::a].sent;
    ASSERT_EQ(sent[before].method(), ProfilePhotoMethod::query);
    EXPECT_NE(sent[before].id(), sent[0].id()) << "a new token";
    ASSERT_EQ(sent[before + 1].method(), ProfilePhotoMethod::request);
    // Blocks 0 to 9 were verified before the failure and are kept, so the first offset asked for
    // is that of the forged block.
    EXPECT_EQ(wantedOffsets(sent[before + 1]).front(), 10 * 6144);
    // The first request sent two windows before it failed. The second needs 43 - 10 = 33 blocks:
    // four windows of eight and one with a single block.
    EXPECT_EQ(lab.sentOf(ProfilePhotoLab::a, ProfilePhotoMethod::request), 2u + 5u);
}

TEST(ProfilePhotoNetworkTest, NoSourceAnswersAbsentAndAWithdrawnPermissionNothing)
{
    ProfilePhotoLab lab;
    // The serving side has no source yet, so it answers that there is no photo.
    const ProfilePhotoDownloadPtr download = lab.network(ProfilePhotoLab::a).open(lab[ProfilePhotoLab::a].link, always);
    const wendl::Future<Result> none = requestOn(download);
    settle();
    // Absence is a normal result, an empty optional, and not an error.
    ASSERT_TRUE(none.isReady() && !none.hasError());
    EXPECT_FALSE(none.result());
    EXPECT_EQ(lab.sentOf(ProfilePhotoLab::b, ProfilePhotoMethod::absent), 1u);

    // Now there is a photo but no permission. The server stays silent, so the peer cannot tell
    // from an answer that a photo exists.
    lab[ProfilePhotoLab::b].source = sourceOf(thumbnailOf(1000), [] { return false; });
    const wendl::Future<Result> unanswered = requestOn(download);
    settle();
    EXPECT_FALSE(unanswered.isReady());
    // The one control is still the absent answer from the first request.
    EXPECT_EQ(lab[ProfilePhotoLab::b].sent.size(), 1u) << "no answer at all";
    // Silence ends the request through its time limit, and unlike a forged block this closes the
    // download as well.
    lab.time.advance(90s);
    settle();
    EXPECT_TRUE(failedWith<ProfilePhotoCancelled>(unanswered));
    EXPECT_FALSE(download->current());
    EXPECT_EQ(lab.time.pendingTimers(), 0);
}

TEST(ProfilePhotoNetworkTest, DownloadsAndRequestsAreLimited)
{
    ProfilePhotoLab lab;
    ProfilePhotoNetwork &a = lab.network(ProfilePhotoLab::a);
    // Held sends keep the first request running for as long as the test needs.
    lab[ProfilePhotoLab::a].rule = [](const ProfilePhotoControl &) { return Delivery::hold; };
    const ProfilePhotoDownloadPtr first = a.open(lab[ProfilePhotoLab::a].link, always);
    const ProfilePhotoDownloadPtr second = a.open(lab[ProfilePhotoLab::a].link, always);
    // Two downloads are open, so a third is refused until one of them closes.
    EXPECT_THROW(a.open(lab[ProfilePhotoLab::a].link, always), ProfilePhotoBusy);
    const wendl::Future<Result> running = requestOn(first);
    const wendl::Future<Result> again = requestOn(first);
    settle();
    // One download runs one request at a time. The second is refused and the first goes on
    // undisturbed.
    EXPECT_TRUE(failedWith<ProfilePhotoBusy>(again));
    EXPECT_FALSE(running.isReady());
    second->close();
    EXPECT_NO_THROW(a.open(lab[ProfilePhotoLab::a].link, always)) << "a closed download frees its place";
    // A check that answers false and a link that is no longer current are reported as cancelled,
    // not as busy.
    EXPECT_THROW(a.open(lab[ProfilePhotoLab::a].link, [] { return false; }), ProfilePhotoCancelled);
    lab[ProfilePhotoLab::a].linkCurrent = false;
    EXPECT_THROW(a.open(lab[ProfilePhotoLab::a].link, always), ProfilePhotoCancelled);
}

TEST(ProfilePhotoNetworkTest, RepeatedAndExcessQueriesGetNoOffer)
{
    ProfilePhotoLab lab;
    const ProfileThumbnail photo = thumbnailOf(1000);
    lab[ProfilePhotoLab::b].source = sourceOf(photo);
    const auto offers = [&lab] { return lab.sentOf(ProfilePhotoLab::b, ProfilePhotoMethod::offer); };

    // Served whole, the offer retires; its id still gets no second offer within 20 s.
    lab.arrive(ProfilePhotoLab::b, ProfilePhotoControl::query(token));
    settle();
    // A photo of 1,000 bytes is a single block, so this one request has it served whole.
    lab.arrive(ProfilePhotoLab::b, requestFor(token, photo, {0}));
    settle();
    EXPECT_EQ(lab.network(ProfilePhotoLab::b).liveOffers(), 0);
    // One second short of the limit, the same id is still ignored; the next second brings it to
    // exactly 20 s, where it is answered again.
    lab.time.advance(19s);
    lab.arrive(ProfilePhotoLab::b, ProfilePhotoControl::query(token));
    settle();
    EXPECT_EQ(offers(), 1u);
    lab.time.advance(1s);
    lab.arrive(ProfilePhotoLab::b, ProfilePhotoControl::query(token));
    settle();
    EXPECT_EQ(offers(), 2u);

    // Two live offers: a third query is ignored.
    lab.arrive(ProfilePhotoLab::b, ProfilePhotoControl::query(tokenNumber(1)));
    lab.arrive(ProfilePhotoLab::b, ProfilePhotoControl::query(tokenNumber(2)));
    settle();
    EXPECT_EQ(offers(), 3u);
    // The second offer for `token` and the one for number 1 are live, so number 2 got nothing and
    // the total stays at three.
    EXPECT_EQ(lab.network(ProfilePhotoLab::b).liveOffers(), 2);

    // Offers whose sends fail retire at once; the peer's 11th query in 60 s is still refused.
    lab.time.advance(90s);
    settle();
    lab[ProfilePhotoLab::b].rule = [](const ProfilePhotoControl &) { return Delivery::fail; };
    // Runs from 10 to 20, which is eleven queries. Their ids differ, so the rule against repeated
    // ids plays no part.
    for (int n = 10; n < 21; ++n) {
        lab.arrive(ProfilePhotoLab::b, ProfilePhotoControl::query(tokenNumber(n)));
        settle();
    }
    // The lab records a control before failing its send, so the ten failed offers are counted here
    // and the eleventh query adds none.
    EXPECT_EQ(offers(), 3u + 10u);
}

TEST(ProfilePhotoNetworkTest, ABlockIsSentOncePerOfferAndAMismatchedRequestIsIgnored)
{
    ProfilePhotoLab lab;
    // 7,000 bytes make two blocks, at offset 0 and at offset 6,144.
    const ProfileThumbnail photo = thumbnailOf(7000);
    lab[ProfilePhotoLab::b].source = sourceOf(photo);
    lab.arrive(ProfilePhotoLab::b, ProfilePhotoControl::query(token));
    settle();
    lab.arrive(ProfilePhotoLab::b, requestFor(token, photo, {0}));
    // The repeated request finds block 0 already sent for this offer and sends nothing.
    lab.arrive(ProfilePhotoLab::b, requestFor(token, photo, {0}));
    settle();
    EXPECT_EQ(lab.sentOf(ProfilePhotoLab::b, ProfilePhotoMethod::block), 1u);
    // One byte longer, so offset 6,144 is valid for it too, but its inventory does not fit the
    // photo on offer.
    const ProfileThumbnail other = thumbnailOf(7000 + 1);
    lab.arrive(ProfilePhotoLab::b, requestFor(token, other, {6144}));
    settle();
    EXPECT_EQ(lab.sentOf(ProfilePhotoLab::b, ProfilePhotoMethod::block), 1u) << "another photo's request";
    // Block 0 is skipped as already sent and block 6,144 goes out, which also shows that the
    // mismatched request did not end the offer.
    lab.arrive(ProfilePhotoLab::b, requestFor(token, photo, {0, 6144}));
    settle();
    EXPECT_EQ(lab.sentOf(ProfilePhotoLab::b, ProfilePhotoMethod::block), 2u);
}

TEST(ProfilePhotoNetworkTest, TheSeventeenthPendingSendIsBusy)
{
    ProfilePhotoLab lab;
    // Sixteen full blocks, split below into a low and a high window of eight, one for each offer.
    const ProfileThumbnail photo = thumbnailOf(16 * 6144);
    lab[ProfilePhotoLab::a].source = sourceOf(photo);
    lab[ProfilePhotoLab::a].rule = [](const ProfilePhotoControl &) { return Delivery::hold; };
    ProfilePhotoNetwork &a = lab.network(ProfilePhotoLab::a);
    std::vector<qint64> low;
    std::vector<qint64> high;
    for (qint64 i = 0; i < 8; ++i) {
        low.push_back(i * 6144);
        high.push_back((i + 8) * 6144);
    }
    lab.arrive(ProfilePhotoLab::a, ProfilePhotoControl::query(tokenNumber(1)));
    lab.arrive(ProfilePhotoLab::a, ProfilePhotoControl::query(tokenNumber(2)));
    lab.arrive(ProfilePhotoLab::a, requestFor(tokenNumber(1), photo, low));
    lab.arrive(ProfilePhotoLab::a, requestFor(tokenNumber(2), photo, high));
    // Two offers and sixteen blocks would come to 18 sends, but the network lets no more than 16
    // be pending.
    EXPECT_EQ(a.pendingSends(), 16);
    const ProfilePhotoDownloadPtr download = a.open(lab[ProfilePhotoLab::a].link, always);
    // Opening the download needed no send; its query does, and with all places taken the request
    // fails at once instead of queueing.
    const wendl::Future<Result> refused = requestOn(download);
    settle();
    EXPECT_TRUE(failedWith<ProfilePhotoBusy>(refused));
    lab.release();
    settle();
    EXPECT_EQ(a.pendingSends(), 0);
}

TEST(ProfilePhotoNetworkTest, DrainsRefuseLiveLinksAndTheClockGoingBackClosesADownload)
{
    ProfilePhotoLab lab;
    ProfilePhotoNetwork &a = lab.network(ProfilePhotoLab::a);
    const ProfilePhotoLinkPtr link = lab[ProfilePhotoLab::a].link;
    const ProfilePhotoDownloadPtr download = a.open(link, always);
    // This drain is for links that are no longer current. On a live link it must fail before it
    // closes anything.
    expectError<wendl::StateError>([&] { wendl::test::run(a.drainRetired(link)); },
                                   QStringLiteral("Photo scope is still active"));
    EXPECT_TRUE(download->current()) << "closes nothing";
    // This drain needs a closed admission. The lab's link has none, which counts as open.
    expectError<wendl::StateError>([&] { wendl::test::run(a.drainQuiescing(link)); },
                                   QStringLiteral("Photo admission is still open"));
    const auto admission = std::make_shared<ProfilePhotoAdmission>();
    // Same peer, scope and purpose as the lab's link, but with an admission of its own that the
    // test can close.
    const auto admitted = std::make_shared<ProfilePhotoLink>(link->peer(), link->scope(), link->purpose(), admission,
                                                             always, sendNothing);
    expectError<wendl::StateError>([&] { wendl::test::run(a.drainQuiescing(admitted)); },
                                   QStringLiteral("Photo admission is still open"));
    admission->close();
    // The link itself still reports that it is current, so the closed admission alone causes the
    // refusal, and the drain that failed before now completes.
    EXPECT_THROW(a.open(admitted, always), ProfilePhotoCancelled) << "a closed admission admits nothing";
    wendl::test::run(a.drainQuiescing(admitted));

    // A step back of one microsecond puts the clock before the time the download was opened, which
    // is enough to close it.
    lab.shift = -1us;
    EXPECT_FALSE(download->current());
    EXPECT_EQ(a.openDownloads(), 0);

    // With the clock restored, a new download can be opened. Retiring the link first then lets the
    // drain run, and the drain closes the download.
    lab.shift = 0us;
    const ProfilePhotoDownloadPtr later = a.open(link, always);
    lab[ProfilePhotoLab::a].linkCurrent = false;
    wendl::test::run(a.drainRetired(link));
    EXPECT_FALSE(later->current());
}

TEST(ProfilePhotoNetworkTest, CloseLeavesNoTimerOfferOrSend)
{
    ProfilePhotoLab lab;
    const ProfileThumbnail photo = thumbnailOf(50'000);
    lab[ProfilePhotoLab::a].source = sourceOf(photo);
    lab[ProfilePhotoLab::b].source = sourceOf(photo);
    // Keeps this side's offer and its own query pending, so close() has sends to wait for.
    lab[ProfilePhotoLab::b].rule = [](const ProfilePhotoControl &) { return Delivery::hold; };
    ProfilePhotoNetwork &b = lab.network(ProfilePhotoLab::b);
    lab.arrive(ProfilePhotoLab::b, ProfilePhotoControl::query(token));
    const ProfilePhotoDownloadPtr download = b.open(lab[ProfilePhotoLab::b].link, always);
    const wendl::Future<Result> request = requestOn(download);
    settle();
    EXPECT_GT(b.pendingSends(), 0);
    // The offer counts as live although its send is still held.
    EXPECT_EQ(b.liveOffers(), 1);
    const wendl::Future<void> closing = b.close();
    settle();
    // close() cancels the request at once, while its own future stays open until the held sends
    // have ended.
    EXPECT_TRUE(failedWith<ProfilePhotoCancelled>(request));
    EXPECT_FALSE(closing.isReady()) << "waits for its sends";
    lab.release();
    settle();
    EXPECT_TRUE(closing.isReady());
    EXPECT_EQ(b.pendingSends(), 0);
    EXPECT_EQ(b.liveOffers(), 0);
    EXPECT_EQ(b.openDownloads(), 0);
    // A closed network stays closed: its place count is zero, yet it admits no new download.
    EXPECT_THROW(b.open(lab[ProfilePhotoLab::b].link, always), ProfilePhotoCancelled);
    // Both networks share one clock, so timers of the other side would show up in the count below.
    lab.network(ProfilePhotoLab::a).close();
    settle();
    EXPECT_EQ(lab.time.pendingTimers(), 0);
}

} // namespace
} // namespace wendloper
