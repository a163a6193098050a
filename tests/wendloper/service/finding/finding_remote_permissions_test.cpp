// The received finding grants on a real SQLite file: revisions and conflicts, the bounds, loading
// and the unsettled grant of a refused write.
#include "service/finding/finding_remote_permissions.h"

#include "finding_store_fixture.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using Grant = FindingRemotePermissions::Grant;
using test::fingerprintOf;
using test::findingOwner;
using wendl::FindingControl;
using wendl::test::expectError;
using wendl::test::run;

const QString bob = QStringLiteral("bob");
const QString grantA = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA");
const QString grantB = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBB");

// A state of true grants and false withdraws. Both travel as the same method and differ only in
// this option.
FindingControl permission(const QString &id, std::int64_t revision, bool state = true)
{
    FindingControl::Options options;
    options.state = state;
    return FindingControl(id, wendl::FindingMethod::permission, revision, options);
}

struct CacheLab : test::FindingStoreFixture {
    bool allowed = true;
    // Declared before the cache and read through the fixture at each call, so a contact removed
    // later counts as unknown from then on.
    QSet<QString> known{bob};
    std::shared_ptr<FindingRemotePermissions> cache = make();

    CacheLab() { standing.insert(bob, fingerprintOf('1')); }
    std::shared_ptr<FindingRemotePermissions> make()
    {
        // A second call gives a fresh cache over the same store, which is how a test imitates a
        // restart.
        return std::make_shared<FindingRemotePermissions>(findingOwner, store, checks(), [this] { return known; });
    }
    QString nameSpace() const { return QStringLiteral("finding_remote_v1:") + findingOwner; }
    FindingContactPort port(const QString &peer, const QString &fingerprint)
    {
        // The admission check reads the flag when it is called, so a test can allow an
        // announcement at its start and refuse it by the time of its write.
        return FindingContactPort{peer, fingerprint, [this] { return allowed; }, {}, nullptr};
    }
    QCoro::Task<> receive(const QString &peer, FindingControl control)
    {
        // The fingerprint is the one standing at the moment of the call. A test that needs a stale
        // or empty one builds its port itself.
        return cache->receive(port(peer, standing.value(peer)), std::move(control));
    }
    static QString record(const QString &peer, const QString &fingerprint, FindingControl control,
                          bool conflicted = false)
    {
        // Gives the same text the cache stores, so a test can put a record into the file without
        // going through a receive.
        return RemoteFindingPermission(std::move(control), fingerprint, findingOwner, peer, conflicted).text();
    }
    // `count` contacts "c0".."c<count-1>" stored and standing, all granting.
    void fill(int count)
    {
        FeatureStore::Records records;
        // All records get the same fingerprint, grant id and revision 0. They differ in the peer
        // name alone, which also decides the key they are filed under.
        for (int index = 0; index < count; ++index) {
            const QString peer = QStringLiteral("c%1").arg(index);
            standing.insert(peer, fingerprintOf('2'));
            known.insert(peer);
            records.insert_or_assign(findingPeerHash(peer), record(peer, fingerprintOf('2'), permission(grantA, 0)));
        }
        // One commit straight to the store, past the cache and its bounds. This allows more
        // records than the cache accepts, but a cache that has already loaded would not notice
        // them, so fill has to come before ready.
        run(store.commit(nameSpace(), records, {}));
    }
};

