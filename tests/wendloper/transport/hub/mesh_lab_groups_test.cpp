// A private group across whole nodes on a grid of hub links: the owner in a corner, paired with
// everyone, some members also with each other. Every member joins, every member posts, each post
// is stored once at each of its targets, the author's statuses reach "delivered" and, once read,
// "read"; the owner reaches its group limit. An author restarted with posts still queued delivers
// them from its store.
#include "wendloper/transport/hub/mesh_lab.h"


#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

class GroupLab : public MeshLab {
public:
    // rows × columns nodes, each hub-linked to its right and lower neighbours.
    void grid(int rows, int columns)
    {
        for (int i = 0; i < rows * columns; ++i) {
            add();
        }
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                const int at = row * columns + column;
                if (column + 1 < columns) {
                    hubLink(at, at + 1);
                }
                if (row + 1 < rows) {
                    hubLink(at, at + columns);
                }
            }
        }
    }
    TransportService &t(int i) { return node(i).service(); }
    wendl::PrivateGroupEngine &engine(int i) { return node(i).groupEngine(); }
    // How many sealed copies of the post `messageId` `i` still has queued, one per member.
    int queuedCopies(int i, const QString &messageId)
    {
        int count = 0;
        for (const auto &[packetId, entry] : engine(i).queue()) {
            const wendl::Json body = wendl::groupPacketBody(entry->at("packet"));
            count += wendl::json::textField(body, "kind") == u"post" && wendl::json::textField(body, "message") == messageId;
        }
        return count;
    }
    std::optional<SafetyGroup> group(int i, const QString &id) { return t(i).safety().groupById(id); }
    // Read in place from the author's engine: the waits ask this at every step, and a copy of
    // the group as the transport lists it copies every message and member.
    bool statusesAre(int author, const QString &groupId, const QString &messageId, const char *status)
    {
        const auto &groups = engine(author).groups();
        const auto found = groups.find(groupId);
        if (found == groups.end()) {
            return false;
        }
        const std::string id = messageId.toStdString();
        for (const wendl::GroupMessage &held : found->second->messages) {
            const std::string *text = wendl::json::rawTextField(*held, "id");
            if (!text || *text != id) {
                continue;
            }
            const wendl::Json *statuses = wendl::json::field(*held, "status");
            if (!statuses || !statuses->is_object() || statuses->empty()) {
                return false;
            }
            return std::all_of(statuses->begin(), statuses->end(),
                               [&](const wendl::Json &value) { return value == status; });
        }
        return false;
    }
    // The owner's group of everyone, joined by all.
    QString everyoneJoins()
    {
        QList<wendl::PeerProfile> invitees = t(0).groupLinks().groupContacts();
        EXPECT_EQ(invitees.size(), size() - 1);
        wendl::Future<PrivateGroup> created = wendl::share(t(0).groupLinks().createGroup(QStringLiteral("Crew"), invitees));
        EXPECT_TRUE(runUntil([&] { return created.isReady(); }));
        const QString id = created.result().id;
        EXPECT_TRUE(runUntil(
            [&] {
                for (int i = 1; i < size(); ++i) {
                    if (!group(i, id)) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(60)));
        for (int i = 1; i < size(); ++i) {
            EXPECT_EQ(finish(t(i).groupLinks().decideGroup(id, true)), std::nullopt);
        }
        EXPECT_TRUE(runUntil(
            [&] {
                for (int i = 0; i < size(); ++i) {
                    const std::optional<SafetyGroup> held = group(i, id);
                    if (!held || held->epoch != size() || held->members.size() != size()) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(120)));
        return id;
    }
};

void runGroupLab(GroupLab &lab, int rows, int columns, bool toTheLimit)
{
    lab.grid(rows, columns);
    for (int i = 1; i < lab.size(); ++i) {
        // Presence of the far corners has time to spread before each request.
        lab.pump(std::chrono::seconds(15));
        ASSERT_TRUE(lab.meshPair(0, i)) << i;
    }
    // Some members also know each other.
    ASSERT_TRUE(lab.meshPair(1, 2));
    const QString id = lab.everyoneJoins();
    ASSERT_FALSE(::testing::Test::HasFailure());

    std::vector<QString> posts(std::size_t(lab.size()));
    for (int i = 0; i < lab.size(); ++i) {
        wendl::Future<QString> posted =
            wendl::share(lab.t(i).groupLinks().postGroup(id, QStringLiteral("from %1").arg(i), GroupPostOptions()));
        ASSERT_TRUE(lab.runUntil([&] { return posted.isReady(); }));
        posts[std::size_t(i)] = posted.result();
    }
    // Relays pass posts and receipts on within what each peer's reception admits in a minute,
    // so a large group's statuses take some minutes.
    ASSERT_TRUE(lab.runUntil(
        [&] {
            for (int i = 0; i < lab.size(); ++i) {
                if (!lab.statusesAre(i, id, posts[std::size_t(i)], "delivered")) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(600)));
    for (int i = 0; i < lab.size(); ++i) {
        const std::optional<SafetyGroup> held = lab.group(i, id);
        ASSERT_TRUE(held);
        for (int author = 0; author < lab.size(); ++author) {
            const int rows = int(std::count_if(held->messages.begin(), held->messages.end(), [&](const wendl::Json &m) {
                return wendl::json::textField(m, "id") == posts[std::size_t(author)];
            }));
            EXPECT_EQ(rows, 1) << "node " << i << ", post of " << author;
        }
    }
    for (int i = 1; i < lab.size(); ++i) {
        ASSERT_EQ(lab.finish(lab.t(i).groupLinks().readGroup(id)), std::nullopt);
    }
    EXPECT_TRUE(lab.runUntil([&] { return lab.statusesAre(0, id, posts[0], "read"); }, std::chrono::seconds(300)));
    if (!toTheLimit) {
        return;
    }
    // The owner holds 32 live groups of everyone; the 33rd is refused. Its queue holds each
    // group's invitations until they are answered, so, as its user would, it waits for room
    // (relayed packets leave once their targets have them) before each new group.
    const QList<wendl::PeerProfile> everyone = lab.t(0).groupLinks().groupContacts();
    for (int g = 1; g < 32; ++g) {
        ASSERT_TRUE(lab.runUntil(
            [&] {
                return lab.engine(0).queue().size() + std::size_t(everyone.size()) <=
                       std::size_t(wendl::PrivateGroupEngine::maxQueue);
            },
            std::chrono::seconds(600)))
            << g << ": " << lab.engine(0).queue().size() << " queued";
        ASSERT_EQ(lab.finish(lab.t(0).groupLinks().createGroup(QStringLiteral("Crew %1").arg(g), everyone)), std::nullopt) << g;
    }
    EXPECT_EQ(lab.finish(lab.t(0).groupLinks().createGroup(QStringLiteral("One more"), everyone)),
              QStringLiteral("Group limit reached"));
}

TEST_F(GroupLab, FourNodesJoinPostAndRead)
{
    runGroupLab(*this, 2, 2, false);
}

TEST_F(GroupLab, EightNodesOnAGridJoinPostReadAndReachTheGroupLimit)
{
    runGroupLab(*this, 2, 4, true);
}

// Long: most members reach each other only through the owner, so every post and receipt crosses
// the grid's hub links as a routed flood, and delivery takes minutes of simulated time at several
// seconds of wall time each under the sanitizers: about 15 minutes in all on a busy machine. It
// runs in its own ctest entry, labelled "long" (`make test-long`).
TEST_F(GroupLab, SixteenNodesOnAFourByFourGridJoinPostReadAndReachTheGroupLimit)
{
    // The grid's hub links only: sixteen nodes of one host meeting over LAN discovery would all
    // be one another's neighbours, and every node's sockets would come from one address.
    lanDiscovery = false;
    runGroupLab(*this, 4, 4, true);
}

TEST_F(GroupLab, AnAuthorRestartedWithQueuedPostsDeliversThem)
{
    // Hub links only, so that cutting them leaves the author alone.
    lanDiscovery = false;
    grid(2, 2);
    for (int i = 1; i < size(); ++i) {
        ASSERT_TRUE(meshPair(0, i)) << i;
    }
    const QString id = everyoneJoins();
    ASSERT_FALSE(HasFailure());

    hub->disconnect(hubLinkId(0, 1));
    hub->disconnect(hubLinkId(0, 2));
    wendl::Future<QString> posted = wendl::share(t(0).groupLinks().postGroup(id, QStringLiteral("while away"), GroupPostOptions()));
    ASSERT_TRUE(runUntil([&] { return posted.isReady(); }));
    ASSERT_FALSE(posted.hasError());
    const QString post = posted.result();
    pump(std::chrono::seconds(30));
    // One sealed copy for each of the three members.
    ASSERT_EQ(queuedCopies(0, post), 3);

    restart(0);
    ASSERT_EQ(queuedCopies(0, post), 3) << "the queue is read back from the store";
    hubLink(0, 1);
    hubLink(0, 2);
    EXPECT_TRUE(runUntil([&] { return statusesAre(0, id, post, "delivered"); }, std::chrono::seconds(300)));
    for (int i = 1; i < size(); ++i) {
        const std::optional<SafetyGroup> held = group(i, id);
        ASSERT_TRUE(held);
        EXPECT_EQ(std::count_if(held->messages.begin(), held->messages.end(),
                                [&](const wendl::Json &m) { return wendl::json::textField(m, "id") == post; }),
                  1)
            << i;
    }
    EXPECT_TRUE(runUntil([&] { return queuedCopies(0, post) == 0; }, std::chrono::seconds(60)));
}

} // namespace
} // namespace wendloper::test
