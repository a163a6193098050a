// The public room across two whole stacks on the simulated air: what one persona posts through
// the relay becomes the other's room history over its real SQLite file, kept across a reopening
// and gone six hours later.

#include "bitchat_air_lab.h"

#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_public_room.h"

#include "bitchat/bitchat_announcement.h"
#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using namespace std::chrono_literals;

class BitchatRoomAir : public BitchatStacksAirLab {
public:
    // The bodies A's room lists, newest page, in its order; none when the page fails.
    std::optional<QStringList> bodies(int at)
    {
        const std::shared_ptr<BitchatPublicRoom> room = runtime(at).room();
        if (!room) {
            return std::nullopt;
        }
        std::optional<BitchatRoomHistoryPage> page;
        const std::optional<QString> failed =
            finish([](std::shared_ptr<BitchatPublicRoom> room, std::optional<BitchatRoomHistoryPage> &out)
                       -> QCoro::Task<> { out = co_await room->page(std::nullopt); }(room, page),
                   5s);
        if (failed || !page) {
            return std::nullopt;
        }
        QStringList out;
        for (const BitchatHistoryRow &row : page->rows) {
            out.append(std::get<QString>(row.value(QStringLiteral("body"))));
        }
        return out;
    }
    // Reads A's room each second of the lab's clock until it lists `expected`, at most a minute.
    bool listsAtA(const QStringList &expected)
    {
        for (int second = 0; second < 60; ++second) {
            if (bodies(a) == std::optional<QStringList>(expected)) {
                return true;
            }
            pump(1s);
        }
        return bodies(a) == std::optional<QStringList>(expected);
    }
    std::optional<QString> post(int at, const wendl::BitchatTextPlan &plan)
    {
        return finish(wendl::toTask(
            runtime(at).room()->send(plan, std::make_shared<wendl::SocialProfileAction>([] { return true; }))));
    }
};

// B posts "hello room" and a 300-byte text; A's room lists them through R, the long one as the
// rows of its parts (the store keeps one row per received part), after A's database is reopened
// too, and none of them six hours later.
TEST_F(BitchatRoomAir, PostsOfOnePersonaBecomeTheOthersRoomHistory)
{
    // A knows B's persona from its announcements through R.
    ASSERT_TRUE(runUntil([&] { return !runtime(a).people().isEmpty(); }, 60s));
    const auto longPlan = wendl::BitchatTextPlan::publicMessage(QString(300, u'l'));
    ASSERT_GT(longPlan.parts().size(), 1);
    ASSERT_EQ(post(b, wendl::BitchatTextPlan::publicMessage(QStringLiteral("hello room"))), std::nullopt);
    pump(2s);
    ASSERT_EQ(post(b, longPlan), std::nullopt);

    QStringList expected{QStringLiteral("hello room")};
    for (const wendl::BitchatTextPart &part : longPlan.parts()) {
        expected.append(part.text);
    }
    ASSERT_TRUE(listsAtA(expected))
        << (bodies(a) ? bodies(a)->join(u'|').toStdString() : std::string("no page"));

    // The node stops and starts again from its stores: the room over the reopened file lists them.
    restart(a);
    ASSERT_TRUE(runUntil([&] { return node(a).bitchatRuntime() && runtime(a).running(); }, 60s));
    ASSERT_TRUE(listsAtA(expected))
        << (bodies(a) ? bodies(a)->join(u'|').toStdString() : std::string("no page"));

    // Six hours later on the lab's clock, B gone and A started again: nothing is listed.
    ASSERT_EQ(finish(node(b).stop(), 30s), std::nullopt);
    restart(a, false, [&] { clock.advance(6h); });
    ASSERT_TRUE(runUntil([&] { return node(a).bitchatRuntime() && runtime(a).running(); }, 60s));
    ASSERT_TRUE(listsAtA({}))
        << (bodies(a) ? bodies(a)->join(u'|').toStdString() : std::string("no page"));
}

} // namespace
} // namespace wendloper::test
