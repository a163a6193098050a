/*
 * Checks how the community policy loads its settings, changes them and decides from them what is
 * shown. The tests plant values in the preference store, drive the policy's coroutines to their
 * end, and compare three things: its lists and flags, what the store holds, and which writes were
 * attempted. Changes follow one pattern: the new value is written first, and state and
 * notifications follow only if the write succeeds. Holding the store keeps writes pending, which
 * shows the order of queued changes and what closing waits for. Making writes fail shows that
 * nothing is left half changed.
 */
#include "service/account/community_policy_service.h"

#include "model/message.h"
#include "service/storage/feature_store.h"
#include "testing/fake_preference_store.h"

#include "wendloper/service/storage/database_test_support.h"
#include "core/bytes.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

using Policy = CommunityPolicyService;

// The policy names its keys as C strings, while the store is asked with QString.
QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Counts from zero: numbered("author-", 3) gives author-0, author-1 and author-2.
QStringList numbered(const char *prefix, int count)
{
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        ids.append(QString::fromLatin1(prefix) + QString::number(i));
    }
    return ids;
}

// A valid Bitchat content id.
QString bitchatId(char digit)
{
    // The id is valid only for a digit from 0 to 9 or a to f; the tests of refused ids build
    // theirs directly.
    return QString(64, QLatin1Char(digit));
}

// The author's id is the same for every report. Reporting does not mute this author by itself:
// only an id passed to report() as a separate argument is muted.
ReportedContent reported(QString id)
{
    wendl::PeerProfile author;
    author.id = QStringLiteral("author-1");
    author.name = QStringLiteral("Author");
    return {std::move(id), QStringLiteral("reported text"), author};
}

// The service over a fake preference store and a real database file.
struct PolicyFixture : DatabaseFixture {
    FakePreferenceStore preferences;
    FeatureStore records{*service};
    // Declared last, so it is destroyed before the store and the records it was built with.
    std::unique_ptr<Policy> policy = std::make_unique<Policy>(preferences, records);

    // Loads with the current terms accepted.
    void loadAccepted()
    {
        // The version has to be stored before ready(), since the load decides whether the terms
        // count as accepted. Planting values with put() does not show up in writes(), so tests
        // count from zero after this.
        preferences.put(key(Policy::kTermsVersionKey), qint64(3));
        run(policy->ready());
    }
    QStringList stored(const char *name) const { return preferences.value(key(name)).toStringList(); }
};

// Counts the change notifications of one list.
struct Notifications {
    int count = 0;
    QMetaObject::Connection connection;
    Notifications(Policy &policy, void (Policy::*signal)())
    {
        // The lambda keeps the address of this object, so the counter has to stay where it was
        // made. The tests declare it after the fixture, and it is therefore disconnected before
        // the policy goes.
        connection = QObject::connect(&policy, signal, [this] { ++count; });
    }
    ~Notifications() { QObject::disconnect(connection); }
};

} // namespace

