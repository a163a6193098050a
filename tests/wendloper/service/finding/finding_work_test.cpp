// The target's search, ring and UWB works: what keeps them current, and their owners.
#include "service/finding/finding_ring_journal.h"
#include "service/finding/finding_search_work.h"
#include "service/finding/finding_uwb_work.h"

#include "finding_store_fixture.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::fingerprintOf;
using test::findingOwner;
using wendl::Micros;
using wendl::test::expectError;

// Checks how search, ring and UWB works stay current, bind a native resource and end. Their gates
// are callbacks that read fields of the labs, so a test changes a field between two calls and sees
// the work's next answer. A failed check is final: the work stays retired even when the gate holds
// again. One resource can be bound at a time; releasing it ends a search or UWB work, while a ring
// work becomes free for another. Times are in microseconds, so this constant is one second.
constexpr std::int64_t second = 1'000'000;
const QString grantId = QStringLiteral("GGGGGGGGGGGGGGGGGGGGGGGG");
const QString searchId = QStringLiteral("SSSSSSSSSSSSSSSSSSSSSSSS");

struct WorkLab {
    // The clock stands still, so remaining() gives exact values.
    wendl::Timestamp now = wendl::Timestamp::fromMillis(1'700'000'000'000);
    bool grantHolds = true;
    std::function<bool()> live = [] { return true; };
    std::shared_ptr<wendl::FindingSearchState> state = std::make_shared<wendl::FindingSearchState>(
        [] { return QVariant(1); }, [] { return true; }, grantId, [this] { return now; }, 2);

    // The defaults fit the control built by search(): the same grant and revision 2. Another
    // revision or a permission that is not granting makes the search work refuse to be built.
    std::shared_ptr<FindingPermissionLease> permission(std::int64_t revision = 2, bool granting = true)
    {
        // The lease reads grantHolds through the lab on each check, so a test can end the grant
        // under a running work.
        auto grant = std::make_shared<const LocalFindingPermission>(granting, fingerprintOf('1'), findingOwner,
                                                                    QStringLiteral("bob"), revision, grantId);
        return std::make_shared<FindingPermissionLease>(grant, [this] { return grantHolds; });
    }
    // Each call renews the one search with the next sequence.
    std::int64_t sequence = 0;
    std::shared_ptr<wendl::FindingSearchLease> search()
    {
        wendl::FindingControl::Options options;
        options.grant = grantId;
        // Post-increment: the first call sends 0, the second 1.
        options.sequence = sequence++;
        return state->receive(wendl::FindingControl(searchId, wendl::FindingMethod::search, 2, options));
    }
};

TEST(FindingSearchWork, AWorkThatFailsOnceStaysRetiredAndTellsItsUwbAttemptOnce)
{
    WorkLab lab;
    bool throwing = false;
    // The liveness check can throw. current() must treat that as a failed check and answer false,
    // not let the exception out.
    FindingSearchWork work([&] {
        if (throwing) {
            throw std::runtime_error("gone");
        }
        return true;
    }, lab.search(), lab.permission());
    EXPECT_EQ(work.token().size(), 24);
    EXPECT_TRUE(work.current());
    // The search was received at the same frozen instant, so the full 20 s are left.
    EXPECT_EQ(work.remaining(), Micros(20 * second));
    int retirements = 0;
    EXPECT_TRUE(work.claimUwbAttempt([&] { ++retirements; }));
    // Only the first claim counts. Both callbacks raise the same counter, so the final value of 1
    // also proves that the refused one was dropped.
    EXPECT_FALSE(work.claimUwbAttempt([&] { ++retirements; }));

    throwing = true;
    EXPECT_FALSE(work.current());
    throwing = false;
    // The check would pass again, but the earlier failure has already retired the work.
    EXPECT_FALSE(work.current());
    // Retiring a second time must not notify the UWB attempt again.
    work.retire();
    EXPECT_EQ(retirements, 1);
    EXPECT_EQ(work.remaining(), Micros(0));
}