TEST(FindingRemotePermissions, RevisionsReplaceConflictsHideAndWithdrawalsAreShownButNotLeased)
{
    CacheLab lab;
    // No ready call comes first: a receive loads the cache by itself.
    run(lab.receive(bob, permission(grantA, 1)));
    const Grant first = lab.cache->forPeer(bob);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->revision(), 1);
    const QStringList rows = lab.rowsOf(lab.nameSpace());
    ASSERT_EQ(rows.size(), 1);
    // A row starts with the hash of the peer name, then a bar and the record's text, so the file
    // is not keyed by the plain name.
    EXPECT_TRUE(rows[0].startsWith(findingPeerHash(bob) + QLatin1Char('|') + first->text()));
    std::shared_ptr<RemoteFindingPermissionLease> lease = lab.cache->capture(bob);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->current());

    // The same announcement again writes nothing.
    lab.time.advance(std::chrono::seconds(3));
    run(lab.receive(bob, permission(grantA, 1)));
    EXPECT_EQ(lab.rowsOf(lab.nameSpace()), rows);
    // Grants are compared as pointers here, so this shows that the very same object was kept and
    // not an equal one put in its place.
    EXPECT_EQ(lab.cache->forPeer(bob), first);
    EXPECT_TRUE(lease->current());

    // The same revision with another id, then another state: conflicted, the content the first.
    for (const FindingControl &other : {permission(grantB, 1), permission(grantA, 1, false)}) {
        run(lab.receive(bob, other));
        const Grant conflicted = lab.cache->forPeer(bob);
        EXPECT_TRUE(conflicted->conflicted());
        EXPECT_EQ(conflicted->control(), first->control());
        // The conflicted grant can still be looked up, but no lease is given on it, since it is
        // unclear which content the contact meant.
        EXPECT_EQ(lab.cache->capture(bob), nullptr);
    }
    // The lease taken before the conflict ends too, so a holder must ask current again and not
    // rely on having got the lease.
    EXPECT_FALSE(lease->current());
    EXPECT_TRUE(lab.rowsOf(lab.nameSpace())[0].contains(QStringLiteral("\"conflicted\":true")));

    // A lower revision is ignored; a higher one clears the conflict.
    run(lab.receive(bob, permission(grantB, 0)));
    EXPECT_TRUE(lab.cache->forPeer(bob)->conflicted());
    // Revision 2 is above the conflicted 1, so its content wins outright, even with another grant
    // id.
    run(lab.receive(bob, permission(grantB, 2)));
    EXPECT_FALSE(lab.cache->forPeer(bob)->conflicted());
    EXPECT_EQ(lab.cache->forPeer(bob)->control().id(), grantB);
    EXPECT_TRUE(lab.cache->capture(bob));

    // Another fingerprint replaces the grant whatever its revision.
    lab.standing.insert(bob, fingerprintOf('3'));
    // The change of the standing fingerprint hides the old grant at once, before any new
    // announcement arrives.
    EXPECT_EQ(lab.cache->forPeer(bob), nullptr);
    run(lab.receive(bob, permission(grantA, 0)));
    EXPECT_EQ(lab.cache->forPeer(bob)->fingerprint(), fingerprintOf('3'));
    // Revision 0 is accepted although 2 was stored, because revisions are compared only under one
    // fingerprint.
    EXPECT_EQ(lab.cache->forPeer(bob)->revision(), 0);

    // A withdrawal is given by forPeer, never leased.
    run(lab.receive(bob, permission(grantA, 1, false)));
    EXPECT_FALSE(lab.cache->forPeer(bob)->state());
    EXPECT_EQ(lab.cache->capture(bob), nullptr);

    // Loaded again from the file, the record reads back the same.
    const Grant last = lab.cache->forPeer(bob);
    lab.cache = lab.make();
    run(lab.cache->ready());
    // The reloaded grant is a new object, so the contents are compared and not the pointers.
    EXPECT_TRUE(lab.cache->forPeer(bob)->same(*last));
}

TEST(FindingRemotePermissions, BadAnnouncementsAreRefusedBeforeAnythingElse)
{
    CacheLab lab;
    // With the account gone a valid announcement would be cancelled. The two malformed ones below
    // still get their own errors, which shows that the form is checked before the admission.
    lab.account = false;
    expectError<wendl::FormatError>([&] { run(lab.cache->receive(lab.port(bob, QString()), permission(grantA, 0))); },
                                    QStringLiteral("Invalid remote finding binding"));
    FindingControl::Options query;
    // The binding is valid here, so the method alone is the reason for the refusal.
    expectError<wendl::ArgumentError>(
        [&] { run(lab.cache->receive(lab.port(bob, fingerprintOf('1')), FindingControl(grantA, wendl::FindingMethod::query, 0, query))); },
        QStringLiteral("Only remote permission announcements are cached"));
    expectError<FeatureAdmissionCancelled>([&] { run(lab.receive(bob, permission(grantA, 0))); },
                                           QStringLiteral("Feature admission cancelled"));
    lab.account = true;
    // The account is back and the port's own check refuses instead. Either of them alone is enough
    // to cancel.
    lab.allowed = false;
    expectError<FeatureAdmissionCancelled>([&] { run(lab.receive(bob, permission(grantA, 0))); },
                                           QStringLiteral("Feature admission cancelled"));
    // A port fingerprint that is no longer the standing one.
    lab.allowed = true;
    expectError<FeatureAdmissionCancelled>(
        [&] { run(lab.cache->receive(lab.port(bob, fingerprintOf('9')), permission(grantA, 0))); },
        QStringLiteral("Feature admission cancelled"));
    EXPECT_TRUE(lab.rowsOf(lab.nameSpace()).isEmpty());
    // These refusals come before any write begins, so the cache stays available. A refusal during
    // a write does make it unavailable, as the retry test below shows.
    EXPECT_TRUE(lab.cache->available());
    expectError<wendl::ArgumentError>(
        [&] { FindingRemotePermissions(QStringLiteral("A").repeated(64), lab.store, lab.checks(), {}); },
        QStringLiteral("Invalid remote finding cache bounds"));
}