// Version 3 is current and only 2, the one right before it, counts as earlier terms. Version 1 and
// the unknown 4 are treated like no acceptance at all.
TEST(CommunityPolicyLoad, StoredTermsVersionDecidesAcceptedAndEarlierTerms)
{
    const struct {
        const char *name;
        std::optional<QVariant> stored;
        bool accepted;
        bool earlier;
    } cases[] = {
        {"current version", QVariant(qint64(3)), true, false},
        {"earlier version", QVariant(qint64(2)), false, true},
        {"older version", QVariant(qint64(1)), false, false},
        {"newer version", QVariant(qint64(4)), false, false},
        {"absent", std::nullopt, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyFixture f;
        if (c.stored) {
            f.preferences.put(key(Policy::kTermsVersionKey), *c.stored);
        }
        // Building the service reads nothing yet; the load begins with ready().
        EXPECT_FALSE(f.policy->loaded());
        run(f.policy->ready());
        EXPECT_TRUE(f.policy->loaded());
        EXPECT_EQ(f.policy->termsAccepted(), c.accepted);
        EXPECT_EQ(f.policy->acceptedEarlierTerms(), c.earlier);
    }
}

TEST(CommunityPolicyLoad, ReadsStoredValuesAsTheyAreAndRemovesWhatAnOlderVersionLeft)
{
    PolicyFixture f;
    f.preferences.put(key(Policy::kPublicNoticeKey), true);
    // Stored lists are taken as they are, over their bounds included.
    const QStringList muted = numbered("author-", 300);
    f.preferences.put(key(Policy::kMutedKey), muted);
    f.preferences.put(key(Policy::kHiddenKey), QStringList{QStringLiteral("post-1")});
    f.preferences.put(key(Policy::kBitchatHiddenKey), QStringList{QStringLiteral("NOT-HEX")});
    f.preferences.put(key(Policy::kLegacyFilterKey), true);
    f.preferences.put(key(Policy::kLegacyFilterWordsKey), QStringList{QStringLiteral("word")});
    run(f.records.put(QStringLiteral("reports"), QStringLiteral("r1"), QStringLiteral("{\"id\":\"r1\"}")));
    run(f.records.put(QStringLiteral("reports"), QStringLiteral("r2"), QStringLiteral("{\"id\":\"r2\"}")));
    // Shares its id with a report but sits in another namespace, so it shows that the clean-up
    // goes by namespace and not by id.
    run(f.records.put(QStringLiteral("other"), QStringLiteral("r1"), QStringLiteral("kept")));

    run(f.policy->ready());
    EXPECT_TRUE(f.policy->publicNoticeAcknowledged());
    EXPECT_EQ(f.policy->mutedAuthorIds(), muted);
    EXPECT_EQ(f.policy->hiddenContentIds(), QStringList{QStringLiteral("post-1")});
    EXPECT_EQ(f.policy->hiddenBitchatIds(), QStringList{QStringLiteral("NOT-HEX")});

    EXPECT_FALSE(f.preferences.contains(key(Policy::kLegacyFilterKey)));
    EXPECT_FALSE(f.preferences.contains(key(Policy::kLegacyFilterWordsKey)));
    // Reads the table over a connection of its own, so the result does not depend on the store
    // under test.
    auto raw = f.raw();
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT namespace, id FROM feature_records ORDER BY namespace")),
              QStringList{QStringLiteral("other|r1")});
    // The same future for every caller; the load ran once.
    EXPECT_TRUE(f.policy->ready().isReady());
}

// With the database closed, the old reports cannot be listed. That clean-up may be left undone,
// but the settings still have to load and the old preference still has to go.
TEST(CommunityPolicyLoad, FailingLegacyReportsListingStillCompletesTheLoad)
{
    PolicyFixture f;
    f.preferences.put(key(Policy::kTermsVersionKey), qint64(3));
    f.preferences.put(key(Policy::kLegacyFilterKey), true);
    run(f.service->close());

    run(f.policy->ready());
    EXPECT_TRUE(f.policy->loaded());
    EXPECT_TRUE(f.policy->termsAccepted());
    EXPECT_FALSE(f.preferences.contains(key(Policy::kLegacyFilterKey)));
}

