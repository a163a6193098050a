// The "Everyone" photo choice over a real SQLite file, a real age gate on a manual local clock, and
// the real sociable mode switch: the approval policy, saves through the owner, withdrawals and
// their intent record.
#include "service/social/public_photo_approval_owner.h"

#include "service/account/age_gate_service.h"
#include "service/attachments/media_optimization_service.h"
#include "service/core/app_services.h"
#include "service/social/sociable_mode_store.h"
#include "service/storage/feature_store.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_preference_store.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/profile_photos.h"
#include "wendloper/service/storage/database_test_support.h"

#include <gtest/gtest.h>

#include <QTimeZone>

namespace wendloper {
namespace {

using wendl::ProfileVisibility;
using wendl::PublicProfilePhotoApproval;
using wendl::SocialProfile;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;
using wendl::test::thumbnailOf;

// Sixty-four lowercase hex digits, the form SociableModeStore demands of an owner. A string of
// another length or in upper case would make open throw before a test began.
const QString owner = QString(64, 'a');
// Every age and approval day below is reckoned from this fixed date, so results do not depend on
// the day the tests run. With adultBirth the gate sees a person of 26.
const QDate today(2026, 6, 15);
const QDate adultBirth(2000, 3, 1);

// Its check always agrees. Each request gets a new object because an action can be claimed only
// once, so a shared one would be refused on its second use.
SocialProfileActionPtr gesture()
{
    return std::make_shared<SocialProfileAction>([] { return true; });
}

SocialProfile withPhoto(ProfileVisibility visibility)
{
    return SocialProfile().copyWith({.photoVisibility = visibility});
}

// One account's services over a database file. The store, age gate, clock and contacts live as
// long as the lab, while profiles, mode and photos sit behind pointers so that reopen can replace
// them and make them load from disk again. The owner holds references to the others, which fixes
// the order in open and shut.
struct OwnerLab : test::DatabaseFixture {
    AppServices services;
    MediaOptimizationService media{services};
    FeatureStore store{*service};
    FakePreferenceStore preferences;
    // Starts at noon on the fixed date, well away from either midnight. Tests move the day with
    // setWallClock.
    wendl::ManualTimeSource clock{wendl::Timestamp::fromDateTime(QDateTime(today, QTime(12, 0)))};
    std::unique_ptr<AgeGateService> gate = std::make_unique<AgeGateService>(DeviceAgeRecordStore(preferences), clock);
    FakeContactAccess contacts;
    bool account = true;
    std::unique_ptr<SocialProfileService> profiles;
    std::shared_ptr<SociableModeStore> mode;
    std::shared_ptr<PublicPhotoApprovalOwner> photos;
    // Errors the owner passes to its reporting callback. A withdrawal started by a signal has no
    // caller to throw to, so a test must look here to see that it went well.
    std::vector<std::exception_ptr> reported;

    explicit OwnerLab(QDate birth = adultBirth)
    {
        // The age is decided before open, so the owner starts from a settled gate and a later
        // submit reaches it as a change.
        run(gate->ready());
        run(gate->submit(birth));
        open();
    }
    ~OwnerLab()
    {
        // The three services go first, since they use both the gate and the database behind the
        // store. The database closes last.
        shut();
        run(gate->onClose());
        run(service->close());
    }

    void open()
    {
        // Account, age and time are passed as functions that read the lab's members on each call,
        // so a test can change them without building the service again.
        profiles = std::make_unique<SocialProfileService>(
            [this] { return account; }, [] { return nullptr; }, [] { return false; },
            [this]() -> std::optional<std::int64_t> { return gate->age(); },
            [] { return wendl::WaveAgeBand::adults; }, [this] { return clock.now(); }, owner, media, services,
            store);
        mode = std::make_shared<SociableModeStore>(
            store, owner,
            SociableModeStore::Callbacks{[this] { return account; }, [] { return true; },
                                         [] { return std::shared_ptr<const void>(); }});
        // Built last because it takes references to the two services created just above. It must
        // get the same AppServices as profiles, or its constructor throws.
        photos = std::make_shared<PublicPhotoApprovalOwner>(PublicPhotoApprovalOwner::Collaborators{
            *profiles, *mode, *gate, contacts, [this] { return account; },
            [this](std::exception_ptr error) { reported.push_back(error); }, services});
        photos->onInit();
    }
    void shut()
    {
        // The reverse of open: the owner stops before the mode and the profiles it refers to, so
        // nothing it still has running meets a closed service.
        run(photos->onClose());
        run(mode->close());
        run(profiles->onClose());
    }
    // Stands in for an application restart. What was held only in memory is gone, and the new
    // services know just what the database file holds. Run ready on the owner before looking at
    // its state or at committed.
    void reopen()
    {
        shut();
        open();
    }