TEST(FindingRemotePermissions, StoredRecordsThatBreakTheRulesKeepTheCacheUnloaded)
{
    // Each case but the last changes this valid text in one place, so the error can be traced to a
    // single broken rule. The last files the text unchanged under another contact's hash.
    const QString good = CacheLab::record(bob, fingerprintOf('1'), permission(grantA, 0));
    const QString hash = findingPeerHash(bob);
    struct Case {
        const char *name;
        QString id;
        QString data;
        QString error;
    };
    const QList<Case> cases{
        {"not json", hash, QStringLiteral("["), QStringLiteral("Invalid remote finding cache")},
        {"no conflicted", hash, QString(good).replace(QStringLiteral(",\"conflicted\":false"), QString()),
         QStringLiteral("Invalid remote finding cache")},
        {"later control", hash, QString(good).replace(QStringLiteral("\"kind\":\"finding\",\"version\":1"),
                                                      QStringLiteral("\"kind\":\"finding\",\"version\":2")),
         QStringLiteral("Future remote finding cache")},
        {"bad fingerprint", hash, QString(good).replace(fingerprintOf('1'), fingerprintOf('G')),
         QStringLiteral("Invalid remote finding binding")},
        {"owner", hash, QString(good).replace(findingOwner, QString(64, 'b')), QStringLiteral("Foreign remote finding cache")},
        {"misfiled", findingPeerHash(QStringLiteral("carol")), good, QStringLiteral("Foreign remote finding cache")},
    };
    for (const Case &fault : cases) {
        SCOPED_TRACE(fault.name);
        CacheLab lab;
        lab.put(lab.nameSpace(), fault.id, fault.data);
        // The first load fails, and the retry reads the file again and gives the exact error. The
        // cache stays unavailable after both.
        EXPECT_ANY_THROW(run(lab.cache->ready()));
        expectError<wendl::FormatError>([&] { run(lab.cache->retry()); }, fault.error);
        EXPECT_FALSE(lab.cache->available());
        // The removal matters for the misfiled case: its key is carol's hash, so writing the good
        // record under bob's would leave the bad one in place and the load would fail again.
        run(lab.store.remove(lab.nameSpace(), fault.id));
        lab.put(lab.nameSpace(), hash, good);
        // The same cache object recovers once the file is in order; it does not have to be
        // rebuilt.
        run(lab.cache->retry());
        EXPECT_TRUE(lab.cache->forPeer(bob));
    }

    // Two records of one contact.
    CacheLab duplicated;
    duplicated.put(duplicated.nameSpace(), hash, good);
    // The text is valid, but its key is not the hash of the peer it names. Checking the key
    // against the peer is what keeps a contact from having two records.
    duplicated.put(duplicated.nameSpace(), QStringLiteral("x"), good);
    expectError<wendl::FormatError>([&] { run(duplicated.cache->ready()); }, QStringLiteral("Foreign remote finding cache"));

    CacheLab crowded;
    // One more than the 1000 records that load in the next test. Too many records fail the load;
    // they are not cut down to the bound.
    crowded.fill(1001);
    expectError<wendl::StateError>([&] { run(crowded.cache->ready()); }, QStringLiteral("Remote finding cache full"));
}

TEST(FindingRemotePermissions, AFullCacheGivesUpAnUnknownOrWithdrawnContactBeforeItRefuses)
{
    struct Case {
        const char *name;
        // Changes the full cache; gives the contact that gives way, or none.
        std::function<std::optional<QString>(CacheLab &)> prepare;
    };
    const QList<Case> cases{
        {"all known and granting", [](CacheLab &) -> std::optional<QString> { return std::nullopt; }},
        {"one no longer known",
         [](CacheLab &lab) -> std::optional<QString> {
             lab.known.remove(QStringLiteral("c500"));
             return QStringLiteral("c500");
         }},
        {"the oldest withdrawn",
         [](CacheLab &lab) -> std::optional<QString> {
             // The order matters: c700 is withdrawn first and must give way first. Going by name
             // or by position in the fill would pick c300 instead.
             for (const char *peer : {"c700", "c300"}) {
                 run(lab.receive(QString::fromLatin1(peer), permission(grantA, 1, false)));
             }
             return QStringLiteral("c700");
         }},
    };
    for (const Case &full : cases) {
        SCOPED_TRACE(full.name);
        CacheLab lab;
        // Exactly at the bound, so the cache loads, and the next new contact needs a place to be
        // freed.
        lab.fill(1000);
        run(lab.cache->ready());
        const std::optional<QString> evicted = full.prepare(lab);
        if (!evicted) {
            // With all contacts known and granting there is nothing to give up, so the newcomer is
            // refused and no existing grant is lost.
            expectError<wendl::StateError>([&] { run(lab.receive(bob, permission(grantA, 0))); },
                                           QStringLiteral("Remote finding cache full"));
            EXPECT_EQ(lab.cache->forPeer(bob), nullptr);
            // A cached contact still gets through.
            run(lab.receive(QStringLiteral("c1"), permission(grantA, 1)));
            EXPECT_EQ(lab.cache->forPeer(QStringLiteral("c1"))->revision(), 1);
            continue;
        }
        run(lab.receive(bob, permission(grantA, 0)));
        EXPECT_TRUE(lab.cache->forPeer(bob));
        // One out and one in: the count is back at 1000, both in memory and in the file's rows.
        EXPECT_EQ(lab.cache->records().size(), 1000u);
        EXPECT_EQ(lab.cache->records().count(*evicted), 0u);
        EXPECT_EQ(lab.rowsOf(lab.nameSpace()).size(), 1000);
        EXPECT_TRUE(lab.rowsOf(lab.nameSpace()).filter(findingPeerHash(*evicted)).isEmpty());
    }
}