// Traced for the muted authors: the store holds 0 to 255, which is full. Adding 1 again gives 0,
// 2, ..., 255, 1, still 256 entries. Adding "newest" then drops 0 and leaves 2, ..., 255, 1,
// newest. The other lists follow the same rule with a bound of 512.
TEST(CommunityPolicyLists, BoundedChangeMovesRepeatsToTheEndAndDropsTheOldest)
{
    const QString fresh = QStringLiteral("newest");
    const struct {
        const char *name;
        const char *key;
        int bound;
        // Each list grows through its own public call; for hidden contents that is a report, as
        // there is no plain call for hiding in these tests.
        std::function<QCoro::Task<>(Policy &, QString)> add;
        QStringList (Policy::*list)() const;
    } cases[] = {
        {"muted authors", Policy::kMutedKey, 256, [](Policy &p, QString id) { return p.mute(id, true); },
         &Policy::mutedAuthorIds},
        {"hidden contents", Policy::kHiddenKey, 512,
         [](Policy &p, QString id) { return p.report(reported(id), QStringLiteral("area")); },
         &Policy::hiddenContentIds},
        {"hidden Bitchat messages", Policy::kBitchatHiddenKey, 512,
         [](Policy &p, QString id) { return p.hideBitchat(id, true); }, &Policy::hiddenBitchatIds},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as text through string_view; two C strings compared directly would only compare
        // addresses.
        const bool bitchat = std::string_view(c.key) == Policy::kBitchatHiddenKey;
        QStringList full;
        for (int i = 0; i < c.bound; ++i) {
            // Bitchat ids must be 64 lowercase hex digits, so the number is padded: 12 becomes 62
            // zeros followed by 12.
            full.append(bitchat ? QString::number(i).rightJustified(64, QLatin1Char('0')) : QString::number(i));
        }
        PolicyFixture f;
        f.preferences.put(key(c.key), full);
        // Reports and Bitchat hides need the accepted terms. The list is planted before this,
        // since this is where it is read.
        f.loadAccepted();

        // Adding an id that is there already moves it to the newest place without growing.
        const QString second = full.at(1);
        run(c.add(*f.policy, second));
        QStringList expected = full;
        expected.removeAt(1);
        expected.append(second);
        EXPECT_EQ(((*f.policy).*c.list)(), expected);
        EXPECT_EQ(f.stored(c.key), expected);

        // One more than the bound drops the oldest.
        const QString added = bitchat ? bitchatId('f') : fresh;
        run(c.add(*f.policy, added));
        const QStringList after = ((*f.policy).*c.list)();
        EXPECT_EQ(after.size(), c.bound);
        EXPECT_EQ(after.last(), added);
        EXPECT_FALSE(after.contains(full.first()));
        EXPECT_EQ(f.stored(c.key), after);
    }
}

// Two of the rows change nothing in their list, yet they write it and so have to fail like the
// others. The report fails at its first write, the hide.
TEST(CommunityPolicyLists, FailedWriteRaisesAndLeavesListsAndStoreAsTheyWere)
{
    const struct {
        const char *name;
        std::function<QCoro::Task<>(Policy &)> change;
    } cases[] = {
        {"mute", [](Policy &p) { return p.mute(QStringLiteral("author-2"), true); }},
        {"unmute an author who is not muted", [](Policy &p) { return p.mute(QStringLiteral("nobody"), false); }},
        {"unhide an id that is not hidden", [](Policy &p) { return p.unhide(QStringLiteral("nothing")); }},
        {"hide a Bitchat message", [](Policy &p) { return p.hideBitchat(bitchatId('b'), true); }},
        {"report", [](Policy &p) { return p.report(reported(QStringLiteral("post-2")), QStringLiteral("group")); }},
    };
    const QStringList muted{QStringLiteral("author-1")};
    const QStringList hidden{QStringLiteral("post-1")};
    const QStringList bitchat{bitchatId('a')};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyFixture f;
        f.preferences.put(key(Policy::kMutedKey), muted);
        f.preferences.put(key(Policy::kHiddenKey), hidden);
        f.preferences.put(key(Policy::kBitchatHiddenKey), bitchat);
        f.loadAccepted();
        // The counters are attached after the load, so they see only what the change itself sends
        // out.
        Notifications mutedChanges(*f.policy, &Policy::mutedAuthorIdsChanged);
        Notifications hiddenChanges(*f.policy, &Policy::hiddenContentIdsChanged);
        Notifications bitchatChanges(*f.policy, &Policy::hiddenBitchatIdsChanged);
        f.preferences.setFailWrites(true);

        expectError<wendl::StateError>([&] { run(c.change(*f.policy)); },
                                       QStringLiteral("Community setting could not be saved"));
        // The refused attempt is counted, so one entry means that the change tried once and
        // neither repeated the write nor went on to another list.
        EXPECT_EQ(f.preferences.writes().size(), 1);
        EXPECT_EQ(f.policy->mutedAuthorIds(), muted);
        EXPECT_EQ(f.policy->hiddenContentIds(), hidden);
        EXPECT_EQ(f.policy->hiddenBitchatIds(), bitchat);
        EXPECT_EQ(f.stored(Policy::kMutedKey), muted);
        EXPECT_EQ(f.stored(Policy::kHiddenKey), hidden);
        EXPECT_EQ(f.stored(Policy::kBitchatHiddenKey), bitchat);
        // Listeners must hear nothing either: a notification here would announce a change that was
        // taken back or never happened.
        EXPECT_EQ(mutedChanges.count + hiddenChanges.count + bitchatChanges.count, 0);
    }
}

