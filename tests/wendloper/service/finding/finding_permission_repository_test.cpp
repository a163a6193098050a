// The local finding grants on a real SQLite file: switching, withdrawing, loading, leases and
// native withdrawals.
#include "service/finding/finding_permission_repository.h"

#include "finding_store_fixture.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using Grant = FindingPermissionRepository::Grant;
using test::fingerprintOf;
using test::findingOwner;
using wendl::test::expectError;
using wendl::test::run;

const QString alice = QStringLiteral("alice");
// hashlib.sha256("alice".encode()).hexdigest()
const QString aliceHash = QStringLiteral("2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");
// hashlib.sha256("zoë".encode()).hexdigest()
const QString zoeHash = QStringLiteral("2752b88686847fa5c86f47b94ce652b7b3f22a91c37617d451a4db9afa431450");

struct GrantLab : test::FindingStoreFixture {
    // Building the repository does not load it. Tests that need the grants first run ready(), or
    // retry() after a fault.
    std::shared_ptr<FindingPermissionRepository> grants = make();

    GrantLab() { standing.insert(alice, fingerprintOf('1')); }
    // Each repository made here shares the same store but none of the memory of an earlier one, so
    // it knows only what was written.
    std::shared_ptr<FindingPermissionRepository> make()
    {
        return std::make_shared<FindingPermissionRepository>(findingOwner, store, checks());
    }
    // Acts as closing and opening the program again: the rows stay, while grants, leases and
    // pending work held in memory do not carry over.
    void reopen() { grants = make(); }
    QString nameSpace() const { return QStringLiteral("finding_local_v1:") + findingOwner; }
    QStringList stored() { return rowsOf(nameSpace()); }
    // Waits until the switch is finished. Tests that look at the time before the commit call
    // _setAllowed themselves and keep the task.
    Grant set(const QString &peer, bool allowed)
    {
        return run(grants->_setAllowed(peer, allowed, [] { return true; }));
    }
    // Builds the stored text without a repository, so a test can plant rows that switching would
    // not easily produce, such as the highest revision.
    static QString record(const QString &peer, const QString &fingerprint, std::int64_t revision, bool state,
                          const QString &grant = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_"))
    {
        return LocalFindingPermission(state, fingerprint, findingOwner, peer, revision, grant).text();
    }
};

TEST(LocalFindingPermission, RecordsRoundTripInKeyOrderAndRefuseBrokenFields)
{
    const LocalFindingPermission grant(true, fingerprintOf('1'), findingOwner, alice, 3,
                                       QStringLiteral("AZaz09-_AZaz09-_AZaz09-_"));
    const QString text = grant.text();
    // The comparison is on the raw text and not on parsed values, because it is the order of the
    // keys that has to stay fixed.
    EXPECT_TRUE(text.startsWith(QStringLiteral(R"({"version":1,"owner":"%1","peer":"alice","fingerprint":"%2","control":{)")
                                    .arg(findingOwner, fingerprintOf('1'))))
        << text.toStdString();
    EXPECT_EQ(LocalFindingPermission::parse(grant.toJson()).text(), text);

    // 128 characters is the longest contact id accepted. The empty id, 129 characters and the
    // control characters U+0001 and U+007F are refused, both by the check and by the constructor.
    EXPECT_TRUE(LocalFindingPermission::validPeer(QString(128, 'p')));
    for (const QString &peer : {QString(), QString(129, 'p'), QStringLiteral("a\u0001"), QStringLiteral("a\u007f")}) {
        EXPECT_FALSE(LocalFindingPermission::validPeer(peer));
        expectError<wendl::FormatError>(
            [&] { LocalFindingPermission(true, fingerprintOf('1'), findingOwner, peer, 0, grant.grant()); },
            QStringLiteral("Invalid local finding contact"));
    }
    // The contact is fine here; the upper-case 'A' in the fingerprint is what is refused.
    expectError<wendl::FormatError>(
        [&] { LocalFindingPermission(true, fingerprintOf('A'), findingOwner, alice, 0, grant.grant()); },
        QStringLiteral("Invalid local finding contact"));

    wendl::Json wrongVersion = grant.toJson();
    wrongVersion["version"] = 2;
    expectError<wendl::FormatError>([&] { LocalFindingPermission::parse(wrongVersion); },
                                    QStringLiteral("Invalid local finding record"));
    // The version still fits, so parsing gets past the record itself and fails on the control
    // inside. That is why the error names the permission and not the record.
    wendl::Json notPermission = grant.toJson();
    notPermission["control"]["method"] = 1;
    notPermission["control"]["state"] = false;
    expectError<wendl::FormatError>([&] { LocalFindingPermission::parse(notPermission); },
                                    QStringLiteral("Invalid local finding permission"));
}

TEST(FindingPermissionRepository, SwitchingWritesBothRecordsAndRevisesByTheRules)
{
    GrantLab lab;
    run(lab.grants->ready());

    // No standing fingerprint: cancelled, nothing written.
    expectError<FeatureAdmissionCancelled>([&] { lab.set(QStringLiteral("zoë"), true); },
                                           QStringLiteral("Feature admission cancelled"));
    // The contact lacks a standing fingerprint to bind the grant to, and the refusal comes before
    // either row is written.
    EXPECT_TRUE(lab.stored().isEmpty());

    const Grant granted = lab.set(alice, true);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->revision(), 0);
    EXPECT_TRUE(lab.grants->allows(alice, fingerprintOf('1')));
    EXPECT_FALSE(lab.grants->allows(alice, fingerprintOf('2')));
    const QStringList first = lab.stored();
    ASSERT_EQ(first.size(), 2);
    // One switch writes the same text twice: under "s:" as the standing grant and under "o:" as an
    // announcement still to be made. The rows come back ordered by id, so "o:" is first.
    const QString updated = QStringLiteral("|%1|").arg(granted->text());
    EXPECT_TRUE(first[0].startsWith(QStringLiteral("o:") + aliceHash + updated)) << first[0].toStdString();
    EXPECT_TRUE(first[1].startsWith(QStringLiteral("s:") + aliceHash + updated)) << first[1].toStdString();
    EXPECT_EQ(lab.grants->pendingAnnouncements(), QList<Grant>{granted});