TEST(FindingRemotePermissions, OneContactHasAtMostAHundredAdmissionsInFlight)
{
    CacheLab lab;
    run(lab.cache->ready());
    // Holding the store keeps the admissions from finishing, so they pile up as they would behind
    // a slow database.
    wendl::Completer<void> gate = lab.hold();
    std::vector<QCoro::Task<>> waiting;
    for (int revision = 0; revision < 100; ++revision) {
        // The tasks start running when they are made, so each takes its place before the next one
        // is created. Keeping them in the vector lets them be awaited later.
        waiting.push_back(lab.receive(bob, permission(grantA, revision)));
    }
    // The 101st is refused while the store is still held, so the count is checked before waiting
    // for the database.
    expectError<wendl::StateError>([&] { run(lab.receive(bob, permission(grantA, 100))); },
                                   QStringLiteral("Remote finding admission full"));
    lab.standing.insert(QStringLiteral("carol"), fingerprintOf('4'));
    // The bound is kept per contact: bob's hundred waiting admissions do not shut carol out.
    waiting.push_back(lab.receive(QStringLiteral("carol"), permission(grantA, 0)));
    gate.complete();
    for (QCoro::Task<> &task : waiting) {
        run(std::move(task));
    }
    // Revisions 0 to 99 were written in turn, and the refused 100 left no trace.
    EXPECT_EQ(lab.cache->forPeer(bob)->revision(), 99);
    // The admissions left as their receives ended.
    run(lab.receive(bob, permission(grantA, 100)));
}

TEST(FindingRemotePermissions, ARefusedWriteHidesEveryContactUntilARetrySettlesTheUnsettledGrant)
{
    const QString carol = QStringLiteral("carol");
    // Both outcomes look the same to the cache at the moment of failure. What the file holds when
    // it is read again decides between them.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "the write is found stored" : "the write is lost");
        CacheLab lab;
        lab.standing.insert(carol, fingerprintOf('4'));
        run(lab.receive(bob, permission(grantA, 0)));
        run(lab.receive(carol, permission(grantA, 0)));

        wendl::Completer<void> gate = lab.hold();
        // The receive starts while it is allowed and waits for the held store. Permission is then
        // withdrawn, so the refusal strikes when the write gets its turn and not at the entrance.
        QCoro::Task<> refused = lab.receive(bob, permission(grantA, 1));
        lab.allowed = false;
        gate.complete();
        expectError<FeatureAdmissionCancelled>([&] { run(std::move(refused)); },
                                               QStringLiteral("Feature admission cancelled"));
        lab.allowed = true;
        EXPECT_FALSE(lab.cache->available());
        // Carol's record was not touched, yet it is hidden too: while the cache is unavailable it
        // answers for no contact.
        EXPECT_EQ(lab.cache->forPeer(carol), nullptr);

        if (stored) {
            // Puts revision 1 into the file directly, as if the refused write had landed after
            // all.
            lab.put(lab.nameSpace(), findingPeerHash(bob), CacheLab::record(bob, fingerprintOf('1'), permission(grantA, 1)));
        }
        // The reload compares the file with the unsettled grant. Finding revision 1 there settles
        // it; finding the old revision 0 does not.
        run(lab.cache->retry());
        EXPECT_TRUE(lab.cache->forPeer(carol));
        if (stored) {
            ASSERT_TRUE(lab.cache->forPeer(bob));
            EXPECT_EQ(lab.cache->forPeer(bob)->revision(), 1);
        } else {
            // Still unsettled: bob stays hidden until an announcement is written.
            EXPECT_EQ(lab.cache->forPeer(bob), nullptr);
            // The same announcement is taken again and written, so the earlier failed attempt does
            // not make it count as a repetition.
            run(lab.receive(bob, permission(grantA, 1)));
            EXPECT_EQ(lab.cache->forPeer(bob)->revision(), 1);
        }
    }
}

} // namespace
} // namespace wendloper