// Storing and notifying are counted apart, because they differ when a change leaves the list as it
// was: it is written again, but nobody is notified.
TEST(CommunityPolicyLists, EveryChangeIsStoredAndNotifiedOnce)
{
    PolicyFixture f;
    f.preferences.put(key(Policy::kHiddenKey), QStringList{QStringLiteral("post-1")});
    run(f.policy->ready());
    Notifications mutedChanges(*f.policy, &Policy::mutedAuthorIdsChanged);
    Notifications hiddenChanges(*f.policy, &Policy::hiddenContentIdsChanged);

    // Neither mute nor unhide needs the terms.
    run(f.policy->mute(QStringLiteral("author-1"), true));
    run(f.policy->mute(QStringLiteral("author-2"), true));
    EXPECT_EQ(mutedChanges.count, 2);
    run(f.policy->mute(QStringLiteral("author-1"), false));
    EXPECT_EQ(f.policy->mutedAuthorIds(), QStringList{QStringLiteral("author-2")});
    EXPECT_EQ(mutedChanges.count, 3);

    // Removing what is not there still writes the list, which does not change.
    run(f.policy->mute(QStringLiteral("nobody"), false));
    run(f.policy->unhide(QStringLiteral("nothing")));
    // Three mute calls that changed the list and two calls that did not make five writes.
    EXPECT_EQ(f.preferences.writes().size(), 5);
    EXPECT_EQ(f.preferences.writes().last(),
              std::make_pair(key(Policy::kHiddenKey), QVariant(QStringList{QStringLiteral("post-1")})));
    EXPECT_EQ(mutedChanges.count, 3);
    EXPECT_EQ(hiddenChanges.count, 0);

    run(f.policy->unhide(QStringLiteral("post-1")));
    EXPECT_TRUE(f.policy->hiddenContentIds().isEmpty());
    // Taking out the last entry stores an empty list, so the entry does not come back at the next
    // load.
    EXPECT_TRUE(f.stored(Policy::kHiddenKey).isEmpty());
    EXPECT_EQ(hiddenChanges.count, 1);
}

