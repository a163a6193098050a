// The router's start reloading public posts, author updates and flags from the real database file.

#include "testing/mesh_test_node.h"

#include "core/json.h"
#include "mesh/area/author_update.h"
#include "mesh/mesh_wire.h"
#include "service/storage/feature_mesh_store.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::Json;
using wendl::test::run;

namespace {

// The stored text of the record with frame id `id`, or an empty string.
QString storedText(wendl::MeshStore &store, const QString &id)
{
    // Every call reads the whole store again, and a match goes by the id inside the signed body,
    // not by the row's key. An empty result is how the checks at the end see that a record is
    // gone.
    for (const QString &text : run(store.load())) {
        const Json body = wendl::MeshWire::body(wendl::json::parse(text));
        if (body.value("id", std::string()) == id.toStdString()) {
            return text;
        }
    }
    return {};
}

std::vector<QString> postIds(const std::vector<wendl::AreaPost> &posts)
{
    std::vector<QString> ids;
    for (const wendl::AreaPost &post : posts) {
        ids.push_back(post.id());
    }
    return ids;
}

// Three rows are spoiled while the node is up, each in its own way: a stretched deadline, an
// update kept in the wrong store and a broken flag signature. The restart must drop the first and
// third, move the second and keep the rest.
TEST(MeshPublicRestore, StartReplaysKeptHistoryAndRemovesRowsThatFailTheirChecks)
{
    wendl::test::TempDir dir;
    MeshTestClock clock;
    std::unique_ptr<MeshTestNode> node = run(MeshTestNode::create(clock, dir.path()));
    run(node->start());
    // Used up to the restart below; after it the router is asked for again through the node.
    wendl::MeshRouter &router = node->router();

    const wendl::AreaPost first = run(router.publish(QStringLiteral("first"), false));
    clock.time.advance(20s);
    const wendl::AreaPost second = run(router.publish(QStringLiteral("second"), false));
    clock.time.advance(20s);
    const wendl::AreaPost stretched = run(router.publish(QStringLiteral("stretched"), false));
    clock.time.advance(20s);
    const wendl::AreaPost update = run(router.publishUpdate(first.id(), QStringLiteral("more"), std::nullopt,
                                                            wendl::AuthorUpdateStatus::info));
    wendl::test::runDue(router.flagPublic(first.id()), clock.time);
    wendl::test::runDue(router.flagPublic(second.id()), clock.time);
    // Both flags must exist here, or the single flag found after the restart would prove nothing.
    ASSERT_EQ(router.areaFlags().size(), 2U);
    // The block below reads rows straight from the database, so the router's own writes must have
    // landed first.
    wendl::test::settle();

    {
        // These stores work on the database as it is before the restart, so they end with this
        // block. The checks after the restart build new ones.
        PublicMeshStore posts(node->database());
        FeatureMeshStore flags(QStringLiteral("area_flags"), node->database());
        FeatureMeshStore updates(QStringLiteral("area_updates"), node->database());

        // A post whose stored deadline lies beyond what its lifetime allows.
        Json frame = wendl::json::parse(storedText(posts, stretched.id()));
        ASSERT_FALSE(frame.is_null());
        // Sets the deadline 100,000 seconds after the test clock's present time. The body and its
        // signature stay as they were, so the deadline is the one thing wrong with this row.
        frame["_localDeadline"] =
            wendl::json::fromString(clock.time.now().plusMicros(std::chrono::microseconds(100'000s).count()).toIsoUtc());
        run(posts.put(stretched.id(), wendl::json::writeString(frame)));

        // An update kept with the posts, as an older version stored it.
        const QString updateText = storedText(updates, update.id());
        ASSERT_FALSE(updateText.isEmpty());
        // Removing the row here leaves the copy among the posts as the sole source, so an update
        // found later must have come from there.
        run(updates.remove(update.id()));
        run(posts.put(update.id(), updateText));

        // A flag whose signature no longer holds.
        const wendl::AreaFlag forged = router.areaFlags().back();
        bool tampered = false;
        for (const QString &text : run(flags.load())) {
            Json record = wendl::json::parse(text);
            const Json body = wendl::MeshWire::body(record);
            if (body.value("ack", std::string()) == second.id().toStdString()) {
                record["signature"] = wendl::json::fromString(QString(88, u'A'));
                // Written back under the body's own id, so it replaces the stored flag and does
                // not add a third one.
                run(flags.put(QString::fromStdString(body.at("id").get<std::string>()), wendl::json::writeString(record)));
                tampered = true;
            }
        }
        ASSERT_TRUE(tampered) << forged.flaggedPost.toStdString();
    }

    // Emptied before the restart, so that whatever the list holds afterwards was delivered by the
    // reload.
    node->areaPosts.clear();
    run(node->restart());
    run(node->start());
    wendl::test::settle();

    wendl::MeshRouter &restored = node->router();
    EXPECT_EQ(postIds(node->areaPosts), (std::vector<QString>{first.id(), second.id()}));
    ASSERT_EQ(node->areaPosts.size(), 2U);
    // The update arrives attached to the first post, although its row lay among the posts when the
    // node started.
    ASSERT_EQ(node->areaPosts.front().updates().size(), 1);
    EXPECT_EQ(node->areaPosts.front().updates().front().id(), update.id());
    ASSERT_EQ(restored.areaFlags().size(), 1U);
    EXPECT_EQ(restored.areaFlags().front().flaggedPost, first.id());
    EXPECT_EQ(restored.areaFlags().front().source, wendl::AreaFlag::restoredSource);

    // What failed its checks is gone from the file; the update lives with the updates now.
    PublicMeshStore posts(node->database());
    FeatureMeshStore flags(QStringLiteral("area_flags"), node->database());
    FeatureMeshStore updates(QStringLiteral("area_updates"), node->database());
    EXPECT_TRUE(storedText(posts, stretched.id()).isEmpty());
    EXPECT_TRUE(storedText(posts, update.id()).isEmpty());
    EXPECT_FALSE(storedText(updates, update.id()).isEmpty());
    // Of the four rows in this store before the restart, the first and second posts remain: the
    // stretched post was deleted and the update moved.
    EXPECT_EQ(run(posts.load()).size(), 2);
    EXPECT_EQ(run(flags.load()).size(), 1);

    // A second restart finds the same history, with nothing left to remove.
    node->areaPosts.clear();
    run(node->restart());
    run(node->start());
    wendl::test::settle();
    EXPECT_EQ(postIds(node->areaPosts), (std::vector<QString>{first.id(), second.id()}));
    EXPECT_EQ(node->router().areaFlags().size(), 1U);
}

} // namespace
