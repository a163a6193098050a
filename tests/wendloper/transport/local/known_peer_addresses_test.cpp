/*
 * Checks which addresses are remembered for a contact, and that they come back after a restart
 * through the preference store. Addresses arrive in two ways, dialled by this node or announced by
 * the peer, and the two follow different rules. Loading and saving both take the map of known
 * contacts and drop entries for others, so a caller must pass the current contacts each time.
 */
#include "transport/local/known_peer_addresses.h"

#include "testing/fake_preference_store.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

// 64 characters long, a form that is accepted as an alias. Text of another form is dropped, as the
// second test shows.
const QString kAlias = QString(64, QLatin1Char('a'));
const QMap<QString, QString> kKnown{{QStringLiteral("carol"), QStringLiteral("fingerprint")}};

TEST(KnownPeerAddresses, KeepsWhatAContactWasReachedAtAcrossARestart)
{
    FakePreferenceStore preferences;
    {
        KnownPeerAddresses addresses(preferences);
        addresses.load(kKnown);
        // Typed at pairing as the panel takes it, then a later join on another port.
        addresses.noteDialled(QStringLiteral("carol"), QStringLiteral("ws://127.0.0.1:45821/wendl/v1"), kAlias);
        // The loopback address in this list is already known from dialling, so it stays in the
        // result once, ahead of the new announced one.
        addresses.noteAnnounced(QStringLiteral("carol"),
                                {QStringLiteral("ws://[fd00::2]:45821/wendl/v1"),
                                 QStringLiteral("ws://127.0.0.1:45821/wendl/v1")},
                                kAlias);
        // Nothing but the store is shared with the object made below, so what that one knows must
        // have been written here.
        run(addresses.save(kKnown));
    }
    KnownPeerAddresses restarted(preferences);
    restarted.load(kKnown);
    EXPECT_EQ(restarted.contacts(), QStringList{QStringLiteral("carol")});
    // A peer's own announcement never adds loopback; what this node dialled may be loopback.
    EXPECT_EQ(restarted.addresses(QStringLiteral("carol")),
              (QStringList{QStringLiteral("ws://127.0.0.1:45821/wendl/v1"), QStringLiteral("ws://[fd00::2]:45821/wendl/v1")}));
    EXPECT_EQ(restarted.alias(QStringLiteral("carol")), kAlias);
}

TEST(KnownPeerAddresses, AStoredTextPassesTheSameRulesAndOnlyKnownContactsStay)
{
    FakePreferenceStore preferences;
    // Of carol's five stored addresses one survives. Dropped are the dialled one outside the
    // private ranges, the one with a host name, the announced loopback one and the one with a
    // query. The alias has the wrong form, and "stranger" is not a known contact.
    preferences.put(QString::fromLatin1(KnownPeerAddresses::kPreferenceKey),
                    QStringLiteral(R"({"carol": {"dialled": ["ws://198.51.100.7:45821/wendl/v1", "ws://host.example:1/wendl/v1",)"
                                   R"( "ws://10.0.0.4:45821/wendl/v1"], "announced": ["ws://127.0.0.1:1/wendl/v1",)"
                                   R"( "ws://192.168.1.5:45821/wendl/v1?x=1"], "alias": "not-an-alias"},)"
                                   R"( "stranger": {"dialled": ["ws://10.0.0.9:45821/wendl/v1"]}})"));
    KnownPeerAddresses addresses(preferences);
    addresses.load(kKnown);
    EXPECT_EQ(addresses.contacts(), QStringList{QStringLiteral("carol")});
    EXPECT_EQ(addresses.addresses(QStringLiteral("carol")), QStringList{QStringLiteral("ws://10.0.0.4:45821/wendl/v1")});
    EXPECT_TRUE(addresses.alias(QStringLiteral("carol")).isEmpty());

    // A contact that is forgotten goes at the next write.
    run(addresses.save({}));
    KnownPeerAddresses after(preferences);
    after.load(kKnown);
    EXPECT_TRUE(after.contacts().isEmpty());

    // Text that is not JSON counts as an empty store and does not throw, so a damaged preference
    // cannot stop the start.
    preferences.put(QString::fromLatin1(KnownPeerAddresses::kPreferenceKey), QStringLiteral("{not json"));
    KnownPeerAddresses unreadable(preferences);
    unreadable.load(kKnown);
    EXPECT_TRUE(unreadable.contacts().isEmpty());
}

} // namespace
} // namespace wendloper
