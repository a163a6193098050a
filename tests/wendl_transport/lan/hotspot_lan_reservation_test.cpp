/*
 * Drives a HotspotLanReservation over the transport of one LanNode and checks how pausing, hosting
 * an invitation and closing depend on each other. A pause takes the transport away from normal
 * hosting, an invitation can then be hosted through the reservation, and a close gives the
 * transport back. Reserved supplies the two callbacks and counts their runs, so that a repeated or
 * refused call shows up as a wrong count. Refusals are told apart by their StateError message.
 */
#include "support/expect_error.h"

#include "lan/hotspot_lan_reservation.h"
#include "lan/lan_invitation_host.h"
#include "lan_node.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// A reservation over one node's transport that counts its callbacks.
struct Reserved {
    // Both callbacks capture `this`, so a Reserved has to stay at the address where it was built
    // for as long as its reservation may call them.
    explicit Reserved(LanNode &node)
        : reservation(
              *node.transport,
              [this]() -> QCoro::Task<> {
                  ++paused;
                  co_return;
              },
              [this]() -> QCoro::Task<> {
                  ++resumed;
                  co_return;
              })
    {
    }
    // Both counters are declared before the reservation, so they are set before it is built and
    // are destroyed after it.
    int paused = 0;
    int resumed = 0;
    HotspotLanReservation reservation;
};

QCoro::Task<LanInvitationHost *> hostUnder(HotspotLanReservation &reservation, std::shared_ptr<AppInvitation> invitation)
{
    return reservation.hostInvitation(std::move(invitation), QSet<QString>{QStringLiteral("127.0.0.2")}, {}, {}, {});
}

TEST(HotspotLanReservationTest, PausesOnceAndRestoresHostingOnClose)
{
    LanNode node(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    run(node.transport->host());
    Reserved r(node);
    expectError<StateError>([&] { run(hostUnder(r.reservation, std::make_shared<FakeAppInvitation>())); },
                            QStringLiteral("Temporary network not reserved"));

    // Both pauses are started before either is awaited; the single callback run below shows that
    // the second joins the first instead of pausing again.
    Future<void> first = r.reservation.pause();
    Future<void> second = r.reservation.pause();
    run(first);
    run(second);
    EXPECT_EQ(r.paused, 1);
    EXPECT_FALSE(node.transport->port());
    expectError<StateError>([&] { run(node.transport->host()); }, QStringLiteral("Local hosting unavailable"));

    run(r.reservation.close());
    // A second close succeeds without effect: resumed stays at 1.
    run(r.reservation.close());
    EXPECT_EQ(r.resumed, 1);
    EXPECT_TRUE(r.reservation.isReleased());
    expectError<StateError>([&] { run(r.reservation.pause()); }, QStringLiteral("LAN reservation closed"));
    expectError<StateError>([&] { run(hostUnder(r.reservation, std::make_shared<FakeAppInvitation>())); },
                            QStringLiteral("Temporary network not reserved"));
    run(node.transport->host());
    run(node.transport->dispose());
}

TEST(HotspotLanReservationTest, ARefusedPauseStaysTheAnswer)
{
    LanNode node(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    Reserved holder(node);
    Reserved late(node);
    // The holder has the transport now, so the late pause is refused before its callback runs.
    run(holder.reservation.pause());
    expectError<StateError>([&] { run(late.reservation.pause()); }, QStringLiteral("Local network is in use"));
    run(holder.reservation.close());
    // Not retried although the transport is free again.
    expectError<StateError>([&] { run(late.reservation.pause()); }, QStringLiteral("Local network is in use"));
    EXPECT_EQ(late.paused, 0);
    // Closing a reservation whose pause was refused succeeds but resumes nothing, since its pause
    // callback did not run either.
    run(late.reservation.close());
    EXPECT_EQ(late.resumed, 0);
    run(node.transport->dispose());
}

TEST(HotspotLanReservationTest, CloseWaitsUntilTheInvitationReleasesItsListener)
{
    LanNode node(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    node.inPerson = true;
    Reserved r(node);
    run(r.reservation.pause());
    auto invitation = std::make_shared<FakeAppInvitation>();
    LanInvitationHost *host = run(hostUnder(r.reservation, invitation));
    ASSERT_TRUE(host->port());
    EXPECT_NE(*host->port(), 0);
    // Only the pause's own invitation may be hosted, and only one.
    expectError<StateError>(
        [&] { run(node.transport->hostInvitation(std::make_shared<FakeAppInvitation>(), std::nullopt, {}, {}, {})); },
        QStringLiteral("Local invitation unavailable"));
    expectError<StateError>([&] { run(hostUnder(r.reservation, std::make_shared<FakeAppInvitation>())); },
                            QStringLiteral("Local invitation unavailable"));
    expectError<StateError>([&] { run(node.transport->pauseForTemporaryNetwork()); },
                            QStringLiteral("Local network is in use"));

    // A refused close changes nothing: the reservation is still held, nothing resumes and normal
    // hosting stays blocked, so the close can be repeated once the invitation is closed.
    expectError<StateError>([&] { run(r.reservation.close()); },
                            QStringLiteral("Temporary invitation still owns its listener"));
    EXPECT_FALSE(r.reservation.isReleased());
    EXPECT_EQ(r.resumed, 0);
    expectError<StateError>([&] { run(node.transport->host()); }, QStringLiteral("Local hosting unavailable"));

    run(node.transport->closeInvitation(invitation));
    run(r.reservation.close());
    EXPECT_EQ(r.resumed, 1);
    run(node.transport->host());
    run(node.transport->dispose());
}

} // namespace
