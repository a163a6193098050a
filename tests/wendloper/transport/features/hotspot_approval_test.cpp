// Hotspot approvals on a manual clock: a day per file, one prompt per request id in 120 s,
// deferral without a window, forgetting, late answers, bounds and closing.

#include "transport/features/hotspot_approval.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <deque>

namespace wendloper {
namespace {

using namespace std::chrono_literals;

// Fixture that drives the approval store through plain members: a test sets the flags, queues
// answers or completes a waiting ask, and advances the clock by hand. Time stands still unless a
// test moves it.
class Approvals : public ::testing::Test {
protected:
    wendl::ManualTimeSource time;
    bool allowed = true;
    bool current = true;
    // Answers given in turn; when empty, asks wait on `pending`.
    std::deque<bool> answers;
    std::vector<wendl::Completer<bool>> pending;
    int asked = 0;
    // Never settles: no attempt is cancelled here.
    wendl::Completer<void> cancelled;
    // Declared after the members its callbacks read, so they are built before it and destroyed
    // after it. The callbacks read the flags at call time, so a test can flip them between or
    // during approvals.
    HotspotApproval approval{[this] { return allowed; }, [this] { return time.now(); },
                             [this](wendl::FastLanePreparation, HotspotApproval::Current,
                                    wendl::Future<void>) -> QCoro::Task<bool> {
                                 // Counted before any answer exists, so an ask that is still
                                 // waiting is included.
                                 ++asked;
                                 if (!answers.empty()) {
                                     const bool answer = answers.front();
                                     answers.pop_front();
                                     co_return answer;
                                 }
                                 pending.emplace_back();
                                 // Take the future before suspending: a later ask appends to the
                                 // vector and may move its elements, which would leave a reference
                                 // to this one dangling.
                                 const wendl::Future<bool> answer = pending.back().future();
                                 co_return co_await answer;
                             }};

    // The defaults form a request that may be asked about, so a test changes just the field it is
    // about.
    static wendl::FastLanePreparation file(const QString &uniqueId = QStringLiteral("file-1"),
                                           std::optional<QString> promptId = promptIdOf(1),
                                           const QString &peerId = QStringLiteral("peer"))
    {
        wendl::FastLanePreparation preparation;
        preparation.token = QString(24, u'T');
        preparation.peerId = peerId;
        preparation.fingerprint = QString(64, u'f');
        preparation.uniqueId = uniqueId;
        preparation.fileHash = QString(64, u'a');
        preparation.fileSize = 4096;
        preparation.mayChangeNetwork = true;
        preparation.networkPromptId = std::move(promptId);
        return preparation;
    }

    // Pads the number with zeros to 17 digits, so 1 gives prompt_00000000000000001, 24 characters
    // long.
    static QString promptIdOf(int n) { return QStringLiteral("prompt_%1").arg(n, 17, 10, QLatin1Char('0')); }

    // Runs the approval to its end and lets its exception through. Queue an answer first if an ask
    // is expected; otherwise the ask waits on a completer that nobody completes.
    bool approve(wendl::FastLanePreparation preparation)
    {
        return wendl::test::run(
            approval.approve(std::move(preparation), [this] { return current; }, cancelled.future()));
    }