    // Granting again: the same object, and no write (the clock moved, the rows did not).
    lab.time.advance(std::chrono::seconds(5));
    // The time in each row makes a rewrite visible: had the second grant been stored again 5
    // seconds later, the rows would differ from the first reading.
    EXPECT_EQ(lab.set(alice, true), granted);
    EXPECT_EQ(lab.stored(), first);

    // A withdrawal keeps the id, raises the revision and closes `allows` before its commit.
    QCoro::Task<Grant> withdrawing = lab.grants->_setAllowed(alice, false, [] { return true; });
    // Checked before the task is run to its end: access has to close when the withdrawal is asked
    // for, not when the disk has caught up.
    EXPECT_FALSE(lab.grants->allows(alice, fingerprintOf('1')));
    const Grant withdrawn = run(std::move(withdrawing));
    EXPECT_FALSE(withdrawn->state());
    EXPECT_EQ(withdrawn->grant(), granted->grant());
    EXPECT_EQ(withdrawn->revision(), 1);
    // Withdrawing twice gives back the object already held and raises no revision.
    EXPECT_EQ(lab.set(alice, false), withdrawn);

    const Grant regranted = lab.set(alice, true);
    // A new grant gets a new id, but the revision counts on across ids: 0 for the grant, 1 for its
    // withdrawal, 2 here. A later state thus has the higher number.
    EXPECT_NE(regranted->grant(), granted->grant());
    EXPECT_EQ(regranted->revision(), 2);
    EXPECT_TRUE(lab.grants->allows(alice, fingerprintOf('1')));

    // The peer's hash is of its UTF-8 bytes.
    lab.standing.insert(QStringLiteral("zoë"), fingerprintOf('2'));
    lab.set(QStringLiteral("zoë"), true);
    // Two rows carry this hash, the standing grant and its announcement.
    EXPECT_EQ(lab.stored().filter(zoeHash).size(), 2);