TEST(FindingSearchWork, BindsOneNativeSearchAndRefusesForeignOwnersAndGrants)
{
    WorkLab lab;
    // Revision 3 does not match the search's revision 2.
    expectError<wendl::StateError>([&] { FindingSearchWork(lab.live, lab.search(), lab.permission(3)); },
                                   QStringLiteral("Unbound finding search"));
    expectError<wendl::StateError>([&] { FindingSearchWork(lab.live, lab.search(), lab.permission(2, false)); },
                                   QStringLiteral("Unbound finding search"));

    FindingSearchWork work(lab.live, lab.search(), lab.permission());
    const auto native = std::make_shared<int>(1);
    const auto other = std::make_shared<int>(2);
    EXPECT_TRUE(work.bindNative(native));
    EXPECT_FALSE(work.bindNative(other));
    expectError<wendl::StateError>([&] { work.release(other); }, QStringLiteral("Foreign finding search owner"));
    // The foreign release threw and left the work and its binding untouched; the owner's release
    // below is what ends it.
    EXPECT_TRUE(work.current());
    work.release(native);
    EXPECT_FALSE(work.current());

    // The grant's lease ending ends the work.
    FindingSearchWork granted(lab.live, lab.search(), lab.permission());
    lab.grantHolds = false;
    EXPECT_FALSE(granted.current());
}

TEST(FindingSearchWork, ShowsTheNativeBridgeItsGrantAndSearch)
{
    WorkLab lab;
    // Uses up sequence 0, so the work built next holds the renewed search with sequence 1, and the
    // check below cannot pass on a default zero.
    lab.search();
    FindingSearchWork work(lab.live, lab.search(), lab.permission());
    const FindingNativeWork &native = work;
    EXPECT_EQ(native.account(), findingOwner);
    EXPECT_EQ(native.sequence(), 1);
    const QVariantMap keys = native.bindingKeys();
    EXPECT_EQ(keys.value(QStringLiteral("id")), searchId);
    EXPECT_EQ(keys.value(QStringLiteral("key")), fingerprintOf('1'));
    EXPECT_EQ(keys.value(QStringLiteral("grant")), grantId);
    EXPECT_EQ(keys.value(QStringLiteral("revision")).toLongLong(), 2);
}

// The gates in fields() capture this lab, so it has to outlive the work built from them; the tests
// declare it first.
struct UwbLab {
    Micros left = Micros(20 * 1'000'000);
    bool live = true;
    bool range = false;
    int released = 0;

    // The defaults form a valid owner: a seeker without a parent token. A target needs one, and a
    // seeker that has one is refused.
    FindingUwbWorkFields fields(wendl::FindingUwbRole role = wendl::FindingUwbRole::seeker,
                                std::optional<QString> parent = std::nullopt)
    {
        FindingUwbWorkFields fields;
        fields.account = findingOwner;
        fields.peer = QStringLiteral("bob");
        fields.key = fingerprintOf('1');
        fields.id = searchId;
        fields.grant = grantId;
        fields.parentToken = std::move(parent);
        fields.revision = 2;
        fields.optionRevision = 5;
        fields.role = role;
        fields.liveGate = [this] { return live; };
        fields.rangeGate = [this] { return range; };
        fields.searchRemaining = [this] { return left; };
        fields.onRelease = [this] { ++released; };
        return fields;
    }
};

// A native resource holds the work it plays, as the bridge's resources do: a work that held its
// resource back would keep both alive once the host dropped them, as at shutdown.
struct HoldingResource {
    // Typed as void so that one resource type can own any of the works.
    std::shared_ptr<const void> work;
};