    // Starts an approval whose ask waits.
    std::shared_ptr<std::optional<bool>> approveLater(wendl::FastLanePreparation preparation)
    {
        // Stays empty until the approval finishes. Comparing it with false therefore also proves
        // that the coroutine ended, since an empty optional does not equal false.
        auto result = std::make_shared<std::optional<bool>>();
        wendl::runDetached(
            [](HotspotApproval *store, wendl::FastLanePreparation p, HotspotApproval::Current c,
               wendl::Future<void> cancel, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
                *out = co_await store->approve(std::move(p), std::move(c), std::move(cancel));
            }(&approval, std::move(preparation), [this] { return current; }, cancelled.future(), result),
            QStringLiteral("approve"));
        // Lets the coroutine run up to its ask, so that callers find the new completer in pending.
        wendl::test::settle();
        return result;
    }
};

TEST_F(Approvals, ConsentLastsOneDayForThatFile)
{
    answers = {true};
    EXPECT_TRUE(approve(file(QStringLiteral("file-1"), promptIdOf(1))));
    EXPECT_TRUE(approve(file(QStringLiteral("file-1"), promptIdOf(2))));
    EXPECT_EQ(asked, 1);
    time.advance(86'399s);
    // With no prompt id nothing can be asked, so a yes here can only come from the stored consent.
    EXPECT_TRUE(approve(file(QStringLiteral("file-1"), std::nullopt)));
    EXPECT_EQ(asked, 1);
    // Reaches 86,400 s exactly, where the consent has already ended and the file is asked about
    // again.
    time.advance(1s);
    answers = {false};
    EXPECT_FALSE(approve(file(QStringLiteral("file-1"), promptIdOf(3))));
    EXPECT_EQ(asked, 2);
}

TEST_F(Approvals, OneRequestIdIsAskedOnceIn120Seconds)
{
    // The queued yes must stay unused at 119 s, when the earlier refusal still stands for this
    // request id. At 120 s the same id may be asked again and takes it.
    answers = {false, true};
    EXPECT_FALSE(approve(file()));
    time.advance(119s);
    EXPECT_FALSE(approve(file()));
    EXPECT_EQ(asked, 1);
    time.advance(1s);
    EXPECT_TRUE(approve(file()));
    EXPECT_EQ(asked, 2);
}

TEST_F(Approvals, RefusesWithoutAskingWhenNothingMayBeAsked)
{
    const auto withoutPrompt = [] { return file(QStringLiteral("file-1"), std::nullopt); };
    const auto shortPrompt = [] { return file(QStringLiteral("file-1"), QStringLiteral("short")); };
    const auto noNetworkChange = [] {
        auto p = file();
        p.mayChangeNetwork = false;
        return p;
    };
    const auto upperHash = [] {
        auto p = file();
        p.fileHash = QString(64, u'A');
        return p;
    };
    const auto noSize = [] {
        auto p = file();
        p.fileSize.reset();
        return p;
    };
    // Each factory spoils one field of a valid request. No answer is queued, so the refusals come
    // from the checks and not from an ask.
    for (const auto &make : std::vector<std::function<wendl::FastLanePreparation()>>{
             withoutPrompt, shortPrompt, noNetworkChange, upperHash, noSize}) {
        EXPECT_FALSE(approve(make()));
    }
    current = false;
    EXPECT_FALSE(approve(file()));
    EXPECT_EQ(asked, 0);
}

TEST_F(Approvals, NoWindowOrFocusDefersEvenWithAnApproval)
{
    answers = {true};
    EXPECT_TRUE(approve(file()));
    allowed = false;
    // Deferral is an exception and not a refusal, so a caller can tell it from a no. It comes
    // before the stored consent is used and also for a file never asked about.
    EXPECT_THROW(approve(file()), wendl::FastLaneDeferred);
    EXPECT_THROW(approve(file(QStringLiteral("file-2"), promptIdOf(2))), wendl::FastLaneDeferred);
    EXPECT_EQ(asked, 1);
}

TEST_F(Approvals, ForgettingAsksAgain)
{
    answers = {true, true};
    EXPECT_TRUE(approve(file()));
    // The clock has not moved and the request id is the same, so being asked again shows that
    // revoking drops the peer's prompt records along with its consents.
    approval.revokePeer(QStringLiteral("peer"));
    EXPECT_TRUE(approve(file()));
    EXPECT_EQ(asked, 2);

    // A new gesture is needed, but the request already asked is not asked again.
    approval.requireNewGesture(QStringLiteral("peer"), QStringLiteral("file-1"));
    EXPECT_FALSE(approve(file()));
    EXPECT_EQ(asked, 2);

    // Forgetting the file drops its prompts too.
    answers = {true};
    approval.forgetFile(QStringLiteral("peer"), QStringLiteral("file-1"));
    EXPECT_TRUE(approve(file()));
    EXPECT_EQ(asked, 3);

    // Another peer's or file's approvals stay.
    answers = {true};
    EXPECT_TRUE(approve(file(QStringLiteral("file-2"), promptIdOf(2), QStringLiteral("other"))));
    // Same file id under a different peer: entries are keyed by both, so neither this call nor the
    // next touches the approval of the other peer.
    approval.forgetFile(QStringLiteral("peer"), QStringLiteral("file-2"));
    approval.revokePeer(QStringLiteral("peer"));
    EXPECT_TRUE(approve(file(QStringLiteral("file-2"), std::nullopt, QStringLiteral("other"))));
}

TEST_F(Approvals, AnAnswerAfterItsPromptWasReplacedApprovesNothing)
{
    const auto first = approveLater(file());
    ASSERT_EQ(pending.size(), 1u);
    approval.forgetFile(QStringLiteral("peer"), QStringLiteral("file-1"));
    // Reuses the request id of the first ask; forgetting the file cleared its record, so a second
    // ask opens while the first still waits.
    const auto second = approveLater(file());
    ASSERT_EQ(pending.size(), 2u);
    pending[0].complete(true);
    wendl::test::settle();
    EXPECT_EQ(*first, false);
    pending[1].complete(false);
    wendl::test::settle();
    EXPECT_EQ(*second, false);
    answers = {false};
    // Had the late yes been stored, this would return true without asking. The third ask shows
    // that nothing was kept.
    EXPECT_FALSE(approve(file(QStringLiteral("file-1"), promptIdOf(2))));
    EXPECT_EQ(asked, 3);
}

TEST_F(Approvals, LapsedAttemptOrClosingDuringTheDialogApprovesNothing)
{
    const auto lapsed = approveLater(file());
    // The attempt lapses while its ask is open, so the check made before asking is not enough and
    // must be repeated once the answer arrives.
    current = false;
    pending[0].complete(true);
    wendl::test::settle();
    EXPECT_EQ(*lapsed, false);

    current = true;
    // Needs a new request id, because the first was asked moments ago and would be refused without
    // an ask.
    const auto closing = approveLater(file(QStringLiteral("file-1"), promptIdOf(2)));
    approval.close();
    pending[1].complete(true);
    wendl::test::settle();
    EXPECT_EQ(*closing, false);
    // After closing, even a fresh request id is refused without an ask, so the count stays at 2.
    EXPECT_FALSE(approve(file(QStringLiteral("file-1"), promptIdOf(3))));
    EXPECT_EQ(asked, 2);
}

TEST_F(Approvals, TheHundredAndFirstApprovalEvictsTheOldest)
{
    // The bound is inclusive, so this stores one approval more than the limit. The clock stands
    // still, so an entry can go only because of the count, not its age.
    for (int i = 0; i <= HotspotApproval::kMaxEntries; ++i) {
        answers = {true};
        ASSERT_TRUE(approve(file(QStringLiteral("file-%1").arg(i), promptIdOf(i))));
    }
    // Without a prompt id the result shows just what is stored: file-0 is gone, while file-1 and
    // the newest entry remain.
    EXPECT_FALSE(approve(file(QStringLiteral("file-0"), std::nullopt)));
    EXPECT_TRUE(approve(file(QStringLiteral("file-1"), std::nullopt)));
    EXPECT_TRUE(approve(file(QStringLiteral("file-100"), std::nullopt)));
}

} // namespace
} // namespace wendloper
