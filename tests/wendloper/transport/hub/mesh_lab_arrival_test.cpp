// The own trip across whole nodes: A's check-in reaches B and C (whom A reaches only through B)
// once each, and A's confirmation follows as the next revision.
#include "wendloper/transport/hub/mesh_lab.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

// Follows one trip from A to two contacts through both of its revisions, from the sender's
// delivery list to the messages stored by the receivers. A delivery's token is also the unique id
// of the message at the receiver, which links the two sides. Each revision has deliveries of its
// own, so the test looks the tokens up again once the trip is finished. The link between B and C
// is cut at first, which sets the two deliveries apart.
QString tripText(const wendl::ArrivalCheckIn &checkIn)
{
    return QStringLiteral("Check-in revision %1").arg(checkIn.revision());
}

class ArrivalLab : public MeshLab {
public:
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
        // The inputs are parameters and not captures, since a coroutine's frame doesn't keep the
        // captures of its lambda.
        EXPECT_EQ(finish([](TestNode &node, QString id, std::optional<Message> &out) -> QCoro::Task<> {
                      out = co_await node.database().getPrivateMessageByUniqueId(id);
                  }(node(at), uniqueId, found)),
                  std::nullopt);
        return found;
    }

    // The current revision's delivery to `peer`.
    std::optional<ArrivalDelivery> deliveryTo(const QString &peer)
    {
        ArrivalSenderService &sender = node(a).arrivals();
        const std::optional<OutgoingArrival> trip = sender.current();
        for (const ArrivalDelivery &delivery : sender.deliveries()) {
            // A delivery of an earlier revision has a different update and is passed over. The
            // result is empty without a trip or a match, and the test uses -> on it directly, so
            // it may ask only for targets of the current trip.
            if (trip && delivery.target().id == peer && delivery.update() == trip->watch.update()) {
                return delivery;
            }
        }
        return std::nullopt;
    }

    QString bId;
    QString cId;
};

TEST_F(ArrivalLab, ATripReachesEachContactOnceAndItsConfirmationFollows)
{
    // With this link down A has no way to C, so C's delivery must still be queued when B's is
    // done.
    hub->disconnect(QStringLiteral("hub:bc"));
    ArrivalSenderService &sender = node(a).arrivals();
    ASSERT_EQ(finish(sender.create(std::chrono::minutes(30), QStringLiteral("Ridge walk"),
                                   {PrivateTarget{bId, QStringLiteral("Node-b"), std::nullopt},
                                    PrivateTarget{cId, QStringLiteral("Node-c"), std::nullopt}},
                                   tripText)),
              std::nullopt);
    // Both tokens are kept now, because deliveryTo stops returning these deliveries once the trip
    // moves to its next revision.
    const QString toB = deliveryTo(bId)->token();
    const QString toC = deliveryTo(cId)->token();
    ASSERT_TRUE(runUntil([&] { return deliveryTo(bId)->state() == ArrivalDeliveryState::delivered; },
                         std::chrono::seconds(60)));
    EXPECT_EQ(deliveryTo(cId)->state(), ArrivalDeliveryState::queued);
    const std::optional<Message> atB = row(b, toB);
    ASSERT_TRUE(atB && atB->arrival);
    EXPECT_EQ(atB->arrival->revision(), 0);
    EXPECT_EQ(atB->arrival->note(), QStringLiteral("Ridge walk"));
    EXPECT_EQ(atB->message, QStringLiteral("Check-in revision 0"));

    hubLink(b, c);
    ASSERT_TRUE(runUntil([&] { return deliveryTo(cId)->state() == ArrivalDeliveryState::delivered; },
                         std::chrono::seconds(120)));
    ASSERT_TRUE(row(c, toC) && row(c, toC)->arrival);
    // Both receivers hold the same trip, though each message has its own token.
    EXPECT_EQ(row(c, toC)->arrival->id(), atB->arrival->id());

    // Passes after the hand-overs send nothing again.
    pump(std::chrono::seconds(65));
    EXPECT_EQ(receivedCount(node(b).received, toB), 1);
    EXPECT_EQ(receivedCount(node(c).received, toC), 1);

    ASSERT_EQ(finish(sender.finish(wendl::ArrivalState::confirmed, tripText)), std::nullopt);
    // finish has made revision 1 the current one, so these are new tokens; toB and toC still
    // belong to revision 0.
    const QString confirmB = deliveryTo(bId)->token();
    const QString confirmC = deliveryTo(cId)->token();
    ASSERT_TRUE(runUntil(
        [&] {
            return deliveryTo(bId)->state() == ArrivalDeliveryState::delivered
                && deliveryTo(cId)->state() == ArrivalDeliveryState::delivered;
        },
        std::chrono::seconds(120)));
    for (const auto &[at, id] : {std::pair{b, confirmB}, std::pair{c, confirmC}}) {
        const std::optional<Message> confirmation = row(at, id);
        ASSERT_TRUE(confirmation && confirmation->arrival);
        EXPECT_EQ(confirmation->arrival->revision(), 1);
        EXPECT_EQ(confirmation->arrival->state(), wendl::ArrivalState::confirmed);
        // The trip's id stays the same while its revision goes from 0 to 1, which ties the
        // confirmation to the first check-in.
        EXPECT_EQ(confirmation->arrival->id(), atB->arrival->id());
    }
    EXPECT_EQ(receivedCount(node(b).received, confirmB), 1);
    EXPECT_EQ(receivedCount(node(c).received, confirmC), 1);
}

} // namespace
} // namespace wendloper::test
