// The contact record and the block and trust lists over a real INI file and over a store that
// refuses or counts its writes.
#include "model/device.h"
#include "platform/settings_preference_store.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/shell/shell_ports.h"
#include "testing/fake_preference_store.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// The key names come from the services themselves, so a test that puts or reads a value directly
// in the store reaches the same entry the services use.
const QString kBlacklist = QString::fromLatin1(BlacklistService::kKey);
const QString kTrusted = QString::fromLatin1(TrustedPeersService::kKey);

// Counts refresh requests and finishes without suspending, so the block list change that awaits it
// goes straight on.
class CountingDiscovery final : public DiscoveryRefresh {
public:
    QCoro::Task<> refreshDiscovery() override
    {
        ++refreshes;
        co_return;
    }
    int refreshes = 0;
};

// Both lists over one store, loaded as start-up loads them.
struct Lists {
    // The store has to outlive this object, because the destructor still closes both services. The
    // lambda captures this, so a Lists must stay at the address where it was built.
    explicit Lists(PreferenceStore &store) : trusted(store), blocks(store, trusted, [this] { return &discovery; })
    {
        trusted.init();
        blocks.init();
    }
    // Closing is asynchronous, so each close is run to its end here before the members go. The
    // block list closes first because it acts on the trust list.
    ~Lists()
    {
        run(blocks.onClose());
        run(trusted.onClose());
    }

    // Declaration order matters: blocks is built from trusted and reaches discovery through its
    // callback, so both must be constructed before it and destroyed after it.
    CountingDiscovery discovery;
    TrustedPeersService trusted;
    BlacklistService blocks;
};

// How often a list signal notified.
struct Notifications {
    // Registering a notifier does not call it, so the count starts at zero and covers only changes
    // made after construction. The handler captures this, and destroying watch ends the
    // registration.
    explicit Notifications(QBindable<QStringList> list) : watch(list.addNotifier([this] { ++count; })) {}
    int count = 0;
    QPropertyNotifier watch;
};

} // namespace

TEST(ContactRecord, CopyWithChangesOnlyTheIdAndTheConnectionFlag)
{
    Device found = Device::fromNearby(31, QStringLiteral("mesh:p1"), Gender::female, QStringLiteral("p1"), false,
                                      QString::fromLatin1(Device::kMeshServiceId), QStringLiteral("Mira"));
    EXPECT_FALSE(found.socialProfile.has_value());
    EXPECT_FALSE(found.supportsSocialProfile);
    found.socialProfile = wendl::SocialProfileAnnouncement::read(
        wendl::Json::array({1, nullptr, nullptr, 1, wendl::Json::array({3}), nullptr, nullptr}));
    ASSERT_TRUE(found.socialProfile.has_value());
    found.supportsSocialProfile = true;

    // An empty optional keeps the current id, so this call changes the connection flag alone. The
    // profile and its support flag were set after construction, which shows that the copy starts
    // from the record's present state and not from the arguments of fromNearby.
    const Device connected = found.copyWith(std::nullopt, true);
    EXPECT_TRUE(connected.isConnected);
    EXPECT_EQ(connected.id, QStringLiteral("p1"));
    EXPECT_EQ(connected.socialProfile, found.socialProfile);
    EXPECT_TRUE(connected.supportsSocialProfile);
    EXPECT_EQ(connected.endpointId, QStringLiteral("mesh:p1"));
    EXPECT_EQ(connected.username, QStringLiteral("Mira"));
    EXPECT_EQ(connected.age, 31);
    EXPECT_EQ(found.copyWith(QStringLiteral("p2")).id, QStringLiteral("p2"));
    // Leaving out the flag keeps the value of found, which is still false because the earlier copy
    // did not alter its source.
    EXPECT_FALSE(found.copyWith(QStringLiteral("p2")).isConnected);
}

TEST(ContactRecord, TextFormsNameTheEnumAndTheValue)
{
    EXPECT_EQ(toString(DeviceStatus::online), QStringLiteral("DeviceStatus.online"));
    EXPECT_EQ(toString(DeviceStatus::offline), QStringLiteral("DeviceStatus.offline"));
    EXPECT_EQ(toString(DeviceType::blacklisted), QStringLiteral("DeviceType.blacklisted"));
    EXPECT_EQ(toString(SortCriteria::nameDesc), QStringLiteral("SortCriteria.nameDesc"));
    EXPECT_EQ(genderFromName(QStringLiteral("female")), Gender::female);
    // The lookup is case-sensitive, and a name it does not know becomes unspecified instead of an
    // error.
    EXPECT_EQ(genderFromName(QStringLiteral("Female")), Gender::unspecified);
}

