// The announced name over the login's profile signals and a discovery-id signal of the test's.
#include "transport/local/user_identity_manager.h"

#include "testing/fake_transport_ports.h"

#include <gtest/gtest.h>

#include <QProperty>

using namespace wendloper;

namespace {

struct NameFixture {
    FakeTransportLogin login{QStringLiteral("device-local"), QStringLiteral("Ana")};
    QProperty<QString> discoveryId{QStringLiteral("alias-1")};
    QStringList log;
    UserIdentityManager manager{login, {QUntypedBindable(&discoveryId)},
                                Logger(QStringLiteral("UserIdentityManager"), true,
                                       [this](LogLevel, const QString &entry) { log.append(entry); })};
};

} // namespace

TEST(UserIdentityManager, StaysEmptyUntilTheFirstChange)
{
    NameFixture f;
    EXPECT_EQ(f.manager.username(), QString());
    f.login.genderCode = QStringLiteral("F");
    // The gender is shared only with the share-gender flag.
    EXPECT_EQ(f.manager.username(), QStringLiteral("Ana||"));
}

TEST(UserIdentityManager, FollowsTheProfileAndTheDiscoveryIdentity)
{
    NameFixture f;
    // A rotation of the discovery identity fills it with the profile as it stands.
    f.discoveryId = QStringLiteral("alias-2");
    EXPECT_EQ(f.manager.username(), QStringLiteral("Ana||"));
    f.login.genderCode = QStringLiteral("F");
    EXPECT_EQ(f.manager.username(), QStringLiteral("Ana||"));
    f.login.sharesGender = true;
    EXPECT_EQ(f.manager.username(), QStringLiteral("Ana||F"));

    // While not discoverable the product name stands in, whatever the nickname.
    f.login.visible = false;
    EXPECT_EQ(f.manager.username(), QStringLiteral("Wendloper||"));
    f.login.name = QStringLiteral("Bea");
    EXPECT_EQ(f.manager.username(), QStringLiteral("Wendloper||"));
    f.login.visible = true;
    EXPECT_EQ(f.manager.username(), QStringLiteral("Bea||F"));
    // The names stay out of the log.
    EXPECT_FALSE(f.log.join(QLatin1Char('\n')).contains(QStringLiteral("Bea")));

    f.manager.dispose();
    EXPECT_TRUE(f.manager.disposed());
    f.login.name = QStringLiteral("Cleo");
    f.discoveryId = QStringLiteral("alias-3");
    EXPECT_EQ(f.manager.username(), QStringLiteral("Bea||F"));
}
