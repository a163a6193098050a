// What an unauthenticated peer can make a session hold, and what a closed session still holds.

#include "secure_session_fixture.h"

#include "session/session_incoming.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

template<typename T>
Future<T> launch(QCoro::Task<T> task)
{
    return SecureSessionPair::launch(std::move(task));
}

class SecureSessionBoundsTest : public ::testing::Test, public SecureSessionPair {};

// A bound filled to the last message, then passed by one.
struct Fill {
    const char *name;
    qsizetype count;
    qsizetype size;
};

TEST_F(SecureSessionBoundsTest, UnlistenedLinkKeepsItsBoundAndOverflowsPastIt)
{
    // The byte case only works if its four messages reach the limit exactly. If maxKeptBytes were
    // not a multiple of 4, the division would round down and the extra single byte could still
    // fit.
    const std::vector<Fill> fills = {
        {"by count", SessionIncoming::maxKeptMessages, 1},
        {"by bytes", 4, SessionIncoming::maxKeptBytes / 4},
    };
    for (const Fill &fill : fills) {
        SCOPED_TRACE(fill.name);
        SecureSessionPair pair;
        // Taken before a session exists on side 1, so nothing consumes the messages and each push
        // has to be kept.
        SessionIncoming &incoming = pair.link.incoming(1);
        for (qsizetype i = 0; i < fill.count; ++i) {
            incoming.push(QByteArray(fill.size, 'f'));
        }
        EXPECT_EQ(incoming.keptCount(), fill.count);
        EXPECT_FALSE(incoming.isOverflowed());
        incoming.push(QByteArray(1, 'f'));
        EXPECT_TRUE(incoming.isOverflowed());
        // Passing the bound drops everything kept so far, not just the message that was too much.
        EXPECT_EQ(incoming.keptCount(), 0);
        EXPECT_EQ(incoming.keptBytes(), 0);
        incoming.push(QByteArray(1, 'f')); // never grows again
        EXPECT_EQ(incoming.keptCount(), 0);

        // The session is created after the overflow. It has to find the overflow when it starts
        // and close the link, because the lost messages would leave a hole in the handshake.
        pair.make(1);
        launch(pair.sb->start());
        EXPECT_EQ(pair.sb->state(), SessionState::closed);
        EXPECT_EQ(*pair.sb->closeReason(), QStringLiteral("Invalid or unavailable connection"));
        EXPECT_TRUE(pair.link.isClosed());
    }
}

TEST_F(SecureSessionBoundsTest, StalledCommitWriteQueuesUpToItsBoundThenCloses)
{
    const std::vector<Fill> fills = {
        {"by count", SecureSession::maxIncomingMessages, 8},
        {"by bytes", 4, SecureSession::maxIncomingBytes / 4},
    };
    for (const Fill &fill : fills) {
        SCOPED_TRACE(fill.name);
        SecureSessionPair pair;
        Completer<void> gate;
        // Replaces the write with one that waits on the gate. The start is then stuck on its first
        // frame while incoming messages pile up behind it.
        pair.make(1, [&gate](SecureSessionSetup &setup) {
            setup.write = [gate](QByteArray) -> QCoro::Task<> {
                Future<void> open = gate.future();
                co_await open;
            };
        });
        Future<void> started = launch(pair.sb->start());
        EXPECT_FALSE(started.isReady()); // the commitment never leaves
        SessionIncoming &incoming = pair.link.incoming(1);
        for (qsizetype i = 0; i < fill.count; ++i) {
            incoming.push(QByteArray(fill.size, 'q'));
        }
        settle();
        // Exactly at the bound the session is still pairing, so the next one-byte message alone is
        // what closes it.
        EXPECT_EQ(pair.sb->state(), SessionState::pairing);
        incoming.push(QByteArray(1, 'q'));
        settle();
        EXPECT_EQ(pair.sb->state(), SessionState::closed);
        EXPECT_EQ(*pair.sb->closeReason(), QStringLiteral("Invalid or unavailable connection"));
        // Lets the suspended write finish while the pair and the gate still exist.
        gate.complete();
        settle();
    }
}

TEST_F(SecureSessionBoundsTest, CloseWipesTheRecognitionKeyAndTheCode)
{
    start();
    // Both values must be present first, or finding them empty after the close would prove
    // nothing.
    ASSERT_EQ(sa->recognitionKey().size(), 32);
    ASSERT_TRUE(sa->verificationCode());
    sa->close();
    settle();
    EXPECT_TRUE(sa->recognitionKey().isEmpty());
    EXPECT_FALSE(sa->verificationCode());
    EXPECT_FALSE(sa->usesNoise());
    // The peer closed on the link's end and wiped its own.
    EXPECT_TRUE(sb->recognitionKey().isEmpty());
    EXPECT_FALSE(sb->verificationCode());
}

} // namespace
