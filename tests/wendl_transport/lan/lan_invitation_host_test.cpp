// The invitation host's download stream and what closing it leaves connected.

#include "lan/lan_invitation_host.h"
#include "lan_node.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// The claim never lapses, so nothing in these tests can end a session through current().
class HeldClaim final : public AppInvitationClaim {
public:
    bool current() const override { return true; }
};

// An invitation that one session may claim.
class ClaimableInvitation final : public AppInvitation {
public:
    QString token() const override { return QStringLiteral("abcdefghijklmnopqrstuvwx"); }
    bool live() const override { return isLive; }
    bool claimed() const override { return taken; }
    // Hands out a claim once. A wrong token leaves taken unchanged, so the right one can still
    // succeed later; after that every call gives nullptr. The parameter hides the method of the
    // same name, hence this->token().
    std::shared_ptr<AppInvitationClaim> claim(const SecureSession &, const QString &token) override
    {
        if (taken || token != this->token()) {
            return nullptr;
        }
        taken = true;
        return std::make_shared<HeldClaim>();
    }
    // Clears isLive only. taken keeps its value, so a test can tell a retired invitation from one
    // that was never claimed.
    void retire() override { isLive = false; }
    std::shared_ptr<AppInvitationQr> qrAt(const QUrl &) const override { return nullptr; }

    bool isLive = true;
    bool taken = false;
};

// Carries only a socket address to connectInvitation(). matches() answers nullopt, neither yes nor
// no, so the peer's profile is not judged here.
class SocketQr final : public AppInvitationQr {
public:
    explicit SocketQr(QUrl url) : url(std::move(url)) {}
    QUrl socket() const override { return url; }
    std::optional<bool> matches(const PeerProfile &) const override { return std::nullopt; }
    QUrl url;
};

// Gives `actual` bytes in chunks of 1,000, each after a turn of the event loop so the
// earlier ones reach the client.
class CountedSource final : public LanByteSource {
public:
    explicit CountedSource(qint64 actual) : left(actual) {}
    QCoro::Task<std::optional<QByteArray>> next() override
    {
        // The timer completes a copy of the completer while the coroutine waits on the original's
        // future. The event loop therefore runs before every chunk, and before the end is reported
        // too.
        Completer<void> turned;
        QTimer::singleShot(5, [turned]() mutable { turned.complete(); });
        co_await turned.future();
        if (left == 0) {
            co_return std::nullopt;
        }
        // The last chunk takes what remains: 3,999 bytes go out as three chunks of 1,000 and one
        // of 999, and 4,001 as four of 1,000 and one of 1. The call after that finds left at 0 and
        // ends the stream.
        const qint64 size = std::min<qint64>(left, 1000);
        left -= size;
        co_return QByteArray(size, 'd');
    }
    qint64 left;
};

// curl's exit code and the body it received.
std::pair<int, QByteArray> download(const QString &url)
{
    QProcess process;
    process.start(QStringLiteral("curl"), {QStringLiteral("-s"), url});
    // The host being downloaded from lives in this process, so the wait has to keep the event loop
    // turning; a blocking wait for curl would stall the server it is talking to.
    spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30000);
    return {process.exitCode(), process.readAllStandardOutput()};
}