TEST(ContactLists, WithoutStoredKeysBothListsAreEmpty)
{
    wendl::test::TempDir dir;
    SettingsPreferenceStore store(dir.file(QStringLiteral("settings.ini")));
    Lists lists(store);
    EXPECT_TRUE(lists.blocks.blacklist().isEmpty());
    EXPECT_TRUE(lists.trusted.trustedPeers().isEmpty());
    EXPECT_FALSE(lists.blocks.isBlacklisted(QStringLiteral("p1")));
}

TEST(ContactLists, AStoredValueOfAnotherTypeIsTheStoresError)
{
    FakePreferenceStore store;
    // A single string where a list is expected. It must not be taken as the one-element list {p1},
    // nor as an absent key.
    store.put(kBlacklist, QStringLiteral("p1"));
    TrustedPeersService trusted(store);
    // Built by hand because the constructor of Lists calls init(), which would throw before
    // expectError could catch it.
    BlacklistService blocks(store, trusted);
    expectError<wendl::FormatError>([&] { blocks.init(); }, QStringLiteral("Invalid stored preference: blacklist"));
}

TEST(ContactLists, BlockingATrustedPeerStoresTheBlockAndThenDropsTheTrust)
{
    wendl::test::TempDir dir;
    const QString file = dir.file(QStringLiteral("settings.ini"));
    SettingsPreferenceStore store(file);
    Lists lists(store);
    run(lists.trusted.add(QStringLiteral("p1")));
    // The second peer shows that blocking p1 takes only p1 out of the trust list: {p1, p2} ends as
    // {p2}.
    run(lists.trusted.add(QStringLiteral("p2")));
    ASSERT_TRUE(lists.trusted.isTrusted(QStringLiteral("p1")));

    // What the store held when the trust went.
    std::optional<QStringList> storedAtUntrust;
    // The notifier runs inside the change of the trust list, so it reads the store at the very
    // moment the trust is dropped. If the trust went before the block was written, the captured
    // value would lack p1. It is installed after both add calls so that they do not trigger it.
    QPropertyNotifier watch = lists.trusted.bindableTrustedPeers().addNotifier(
        [&] { storedAtUntrust = store.getStringList(kBlacklist); });
    run(lists.blocks.add(QStringLiteral("p1")));

    EXPECT_EQ(storedAtUntrust, QStringList{QStringLiteral("p1")});
    EXPECT_TRUE(lists.blocks.isBlacklisted(QStringLiteral("p1")));
    EXPECT_FALSE(lists.trusted.isTrusted(QStringLiteral("p1")));
    // A second store over the same path must see both results, so neither change may exist just in
    // the services' memory.
    SettingsPreferenceStore reread(file);
    EXPECT_EQ(reread.getStringList(kBlacklist), QStringList{QStringLiteral("p1")});
    EXPECT_EQ(reread.getStringList(kTrusted), QStringList{QStringLiteral("p2")});
}

TEST(ContactLists, ChangesThatChangeNothingWriteNothing)
{
    FakePreferenceStore store;
    // Values placed with put() do not appear in writes(), so the list checked below starts out
    // empty.
    store.put(kBlacklist, QStringList{QStringLiteral("p1")});
    Lists lists(store);
    Notifications shown(lists.blocks.bindableBlacklist());
    run(lists.blocks.add(QStringLiteral("p1")));
    run(lists.blocks.remove(QStringLiteral("unknown")));
    run(lists.trusted.remove(QStringLiteral("unknown")));
    EXPECT_TRUE(store.writes().isEmpty());
    EXPECT_EQ(shown.count, 0);
    EXPECT_EQ(lists.discovery.refreshes, 0);
}