    // A contact id that breaks the rules is the caller's error and raises ArgumentError, while the
    // same id inside a record raises FormatError.
    for (const QString &peer : {QString(129, 'p'), QStringLiteral("bad\nid")}) {
        expectError<wendl::ArgumentError>([&] { lab.set(peer, true); }, QStringLiteral("Invalid finding contact"));
    }
}

TEST(FindingPermissionRepository, TheLastRevisionStaysOnWithdrawalAndCannotBeGrantedAgain)
{
    GrantLab lab;
    // 4294967295 is the highest 32-bit value, planted directly because switching that often is out
    // of reach for a test.
    const QString text = GrantLab::record(alice, fingerprintOf('1'), 4294967295, true);
    lab.put(lab.nameSpace(), QStringLiteral("s:") + aliceHash, text);
    run(lab.grants->ready());

    const Grant withdrawn = lab.set(alice, false);
    // There is no higher revision to move to, so the withdrawal keeps the number and changes only
    // the state. Withdrawing must work even at the end of the counter.
    EXPECT_EQ(withdrawn->revision(), 4294967295);
    EXPECT_FALSE(withdrawn->state());
    // A new grant would need revision 4294967296, which does not fit, so it is refused.
    expectError<wendl::FormatError>([&] { lab.set(alice, true); }, QStringLiteral("Invalid finding counter"));
    // The refused grant wrote nothing.
    run(lab.grants->retry());
    EXPECT_FALSE(lab.grants->records().at(alice)->state());
}

TEST(FindingPermissionRepository, ALaterSwitchSupersedesOneThatStillWaits)
{
    GrantLab lab;
    run(lab.grants->ready());
    const Grant granted = lab.set(alice, true);

    // While the transaction is held, none of the three switches can commit, so they overlap in the
    // order in which they are called.
    wendl::Completer<void> gate = lab.hold();
    QCoro::Task<Grant> off = lab.grants->_setAllowed(alice, false, [] { return true; });
    QCoro::Task<Grant> on = lab.grants->_setAllowed(alice, true, [] { return true; });
    QCoro::Task<Grant> offAgain = lab.grants->_setAllowed(alice, false, [] { return true; });
    gate.complete();
    // A newer switch for the same contact cancels the waiting ones, and their callers learn of it
    // through the error.
    expectError<FeatureAdmissionCancelled>([&] { run(std::move(off)); }, QStringLiteral("Feature admission cancelled"));
    expectError<FeatureAdmissionCancelled>([&] { run(std::move(on)); }, QStringLiteral("Feature admission cancelled"));
    const Grant withdrawn = run(std::move(offAgain));
    EXPECT_EQ(withdrawn->grant(), granted->grant());
    // Only the last switch took effect: the revision goes from 0 to 1 and not to 3, and the grant
    // id is still the first one because the switch in between never made a new grant.
    EXPECT_EQ(withdrawn->revision(), 1);
    EXPECT_FALSE(lab.grants->allows(alice, fingerprintOf('1')));
}

TEST(FindingPermissionRepository, ARefusedWithdrawalKeepsTheContactWithdrawnUntilTheNextLoadWithdrawsIt)
{
    GrantLab lab;
    run(lab.grants->ready());
    const Grant granted = lab.set(alice, true);

    wendl::Completer<void> gate = lab.hold();
    QCoro::Task<Grant> off = lab.grants->_setAllowed(alice, false, [] { return true; });
    // The account goes away while the withdrawal waits, so the check made once the store is free
    // refuses the write.
    lab.account = false;
    gate.complete();
    expectError<FeatureAdmissionCancelled>([&] { run(std::move(off)); }, QStringLiteral("Feature admission cancelled"));
    lab.account = true;
    // The account is back and the grant is still on disk, yet access remains closed: a withdrawal
    // that failed to be written must not open the contact again.
    EXPECT_FALSE(lab.grants->allows(alice, fingerprintOf('1')));
    // Index 1 is the "s:" row, which still holds the granted text.
    EXPECT_TRUE(lab.stored()[1].contains(granted->text()));

    // The load finds a grant on disk that was withdrawn in memory and writes the withdrawal now,
    // raising revision 0 to 1 and queueing its announcement.
    run(lab.grants->retry());
    const Grant loaded = lab.grants->records().at(alice);
    EXPECT_FALSE(loaded->state());
    EXPECT_EQ(loaded->revision(), 1);
    EXPECT_EQ(lab.grants->pendingAnnouncements(), QList<Grant>{loaded});
}

