// An SOS across whole nodes: A sends to B and to C, whom A reaches only through B; the delivery
// notice counts B's receipt; A ends the SOS at both; a restart of A sends nothing twice. A public
// copy reaches B through the area as one alert post and A's end closes it there. A group job
// posts once into A's group of B and C, and A's end finishes that post at both.
#include "wendloper/transport/hub/mesh_lab.h"

#include "l10n/generated/app_localizations.h"
#include "service/safety/sos_batch_coordinator.h"
#include "view/widgets/common/sos_delivery_notice.h"

#include "support/async_test_support.h"

#include "core/json.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

// Carries an SOS from SosBatchCoordinator::dispatch at A to the rows, area posts and group posts
// that other nodes hold, and then ends it through closeBatch. The fixture pairs A with B and C on
// a line of nodes and offers two readers, one for private messages and one for group posts, so the
// tests judge by what a receiver has stored. Ids taken from the returned batch tie a job to its
// copy elsewhere. Each test dispatches first, waits until the copies have arrived, and closes the
// batch by its id.
class SosLab : public MeshLab {
public:
    // addLine comes first because the pairings and the ids need the nodes to exist. A fatal
    // failure here makes gtest skip the test body, so no test runs with an unpaired contact.
    void SetUp() override
    {
        addLine(3);
        ASSERT_TRUE(meshPair(a, b));
        ASSERT_TRUE(meshPair(a, c));
        bId = node(b).contactIdOfSelf();
        cId = node(c).contactIdOfSelf();
    }

    std::optional<Message> row(int at, const QString &uniqueId)
    {
        std::optional<Message> found;
        // The coroutine takes its inputs as parameters, which its frame keeps while it is
        // suspended. The result goes out through a reference to `found`, so finish has to see the
        // coroutine through before the return below.
        EXPECT_EQ(finish([](TestNode &node, QString id, std::optional<Message> &out) -> QCoro::Task<> {
                      out = co_await node.database().getPrivateMessageByUniqueId(id);
                  }(node(at), uniqueId, found)),
                  std::nullopt);
        return found;
    }

    // The posts of `groupId` at `at` with the id `postId`.
    std::vector<wendl::Json> groupPosts(int at, const QString &groupId, const QString &postId)
    {
        // A list and not an optional, so that a duplicate post shows as size 2. An unknown group
        // and a group without the post both give an empty list.
        std::vector<wendl::Json> found;
        if (const std::optional<SafetyGroup> group = node(at).service().safety().groupById(groupId)) {
            for (const wendl::Json &message : group->messages) {
                if (wendl::json::textField(message, "id") == postId) {
                    found.push_back(message);
                }
            }
        }
        return found;
    }

    QString bId;
    QString cId;
    const wendl::SharedLocation here{525200000, 134050000, 10};
};