TEST(ContactLists, ARefusedWriteLeavesTheBlockListAsItWas)
{
    struct Case {
        const char *name;
        bool block;
        QString message;
    } cases[] = {
        {"block", true, QStringLiteral("Block could not be saved")},
        {"unblock", false, QStringLiteral("Unblock could not be saved")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakePreferenceStore store;
        store.put(kBlacklist, QStringList{QStringLiteral("held")});
        // The peer to be blocked is trusted beforehand, so a trust dropped in spite of the refused
        // write would show.
        store.put(kTrusted, QStringList{QStringLiteral("p1")});
        Lists lists(store);
        // Writes fail only from here on, after both lists have loaded their stored values.
        store.setFailWrites(true);
        Notifications shown(lists.blocks.bindableBlacklist());
        const QString peer = c.block ? QStringLiteral("p1") : QStringLiteral("held");
        expectError<wendl::StateError>(
            [&] { run(c.block ? lists.blocks.add(peer) : lists.blocks.remove(peer)); }, c.message);
        // In both cases the peer keeps its old status: p1 is still not blocked after the failed
        // block, and held is still blocked after the failed unblock.
        EXPECT_EQ(lists.blocks.isBlacklisted(peer), !c.block);
        EXPECT_EQ(lists.blocks.blacklist(), QStringList{QStringLiteral("held")});
        EXPECT_EQ(shown.count, 0);
        // Nothing after the refused write ran: the trust stays, discovery is not refreshed.
        EXPECT_TRUE(lists.trusted.isTrusted(QStringLiteral("p1")));
        EXPECT_EQ(lists.discovery.refreshes, 0);
    }
}

TEST(ContactLists, UnblockingRefreshesDiscovery)
{
    FakePreferenceStore store;
    store.put(kBlacklist, QStringList{QStringLiteral("p1"), QStringLiteral("p2")});
    Lists lists(store);
    run(lists.blocks.remove(QStringLiteral("p1")));
    EXPECT_EQ(lists.blocks.blacklist(), QStringList{QStringLiteral("p2")});
    EXPECT_EQ(store.getStringList(kBlacklist), QStringList{QStringLiteral("p2")});
    EXPECT_EQ(lists.discovery.refreshes, 1);
}

TEST(ContactLists, OverlappingChangesAllPersistAcrossARestart)
{
    wendl::test::TempDir dir;
    const QString file = dir.file(QStringLiteral("settings.ini"));
    {
        SettingsPreferenceStore store(file);
        Lists lists(store);
        // Both changes to each list are started before any is waited for. If the second were
        // computed from the list as it stood before the first, it would store {b} alone and a
        // would be lost.
        const wendl::Future<void> first = wendl::share(lists.blocks.add(QStringLiteral("a")));
        const wendl::Future<void> second = wendl::share(lists.blocks.add(QStringLiteral("b")));
        const wendl::Future<void> trustFirst = wendl::share(lists.trusted.add(QStringLiteral("c")));
        const wendl::Future<void> trustSecond = wendl::share(lists.trusted.add(QStringLiteral("d")));
        run(first);
        run(second);
        run(trustFirst);
        run(trustSecond);
    }
    // The inner scope has closed the services and destroyed their store, so these lists can come
    // only from the file.
    SettingsPreferenceStore store(file);
    Lists lists(store);
    EXPECT_EQ(lists.blocks.blacklist(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(lists.trusted.trustedPeers(), (QStringList{QStringLiteral("c"), QStringLiteral("d")}));
}

TEST(ContactLists, OverlappingBlocksOnAHeldStoreWriteInOrder)
{
    FakePreferenceStore store;
    Lists lists(store);
    store.hold();
    const wendl::Future<void> first = wendl::share(lists.blocks.add(QStringLiteral("a")));
    const wendl::Future<void> second = wendl::share(lists.blocks.add(QStringLiteral("b")));
    wendl::test::settle();
    // The block list takes a change into memory only once its write has gone through, so nothing
    // shows while the store holds the write.
    EXPECT_TRUE(lists.blocks.blacklist().isEmpty());
    store.release();
    run(first);
    run(second);
    ASSERT_EQ(store.writes().size(), 2);
    // The second write carries both peers, which means it was computed after the first had been
    // taken in. The size assertion above keeps this index in range.
    EXPECT_EQ(store.writes().at(1).second.toStringList(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(store.getStringList(kBlacklist), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

TEST(ContactLists, ATrustChangeStaysInMemoryWhenItsWriteFails)
{
    FakePreferenceStore store;
    Lists lists(store);
    store.setFailWrites(true);
    // Unlike a refused block, a refused trust write does not reach the caller as an error, and the
    // new entry stays in memory.
    run(lists.trusted.add(QStringLiteral("p1")));
    EXPECT_TRUE(lists.trusted.isTrusted(QStringLiteral("p1")));
    EXPECT_FALSE(store.contains(kTrusted));
    store.setFailWrites(false);
    // Each write stores the whole list, so the next successful one also saves p1, whose own write
    // had failed.
    run(lists.trusted.add(QStringLiteral("p2")));
    EXPECT_EQ(store.getStringList(kTrusted), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
}