TEST(FindingPermissionRepository, MarkAnnouncedClearsOnlyThatVeryGrant)
{
    GrantLab lab;
    run(lab.grants->ready());
    const Grant granted = lab.set(alice, true);
    const Grant withdrawn = lab.set(alice, false);

    // The grant was replaced by its withdrawal before it was marked, so a late report about the
    // old one must not clear the announcement of the new one.
    EXPECT_FALSE(run(lab.grants->markAnnounced(granted)));
    EXPECT_EQ(lab.grants->pendingAnnouncements(), QList<Grant>{withdrawn});
    EXPECT_EQ(lab.stored().filter(QStringLiteral("o:")).size(), 1);

    EXPECT_TRUE(run(lab.grants->markAnnounced(withdrawn)));
    EXPECT_TRUE(lab.grants->pendingAnnouncements().isEmpty());
    // Marking removes the "o:" row and leaves the standing "s:" row, so a second call finds
    // nothing to clear and returns false.
    EXPECT_EQ(lab.stored().size(), 1);
    EXPECT_FALSE(run(lab.grants->markAnnounced(withdrawn)));
}

TEST(FindingPermissionRepository, LoadFaultsLeaveTheStoreUnloadedUntilARetryAfterTheRepair)
{
    const QString good = GrantLab::record(alice, fingerprintOf('1'), 0, true);
    // One stored row and the load error it has to cause; `id` decides whether the row replaces
    // alice's good record or stands beside it.
    struct Case {
        const char *name;
        QString id;
        QString data;
        QString error;
    };
    // The first four cases damage alice's own record. "misfiled" puts her intact record under
    // another contact's hash, and "unbound" adds an announcement of revision 1 while the standing
    // record is at 0.
    const QList<Case> cases{
        {"not json", QStringLiteral("s:") + aliceHash, QStringLiteral("{"), QStringLiteral("Invalid local finding record")},
        {"version", QStringLiteral("s:") + aliceHash, QString(good).replace(QStringLiteral("{\"version\":1"), QStringLiteral("{\"version\":2")),
         QStringLiteral("Invalid local finding record")},
        {"method", QStringLiteral("s:") + aliceHash, QString(good)
                                                             .replace(QStringLiteral("\"method\":0"), QStringLiteral("\"method\":1"))
                                                             .replace(QStringLiteral("\"state\":true"), QStringLiteral("\"state\":false")),
         QStringLiteral("Invalid local finding permission")},
        {"owner", QStringLiteral("s:") + aliceHash, QString(good).replace(findingOwner, QString(64, 'b')),
         QStringLiteral("Foreign finding permission record")},
        {"misfiled", QStringLiteral("s:") + zoeHash, good, QStringLiteral("Foreign finding permission record")},
        {"unbound", QStringLiteral("o:") + aliceHash, GrantLab::record(alice, fingerprintOf('1'), 1, true),
         QStringLiteral("Unbound finding announcement")},
    };
    for (const Case &fault : cases) {
        SCOPED_TRACE(fault.name);
        GrantLab lab;
        lab.put(lab.nameSpace(), QStringLiteral("s:") + aliceHash, good);
        // With the id "s:" and alice's hash this overwrites the good row; with another id it adds
        // a second one. Quotes are doubled because the values are placed in the SQL text itself.
        lab.sql(QStringLiteral("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) "
                               "VALUES ('%1', '%2', '%3', 1)")
                    .arg(lab.nameSpace(), fault.id, QString(fault.data).replace(QLatin1Char('\''), QStringLiteral("''"))));
        expectError<wendl::FormatError>([&] { run(lab.grants->ready()); }, fault.error);
        // One bad row closes the whole store: even alice's intact grant is not allowed in the
        // cases where only the added row is wrong.
        EXPECT_FALSE(lab.grants->available());
        EXPECT_FALSE(lab.grants->allows(alice, fingerprintOf('1')));

        // The extra rows go first, so the update without a condition reaches only alice's row.
        // Together the two statements repair any of the cases.
        lab.sql(QStringLiteral("DELETE FROM feature_records WHERE id != 's:%1'").arg(aliceHash));
        lab.sql(QStringLiteral("UPDATE feature_records SET data = '%1'").arg(good));
        run(lab.grants->retry());
        EXPECT_TRUE(lab.grants->allows(alice, fingerprintOf('1')));
    }
}

