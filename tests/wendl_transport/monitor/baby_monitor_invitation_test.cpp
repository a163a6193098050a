/*
 * Checks the invitation text that one device shows to another and the single-use grant that comes
 * from accepting it. The first tests build and parse the text, covering its shape, value limits
 * and size limit. The others call consume on an invitation whose clock and permission the test
 * controls, then follow the returned grant through activate and current. Ending is one-way
 * throughout: moving the clock back or restoring permission revives neither an invitation nor a
 * grant.
 */
#include "monitor/baby_monitor_invitation.h"

#include "core/errors.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QUrl>

using namespace wendl;
using namespace std::chrono_literals;
using wendl::test::expectError;

namespace {

const QString identity = QString(64, u'a');
const QString contact = QString(64, u'c');
const QString token = QStringLiteral("abcdefghijklmnopqrstuvwx");

// Builds a text that deviates from the accepted form only where the arguments say so; query may
// also carry a path in front of the question mark.
QString uri(const QString &query, const QString &authority = QStringLiteral("monitor"))
{
    return QStringLiteral("wendloper://") + authority + query;
}

TEST(BabyMonitorQr, EncodesAndParsesBack)
{
    // The encoded order is v, from, id. Parsing is looser than encoding: the scheme and host may
    // use capitals, and the parameters may be swapped.
    const BabyMonitorQr qr(identity, token);
    EXPECT_EQ(qr.encode(), QStringLiteral("wendloper://monitor?v=1&from=") + identity + QStringLiteral("&id=") + token);
    EXPECT_EQ(BabyMonitorQr::parse(qr.encode()), qr);
    // Values that need escaping survive, and parameters may come in any order.
    const BabyMonitorQr odd(QStringLiteral("a&b=c#d e%"), token);
    EXPECT_EQ(BabyMonitorQr::parse(odd.encode()), odd);
    EXPECT_EQ(BabyMonitorQr::parse(QStringLiteral("WENDLOPER://Monitor?id=") + token + QStringLiteral("&v=1&from=x")),
              BabyMonitorQr(QStringLiteral("x"), token));
}

TEST(BabyMonitorQr, RefusesEveryOtherShape)
{
    const QString rest = QStringLiteral("from=") + identity + QStringLiteral("&id=") + token;
    // Each entry breaks the shape in one way, such as an added or repeated parameter, another
    // version, a port, a user name, a path or a fragment, even an empty one. The entry with two
    // from values has the right number of parameters but no id, so counting them would not be
    // enough.
    for (const QString &text : {
             uri(QStringLiteral("?v=1&") + rest + QStringLiteral("&x=1")),
             uri(QStringLiteral("?v=1&v=1&") + rest),
             uri(QStringLiteral("?v=2&") + rest),
             uri(QStringLiteral("?v=1&") + rest, QStringLiteral("monitor:80")),
             uri(QStringLiteral("?v=1&") + rest, QStringLiteral("me@monitor")),
             uri(QStringLiteral("/x?v=1&") + rest),
             uri(QStringLiteral("/?v=1&") + rest),
             uri(QStringLiteral("?v=1&") + rest + QStringLiteral("#")),
             uri(QStringLiteral("?v=1&") + rest + QStringLiteral("#top")),
             uri(QStringLiteral("?v=1&from=") + identity),
             uri(QStringLiteral("?v=1&from=") + identity + QStringLiteral("&from=") + identity),
             uri(QString()),
             uri(QStringLiteral("?v=1&") + rest, QStringLiteral("monitors")),
             QStringLiteral("https://monitor?v=1&") + rest,
         }) {
        SCOPED_TRACE(text.toStdString());
        expectError([&] { BabyMonitorQr::parse(text); }, QStringLiteral("Unsupported monitor invitation"));
    }
}

TEST(BabyMonitorQr, ChecksItsValuesAndSize)
{
    // An empty alias has the right shape and fails only in the value check, hence the different
    // message. Aliases may have 1 to 256 characters.
    expectError([] { BabyMonitorQr::parse(uri(QStringLiteral("?v=1&from=&id=") + token)); },
                QStringLiteral("Invalid monitor alias"));
    expectError([] { BabyMonitorQr(QString(257, u'a'), token); }, QStringLiteral("Invalid monitor alias"));
    EXPECT_NO_THROW(BabyMonitorQr(QString(256, u'a'), token));
    expectError([] { BabyMonitorQr::parse(uri(QStringLiteral("?v=1&from=a&id=") + token.left(23))); },
                QStringLiteral("Invalid inventory ID"));

    // The limit is judged on the whole text: 65536 characters reach the checks, 65537 do not.
    const QString base = uri(QStringLiteral("?v=1&from="));
    const QString tail = QStringLiteral("&id=") + token;
    // With a base of 29 and a tail of 28 characters the alias gets 65479, far above its limit of
    // 256. The alias error therefore shows that the size check let the text through, while one
    // more character gives the size error.
    const QString longest = base + QString(65536 - base.size() - tail.size(), u'a') + tail;
    ASSERT_EQ(longest.size(), 65536);
    expectError([&] { BabyMonitorQr::parse(longest); }, QStringLiteral("Invalid monitor alias"));
    expectError([&] { BabyMonitorQr::parse(longest + u'a'); }, QStringLiteral("Oversized monitor invitation"));

    // A text that is no URI at all fails with the parser's message.
    const QString broken = QStringLiteral("wendloper://mon itor?v=1");
    ASSERT_FALSE(QUrl(broken, QUrl::StrictMode).isValid());
    // The expected message is taken from QUrl at run time, so the test does not depend on the
    // wording of one Qt release.
    expectError([&] { BabyMonitorQr::parse(broken); }, QUrl(broken, QUrl::StrictMode).errorString());
}

struct InvitationFixture : ::testing::Test {
    Micros clock = 1000s;
    bool permitted = true;
    // Declared after clock and permitted, which its callbacks read. The one flag drives both
    // callbacks, so clearing it withdraws the contact's permission and the general one together.
    BabyMonitorInvitation invitation{identity, [this](const QString &peer) { return permitted && peer == contact; },
                                     [this] { return permitted; }, [this] { return clock; }};
    QString id() const { return invitation.qr().id(); }
};

TEST_F(InvitationFixture, AdmitsOneJoinWithinTheWindow)
{
    EXPECT_EQ(invitation.qr().from(), identity);
    EXPECT_EQ(id().size(), 24);
    // Another contact, another session id or an empty peer get nothing and leave it open.
    EXPECT_EQ(invitation.consume(QString(64, u'd'), id()), nullptr);
    EXPECT_EQ(invitation.consume(contact, token), nullptr);
    EXPECT_EQ(invitation.consume(contact, id().left(23)), nullptr);
    EXPECT_EQ(invitation.consume(QString(), id()), nullptr);
    // 119.9 seconds is just inside the 120-second window, and the four refused attempts before it
    // have not used up the invitation.
    clock += 119900ms;
    ASSERT_TRUE(invitation.available());
    const std::shared_ptr<BabyMonitorGrant> grant = invitation.consume(contact, id());
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->peer(), contact);
    EXPECT_EQ(invitation.consumedBy(), contact);
    EXPECT_FALSE(invitation.available());
    EXPECT_EQ(invitation.consume(contact, id()), nullptr);
    EXPECT_TRUE(grant->current());
}