// The link between B and C is cut before the dispatch, so the notice can be seen at 1 of 2 first
// and at 2 of 2 once the link is back.
TEST_F(SosLab, AnSosReachesEachContactOnceIsCountedAndEndsAtBoth)
{
    // C is out of reach at first: only B can answer.
    hub->disconnect(QStringLiteral("hub:bc"));
    SosSenderService &sender = node(a).sos();
    std::optional<SosBatch> batch;
    ASSERT_EQ(finish([](SosSenderService &sender, std::optional<SosBatch> &out, QString b, QString c,
                        wendl::SharedLocation here) -> QCoro::Task<> {
                  // Two private targets make two jobs in the same order, B's at index 0 and C's at
                  // index 1. The third field of a target is empty for a person; the group test
                  // puts the group's epoch there.
                  out = co_await SosBatchCoordinator::dispatch(
                      sender, here, false,
                      {PrivateTarget{b, QStringLiteral("Node-b"), std::nullopt},
                       PrivateTarget{c, QStringLiteral("Node-c"), std::nullopt}},
                      QStringLiteral("SOS\nHelp"));
              }(sender, batch, bId, cId, here)),
              std::nullopt);
    ASSERT_TRUE(batch);
    // A job's id is also the unique id of the message it sends, so one string finds the arrival in
    // `received` and the row in the receiver's database.
    const QString toB = batch->jobs()[0].id();
    const QString toC = batch->jobs()[1].id();
    ASSERT_TRUE(runUntil([&] { return receivedCount(node(b).received, toB) == 1; }, std::chrono::seconds(30)));
    const std::optional<Message> atB = row(b, toB);
    ASSERT_TRUE(atB && atB->sos && atB->location);
    EXPECT_EQ(atB->location->coordinates(), here.coordinates());

    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    auto notice = std::make_unique<SosDeliveryNoticeModel>();
    // The notice gets plain pointers into A's services, so it has to be gone before A restarts.
    // The node keeps ownership of its ui, hence the shared_ptr with a deleter that does nothing.
    notice->attach(SosDeliveryNoticeModel::Collaborators{
        node(a).services().readShared<SosSenderService>(), &node(a).service().safety(), &node(a).repository(),
        &node(a).services().read<AckService>(), &node(a).database(),
        std::shared_ptr<AppUi>(&node(a).ui, [](AppUi *) {}), texts, {}});
    EXPECT_TRUE(runUntil([&] { return notice->lines().value(0) == texts->sosReceivedProgress(1, 2); },
                         std::chrono::seconds(30)));

    hubLink(b, c);
    ASSERT_TRUE(runUntil([&] { return receivedCount(node(c).received, toC) == 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(row(c, toC)->location.has_value());
    EXPECT_TRUE(runUntil([&] { return notice->lines().value(0) == texts->sosReceivedProgress(2, 2); },
                         std::chrono::seconds(30)));

    // Restarted after the hand-overs: the next passes hand nothing over again.
    notice.reset();
    restart(a);
    // Lab time has to pass before the counts mean anything: a repeated hand-over would come from a
    // later pass, not at the moment of the restart.
    pump(std::chrono::seconds(65));
    EXPECT_EQ(receivedCount(node(b).received, toB), 1);
    EXPECT_EQ(receivedCount(node(c).received, toC), 1);

    // Only the id of the batch from before the restart is used, so the restarted A has to find the
    // batch in what it kept.
    EXPECT_EQ(finish(SosBatchCoordinator::closeBatch(node(a).sos(), batch->id(), wendl::AuthorUpdateStatus::resolved,
                                                     texts->updateFallback(texts->sosEndAction()))),
              std::nullopt);
    EXPECT_TRUE(runUntil(
        [&] {
            const std::optional<Message> endedB = row(b, toB);
            const std::optional<Message> endedC = row(c, toC);
            return endedB && endedB->sosEnded() && endedC && endedC->sosEnded();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(row(b, toB)->sosFinalStatus, wendl::AuthorUpdateStatus::resolved);
    EXPECT_EQ(row(c, toC)->sosFinalStatus, wendl::AuthorUpdateStatus::resolved);
    // The end changes the row B already has and does not count as a second arrival.
    EXPECT_EQ(receivedCount(node(b).received, toB), 1);
}

TEST_F(SosLab, APublicCopyReachesBAsOneAlertPostAndTheEndClosesIt)
{
    SosSenderService &sender = node(a).sos();
    std::optional<SosBatch> batch;
    ASSERT_EQ(finish([](SosSenderService &sender, std::optional<SosBatch> &out,
                        wendl::SharedLocation here) -> QCoro::Task<> {
                  out = co_await SosBatchCoordinator::dispatch(sender, here, true, {}, QStringLiteral("SOS\nHelp"));
              }(sender, batch, here)),
              std::nullopt);
    ASSERT_TRUE(batch && batch->publicId());
    EXPECT_TRUE(batch->jobs().empty());
    const QString postId = *batch->publicId();
    const auto heldAtB = [&]() -> std::optional<wendl::AreaPost> {
        std::optional<wendl::AreaPost> found;
        int count = 0;
        // The loop does not stop at the first match, since the count must show duplicates. The
        // check runs on each call, so a duplicate that appears while a wait is polling fails the
        // test too.
        for (const wendl::AreaPost &post : node(b).service().areaPosts()) {
            if (post.id() == postId) {
                found = post;
                ++count;
            }
        }
        EXPECT_LE(count, 1);
        return found;
    };
    ASSERT_TRUE(runUntil([&] { return heldAtB().has_value(); }, std::chrono::seconds(60)));
    const wendl::AreaPost post = *heldAtB();
    EXPECT_TRUE(post.alert());
    EXPECT_TRUE(post.sos());
    EXPECT_EQ(wendl::hops(post.reach()), 7);
    ASSERT_TRUE(post.location());
    EXPECT_EQ(post.location()->coordinates(), here.coordinates());
    EXPECT_TRUE(runUntil([&] { return sender.batchForReference(postId)->publicAdmitted(); },
                         std::chrono::seconds(30)));

    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    EXPECT_EQ(finish(SosBatchCoordinator::closeBatch(sender, batch->id(), wendl::AuthorUpdateStatus::resolved,
                                                     texts->updateFallback(texts->sosEndAction()))),
              std::nullopt);
    EXPECT_TRUE(runUntil([&] { return heldAtB() && heldAtB()->ended(); }, std::chrono::seconds(60)));
    // B still holds the post after the end; it has only stopped being an active alert.
    EXPECT_FALSE(heldAtB()->activeAlert());
    EXPECT_TRUE(sender.batchForReference(postId)->closure()->publicAdmitted());
}

// The whole group is one target and so one job; the copies at B and C share one reference.
TEST_F(SosLab, AGroupJobPostsOnceIntoTheGroupAndTheEndFinishesThePostAtEachMember)
{
    const QList<wendl::PeerProfile> invitees = node(a).service().groupLinks().groupContacts();
    ASSERT_EQ(invitees.size(), 2);
    wendl::Future<PrivateGroup> created = wendl::share(node(a).service().groupLinks().createGroup(QStringLiteral("Crew"), invitees));
    ASSERT_TRUE(runUntil([&] { return created.isReady(); }));
    ASSERT_FALSE(created.hasError());
    const QString groupId = created.result().id;
    ASSERT_TRUE(runUntil([&] { return node(b).service().safety().groupById(groupId) && node(c).service().safety().groupById(groupId); },
                         std::chrono::seconds(60)));
    for (int at : {b, c}) {
        ASSERT_EQ(finish(node(at).service().groupLinks().decideGroup(groupId, true)), std::nullopt);
    }
    ASSERT_TRUE(runUntil(
        [&] {
            for (int at : {a, b, c}) {
                const std::optional<SafetyGroup> group = node(at).service().safety().groupById(groupId);
                // Waits for three joined members and epoch 3 at all three nodes. The epoch goes
                // into the dispatch, so it must not be read while an acceptance is still on its
                // way.
                if (!group || group->joined.size() != 3 || group->epoch != 3) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)));
    const std::int64_t epoch = node(a).service().safety().groupById(groupId)->epoch;

    std::optional<SosBatch> batch;
    ASSERT_EQ(finish([](SosSenderService &sender, std::optional<SosBatch> &out, QString group, std::int64_t epoch,
                        wendl::SharedLocation here) -> QCoro::Task<> {
                  out = co_await SosBatchCoordinator::dispatch(sender, here, false,
                                                               {PrivateTarget{group, QStringLiteral("Crew"), epoch}},
                                                               QStringLiteral("SOS\nHelp"));
              }(node(a).sos(), batch, groupId, epoch, here)),
              std::nullopt);
    ASSERT_TRUE(batch && batch->jobs().size() == 1);
    const QString job = batch->jobs()[0].id();
    const QString reference = batch->references().at(job);
    // With A's public id P and a job J the reference is P:J. Group posts are found by this
    // reference, while the admitted set holds the bare job id.
    EXPECT_EQ(reference, node(a).service().safety().meshPublicId() + QLatin1Char(':') + job);
    ASSERT_TRUE(runUntil([&] { return groupPosts(b, groupId, reference).size() == 1 && groupPosts(c, groupId, reference).size() == 1; },
                         std::chrono::seconds(60)));
    const wendl::Json atB = groupPosts(b, groupId, reference).front();
    EXPECT_TRUE(wendl::json::isTrue(atB, "sos"));
    EXPECT_EQ(wendl::json::textField(atB, "author"), node(a).service().localGroupMemberId());
    EXPECT_EQ(wendl::json::textField(atB, "text"), QStringLiteral("SOS\nHelp"));
    EXPECT_TRUE(runUntil([&] { return node(a).sos().batchForReference(reference)->admitted().contains(job); }));

    // A restart after the hand-over posts nothing again.
    restart(a);
    pump(std::chrono::seconds(65));
    // A keeps a copy of its own post, so a repeat after the restart would show here as 2 even if
    // it did not leave A.
    EXPECT_EQ(groupPosts(a, groupId, reference).size(), 1U);
    EXPECT_EQ(groupPosts(b, groupId, reference).size(), 1U);

    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    EXPECT_EQ(finish(SosBatchCoordinator::closeBatch(node(a).sos(), batch->id(), wendl::AuthorUpdateStatus::resolved,
                                                     texts->updateFallback(texts->sosEndAction()))),
              std::nullopt);
    EXPECT_TRUE(runUntil(
        [&] {
            for (int at : {b, c}) {
                const std::vector<wendl::Json> posts = groupPosts(at, groupId, reference);
                // The size check keeps the end from passing as a second post: the final status has
                // to stand on the one post already there.
                if (posts.size() != 1 || wendl::json::textField(posts.front(), "sosFinalStatus") != u"resolved") {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(node(a).sos().batchForReference(reference)->closure()->admitted().contains(job));
}

} // namespace
} // namespace wendloper::test