TEST(FindingPermissionRepository, AContactWhoseFingerprintChangedWhileClosedIsWithdrawnAtLoad)
{
    GrantLab lab;
    run(lab.grants->ready());
    const Grant granted = lab.set(alice, true);
    // Removes the "o:" row, so that the two rows counted after the reload prove that the load
    // queued a new announcement.
    ASSERT_TRUE(run(lab.grants->markAnnounced(granted)));

    // The grant is bound to '1' and the contact now stands with '2', so access closes even for the
    // old fingerprint, before anything is reloaded.
    lab.standing.insert(alice, fingerprintOf('2'));
    EXPECT_FALSE(lab.grants->allows(alice, fingerprintOf('1')));
    lab.reopen();
    run(lab.grants->ready());
    const Grant loaded = lab.grants->records().at(alice);
    EXPECT_FALSE(loaded->state());
    EXPECT_EQ(loaded->grant(), granted->grant());
    // Loading treats the mismatch as a withdrawal: the same grant id with the revision raised from
    // 0 to 1, written back to the store.
    EXPECT_EQ(loaded->revision(), 1);
    EXPECT_EQ(lab.stored().size(), 2);

    // The directory failing while loading leaves the store unloaded.
    lab.directoryDown = true;
    lab.set(alice, false);
    lab.reopen();
    lab.standing.insert(alice, fingerprintOf('2'));
    lab.directoryDown = false;
    lab.set(alice, true);
    lab.reopen();
    lab.directoryDown = true;
    // Without the directory the load cannot compare fingerprints, so its error passes out of
    // ready() and no grant becomes usable.
    EXPECT_THROW(run(lab.grants->ready()), std::runtime_error);
    EXPECT_FALSE(lab.grants->available());
}

TEST(FindingPermissionRepository, LeasesEndForGoodWhenAnythingTheyRestOnChanges)
{
    GrantLab lab;
    run(lab.grants->ready());
    const Grant granted = lab.set(alice, true);
    // A contact without a grant yields a null lease and no error, so callers have to test the
    // result.
    EXPECT_EQ(lab.grants->capture(QStringLiteral("zoë")), nullptr);

    // Replaced by an equal grant read back without keeping the held objects.
    std::shared_ptr<FindingPermissionLease> lease = lab.grants->capture(alice);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->permission(), granted);
    EXPECT_TRUE(lease->current());
    // The reload makes new objects. The text is equal, but the lease is tied to the object it
    // captured and therefore ends.
    run(lab.grants->retry());
    EXPECT_EQ(lab.grants->records().at(alice)->text(), granted->text());
    EXPECT_FALSE(lease->current());

    // The access revision changed, and changed back: still ended.
    lease = lab.grants->capture(alice);
    // The value moves from 0 to 1 and back to 0. The lease must not come to life again when it
    // returns.
    lab.access.insert(alice, 1);
    EXPECT_FALSE(lease->current());
    lab.access.insert(alice, 0);
    EXPECT_FALSE(lease->current());

    // A pending native withdrawal of the grant.
    const Grant held = lab.grants->records().at(alice);
    lease = lab.grants->capture(alice);
    EXPECT_TRUE(lease->current());
    wendl::Completer<void> gate = lab.hold();
    // The store is held, so the withdrawal is only pending here, yet access and lease end at once.
    // The commit follows when the gate opens.
    QCoro::Task<> native = lab.grants->withdrawNative(
        FindingNativeRevocation(findingOwner, held->grant(), held->fingerprint(), held->revision()));
    EXPECT_FALSE(lab.grants->allows(alice, fingerprintOf('1')));
    EXPECT_FALSE(lease->current());
    gate.complete();
    run(std::move(native));
    EXPECT_FALSE(lab.grants->records().at(alice)->state());
    // A withdrawn record still exists but cannot be leased.
    EXPECT_EQ(lab.grants->capture(alice), nullptr);
}

