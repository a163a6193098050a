// The stored own profile on a real SQLite file, and the service that loads, saves and publishes it.
#include "service/social/social_profile_service.h"

#include "service/attachments/media_optimization_service.h"
#include "service/core/app_services.h"
#include "service/storage/feature_store.h"

#include "core/bytes.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/profile_photos.h"
#include "wendloper/service/storage/database_test_support.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::Json;
using wendl::ProfileThumbnail;
using wendl::ProfileVisibility;
using wendl::SocialProfile;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;
using wendl::test::thumbnailOf;

// Decoding compares the stored owner with the one asked for, so records and store namespace use
// this same value. Its length matters too: a 12-character owner is refused below.
const QString owner = QString(64, 'a');
const QString token = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");

// The photo is for contacts only, which is why the photo test gets one for a consented contact and
// none for a stranger.
SocialProfile chosenProfile()
{
    return SocialProfile({.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::violet, QStringLiteral("Z")),
                          .about = QStringLiteral("Walks and tea"),
                          .availability = wendl::ProfileAvailability::available,
                          .interests = {wendl::ProfileInterest::travel, wendl::ProfileInterest::music},
                          .photoVisibility = ProfileVisibility::contacts,
                          .ageVisibility = ProfileVisibility::contacts});
}

// A service on the fixture's database whose surroundings are plain fields. The service reads them
// through callbacks, so a test can change account, age or band after it was built.
struct ProfileLab : test::DatabaseFixture {
    AppServices services;
    MediaOptimizationService media{services};
    FeatureStore store{*service};
    bool account = true;
    bool shareAge = false;
    std::optional<std::int64_t> age = 20;
    std::optional<wendl::WaveAgeBand> band = wendl::WaveAgeBand::adults;
    std::shared_ptr<const void> generation = std::make_shared<int>(0);
    wendl::Micros shift{0};
    // Stays last: make() uses the fields above, and they have to be initialised before it runs.
    std::unique_ptr<SocialProfileService> profiles = make();

    // The profile service is closed before the database service, because it works on a store that
    // sits on that database.
    ~ProfileLab()
    {
        run(profiles->onClose());
        run(service->close());
    }

    // Shift moves the told time apart from the manual clock, which is how a clock set back is
    // played out.
    wendl::Timestamp now() const { return time.now().plusMicros(shift.count()); }

    std::unique_ptr<SocialProfileService> make()
    {
        return std::make_unique<SocialProfileService>(
            [this] { return account; }, [this] { return generation; }, [this] { return shareAge; },
            [this] { return age; }, [this] { return band; }, [this] { return now(); }, owner, media, services, store);
    }
    // The old service is closed before its successor opens the same store. The new one has loaded
    // nothing yet, so the test has to run ready again.
    void reopen()
    {
        run(profiles->onClose());
        profiles = make();
    }
    std::optional<QString> stored() { return run(store.read(SocialProfileService::namespacePrefix + owner, QStringLiteral("local"))); }
    // Writes past the profile service, so a test can plant text that the service itself would not
    // write.
    void put(const QString &text) { run(store.put(SocialProfileService::namespacePrefix + owner, QStringLiteral("local"), text)); }
    // A new action for each use, since a claimed one is refused by save.
    static SocialProfileActionPtr action() { return std::make_shared<SocialProfileAction>([] { return true; }); }
    // Waits for the save to finish and lets its error through, so a refused or failed save throws
    // here.
    LocalSocialProfileRecord save(SocialProfile profile, std::optional<ProfileThumbnail> photo = std::nullopt,
                                  std::optional<ProfileAvailabilityDeadline> deadline = std::nullopt)
    {
        return run(profiles->save(action(), deadline, std::move(photo), std::move(profile), std::nullopt));
    }
};