std::shared_ptr<FindingRingWork> ringWork(std::function<bool()> live = [] { return true; })
{
    wendl::FindingControl::Options options;
    options.grant = grantId;
    options.sequence = 1;
    return std::make_shared<FindingRingWork>(
        std::make_shared<const LocalFindingPermission>(true, fingerprintOf('1'), findingOwner, QStringLiteral("bob"),
                                                       2, grantId),
        wendl::FindingControl(searchId, wendl::FindingMethod::ring, 2, options), QStringLiteral("T").repeated(24),
        std::move(live));
}

// A work and how a resource binds to it.
struct BindableWork {
    std::shared_ptr<const void> work;
    // Holds a raw pointer to the work, so it may be called only while the work field beside it
    // keeps that work alive.
    std::function<bool(FindingNativeWork::NativeResource)> bind;
};

template<typename Work>
BindableWork nativeWork(std::shared_ptr<Work> work)
{
    return {work, [raw = work.get()](FindingNativeWork::NativeResource resource) { return raw->bind(resource); }};
}

TEST(FindingNativeWorks, ABoundWorkLetsItsNativeResourceGoWhenTheHostDropsIt)
{
    WorkLab lab;
    UwbLab uwb;
    // Factories rather than finished works: each work is made inside the loop, so no reference in
    // this table keeps it alive past the expiry check.
    const std::vector<std::pair<const char *, std::function<BindableWork()>>> works = {
        {"ring", [] { return nativeWork(ringWork()); }},
        {"search",
         [&] { return nativeWork(std::make_shared<FindingSearchWork>(lab.live, lab.search(), lab.permission())); }},
        {"uwb",
         [&] {
             auto work = std::make_shared<FindingUwbWork>(uwb.fields());
             // A UWB work also takes a callback for its retirement, so it cannot go through
             // nativeWork().
             return BindableWork{work, [raw = work.get()](FindingUwbWork::NativeUwb resource) {
                                     return raw->bindNative(resource, [] {});
                                 }};
         }},
    };
    for (const auto &[name, make] : works) {
        SCOPED_TRACE(name);
        BindableWork work = make();
        // The resource now owns the work. If the work owned the resource in turn, each would keep
        // the other's count at one or more, and neither weak pointer below would expire.
        auto resource = std::make_shared<HoldingResource>(HoldingResource{work.work});
        ASSERT_TRUE(work.bind(resource));
        const std::weak_ptr<const void> watchedWork = work.work;
        const std::weak_ptr<HoldingResource> watchedResource = resource;
        // Clears both the work and its bind function, leaving the resource as the last owner.
        work = {};
        resource.reset();
        EXPECT_TRUE(watchedWork.expired());
        EXPECT_TRUE(watchedResource.expired());
    }
}

TEST(FindingRingWork, BindsOneNativeRingAndIgnoresAForeignRelease)
{
    bool live = true;
    const auto work = ringWork([&] { return live; });
    const auto native = std::make_shared<int>(1);
    const auto other = std::make_shared<int>(2);
    EXPECT_FALSE(work->bind(nullptr));
    EXPECT_TRUE(work->bind(native));
    EXPECT_FALSE(work->bind(other));
    // Ignored without an error, unlike the search and UWB works, which throw. The refused bind
    // that follows shows that the first resource still holds the place.
    work->release(other);
    EXPECT_FALSE(work->bind(other));
    work->release(native);
    EXPECT_TRUE(work->bind(other));
    work->release(other);

    // A work that failed its liveness check once takes no resource again.
    live = false;
    // This call is what records the failure; a gate that drops and recovers between two checks
    // would go unnoticed.
    EXPECT_FALSE(work->current());
    live = true;
    EXPECT_FALSE(work->bind(native));
}