TEST(FindingPermissionRepository, NativeWithdrawalsMatchOnlyTheStandingRevisionWithinTheirBounds)
{
    GrantLab lab;
    lab.standing.insert(QStringLiteral("bob"), fingerprintOf('3'));
    run(lab.grants->ready());
    const Grant granted = lab.set(alice, true);
    const Grant bob = lab.set(QStringLiteral("bob"), true);
    std::shared_ptr<FindingPermissionLease> bobLease = lab.grants->capture(QStringLiteral("bob"));

    // The standing revision is 0 and the notice names 7. Grant id and fingerprint match, but the
    // revision has to match as well, so nothing changes.
    run(lab.grants->withdrawNative(FindingNativeRevocation(findingOwner, granted->grant(), granted->fingerprint(), 7)));
    EXPECT_EQ(lab.grants->records().at(alice)->text(), granted->text());
    EXPECT_TRUE(lab.grants->allows(alice, fingerprintOf('1')));

    // A notice for another owner raises, whereas one that merely matches no standing grant is
    // passed over in silence.
    expectError<wendl::FormatError>(
        [&] { run(lab.grants->withdrawNative(FindingNativeRevocation(QString(64, 'b'), granted->grant(), granted->fingerprint(), 0))); },
        QStringLiteral("Foreign native finding withdrawal"));

    run(lab.grants->withdrawNative(FindingNativeRevocation(findingOwner, granted->grant(), granted->fingerprint(), 0)));
    EXPECT_FALSE(lab.grants->records().at(alice)->state());
    EXPECT_EQ(lab.grants->records().at(alice)->revision(), 1);
    // The untouched grant keeps its object, so its lease stays current.
    EXPECT_EQ(lab.grants->records().at(QStringLiteral("bob")), bob);
    // Withdrawing one contact must not rebuild the others, since a replaced object would end their
    // leases too.
    EXPECT_TRUE(bobLease->current());

    // Bounds: 100 pending for one key, 1000 in all.
    wendl::Completer<void> gate = lab.hold();
    std::vector<QCoro::Task<>> pending;
    // Owner and grant id stay fixed, so the key changes only the fingerprint. The keys used below
    // differ from the '1' of alice and the '3' of bob, so none of these notices matches a grant.
    const auto withdrawal = [&](char key, int revision) {
        return lab.grants->withdrawNative(FindingNativeRevocation(findingOwner, granted->grant(), fingerprintOf(key), revision));
    };
    for (int revision = 0; revision < 100; ++revision) {
        pending.push_back(withdrawal('4', revision));
    }
    // Revisions 0 to 99 already fill this key, and 100 would be its 101st entry.
    expectError<wendl::StateError>([&] { run(withdrawal('4', 100)); },
                                   QStringLiteral("Finding withdrawal capacity exhausted"));
    // A notice that could not be kept might have ended any grant, so the whole store closes
    // instead of going on without it.
    EXPECT_FALSE(lab.grants->available());
    // One already pending is no new entry.
    pending.push_back(withdrawal('4', 0));
    // Nine keys with 100 revisions each add 900 to the 100 of key '4', which gives exactly 1000
    // pending.
    for (char key : {'5', '6', '7', '8', '9', 'a', 'b', 'c', 'd'}) {
        for (int revision = 0; revision < 100; ++revision) {
            pending.push_back(withdrawal(key, revision));
        }
    }
    // Key 'e' has no entry of its own, so it is the total that refuses this one and not the bound
    // per key.
    expectError<wendl::StateError>([&] { run(withdrawal('e', 0)); },
                                   QStringLiteral("Finding withdrawal capacity exhausted"));
    gate.complete();
    for (QCoro::Task<> &task : pending) {
        run(std::move(task));
    }
    // After the pending withdrawals are done, ready() makes the store usable again, and the grant
    // of bob has survived because no notice matched it.
    run(lab.grants->ready());
    EXPECT_TRUE(lab.grants->allows(QStringLiteral("bob"), fingerprintOf('3')));
}

} // namespace
} // namespace wendloper