// A change queued before the load has read the lists used to copy the empty initial list over
// the stored one.
TEST(CommunityPolicyLists, ChangeBeforeTheLoadKeepsTheStoredEntries)
{
    PolicyFixture f;
    f.preferences.put(key(Policy::kMutedKey), QStringList{QStringLiteral("a")});
    f.preferences.put(key(Policy::kHiddenKey), QStringList{QStringLiteral("x"), QStringLiteral("y")});

    // No ready() comes before this call: the change itself has to bring about the load and wait
    // for it, and only then add "b" behind the stored "a".
    run(f.policy->mute(QStringLiteral("b"), true));
    EXPECT_TRUE(f.policy->loaded());
    EXPECT_EQ(f.stored(Policy::kMutedKey), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    // A fixture of its own, because the first policy has loaded by now and could no longer show
    // the early case for unhide().
    PolicyFixture g;
    g.preferences.put(key(Policy::kHiddenKey), QStringList{QStringLiteral("x"), QStringLiteral("y")});
    run(g.policy->unhide(QStringLiteral("x")));
    EXPECT_EQ(g.stored(Policy::kHiddenKey), QStringList{QStringLiteral("y")});
}

// The store starts with version 2. A failed write must leave the terms unaccepted, without a
// notification, so the user is asked again.
TEST(CommunityPolicyTerms, AgreeStoresTheCurrentVersionOnlyWhenTheWriteSucceeds)
{
    PolicyFixture f;
    f.preferences.put(key(Policy::kTermsVersionKey), qint64(2));
    run(f.policy->ready());
    Notifications changes(*f.policy, &Policy::termsAcceptedChanged);

    f.preferences.setFailWrites(true);
    expectError<wendl::StateError>([&] { run(f.policy->agree()); }, QStringLiteral("Terms could not be saved"));
    EXPECT_FALSE(f.policy->termsAccepted());
    EXPECT_EQ(changes.count, 0);

    f.preferences.setFailWrites(false);
    run(f.policy->agree());
    EXPECT_TRUE(f.policy->termsAccepted());
    // Agreeing does not clear this: it goes on telling that the load found version 2, even though
    // version 3 is now stored.
    EXPECT_TRUE(f.policy->acceptedEarlierTerms());
    EXPECT_EQ(f.preferences.getInt(key(Policy::kTermsVersionKey)), 3);
    EXPECT_EQ(changes.count, 1);
}

// Nothing is stored and ready() is not called first. Once agree() has ended the load is done too,
// and it has not replaced the new acceptance with the absent stored one.
TEST(CommunityPolicyTerms, AgreeBeforeTheLoadWaitsForIt)
{
    PolicyFixture f;
    run(f.policy->agree());
    EXPECT_TRUE(f.policy->loaded());
    EXPECT_TRUE(f.policy->termsAccepted());
}

// Unlike agree() and the list changes, the notice neither waits for the load nor starts it, as the
// last check shows. A refused write leaves it unacknowledged here too.
TEST(CommunityPolicyTerms, PublicNoticeIsStoredWithoutTheLoad)
{
    PolicyFixture f;
    f.preferences.setFailWrites(true);
    expectError<wendl::StateError>([&] { run(f.policy->acknowledgePublicNotice()); },
                                   QStringLiteral("Public notice could not be saved"));
    EXPECT_FALSE(f.policy->publicNoticeAcknowledged());

    f.preferences.setFailWrites(false);
    run(f.policy->acknowledgePublicNotice());
    EXPECT_TRUE(f.policy->publicNoticeAcknowledged());
    EXPECT_EQ(f.preferences.getBool(key(Policy::kPublicNoticeKey)), true);
    EXPECT_FALSE(f.policy->loaded());
}

// A report is checked as a whole before anything is written. The kind is compared exactly, so
// "Area" is refused where "area" is known.
TEST(CommunityPolicyReport, InvalidReportStoresNothing)
{
    const struct {
        const char *name;
        bool accepted;
        const char *kind;
    } cases[] = {
        {"before the terms", false, "area"},
        {"earlier terms only", false, "profile"},
        {"unknown kind", true, "post"},
        {"kind in another case", true, "Area"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyFixture f;
        if (c.accepted) {
            f.loadAccepted();
        } else {
            // Version 2 counts as earlier terms, which are not enough for a report. No load is run
            // beforehand in these rows.
            f.preferences.put(key(Policy::kTermsVersionKey), qint64(2));
        }
        expectError<wendl::ArgumentError>(
            [&] {
                // An author to mute is passed as well, so a refusal that came only after part of
                // the work would show in the muted list.
                run(f.policy->report(reported(QStringLiteral("post-1")), QString::fromLatin1(c.kind),
                                     QStringLiteral("author-1")));
            },
            QStringLiteral("Invalid report"));
        EXPECT_TRUE(f.preferences.writes().isEmpty());
        EXPECT_TRUE(f.policy->hiddenContentIds().isEmpty());
        EXPECT_TRUE(f.policy->mutedAuthorIds().isEmpty());
    }
}

// The order matters when a write fails: the mute must not take effect for content that could not
// be hidden.
TEST(CommunityPolicyReport, HidesFirstAndMutesOnlyAfterTheHideIsStored)
{
    PolicyFixture f;
    f.loadAccepted();
    run(f.policy->report(reported(QStringLiteral("post-1")), QStringLiteral("area"), QStringLiteral("alias-1")));
    ASSERT_EQ(f.preferences.writes().size(), 2);
    EXPECT_EQ(f.preferences.writes().at(0).first, key(Policy::kHiddenKey));
    EXPECT_EQ(f.preferences.writes().at(1).first, key(Policy::kMutedKey));
    EXPECT_TRUE(f.policy->isHidden(QStringLiteral("post-1")));
    // The muted id is the one passed to report(), alias-1, and not the id in the reported content,
    // author-1.
    EXPECT_EQ(f.policy->mutedAuthorIds(), QStringList{QStringLiteral("alias-1")});

    // Without an author to mute, only the content is hidden.
    run(f.policy->report(reported(QStringLiteral("profile:peer-1")), QStringLiteral("profile")));
    EXPECT_EQ(f.preferences.writes().size(), 3);

    f.preferences.setFailWrites(true);
    expectError<wendl::StateError>(
        [&] {
            run(f.policy->report(reported(QStringLiteral("post-2")), QStringLiteral("private"),
                                 QStringLiteral("author-2")));
        },
        QStringLiteral("Community setting could not be saved"));
    // The fourth attempt is the refused hide. A fifth would mean that the mute was tried all the
    // same.
    EXPECT_EQ(f.preferences.writes().size(), 4);
    EXPECT_EQ(f.policy->mutedAuthorIds(), QStringList{QStringLiteral("alias-1")});
    EXPECT_EQ(f.stored(Policy::kMutedKey), QStringList{QStringLiteral("alias-1")});
}

// The invalid report stands between two valid ones on purpose: its error belongs to its own caller
// and must not stop the changes queued behind it.
TEST(CommunityPolicyReport, ChangesIssuedTogetherLandInCallOrderAndAFailureBlocksNothing)
{
    PolicyFixture f;
    f.loadAccepted();
    // While the store is held no write can finish, so all four calls are made before the first one
    // is done. If they worked on copies of the same old list, post-2 would overwrite post-1.
    f.preferences.hold();
    QCoro::Task<> first = f.policy->report(reported(QStringLiteral("post-1")), QStringLiteral("area"));
    QCoro::Task<> invalid = f.policy->report(reported(QStringLiteral("post-x")), QStringLiteral("post"));
    QCoro::Task<> second = f.policy->report(reported(QStringLiteral("post-2")), QStringLiteral("group"));
    QCoro::Task<> mute = f.policy->mute(QStringLiteral("author-1"), true);
    f.preferences.release();

    run(std::move(first));
    expectError<wendl::ArgumentError>([&] { run(std::move(invalid)); }, QStringLiteral("Invalid report"));
    run(std::move(second));
    run(std::move(mute));
    EXPECT_EQ(f.policy->hiddenContentIds(), (QStringList{QStringLiteral("post-1"), QStringLiteral("post-2")}));
    EXPECT_EQ(f.stored(Policy::kHiddenKey), (QStringList{QStringLiteral("post-1"), QStringLiteral("post-2")}));
    EXPECT_EQ(f.stored(Policy::kMutedKey), QStringList{QStringLiteral("author-1")});
}

// An id has to be exactly 64 characters from 0 to 9 and a to f, so 63, 65, capitals and "g" are
// all refused.
TEST(CommunityPolicyBitchat, HideNeedsTheTermsAndALowercaseHexId)
{
    const struct {
        const char *name;
        bool accepted;
        QString id;
    } cases[] = {
        {"uppercase hex", true, QString(64, QLatin1Char('A'))},
        {"too short", true, QString(63, QLatin1Char('a'))},
        {"too long", true, QString(65, QLatin1Char('a'))},
        {"not hex", true, QString(64, QLatin1Char('g'))},
        {"before the terms", false, bitchatId('a')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyFixture f;
        if (c.accepted) {
            f.loadAccepted();
        }
        // Unhiding is refused under the same conditions as hiding, so an invalid id cannot even
        // cause a write of the unchanged list.
        for (bool hidden : {true, false}) {
            expectError<wendl::ArgumentError>([&] { run(f.policy->hideBitchat(c.id, hidden)); },
                                              QStringLiteral("Unavailable local foreign content choice"));
        }
        EXPECT_TRUE(f.preferences.writes().isEmpty());
    }

    PolicyFixture f;
    f.loadAccepted();
    run(f.policy->hideBitchat(bitchatId('a'), true));
    run(f.policy->hideBitchat(bitchatId('b'), true));
    EXPECT_TRUE(f.policy->isBitchatHidden(bitchatId('a')));
    run(f.policy->hideBitchat(bitchatId('a'), false));
    EXPECT_FALSE(f.policy->isBitchatHidden(bitchatId('a')));
    EXPECT_EQ(f.stored(Policy::kBitchatHiddenKey), QStringList{bitchatId('b')});
}

// The parameters come as m, f, direction, o, p, while the array that is hashed holds o, p, f, 1 or
// 0, m. The digests are written out because hidden ids are stored: with any other order, spacing
// or form of the direction, ids stored earlier would no longer match their messages.
TEST(CommunityPolicyBitchat, ContentIdHashesTheCompactArrayWithTheDirectionAsANumber)
{
    // printf '%s' '["o","p","f",1,"m"]' | sha256sum
    EXPECT_EQ(Policy::bitchatContentId(QStringLiteral("m"), QStringLiteral("f"), true, QStringLiteral("o"),
                                       QStringLiteral("p")),
              QStringLiteral("76695a4563dcbec536abc4ce7291f6623456d4c5f16b8b419948dd49ccb984ba"));
    // printf '%s' '["o","p","f",0,"m"]' | sha256sum
    EXPECT_EQ(Policy::bitchatContentId(QStringLiteral("m"), QStringLiteral("f"), false, QStringLiteral("o"),
                                       QStringLiteral("p")),
              QStringLiteral("545e6cfd58bc5d842762ad2d3fde4d634568ef4ef45b143002349b88c857e767"));

    const QString base = Policy::bitchatContentId(QStringLiteral("msg"), QStringLiteral("fp"), true,
                                                  QStringLiteral("owner"), QStringLiteral("persona"));
    // The result has the form that hideBitchat() asks for, so it can be passed on as it is.
    EXPECT_TRUE(wendl::isLowerHex(base, 64));
    // Each entry differs from the base in one input only: the direction, the persona or the owner.
    // A message hidden for one persona is therefore not hidden for another.
    for (const QString &other : {
             Policy::bitchatContentId(QStringLiteral("msg"), QStringLiteral("fp"), false, QStringLiteral("owner"),
                                      QStringLiteral("persona")),
             Policy::bitchatContentId(QStringLiteral("msg"), QStringLiteral("fp"), true, QStringLiteral("owner"),
                                      QStringLiteral("persona-2")),
             Policy::bitchatContentId(QStringLiteral("msg"), QStringLiteral("fp"), true, QStringLiteral("owner-2"),
                                      QStringLiteral("persona")),
         }) {
        EXPECT_NE(other, base);
    }
}

// The same text is used as the message id and as the persona, so it passes through two places of
// the array. The expected hash comes from the general JSON writer and not from fixed digests.
TEST(CommunityPolicyBitchat, ContentIdIsTheHashOfTheWrittenArrayForEveryKindOfText)
{
    // Plain ASCII ids take a shorter road than text the writer escapes; both must hash the bytes
    // the JSON writer makes.
    const QString hex = QString(64, QLatin1Char('a'));
    // The long row holds printable ASCII that needs no escape; quote, backslash, tab and newline
    // do need one. 0x7F is the last ASCII code, the accented letter lies beyond it, and the emoji
    // takes two QChar units.
    const QString cases[] = {
        QString(),
        hex,
        QStringLiteral(" ~!#$%&'()*+,-./:;<=>?@[]^_`{|}"),
        QStringLiteral("quote \" inside"),
        QStringLiteral("back\\slash"),
        QStringLiteral("tab\tand\nnewline"),
        QString(QChar(0x7F)),
        QStringLiteral("caf\u00e9"),
        QStringLiteral("\U0001F600"),
    };
    for (const QString &text : cases) {
        SCOPED_TRACE(text.toStdString());
        for (const bool outgoing : {false, true}) {
            // The direction goes in as an integer, because a bool would be written as true or
            // false and give another hash.
            const QByteArray written = wendl::json::write(wendl::Json::array({
                wendl::json::fromString(QStringLiteral("owner")), wendl::json::fromString(text),
                wendl::json::fromString(hex), std::int64_t(outgoing ? 1 : 0), wendl::json::fromString(text)}));
            EXPECT_EQ(Policy::bitchatContentId(text, hex, outgoing, QStringLiteral("owner"), text),
                      wendl::hexEncode(wendl::crypto::sha256(written)));
        }
    }
}

// The lists are planted so that the reasons can be told apart: reported-peer has only a hidden
// profile, while muted-peer is muted and has a hidden profile as well.
TEST(CommunityPolicyQueries, HiddenAndMutedDecideWhatShows)
{
    PolicyFixture f;
    f.preferences.put(key(Policy::kMutedKey), QStringList{QStringLiteral("muted-peer")});
    f.preferences.put(key(Policy::kHiddenKey),
                      QStringList{QStringLiteral("hidden-message"), QStringLiteral("profile:reported-peer"),
                                  QStringLiteral("profile:muted-peer"), QStringLiteral("hidden-post")});
    f.loadAccepted();

    auto message = [](const char *from, bool sent, const char *uniqueId) {
        Message m(wendl::Timestamp::fromMillis(1), QString::fromLatin1(from), QStringLiteral("Name"), sent,
                  QStringLiteral("to"), QStringLiteral("To"));
        m.uniqueId = QString::fromLatin1(uniqueId);
        return m;
    };
    // The user's own sent messages are shown even if their id is hidden or their author muted; the
    // same two are left out when they were received.
    EXPECT_TRUE(f.policy->showsPrivateMessage(message("peer", true, "hidden-message")));
    EXPECT_TRUE(f.policy->showsPrivateMessage(message("muted-peer", true, "any")));
    EXPECT_FALSE(f.policy->showsPrivateMessage(message("peer", false, "hidden-message")));
    EXPECT_FALSE(f.policy->showsPrivateMessage(message("muted-peer", false, "any")));
    EXPECT_TRUE(f.policy->showsPrivateMessage(message("peer", false, "any")));

    auto post = [](const char *id, const char *author) {
        return wendl::Json{{"id", id}, {"author", author}, {"message", "text"}};
    };
    EXPECT_FALSE(f.policy->showsGroupMessage(post("hidden-post", "peer")));
    EXPECT_FALSE(f.policy->showsGroupMessage(post("post", "muted-peer")));
    EXPECT_TRUE(f.policy->showsGroupMessage(post("post", "peer")));
    // A post without an id or an author matches neither list and is shown.
    EXPECT_TRUE(f.policy->showsGroupMessage(wendl::Json::object()));

    EXPECT_EQ(Policy::profileContentId(QStringLiteral("peer")), QStringLiteral("profile:peer"));
    EXPECT_FALSE(f.policy->showsProfile(QStringLiteral("reported-peer")));
    EXPECT_FALSE(f.policy->showsProfile(QStringLiteral("muted-peer")));
    EXPECT_TRUE(f.policy->showsProfile(QStringLiteral("peer")));
    EXPECT_TRUE(f.policy->isHidden(QStringLiteral("hidden-post")));
    // Ids are compared whole: hidden-message is in the list, but a longer id that starts with it
    // is not hidden.
    EXPECT_FALSE(f.policy->isHidden(QStringLiteral("hidden-message-2")));

    // Undoing a profile report does not undo the mute.
    run(f.policy->unhide(Policy::profileContentId(QStringLiteral("muted-peer"))));
    run(f.policy->unhide(Policy::profileContentId(QStringLiteral("reported-peer"))));
    EXPECT_FALSE(f.policy->showsProfile(QStringLiteral("muted-peer")));
    EXPECT_TRUE(f.policy->showsProfile(QStringLiteral("reported-peer")));
}

// Closing must not cut off a change that was already accepted; the mute still has to reach the
// store.
TEST(CommunityPolicyLifecycle, CloseWaitsForTheQueuedChanges)
{
    PolicyFixture f;
    run(f.policy->ready());
    f.preferences.hold();
    QCoro::Task<> muting = f.policy->mute(QStringLiteral("author-1"), true);
    // Shared into a future so that its state can be asked without waiting for it, which would
    // never end while the store is held.
    wendl::Future<void> closing = wendl::share(f.policy->onClose());
    wendl::test::settle();
    // The policy counts as closed as soon as closing has begun, while the close itself is still
    // waiting for the write.
    EXPECT_TRUE(f.policy->closed());
    EXPECT_FALSE(closing.isReady());

    f.preferences.release();
    run(closing);
    run(std::move(muting));
    EXPECT_EQ(f.stored(Policy::kMutedKey), QStringList{QStringLiteral("author-1")});
}
