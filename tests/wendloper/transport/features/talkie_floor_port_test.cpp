/*
 * Checks how talkie floor observations travel from one stream to listeners bound to a scope, and
 * how a port joins such a view with the limits its floor needs. Publishing reaches the listeners
 * of the matching scope until their context object or the stream itself is gone.
 */
#include "transport/features/talkie_floor_port.h"

#include <gtest/gtest.h>

#include <memory>

using namespace wendloper;
using wendl::TalkieFloorObservation;
using wendl::TalkieFloorSignal;

namespace {

TalkieFloorObservation observed(const char *scope, const char *peer, bool speaking)
{
    return {scope, peer, QStringLiteral("Name"), TalkieFloorSignal(QString(24, u'T'), speaking)};
}

} // namespace

TEST(TalkieFloorPortTest, ListenersSeeOnlyTheirScopeWhileTheirContextLives)
{
    TalkieFloorStream stream;
    const TalkieFloorObservations group(stream, QStringLiteral("group:g1"));
    const TalkieFloorObservations publicArea(stream, QStringLiteral("public"));
    QStringList seen;
    auto screen = std::make_unique<QObject>();
    group.listen(screen.get(), [&](const TalkieFloorObservation &o) { seen.append("a:" + o.peerId); });
    // Two screens of one group each get every observation of it.
    QObject other;
    group.listen(&other, [&](const TalkieFloorObservation &o) { seen.append("b:" + o.peerId); });
    publicArea.listen(&other, [&](const TalkieFloorObservation &o) { seen.append("p:" + o.peerId); });

    stream.publish(observed("group:g1", "ana", true));
    stream.publish(observed("group:g2", "ben", true));
    stream.publish(observed("public", "cy", false));
    // A prefix of group:g1 but not equal to it: scopes must match whole, so this one reaches
    // nobody.
    stream.publish(observed("group:g", "dee", true));
    EXPECT_EQ(seen, (QStringList{"a:ana", "b:ana", "p:cy"}));

    // Destroying the context object ends its listener; the other listener of the same group goes
    // on.
    screen.reset();
    seen.clear();
    stream.publish(observed("group:g1", "eve", false));
    EXPECT_EQ(seen, QStringList{"b:eve"});
}

TEST(TalkieFloorPortTest, PortCarriesTheScopeBoundsToItsFloor)
{
    auto stream = std::make_unique<TalkieFloorStream>();
    const TalkieFloorPort port{TalkieFloorObservations(*stream, QStringLiteral("private:ana")), {},
                               [](const QString &peer) { return peer == "ana"; }, 1};
    EXPECT_EQ(port.replayLimit, 512);
    // A clock fixed at zero keeps elapsed time out of the result.
    wendl::TalkieFloor floor(port.maxSpeakers, [] { return wendl::Micros(0); });
    int changes = 0;
    QObject controller;
    port.observations.listen(&controller, [&](const TalkieFloorObservation &o) {
        // The peer check comes first, so a refused peer never reaches the floor and cannot take
        // its single speaker place.
        if (port.accepts(o.peerId) && floor.receive(o.peerId, o.signal)) {
            ++changes;
        }
    });
    stream->publish(observed("private:ana", "ana", true));
    stream->publish(observed("private:ana", "mallory", true));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(floor.speakers(), QStringList{"ana"});

    stream.reset();
    // The port outlives the stream it observes, so listening must report failure instead of
    // reaching into a destroyed stream.
    EXPECT_FALSE(port.observations.listen(&controller, [](const TalkieFloorObservation &) {}));
}