    // Loaded, sociable mode on and the committed profile "Everyone" with a photo and approval.
    void approveWithPhoto()
    {
        run(photos->ready());
        // The mode has to be on before the save, because an approval is tied to the token of the
        // committed sociable choice. settle then lets the owner take in the change before the
        // generation is read.
        ASSERT_TRUE(run(mode->setEnabled(true, gesture())));
        settle();
        run(photos->saveProfile(gesture(), std::nullopt, profiles->generation(), thumbnailOf(2000), true,
                                withPhoto(ProfileVisibility::everyone)));
        ASSERT_TRUE(photos->approved());
    }
    // Empty when no withdrawal is under way. The record exists only between the start of a
    // withdrawal and its completion.
    std::optional<QString> intent()
    {
        return run(store.read(photos->withdrawalNamespace(), QStringLiteral("withdrawal")));
    }
    // Writes the text as it stands, past the owner, so that a test can plant a record the owner
    // itself would not produce.
    void putIntent(const QString &text) { run(store.put(photos->withdrawalNamespace(), QStringLiteral("withdrawal"), text)); }
    // Dereferences without a check, so a profile must already be loaded or saved.
    LocalSocialProfileRecord committed() { return *profiles->committed(); }
    // Writes the committed record again with another approval, behind the owner's back.
    void storeApproval(std::optional<PublicProfilePhotoApproval> approval)
    {
        // Deadline, photo and profile go back unchanged, so the approval is the only difference.
        // Saving through profiles rather than photos matters: the owner's saveProfile would decide
        // on the approval itself.
        const LocalSocialProfileRecord record = committed();
        run(profiles->save(gesture(), record.deadline(), record.photo(), record.profile(), std::move(approval)));
    }
};

PublicProfilePhotoApproval approvalOn(QDate day, const QString &token)
{
    // The day is carried as midnight UTC, so its date does not shift with the time zone of the
    // machine.
    return PublicProfilePhotoApproval(QDateTime(day, QTime(0, 0), QTimeZone::utc()), token);
}

TEST(PublicPhotoApprovalPolicy, TheApprovalDayCountsAgainstTodayAndThe18thBirthday)
{
    const QDate birth(2008, 6, 10); // 18 on 2026-06-10
    OwnerLab lab(birth);
    lab.approveWithPhoto();
    const QString token = *lab.mode->committedChoiceToken();
    // Asks the policy function directly about a copy of the committed record in which only the
    // approval day differs. Nothing is saved, so the cases cannot affect each other.
    const auto approvedWith = [&](QDate day) {
        LocalSocialProfileRecord::Parts parts = lab.committed().parts();
        parts.publicPhotoApproval = approvalOn(day, token);
        return publicProfilePhotoApproved(*lab.gate, false, LocalSocialProfileRecord(parts), *lab.mode);
    };
    EXPECT_TRUE(approvedWith(today));
    EXPECT_TRUE(approvedWith(QDate(2026, 6, 10)));  // the 18th birthday itself
    EXPECT_FALSE(approvedWith(QDate(2026, 6, 9)));  // the day before, even now at 18
    EXPECT_FALSE(approvedWith(today.addDays(1)));   // after today: the clock was set back
    // The same record, with its approval of today, is refused once this flag is set, whatever its
    // day and token say.
    EXPECT_FALSE(publicProfilePhotoApproved(*lab.gate, true, lab.committed(), *lab.mode));
    LocalSocialProfileRecord::Parts contactsOnly = lab.committed().parts();
    // The copy keeps its photo and valid approval, and only the visibility differs: an approval
    // alone does not make a photo public.
    contactsOnly.profile = withPhoto(ProfileVisibility::contacts);
    EXPECT_FALSE(publicProfilePhotoApproved(*lab.gate, false, LocalSocialProfileRecord(contactsOnly), *lab.mode));
}

TEST(PublicPhotoApprovalOwner, AnApprovalDatedAfterTodayIsWithdrawnByTheNextLoad)
{
    OwnerLab lab;
    lab.approveWithPhoto();
    // Dated 2026-06-18 against a clock at 2026-06-15. The token is the current one and the age is
    // fine, so the date is the only ground for refusing it.
    lab.storeApproval(approvalOn(today.addDays(3), *lab.mode->committedChoiceToken()));
    lab.reopen();
    run(lab.photos->ready());
    EXPECT_FALSE(lab.photos->approved());
    EXPECT_FALSE(lab.committed().publicPhotoApproval());
    // The withdrawal is written to the profile and not merely applied in memory: "Everyone"
    // becomes contacts and the approval is removed.
    EXPECT_EQ(lab.committed().profile().photoVisibility(), ProfileVisibility::contacts);
    EXPECT_FALSE(lab.intent());
}

TEST(PublicPhotoApprovalOwner, PolicyChangesWithdrawTheApproval)
{
    const std::vector<std::pair<const char *, std::function<void(OwnerLab &)>>> changes = {
        {"sociable mode off and on",
         [](OwnerLab &lab) {
             // The mode ends up on, just as it began, yet with another token. An approval given
             // under the earlier choice therefore does not come back to life when the switch
             // returns to on.
             const QString before = *lab.mode->committedChoiceToken();
             EXPECT_FALSE(run(lab.mode->setEnabled(false, gesture())));
             ASSERT_TRUE(run(lab.mode->setEnabled(true, gesture())));
             EXPECT_NE(lab.mode->committedChoiceToken(), before);
         }},
        {"contacts restricted", [](OwnerLab &lab) { run(lab.contacts.setRestricted(true)); }},
        {"a new age decision", [](OwnerLab &lab) { run(lab.gate->submit(QDate(1999, 1, 1), true)); }},
    };
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        OwnerLab lab;
        lab.approveWithPhoto();
        // Taken while the approval holds. Its later difference shows that a choice begun before
        // the change can be told from one made after it.
        const PublicPhotoApprovalOwner::Scope scope = lab.photos->choiceScope();
        change(lab);
        // The owner withdraws in answer to a notification and change does not wait for that, so
        // the work must run out before the record is read.
        settle();
        EXPECT_FALSE(lab.photos->approved());
        EXPECT_NE(lab.photos->choiceScope(), scope);
        EXPECT_FALSE(lab.committed().publicPhotoApproval());
        EXPECT_EQ(lab.committed().profile().photoVisibility(), ProfileVisibility::contacts);
        EXPECT_FALSE(lab.intent());
        EXPECT_TRUE(lab.reported.empty());
    }
}

TEST(PublicPhotoApprovalOwner, SavesKeepMakeOrDropTheApproval)
{
    OwnerLab lab;
    run(lab.photos->ready());
    ASSERT_TRUE(run(lab.mode->setEnabled(true, gesture())));
    settle();
    // "Everyone" without a current choice is stored as contacts.
    run(lab.photos->saveProfile(gesture(), std::nullopt, lab.profiles->generation(), thumbnailOf(2000), false,
                                withPhoto(ProfileVisibility::everyone)));
    EXPECT_EQ(lab.committed().profile().photoVisibility(), ProfileVisibility::contacts);
    EXPECT_FALSE(lab.committed().publicPhotoApproval());
    EXPECT_FALSE(lab.photos->approved());

    // approve may store an approval without a photo; a save without a photo keeps its day and token.
    run(lab.photos->saveProfile(gesture(), std::nullopt, lab.profiles->generation(), std::nullopt, false,
                                withPhoto(ProfileVisibility::contacts)));
    // Moves the clock back to 13 June so that the approval gets a day that can be told apart from
    // 15 June, which the later saves would use if they made a new one.
    lab.clock.setWallClock(wendl::Timestamp::fromDateTime(QDateTime(today.addDays(-2), QTime(12, 0))));
    run(lab.photos->approve(gesture()));
    ASSERT_TRUE(lab.photos->approved());
    const PublicProfilePhotoApproval first = *lab.committed().publicPhotoApproval();
    EXPECT_EQ(first.approvedOn().date(), today.addDays(-2));
    lab.clock.setWallClock(wendl::Timestamp::fromDateTime(QDateTime(today, QTime(12, 0))));
    // The public choice is passed here too, but with no photo there is nothing new to approve. The
    // approval of 13 June stays, although the clock again says 15 June.
    run(lab.photos->saveProfile(gesture(), std::nullopt, lab.profiles->generation(), std::nullopt, true,
                                withPhoto(ProfileVisibility::everyone)));
    EXPECT_TRUE(lab.photos->approved());
    EXPECT_EQ(lab.committed().publicPhotoApproval(), first);

    // A new photo with the public choice stores a new approval of today.
    run(lab.photos->saveProfile(gesture(), std::nullopt, lab.profiles->generation(), thumbnailOf(2000), true,
                                withPhoto(ProfileVisibility::everyone)));
    EXPECT_TRUE(lab.photos->approved());
    // 15 June has replaced 13 June: an approval belongs to the photo it was given for, and a new
    // photo needs its own.
    EXPECT_EQ(lab.committed().publicPhotoApproval()->approvedOn().date(), today);
}

TEST(PublicPhotoApprovalOwner, RemovingThePhotoWritesTheIntentAroundTheSave)
{
    OwnerLab lab;
    lab.approveWithPhoto();
    // Each write of the profile record notes whether the intent record exists at that moment.
    std::unique_ptr<SqliteConnection> raw = lab.raw();
    // The table and the trigger are part of the database schema, so they also act on writes made
    // through the service's own connection.
    raw->execute(QStringLiteral("CREATE TABLE seen (intents INTEGER)"));
    raw->execute(QStringLiteral(
        "CREATE TRIGGER note AFTER INSERT ON feature_records WHEN NEW.namespace LIKE 'social_profile_v1:%' BEGIN "
        "INSERT INTO seen SELECT count(*) FROM feature_records WHERE namespace LIKE 'public_profile_photo_v1:%'; END"));
    const SocialProfileActionPtr action = gesture();
    // The save moves the generation on, which turns this value into the stale revision needed
    // further down.
    const SocialProfileService::Epoch before = lab.profiles->generation();
    // Asks for "Everyone" with the choice made but without a photo. The approval has nothing left
    // to cover, so the save acts as a withdrawal.
    run(lab.photos->saveProfile(action, std::nullopt, before, std::nullopt, true, withPhoto(ProfileVisibility::everyone)));
    EXPECT_EQ(lab.committed().profile().photoVisibility(), ProfileVisibility::contacts);
    EXPECT_FALSE(lab.committed().publicPhotoApproval());
    EXPECT_FALSE(lab.photos->approved());
    // One row means one write of the profile, and its 1 means the intent was already stored by
    // then. With 0, a stop between the two steps would leave no trace for the next load to act on.
    EXPECT_EQ(test::rows(*raw, QStringLiteral("SELECT intents FROM seen")), QStringList{QStringLiteral("1")});
    EXPECT_FALSE(lab.intent());
    EXPECT_TRUE(lab.photos->profileSaveWasAdmittedTo(action, lab.profiles->generation()));

    // A save refused before the store (stale revision) was not admitted.
    const SocialProfileActionPtr stale = gesture();
    EXPECT_THROW(run(lab.photos->saveProfile(stale, std::nullopt, before, std::nullopt, false, SocialProfile())),
                 FeatureAdmissionCancelled);
    // Checked against both the present and the old generation, so that a refused save cannot pass
    // for an admitted one under either.
    EXPECT_FALSE(lab.photos->profileSaveWasAdmittedTo(stale, lab.profiles->generation()));
    EXPECT_FALSE(lab.photos->profileSaveWasAdmittedTo(stale, before));
}

TEST(PublicPhotoApprovalOwner, AWithdrawalKeepsNobodyFromTheRecordOrTheDraft)
{
    OwnerLab lab;
    lab.approveWithPhoto();
    run(lab.photos->withdraw());
    EXPECT_EQ(lab.committed().profile().photoVisibility(), ProfileVisibility::contacts);
    EXPECT_FALSE(lab.committed().publicPhotoApproval());

    // A committed record with nobody and a stray approval keeps nobody.
    const LocalSocialProfileRecord record = lab.committed();
    // Saved through profiles, since this pairing of nobody with an approval has to be planted past
    // the owner's rules.
    run(lab.profiles->save(gesture(), std::nullopt, record.photo(), withPhoto(ProfileVisibility::nobody),
                           approvalOn(today, *lab.mode->committedChoiceToken())));
    run(lab.photos->withdraw());
    // A withdrawal lowers "Everyone" to contacts, but writing contacts here would show the photo
    // to more people than the user chose.
    EXPECT_EQ(lab.committed().profile().photoVisibility(), ProfileVisibility::nobody);
    EXPECT_FALSE(lab.committed().publicPhotoApproval());
    EXPECT_FALSE(lab.intent());
}

TEST(PublicPhotoApprovalOwner, AnInterruptedWithdrawalIsCompletedByTheNextLoad)
{
    OwnerLab lab;
    lab.approveWithPhoto();
    std::unique_ptr<SqliteConnection> raw = lab.raw();
    // Refuses writes of the profile record only. The intent lies in another namespace and still
    // gets through, which leaves the database as a withdrawal stopped halfway would.
    raw->execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON feature_records WHEN NEW.namespace LIKE "
                                "'social_profile_v1:%' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_ANY_THROW(run(lab.photos->withdraw()));
    EXPECT_FALSE(lab.photos->approved());
    EXPECT_TRUE(lab.photos->hasFailure());
    EXPECT_EQ(lab.intent(), QStringLiteral(R"({"version":1,"owner":"%1"})").arg(owner));
    // The stored profile still carries its approval, yet approved already answers no: a withdrawal
    // counts from its start, not from the success of its write.
    EXPECT_TRUE(lab.committed().publicPhotoApproval());

    raw->execute(QStringLiteral("DROP TRIGGER refuse"));
    // The failed owner is not asked to try again. The intent on disk is all that tells the new one
    // to finish the work.
    lab.reopen();
    run(lab.photos->ready());
    EXPECT_FALSE(lab.photos->approved());
    EXPECT_FALSE(lab.photos->hasFailure());
    EXPECT_FALSE(lab.intent());
    EXPECT_FALSE(lab.committed().publicPhotoApproval());
    EXPECT_EQ(lab.committed().profile().photoVisibility(), ProfileVisibility::contacts);
}

TEST(PublicPhotoApprovalOwner, AForeignIntentRecordFailsTheLoad)
{
    const QString other = QString(64, 'b');
    // A different owner, a different version, an array in place of an object, and a very long text
    // with an extra key. All of them have to end in the same error.
    const QString cases[] = {
        QStringLiteral(R"({"version":1,"owner":"%1"})").arg(other),
        QStringLiteral(R"({"version":2,"owner":"%1"})").arg(owner),
        QStringLiteral(R"([1,"%1"])").arg(owner),
        QStringLiteral(R"({"version":1,"owner":"%1","pad":"%2"})").arg(owner, QString(65537, 'x')),
    };
    for (const QString &text : cases) {
        // Cut short because the last case runs to more than 65,000 characters.
        SCOPED_TRACE(text.left(60).toStdString());
        OwnerLab lab;
        lab.approveWithPhoto();
        // Planted over a valid approval, so without this record the reopened owner would report
        // the photo as approved. An intent that cannot be read must count against publishing and
        // not be skipped.
        lab.putIntent(text);
        lab.reopen();
        expectError<wendl::FormatError>([&] { run(lab.photos->ready()); }, "Unavailable public photo withdrawal");
        EXPECT_FALSE(lab.photos->approved());
        EXPECT_TRUE(lab.photos->hasFailure());
        EXPECT_FALSE(lab.photos->known());
    }
}

TEST(PublicPhotoApprovalOwner, RefusesServicesOfAnotherGraph)
{
    OwnerLab lab;
    // Only this object differs from the lab's own set. The check is on identity, as a second
    // AppServices is refused even though it is of the same type.
    AppServices elsewhere;
    expectError<wendl::ArgumentError>(
        [&] {
            PublicPhotoApprovalOwner(PublicPhotoApprovalOwner::Collaborators{
                *lab.profiles, *lab.mode, *lab.gate, lab.contacts, [] { return true; }, {}, elsewhere});
        },
        "Public photo requires the original account graph");
    // Shares the lab's database but belongs to another account. The owner string is well formed,
    // so the store's constructor accepts it and the refusal comes from the photo owner.
    SociableModeStore foreign(lab.store, QString(64, 'c'), {});
    expectError<wendl::ArgumentError>(
        [&] {
            PublicPhotoApprovalOwner(PublicPhotoApprovalOwner::Collaborators{
                *lab.profiles, foreign, *lab.gate, lab.contacts, [] { return true; }, {}, lab.services});
        },
        "Public photo requires the original account graph");
}

} // namespace
} // namespace wendloper