TEST(FindingUwbWork, IsCurrentOnlyWhileItsSearchHasUpToTwentySecondsLeft)
{
    struct Case {
        const char *name;
        std::int64_t left;
        bool current;
    };
    // The allowed range is above zero and up to 20,000,000 us inclusive: 20,000,000 passes,
    // 20,000,001 and 0 do not.
    const Case cases[]{{"20 s", 20 * second, true},
                       {"1 us", 1, true},
                       {"20 s and 1 us", 20 * second + 1, false},
                       {"zero", 0, false}};
    for (const Case &time : cases) {
        SCOPED_TRACE(time.name);
        UwbLab lab;
        lab.left = Micros(time.left);
        FindingUwbWork work(lab.fields());
        EXPECT_EQ(work.current(), time.current);
        // Has to follow current(), because it is that check which retires the work.
        EXPECT_EQ(work.retired(), !time.current);
        // The release callback runs on the failed check although no native resource was bound.
        EXPECT_EQ(lab.released, time.current ? 0 : 1);
    }
}

TEST(FindingUwbWork, TheRangingGateRetiresTheWorkOnlyOnceItHasPassed)
{
    UwbLab lab;
    FindingUwbWork work(lab.fields());
    // The range gate has not passed yet, so its false only means not now, and the work stays
    // current.
    EXPECT_FALSE(work.canRange());
    EXPECT_TRUE(work.current());
    lab.range = true;
    EXPECT_TRUE(work.canRange());
    lab.range = false;
    // After one pass the same false is final: the work retires, and reopening the gate below does
    // not bring it back.
    EXPECT_FALSE(work.canRange());
    EXPECT_TRUE(work.retired());
    lab.range = true;
    EXPECT_FALSE(work.canRange());
    EXPECT_EQ(lab.released, 1);
}

TEST(FindingUwbWork, OwnersAreCheckedAndAForeignReleaseLeavesTheBinding)
{
    UwbLab lab;
    const QString parent = QStringLiteral("PPPPPPPPPPPPPPPPPPPPPPPP");
    expectError<wendl::ArgumentError>([&] { FindingUwbWork(lab.fields(wendl::FindingUwbRole::seeker, parent)); },
                                      QStringLiteral("Invalid finding UWB owner"));
    expectError<wendl::ArgumentError>([&] { FindingUwbWork(lab.fields(wendl::FindingUwbRole::target)); },
                                      QStringLiteral("Invalid finding UWB owner"));
    FindingUwbWorkFields badPeer = lab.fields();
    // A peer of 129 characters is too long.
    badPeer.peer = QString(129, 'p');
    expectError<wendl::ArgumentError>([&] { FindingUwbWork{badPeer}; }, QStringLiteral("Invalid finding UWB owner"));
    FindingUwbWorkFields badId = lab.fields();
    badId.id = QStringLiteral("short");
    // A malformed id fails with its own error type and text, apart from the owner check.
    expectError<wendl::FormatError>([&] { FindingUwbWork{badId}; }, QStringLiteral("Invalid inventory ID"));

    FindingUwbWork target(lab.fields(wendl::FindingUwbRole::target, parent));
    const auto native = std::make_shared<int>(1);
    int nativeRetired = 0;
    // A null resource is refused without taking the place, so the real one can still bind.
    EXPECT_FALSE(target.bindNative(nullptr, [] {}));
    EXPECT_FALSE(target.bound());
    EXPECT_TRUE(target.bindNative(native, [&] { ++nativeRetired; }));
    EXPECT_FALSE(target.bindNative(std::make_shared<int>(2), [] {}));
    expectError<wendl::StateError>([&] { target.release(std::make_shared<int>(2)); },
                                   QStringLiteral("Foreign finding UWB owner"));
    EXPECT_TRUE(target.current());
    EXPECT_TRUE(target.bound());
    // The owner's release ends the work and runs both the native callback and onRelease, once
    // each. The later retire() adds nothing to the count.
    target.release(native);
    EXPECT_FALSE(target.bound());
    EXPECT_TRUE(target.retired());
    EXPECT_EQ(nativeRetired, 1);
    EXPECT_EQ(lab.released, 1);
    target.retire();
    EXPECT_EQ(lab.released, 1);
}

} // namespace
} // namespace wendloper