// Fills in the optional parts as well, so that the round trip and the malformed cases have a
// photo, a deadline and an approval to work on.
LocalSocialProfileRecord fullRecord(wendl::Timestamp now)
{
    return LocalSocialProfileRecord({
        .owner = owner,
        .token = token,
        .profile = chosenProfile(),
        .photo = thumbnailOf(5000),
        .deadline = ProfileAvailabilityDeadline::starting(now, 30min),
        .publicPhotoApproval = wendl::PublicProfilePhotoApproval(QDateTime(QDate(2024, 5, 6), QTime(9, 0)), token),
    });
}

Json storedJson(const LocalSocialProfileRecord &record, wendl::Timestamp now)
{
    return wendl::json::parse(record.encode(now));
}

// The text goes through the real store in between. Encoding and decoding use one fixed now, so the
// deadline checkpoint cannot differ between the two texts.
TEST(LocalSocialProfileRecordTest, TheStoredTextRoundTripsByteForByteInKeyOrder)
{
    ProfileLab lab;
    const wendl::Timestamp now = lab.now();
    const QString text = fullRecord(now).encode(now);
    lab.put(text);
    const QString read = *lab.stored();
    EXPECT_EQ(LocalSocialProfileRecord::decode(read, owner).encode(now), text);
    const Json stored = wendl::json::parse(read);
    // Collected in the order of the parsed object, so the comparison below fixes the order of the
    // keys and not just their presence.
    QStringList keys;
    for (const auto &[key, value] : stored.items()) {
        keys.append(QString::fromStdString(key));
    }
    EXPECT_EQ(keys, QStringList({"version", "owner", "token", "ageVisibility", "avatar", "about", "availability",
                                 "interests", "visibility", "deadline", "publicPhotoApproval", "photo"}));
    EXPECT_EQ(stored["interests"], Json::array({2, 10})) << "ascending";
    EXPECT_EQ(stored["avatar"], Json::array({4, "Z"}));
    // The length of the deadline in microseconds: 30 min are 1800 s, or 1,800,000,000.
    EXPECT_EQ(stored["deadline"][2], std::int64_t(1'800'000'000));
    EXPECT_EQ(LocalSocialProfileRecord::decode(read, owner), fullRecord(now));
}

// Each case starts from a valid record and breaks one thing, so the message shows which check
// refused it.
TEST(LocalSocialProfileRecordTest, RefusesEveryMalformedStoredRecord)
{
    const wendl::Timestamp now = wendl::Timestamp::fromMillis(1'700'000'000'000);
    const Json base = storedJson(fullRecord(now), now);
    // Works on a copy, so a changed key does not carry over into the next case.
    const auto with = [&base](const char *key, Json value) {
        Json changed = base;
        changed[key] = std::move(value);
        return changed;
    };
    Json noncanonical = base;
    std::string unpadded = noncanonical["photo"]["bytes"];
    // Taking off the last character leaves text that differs from what encoding the same bytes
    // gives.
    unpadded.pop_back();
    noncanonical["photo"]["bytes"] = unpadded;
    Json checkpoint = base["deadline"];
    Json lengthOff = checkpoint;
    // One microsecond more, 1,800,000,001, is already refused: the length has to be exact, not
    // merely near.
    lengthOff[2] = lengthOff[2].get<std::int64_t>() + 1;
    struct Case {
        const char *name;
        Json record;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"another owner", with("owner", std::string(64, 'b')), "Invalid local social profile"},
        {"version 2", with("version", 2), "Invalid local social profile"},
        {"unsanitised about", with("about", "Hi  \u200B"), "Invalid local social profile choices"},
        {"repeated interest", with("interests", Json::array({2, 2})), "Invalid local social profile choices"},
        {"three-item avatar", with("avatar", Json::array({1, nullptr, 0})), "Invalid local social profile choices"},
        {"uncleaned symbol", with("avatar", Json::array({1, "ZZ"})), "Invalid local social profile choices"},
        {"non-canonical base64", noncanonical, "Noncanonical local profile photo"},
        {"photo without hash", with("photo", Json::object({{"bytes", "AA=="}})), "Invalid local profile photo"},
        {"colour 9", with("avatar", Json::array({9, nullptr})), "Unknown local social profile choice"},
        {"visibility 3", with("visibility", Json::array({0, 1, 2, 3, 0})), "Unknown local social profile choice"},
        {"two-item checkpoint", with("deadline", Json::array({checkpoint[0], checkpoint[1]})),
         "Invalid availability checkpoint"},
        {"length 1 us off", with("deadline", lengthOff), "Invalid availability deadline"},
        {"a bad approval day", with("publicPhotoApproval", Json::array({1, token.toStdString(), "2024-2-03"})),
         "Invalid public profile photo choice day"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { LocalSocialProfileRecord::decode(wendl::json::writeString(c.record), owner); },
                    QString::fromLatin1(c.message));
    }
    // Despite its name this is one character over the limit, so it is refused for its size.
    const QString largest = QString(LocalSocialProfileRecord::maxStoredLength + 1, ' ');
    expectError([&] { LocalSocialProfileRecord::decode(largest, owner); }, QStringLiteral("Oversized local social profile"));
    // At exactly the limit the size check passes, and the text is refused only because blanks are
    // not a record.
    expectError([&] { LocalSocialProfileRecord::decode(largest.left(LocalSocialProfileRecord::maxStoredLength), owner); },
                QStringLiteral("Invalid local social profile"));
    // The constructor checks the owner too, so a bad one is caught without going through decode.
    expectError([] { LocalSocialProfileRecord({.owner = QString(12, 'a'), .token = token}); },
                QStringLiteral("Invalid social profile owner"));
}

// An unshared age stores nothing at all. A shared one becomes visible to everyone at 20, but only
// to contacts at 17 or when the age is unknown. Publishing is allowed in all four cases, with or
// without a stored record.
TEST(SocialProfileServiceTest, TheFirstStartMigratesTheAgeVisibilityOnlyWhenTheAgeIsShared)
{
    struct Case {
        bool share;
        std::optional<std::int64_t> age;
        std::optional<ProfileVisibility> stored;
    };
    for (const Case &c : std::vector<Case>{{false, 20, std::nullopt},
                                           {true, 20, ProfileVisibility::everyone},
                                           {true, 17, ProfileVisibility::contacts},
                                           {true, std::nullopt, ProfileVisibility::contacts}}) {
        SCOPED_TRACE(testing::Message() << c.share << " " << c.age.value_or(-1));
        ProfileLab lab;
        // Set after the service was built, which is early enough because it reads both through
        // callbacks once ready runs.
        lab.shareAge = c.share;
        lab.age = c.age;
        run(lab.profiles->ready());
        EXPECT_TRUE(lab.profiles->canPublish());
        const std::optional<QString> stored = lab.stored();
        ASSERT_EQ(stored.has_value(), c.stored.has_value());
        if (stored) {
            EXPECT_EQ(LocalSocialProfileRecord::decode(*stored, owner).profile().ageVisibility(), *c.stored);
        }
    }
}

// The missing key is read as the most closed choice and does not make the record invalid. The
// approval is in the planted text but is dropped on the way.
TEST(SocialProfileServiceTest, AnOlderRecordWithoutAgeVisibilityLoadsAsNobody)
{
    ProfileLab lab;
    Json older = storedJson(fullRecord(lab.now()), lab.now());
    older.erase("ageVisibility");
    lab.put(wendl::json::writeString(older));
    run(lab.profiles->ready());
    EXPECT_EQ(lab.profiles->draft()->profile().ageVisibility(), ProfileVisibility::nobody);
    EXPECT_FALSE(lab.profiles->draft()->publicPhotoApproval()) << "not carried into the migration";
}

// An unknown age is treated like a minor's: the wish for everyone is narrowed to contacts and the
// save still succeeds.
TEST(SocialProfileServiceTest, EveryoneWithoutAKnownAdultAgeIsStoredAsContacts)
{
    ProfileLab lab;
    lab.age = std::nullopt;
    run(lab.profiles->ready());
    const LocalSocialProfileRecord saved = lab.save(chosenProfile().copyWith({.ageVisibility = ProfileVisibility::everyone}));
    EXPECT_EQ(saved.profile().ageVisibility(), ProfileVisibility::contacts);
    // The returned record equals the stored one, so the caller sees the narrowed choice and not
    // the one it asked for.
    EXPECT_EQ(LocalSocialProfileRecord::decode(*lab.stored(), owner), saved);
}

// A later save overtakes one that is still under way: the first fails as cancelled and only the
// second reaches the store. Publishing is off from the first call until the second has committed.
TEST(SocialProfileServiceTest, TwoSavesAtOnceStoreOnlyTheSecond)
{
    ProfileLab lab;
    run(lab.profiles->ready());
    const std::optional<SocialProfileSource> before = lab.profiles->publication(
        wendl::ProfileAudience::consentedContact, [] { return true; }, false, false, wendl::ProfileSurface::encryptedProfile);
    ASSERT_TRUE(before && before->allowed());

    // Started without being waited for. With run the first save would be finished before the
    // second began, and nothing would be overtaken.
    const auto first = wendl::share(lab.profiles->save(ProfileLab::action(), std::nullopt, std::nullopt, chosenProfile(), std::nullopt));
    EXPECT_FALSE(before->allowed()) << "a save starts a new epoch";
    EXPECT_FALSE(lab.profiles->canPublish());
    const auto second = wendl::share(lab.profiles->save(ProfileLab::action(), std::nullopt, std::nullopt,
                                                        chosenProfile().copyWith({.about = QStringLiteral("Second")}), std::nullopt));
    EXPECT_FALSE(lab.profiles->canPublish());
    EXPECT_THROW(run(first), FeatureAdmissionCancelled);
    const LocalSocialProfileRecord saved = run(second);
    EXPECT_TRUE(lab.profiles->canPublish());
    EXPECT_EQ(LocalSocialProfileRecord::decode(*lab.stored(), owner).profile().about(), QStringLiteral("Second"));
    EXPECT_EQ(run(lab.profiles->readCommittedRecord()), saved);

    // An action can be claimed once. This one is claimed by the test, so the save is refused
    // although nothing else is wrong.
    const SocialProfileActionPtr spent = ProfileLab::action();
    ASSERT_TRUE(spent->claim());
    EXPECT_THROW(run(lab.profiles->save(spent, std::nullopt, std::nullopt, chosenProfile(), std::nullopt)),
                 FeatureAdmissionCancelled);
}

// The chosen profile is kept as the draft beside the error, and publishing stays off until a later
// save succeeds.
TEST(SocialProfileServiceTest, AFailedCommitKeepsTheDraftAndTheError)
{
    ProfileLab lab;
    run(lab.profiles->ready());
    // Makes the write fail inside SQLite. No age is shared in this lab, so ready has stored
    // nothing and the save has to insert the first record, which sets the trigger off.
    lab.raw()->execute(QStringLiteral("CREATE TRIGGER refuse AFTER INSERT ON feature_records BEGIN "
                                      "SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_ANY_THROW(lab.save(chosenProfile()));
    EXPECT_TRUE(lab.profiles->draft());
    EXPECT_EQ(lab.profiles->draft()->profile().about(), chosenProfile().about());
    EXPECT_TRUE(lab.profiles->lastError());
    EXPECT_FALSE(lab.profiles->canPublish());
    // The failed save still holds its place, so a fresh read is refused and cannot replace the
    // draft that was kept.
    expectError<wendl::StateError>([&] { run(lab.profiles->retryRead()); },
                                   QStringLiteral("A profile operation is still owned"));
    lab.raw()->execute(QStringLiteral("DROP TRIGGER refuse"));
    lab.save(chosenProfile());
    EXPECT_TRUE(lab.profiles->canPublish());
}

// Started with 30 min and reloaded 10 min later, the status has 20 min left; it does not start
// again from its full length.
TEST(SocialProfileServiceTest, ATimedStatusKeepsItsRemainderAcrossAReload)
{
    ProfileLab lab;
    run(lab.profiles->ready());
    lab.save(chosenProfile(), std::nullopt, ProfileAvailabilityDeadline::starting(lab.now(), 30min));
    lab.time.advance(10min);
    lab.reopen();
    run(lab.profiles->ready());
    // Asks for a new publication each time, so the result follows the clock at the moment of the
    // call.
    const auto remaining = [&lab] {
        return lab.profiles
            ->publication(wendl::ProfileAudience::consentedContact, [] { return true; }, false, false,
                          wendl::ProfileSurface::encryptedProfile)
            ->remainingAvailability;
    };
    EXPECT_EQ(remaining(), wendl::Micros(20min));
    // The manual clock is 10 min past the start, so 11 min back puts now() one minute before it.
    lab.shift = -wendl::Micros(11min);
    EXPECT_EQ(remaining(), std::nullopt) << "a clock set back before the start ends the status";
}

TEST(SocialProfileServiceTest, PhotoPublicationsFollowTheEpochAndAWavePhotoTheBand)
{
    ProfileLab lab;
    run(lab.profiles->ready());
    const ProfileThumbnail photo = thumbnailOf(3000);
    lab.save(chosenProfile(), photo);
    const ProfilePhotoSourcePtr contact =
        lab.profiles->photoPublication(wendl::ProfileAudience::consentedContact, [] { return true; }, false, false);
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->thumbnail(), photo);
    // The profile shows its photo to contacts, so a stranger gets no source at all, not one that
    // is refused later.
    EXPECT_FALSE(lab.profiles->photoPublication(wendl::ProfileAudience::stranger, [] { return true; }, false, false));
    const ProfilePhotoSourcePtr wave = lab.profiles->wavePhotoPublication(wendl::WaveAgeBand::adults, [] { return true; });
    ASSERT_TRUE(wave && wave->permitted());
    // The wave source was given for adults and asks for the band again when checked, so a change
    // takes effect on a source already handed out.
    lab.band = wendl::WaveAgeBand::teenagers;
    EXPECT_FALSE(wave->permitted());
    lab.band = wendl::WaveAgeBand::adults;
    EXPECT_FALSE(wave->permitted()) << "lapsed for good";
    // Nothing is given when the band asked for is not the account's own, which is adults again at
    // this point.
    EXPECT_FALSE(lab.profiles->wavePhotoPublication(wendl::WaveAgeBand::teenagers, [] { return true; }));
    // Saves without a photo. The contact's source belongs to the epoch before this save and lapses
    // with it.
    lab.save(chosenProfile());
    EXPECT_FALSE(contact->permitted());
}

// The account is asked for through its callback, so clearing the field is enough. From then on
// loading and saving are both refused as cancelled.
TEST(SocialProfileServiceTest, AChangedAccountRetiresTheService)
{
    ProfileLab lab;
    run(lab.profiles->ready());
    lab.account = false;
    EXPECT_FALSE(lab.profiles->known());
    EXPECT_TRUE(lab.profiles->retired());
    EXPECT_THROW(run(lab.profiles->ready()), FeatureAdmissionCancelled);
    EXPECT_THROW(lab.save(chosenProfile()), FeatureAdmissionCancelled);
}

// Metadata segments of a JPEG: APP1 (EXIF, XMP) and COM.
bool hasMetadata(const QByteArray &jpeg)
{
    // Starts behind the two-byte marker that opens a JPEG.
    qsizetype position = 2;
    // Marker and length take four bytes, so these must be inside the data before they are read.
    // The casts are needed because char may be signed, and 0xFF would then compare as -1.
    while (position + 4 <= jpeg.size() && std::uint8_t(jpeg[position]) == 0xFF) {
        const std::uint8_t marker = std::uint8_t(jpeg[position + 1]);
        if (marker == 0xE1 || marker == 0xFE) {
            return true;
        }
        // The scan begins here. What follows is image data without segment lengths, so the walk
        // cannot go on.
        if (marker == 0xDA) {
            return false;
        }
        // The length is stored high byte first and counts its own two bytes but not the marker.
        // With the bytes 0x00 0x10 it is 16, and the next segment starts 18 bytes on.
        position += 2 + ((std::uint8_t(jpeg[position + 2]) << 8) | std::uint8_t(jpeg[position + 3]));
    }
    // Also reached when the data is empty, cut short or not in marker form, so false only says
    // something about a real JPEG.
    return false;
}

// A failure is noted with EXPECT because ASSERT cannot be used in a function that returns a value.
// The caller goes on with whatever the program printed.
QByteArray tool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // The exit code is only looked at once the program has finished, with up to five minutes
    // allowed for it.
    EXPECT_TRUE(process.waitForFinished(300'000) && process.exitCode() == 0)
        << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

// Both sources carry a comment, so a photo passed through unchanged would be caught. The PNG also
// shows that the result is a JPEG whatever the input was.
TEST(SocialProfileServiceTest, APreparedPhotoIsASmallJpegWithoutMetadata)
{
    if (QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty()) {
        GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps)";
    }
    // Exiftool is optional: without it the test still runs, but no location, camera or creator
    // tags are planted or looked for.
    const bool exiftool = !QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty();
    ProfileLab lab;
    run(lab.profiles->ready());
    const QString jpeg = lab.dir.file("camera.jpg");
    const QString png = lab.dir.file("notes.png");
    tool(QStringLiteral("convert"), {"-size", "4000x3000", "gradient:navy-orange", "-set", "comment", "at home", jpeg});
    tool(QStringLiteral("convert"), {"-size", "900x700", "gradient:", "-set", "comment", "secret", png});
    if (exiftool) {
        tool(QStringLiteral("exiftool"), {"-overwrite_original", "-GPSLatitude=48.85", "-GPSLongitude=2.35",
                                          "-Make=Camera", "-XMP-dc:Creator=Someone", jpeg});
    }
    for (const QString &path : {jpeg, png}) {
        SCOPED_TRACE(path.toStdString());
        // Each file gets its own action, and the photo comes back in memory only.
        const ProfileThumbnail photo =
            run(lab.profiles->preparePhoto(std::make_shared<PathFile>(path), ProfileLab::action()));
        EXPECT_LE(photo.bytes().size(), ProfileThumbnail::maxBytes);
        EXPECT_FALSE(hasMetadata(photo.bytes()));
        const QString out = lab.dir.file("prepared.jpg");
        QFile file(out);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(photo.bytes());
        // Closed before the tools run, so that buffered bytes are on disk when they read the file.
        file.close();
        const QList<QByteArray> identified = tool(QStringLiteral("identify"), {"-format", "%m %w %h", out}).split(' ');
        ASSERT_EQ(identified.size(), 3);
        EXPECT_EQ(identified[0], "JPEG");
        // Both sources are larger than this on each side, so passing means they were scaled down.
        EXPECT_LE(std::max(identified[1].toInt(), identified[2].toInt()), 448);
        if (exiftool) {
            // Prints nothing for tags that are not there, so blank output means none of these
            // groups was found.
            const QByteArray found = tool(QStringLiteral("exiftool"), {"-EXIF:all", "-GPS:all", "-XMP:all", "-Comment", out});
            EXPECT_TRUE(found.trimmed().isEmpty()) << found.toStdString();
        }
    }
    const SocialProfileActionPtr retired = ProfileLab::action();
    // Retired before use, so the preparation is refused although the same file was accepted in the
    // loop.
    retired->retire();
    EXPECT_THROW(run(lab.profiles->preparePhoto(std::make_shared<PathFile>(jpeg), retired)), FeatureAdmissionCancelled);
}

} // namespace
} // namespace wendloper