TEST_F(InvitationFixture, RetiresAtTheEndOfTheWindow)
{
    // The window excludes its end, so exactly 120 seconds is too late. Going back to 110 seconds
    // does not reopen it.
    clock += 120s;
    EXPECT_EQ(invitation.consume(contact, id()), nullptr);
    EXPECT_TRUE(invitation.retired());
    clock -= 10s;
    EXPECT_FALSE(invitation.available());
}

TEST_F(InvitationFixture, AnActivatedGrantOutlivesTheWindow)
{
    const auto activated = invitation.consume(contact, id());
    ASSERT_NE(activated, nullptr);
    // Activation works once and frees the grant from the window, so it is still current after 300
    // seconds. The used invitation does not count as retired either.
    EXPECT_TRUE(activated->activate());
    EXPECT_FALSE(activated->activate());
    clock += 300s;
    EXPECT_TRUE(activated->current());
    EXPECT_FALSE(invitation.retired());
}

TEST_F(InvitationFixture, AnUnactivatedGrantEndsWithTheWindow)
{
    const auto grant = invitation.consume(contact, id());
    ASSERT_NE(grant, nullptr);
    clock += 119s;
    EXPECT_TRUE(grant->current());
    clock += 1s;
    // At 120 seconds the grant lapses because it was never activated, and it stays lapsed when the
    // clock returns to 60 seconds.
    EXPECT_FALSE(grant->current());
    EXPECT_FALSE(grant->activate());
    clock -= 60s;
    EXPECT_FALSE(grant->current());
}

TEST_F(InvitationFixture, LostPermissionEndsTheGrantForGood)
{
    const auto grant = invitation.consume(contact, id());
    ASSERT_NE(grant, nullptr);
    ASSERT_TRUE(grant->activate());
    permitted = false;
    // The grant learns of permission only by calling back, so this query between the two
    // assignments is what makes the loss stick. It retires the invitation as well.
    EXPECT_FALSE(grant->current());
    permitted = true;
    EXPECT_FALSE(grant->current());
    EXPECT_TRUE(invitation.retired());
    EXPECT_FALSE(invitation.available());
}

TEST_F(InvitationFixture, LostPermissionRetiresAnOpenInvitation)
{
    permitted = false;
    EXPECT_FALSE(invitation.available());
    permitted = true;
    EXPECT_EQ(invitation.consume(contact, id()), nullptr);
}

TEST(BabyMonitorInvitation, DrawsAFreshIdEachTime)
{
    const auto make = [] {
        return std::make_unique<BabyMonitorInvitation>(identity, [](const QString &) { return true; },
                                                       [] { return true; }, [] { return Micros(0); });
    };
    // Both invitations get equal arguments and a clock that stands at zero, so the ids can differ
    // only through the draw itself.
    EXPECT_NE(make()->qr().id(), make()->qr().id());
    expectError([] { BabyMonitorInvitation(QString(), [](const QString &) { return true; }, [] { return true; },
                                           [] { return Micros(0); }); },
                QStringLiteral("Invalid monitor alias"));
}

} // namespace