TEST(LanInvitationHostTest, AStreamOfOtherThanItsDeclaredLengthFails)
{
    constexpr qint64 declared = 4000;
    struct Case {
        qint64 actual;
        bool whole;
    };
    // A failed stream is aborted: curl ends with an error and less than the declared length.
    for (const Case c : {Case{declared, true}, Case{declared - 1, false}, Case{declared + 1, false}}) {
        SCOPED_TRACE(c.actual);
        LanNode node(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
        node.inPerson = true;
        auto invitation = std::make_shared<ClaimableInvitation>();
        // The declared length stays at 4,000 in each case and only the source's real length
        // varies. The count is captured by value, and each call of the inner factory makes a new
        // source with its own remaining count.
        LanHost::StreamContent stream = [actual = c.actual](QUrl uri) -> QCoro::Task<std::optional<LanStreamContent>> {
            if (uri.path() != QLatin1String("/app")) {
                co_return std::nullopt;
            }
            co_return LanStreamContent{declared, [actual] { return std::make_unique<CountedSource>(actual); }};
        };
        LanInvitationHost *host = run(node.transport->hostInvitation(
            invitation, QSet<QString>{QStringLiteral("127.0.0.2")}, {}, {}, std::move(stream)));
        const auto [exitCode, body] = download(QStringLiteral("http://127.0.0.2:%1/app").arg(*host->port()));
        EXPECT_EQ(exitCode == 0, c.whole) << exitCode;
        if (c.whole) {
            EXPECT_EQ(body, QByteArray(declared, 'd'));
        } else {
            // This holds for the source that is one byte too long as well: the client must not end
            // up with 4,000 bytes that look like a whole file.
            EXPECT_LT(body.size(), declared);
        }
        run(node.transport->closeInvitation(invitation));
        run(node.transport->dispose());
    }
}

// Pairs two nodes through an invitation, closes the invitation, and then checks three things
// separately: the invitation is retired, the listener is gone, and the session that came through
// it still works.
TEST(LanInvitationHostTest, ClosingAHostWithoutOwnerKeepsAConnectedInvitee)
{
    LanNode a(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"));
    a.inPerson = true;
    b.inPerson = true;
    auto invitation = std::make_shared<ClaimableInvitation>();
    LanInvitationHost *host =
        run(a.transport->hostInvitation(invitation, QSet<QString>{QStringLiteral("127.0.0.2")}, {}, {}, {}));
    const quint16 port = *host->port();
    // The invitation's token is the last path segment, and it is the value claim() compares.
    const QUrl socket(QStringLiteral("ws://127.0.0.2:%1/wendl/v1/%2").arg(port).arg(invitation->token()));
    SecureSession *invitee = run(b.transport->connectInvitation(std::make_shared<SocketQr>(socket), [] { return true; }));
    // The entry is tested as well as the count, since the list can hold a null session.
    ASSERT_TRUE(spinUntil([&] { return a.sessions.size() == 1 && a.sessions[0]; }));
    SecureSession *inviter = a.sessions[0];
    ASSERT_TRUE(spinUntil([&] { return invitee->verificationCode() && inviter->verificationCode(); }));
    // Both approvals are started before either is waited for, and the wait below looks at the two
    // session states instead of the futures.
    Future<void> approvals[2] = {share(invitee->approve()), share(inviter->approve())};
    ASSERT_TRUE(spinUntil([&] {
        return invitee->state() == SessionState::connected && inviter->state() == SessionState::connected;
    }));
    EXPECT_TRUE(invitation->taken);

    run(a.transport->closeInvitation(invitation));
    EXPECT_FALSE(invitation->isLive);
    EXPECT_TRUE(spinUntil([&] { return a.transport->invitationHost() == nullptr; }));
    // The listener is gone, the session stays and still carries packets.
    EXPECT_FALSE(curl({QStringLiteral("http://127.0.0.2:%1/").arg(port)}).startsWith("HTTP/"));
    // The condition is never true, so this simply runs the event loop for 300 ms. A session that
    // closed late because of the listener would show in the state checks that follow.
    spinUntil([] { return false; }, 300);
    ASSERT_EQ(inviter->state(), SessionState::connected);
    ASSERT_EQ(invitee->state(), SessionState::connected);
    std::vector<QByteArray> received;
    QObject::connect(invitee, &SecureSession::packets, [&](const QByteArray &data) { received.push_back(data); });
    run(inviter->send(QByteArray("still here")));
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0], QByteArray("still here"));

    run(a.transport->dispose());
    run(b.transport->dispose());
    spinUntil([] { return false; }, 300);
    // Carries out pending deleteLater() calls now, while the nodes and the received list that the
    // packet handler refers to still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
