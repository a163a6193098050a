// The social profile's projection for one audience and surface, its wire list, and reading it back.
#include "features/social/social_profile.h"
#include "features/social/social_profile_announcement.h"
#include "features/social/social_profile_wire.h"

#include "social_profile_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using namespace std::chrono_literals;
using test::expectError;
using test::profileList;

using Audience = ProfileAudience;
using Surface = ProfileSurface;
using Visibility = ProfileVisibility;

// The text is read up to its terminating zero, so it suits char16_t literals with escapes but
// would cut a text that holds a zero of its own.
QString u16(const char16_t *text)
{
    return QString::fromUtf16(text);
}

// Everything filled in and shown to everyone.
SocialProfile fullProfile()
{
    // The avatar's visibility is left out and stays at its default, which is everyone. Travel is
    // given before music, yet the lists below expect [2,10] and reading back gives music first, so
    // the order chosen here is not the order on the wire.
    return SocialProfile({.avatar = ComposedProfileAvatar(ProfileAvatarColor::violet, QStringLiteral("M")),
                          .about = QStringLiteral("Walks at dawn"),
                          .availability = ProfileAvailability::busy,
                          .interests = {ProfileInterest::travel, ProfileInterest::music},
                          .aboutVisibility = Visibility::everyone,
                          .availabilityVisibility = Visibility::everyone,
                          .interestsVisibility = Visibility::everyone,
                          .photoVisibility = Visibility::everyone,
                          .ageVisibility = Visibility::everyone});
}

// The two fixed `true` arguments stay out of the callers' way. The first tells whether the status
// still has time left; the one test that needs it false calls SocialProfile::project directly.
SocialProfileProjection project(const SocialProfile &profile, Audience audience, Surface surface,
                                std::optional<std::int64_t> age = 30, bool restricted = false,
                                bool notDiscoverable = false, bool approved = false)
{
    // The order of the flags changes here: this helper takes restricted before notDiscoverable,
    // the method takes them the other way round. Both are bools, so a swap would still compile and
    // only the results would differ.
    return profile.project(age, audience, true, true, notDiscoverable, restricted, surface, approved);
}

std::optional<Json> encode(const SocialProfileProjection &projection,
                           std::optional<std::chrono::microseconds> remaining = std::nullopt)
{
    // Passing the projection's own surface means that the surface check in the encoder cannot fail
    // through this helper. The mismatch test therefore calls SocialProfileWire::encode itself.
    return SocialProfileWire::encode(projection, remaining, projection.surface);
}

TEST(SocialProfileWire, NothingToShareEncodesToNoneAndAHiddenAvatarToZero)
{
    // A fresh profile has the default avatar, which is written as null like every other missing
    // item. With nothing but nulls after the version there is no list at all.
    const SocialProfile empty;
    EXPECT_EQ(encode(project(empty, Audience::stranger, Surface::publicAnnouncement)), std::nullopt);

    // Hiding the avatar is itself something to tell the other side, so the list exists although no
    // other item is filled. Colour code 0 with a null symbol stands for hidden.
    const auto hidden = encode(project(empty.copyWith({.avatarVisibility = Visibility::nobody}),
                                       Audience::stranger, Surface::publicAnnouncement));
    ASSERT_TRUE(hidden);
    EXPECT_EQ(*hidden, json::parse("[1,[0,null],null,null,null,null,null]"));
    const auto read = SocialProfileWire::read(*hidden, Surface::publicAnnouncement);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->avatar, std::nullopt);

    // Not visible at all: none, whatever it holds.
    EXPECT_EQ(encode(project(fullProfile(), Audience::stranger, Surface::encryptedProfile, 30, true)),
              std::nullopt);
}

TEST(SocialProfileWire, WritesEachAudienceItsFields)
{
    const SocialProfile profile = fullProfile();
    // The items are, by position: version, avatar as colour and symbol, about, availability,
    // interests, photo hint, remaining seconds and age. Item 6 is null although a status is set,
    // because the helper passes no remaining time unless it is given one.
    EXPECT_EQ(*encode(project(profile, Audience::consentedContact, Surface::encryptedProfile)),
              json::parse(R"([1,[4,"M"],"Walks at dawn",2,[2,10],true,null,30])"));
    // The announcement never carries the about text or a photo hint.
    EXPECT_EQ(*encode(project(profile, Audience::consentedContact, Surface::publicAnnouncement)),
              json::parse("[1,[4,\"M\"],null,2,[2,10],null,null,30]"));
    // The public profile offers the photo only when it is approved.
    EXPECT_EQ((*encode(project(profile, Audience::stranger, Surface::encryptedPublicProfile)))[5], nullptr);
    // The last `true` is the approval. The two `false` before it only repeat the defaults for
    // restricted and notDiscoverable, so that the argument can be reached.
    EXPECT_EQ((*encode(project(profile, Audience::stranger, Surface::encryptedPublicProfile, 30, false,
                               false, true)))[5],
              true);
    // Blue without a symbol is the default avatar: none.
    const auto plain = profile.copyWith({.avatar = ComposedProfileAvatar()});
    // The other fields are still shared, so the list exists and can be dereferenced; only item 1
    // turns null.
    EXPECT_EQ((*encode(project(plain, Audience::stranger, Surface::publicAnnouncement)))[1], nullptr);
}

TEST(SocialProfileWire, RemainingTimeIsCappedAndRoundedUp)
{
    const auto projection = project(fullProfile(), Audience::stranger, Surface::publicAnnouncement);
    struct Case {
        const char *name;
        std::chrono::microseconds remaining;
        std::int64_t seconds;
    };
    // Rounding goes up to whole seconds, so 1200 ms becomes 2 and a single microsecond becomes 1.
    // A positive time can thus never be sent as 0, which the reader refuses beside a status. The
    // cap of 86400 is the largest value the reader takes, so 90000 s is sent as 86400.
    const Case cases[] = {
        {"above a day", 90000s, 86400},
        {"a fraction", 1200ms, 2},
        {"one microsecond", 1us, 1},
        {"exactly a day", 86400s, 86400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((*encode(projection, c.remaining))[6], c.seconds);
    }
    // Zero is not rounded up or sent as null while a status is set; the encoder throws.
    expectError<ArgumentError>([&] { encode(projection, 0us); },
                               QStringLiteral("Expired local availability"));
    // Without a status there is no remaining time to send.
    const auto idle = project(fullProfile().copyWith({.availability = ProfileAvailability::none}),
                              Audience::stranger, Surface::publicAnnouncement);
    // The same 0us passes here, because the remaining time is looked at only when there is a
    // status. The avatar, about and other fields are still there, so the list itself exists.
    EXPECT_EQ((*encode(idle, 0us))[6], nullptr);
}

TEST(SocialProfileWire, AProjectionForAnotherSurfaceIsMisuse)
{
    // What a projection holds was already decided for its surface, so the encoder takes the
    // surface a second time and refuses to write the list when the two differ.
    const auto projection = project(fullProfile(), Audience::stranger, Surface::publicAnnouncement);
    expectError<ArgumentError>(
        [&] { SocialProfileWire::encode(projection, std::nullopt, Surface::encryptedProfile); },
        QStringLiteral("Social profile projection surface mismatch"));
}

TEST(SocialProfileProjection, AudienceRestrictionAndDiscoverabilityDecideWhatIsShown)
{
    // Avatar, availability and interests stay visible to everyone. In the table they therefore
    // follow `visible` alone, while about, photo and age also depend on whether the viewer counts
    // as a contact.
    const SocialProfile contactsOnly = fullProfile().copyWith({.aboutVisibility = Visibility::contacts,
                                                              .photoVisibility = Visibility::contacts,
                                                              .ageVisibility = Visibility::contacts});
    struct Case {
        const char *name;
        Audience audience;
        Surface surface;
        std::optional<std::int64_t> age;
        bool restricted;
        bool notDiscoverable;
        bool visible;
        bool about;
        bool photo;
        std::optional<std::int64_t> shownAge;
    };
    // Three rules overlap in these rows. Being a contact counts only on the private surface. A
    // restricted profile is left visible to a chosen verified contact, but without the age. An
    // undiscoverable profile disappears for strangers only. Age has limits of its own: 17 reaches
    // a contact on the private surface, 15 reaches nobody, even a chosen verified contact.
    const Case cases[] = {
        {"contact, private", Audience::consentedContact, Surface::encryptedProfile, 17, false, false,
         true, true, true, 17},
        {"stranger, private", Audience::stranger, Surface::encryptedProfile, 17, false, false, true,
         false, false, std::nullopt},
        {"a contact off the private surface is a stranger", Audience::consentedContact,
         Surface::encryptedPublicProfile, 30, false, false, true, false, false, std::nullopt},
        {"age 15 never", Audience::chosenVerifiedContact, Surface::encryptedProfile, 15, false, false,
         true, true, true, std::nullopt},
        {"restricted: consented contact sees nothing", Audience::consentedContact,
         Surface::encryptedProfile, 30, true, false, false, false, false, std::nullopt},
        {"restricted: chosen verified contact sees no age", Audience::chosenVerifiedContact,
         Surface::encryptedProfile, 30, true, false, true, true, true, std::nullopt},
        {"not discoverable: strangers see nothing", Audience::stranger, Surface::encryptedProfile, 30,
         false, true, false, false, false, std::nullopt},
        {"not discoverable: contacts still see it", Audience::consentedContact,
         Surface::encryptedProfile, 30, false, true, true, true, true, 30},
        {"announcement", Audience::stranger, Surface::publicAnnouncement, 30, false, false, true,
         false, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // When a projection is not visible, the checks below also demand that each field they look
        // at is empty, so a caller that forgets to test `visible` still finds nothing to show.
        const auto p = project(contactsOnly, c.audience, c.surface, c.age, c.restricted, c.notDiscoverable);
        EXPECT_EQ(p.visible, c.visible);
        EXPECT_EQ(p.avatar.has_value(), c.visible);
        EXPECT_EQ(p.interests.empty(), !c.visible);
        EXPECT_EQ(!p.about.isEmpty(), c.about);
        EXPECT_EQ(p.photo, c.photo);
        EXPECT_EQ(p.age, c.shownAge);
    }

    // A stranger sees an adult's age where it is shown to everyone, never a minor's.
    EXPECT_EQ(project(fullProfile(), Audience::stranger, Surface::publicAnnouncement, 18).age, 18);
    // The lower limit for a stranger is exactly 18: the visibility is everyone in both calls, and
    // only the step from 18 to 17 takes the age away.
    EXPECT_EQ(project(fullProfile(), Audience::stranger, Surface::publicAnnouncement, 17).age, std::nullopt);
    // A status whose time ran out is not shown.
    EXPECT_EQ(fullProfile()
                  .project(30, Audience::stranger, false, true, false, false, Surface::publicAnnouncement)
                  .availability,
              ProfileAvailability::none);
}

TEST(SocialProfileWire, AMinorsAgeReachesContactsOnlyOnThePrivateSurface)
{
    // With the age open to contacts only, the value 17 has to pass two checks when sent, the
    // viewer's standing and the surface, and the surface is checked once more by the reader.
    const SocialProfile profile = fullProfile().copyWith({.ageVisibility = Visibility::contacts});
    const auto list = encode(project(profile, Audience::consentedContact, Surface::encryptedProfile, 17));
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[7], 17);
    EXPECT_EQ(SocialProfileWire::read(*list, Surface::encryptedProfile)->age, 17);
    // The same list arriving on another surface keeps no age below 18.
    EXPECT_EQ(SocialProfileWire::read(*list, Surface::encryptedPublicProfile)->age, std::nullopt);
    // The age is the eighth item and is left off when there is none, so the list ends after the
    // remaining time with 7 items instead of carrying a null.
    EXPECT_EQ(encode(project(profile, Audience::stranger, Surface::publicAnnouncement, 17))->size(), 7u);
}

TEST(SocialProfileWire, RejectsMalformedLists)
{
    // This is one cluster above the limit of 140. The letters take one byte each, so it is the
    // count of clusters and not the size in bytes that refuses the text.
    const QString clusters141 = QString(141, QLatin1Char('a'));
    struct Case {
        const char *name;
        Json list;
    };
    // Each case spoils one thing in a list that would otherwise be read. The first two need a
    // status, since a remaining time without one is ignored instead of checked. The 129 emoji stay
    // below 140 clusters but take 4 bytes each, 516 in all, so bytes are limited separately. The
    // 257 interests are all the same code, so they are counted before duplicates are removed.
    const Case cases[] = {
        {"remaining 0 beside a status", profileList({{3, 1}, {6, 0}})},
        {"remaining 86401 beside a status", profileList({{3, 1}, {6, 86401}})},
        {"age 15", profileList({{7, 15}}, 8)},
        {"5 items", profileList({}, 5)},
        {"257 items", profileList({}, 257)},
        {"version 2", profileList({{0, 2}})},
        {"version as text", profileList({{0, "1"}})},
        {"not a list", Json::object()},
        {"about of 141 clusters", profileList({{2, clusters141.toStdString()}})},
        {"about of 129 clusters in 516 bytes", profileList({{2, QString::fromUtf16(u"\U0001F600").repeated(129).toStdString()}})},
        {"about not a text", profileList({{2, 5}})},
        {"availability not an integer", profileList({{3, "1"}})},
        {"interests not a list", profileList({{4, 3}})},
        {"257 interests", profileList({{4, Json(std::vector<int>(257, 1))}})},
        {"photo hint not a boolean", profileList({{5, 1}})},
        {"remaining not an integer", profileList({{6, 1.5}})},
        {"avatar of one item", profileList({{1, Json::array({1})}})},
        {"avatar code not an integer", profileList({{1, Json::array({"1", nullptr})}})},
        {"hidden avatar with a symbol", profileList({{1, Json::array({0, "A"})}})},
        {"avatar symbol of two clusters", profileList({{1, Json::array({1, "AB"})}})},
        {"avatar symbol of 33 bytes", profileList({{1, Json::array({1, std::string(33, 'a')})}})},
        {"avatar symbol not a text", profileList({{1, Json::array({1, 7})}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One bad item refuses the whole list; the reader does not drop the field and keep the
        // others. Unknown but well-formed values are treated differently, as the next test shows.
        EXPECT_EQ(SocialProfileWire::read(c.list, Surface::encryptedProfile), std::nullopt);
    }
}

TEST(SocialProfileWire, ReadsWhatItKnowsAndIgnoresTheRest)
{
    // The defaults are the private surface without public photo hints, so a case names a surface
    // only when its result depends on it.
    const auto read = [](const Json &list, Surface surface = Surface::encryptedProfile,
                         bool hints = false) {
        const auto profile = SocialProfileWire::read(list, surface, hints);
        // EXPECT_TRUE does not stop the test, so a refused list is printed here and an empty
        // profile returned. Dereferencing the result directly would be undefined behaviour in that
        // case.
        EXPECT_TRUE(profile) << list;
        return profile.value_or(ReceivedSocialProfile{});
    };
    // Out of [11,3,3,99,"x",3.0] come two interests. The repeated 3 counts once and the result is
    // in order of the codes, not of arrival. The unknown 99 and the text are skipped, and 3.0
    // neither adds an entry nor refuses the list.
    EXPECT_EQ(read(profileList({{4, Json::array({11, 3, 3, 99, "x", 3.0})}})).interests,
              (std::vector{ProfileInterest::sport, ProfileInterest::volunteering}));
    // Remaining time without a status is ignored, in or out of range.
    EXPECT_EQ(read(profileList({{6, 0}})).remaining, std::nullopt);
    // An unknown status code such as 9 is read as no status, which also makes the 86401 beside it
    // harmless. Beside the known status 1 the same number refuses the whole list.
    EXPECT_EQ(read(profileList({{3, 9}, {6, 86401}})).availability, ProfileAvailability::none);
    // The upper limit is inclusive: a full day is accepted, one second more is not.
    EXPECT_EQ(read(profileList({{3, 3}, {6, 86400}})).remaining, 86400s);
    // Six items are enough; items past the eighth are ignored.
    EXPECT_EQ(read(profileList({{3, 1}}, 6)).availability, ProfileAvailability::available);
    Json long_ = profileList({{3, 2}}, 256);
    // Index 8 is the ninth item. The list has 256 items, the largest size accepted, as 257 are
    // refused.
    long_[8] = "anything";
    EXPECT_EQ(read(long_).availability, ProfileAvailability::busy);
    // An unknown colour hides the avatar; a symbol is cleaned on the way in.
    EXPECT_EQ(read(profileList({{1, Json::array({9, nullptr})}})).avatar, std::nullopt);
    // The bytes are an "e" followed by the combining accent U+0301, which cleaning composes into
    // the single character U+00E9. The third entry of the avatar is ignored.
    EXPECT_EQ(read(profileList({{1, Json::array({2, "e\xCC\x81", "extra"})}})).avatar,
              ComposedProfileAvatar(ProfileAvatarColor::teal, u16(u"\u00E9")));
    // About: sanitized, and ignored on the announcement.
    const Json about = profileList({{2, "  hi\tthere  "}});
    // The outer spaces are trimmed, and the tab is removed without leaving a space, which joins
    // the two words.
    EXPECT_EQ(read(about).about, QStringLiteral("hithere"));
    EXPECT_EQ(read(about, Surface::publicAnnouncement).about, QString());
    // A leading U+FEFF is read and then dropped by the rules, not lost by the conversion.
    EXPECT_EQ(read(profileList({{2, "\xEF\xBB\xBFok"}})).about, QStringLiteral("ok"));
}

TEST(SocialProfileWire, PhotoHintsAndAgesDependOnTheSurface)
{
    // One list serves all cases, so every difference in the results comes from the surface and the
    // hints flag. The age of 16 is below 18 but high enough to be read.
    Json list = profileList({{5, true}}, 8);
    list[7] = 16;
    struct Case {
        Surface surface;
        bool hints;
        bool photo;
        std::optional<std::int64_t> age;
    };
    // The private surface takes the photo hint whatever the flag says, the public profile only
    // with the flag, and the announcement not even then.
    const Case cases[] = {
        {Surface::encryptedProfile, false, true, 16},
        {Surface::encryptedPublicProfile, false, false, std::nullopt},
        {Surface::encryptedPublicProfile, true, true, std::nullopt},
        {Surface::publicAnnouncement, true, false, std::nullopt},
    };
    for (const Case &c : cases) {
        // Doubling the surface and adding the flag gives each pair a number of its own in the
        // failure output.
        SCOPED_TRACE(int(c.surface) * 2 + c.hints);
        const auto read = SocialProfileWire::read(list, c.surface, c.hints);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->photoHint, c.photo);
        EXPECT_EQ(read->age, c.age);
    }
    list[7] = 18;
    EXPECT_EQ(SocialProfileWire::read(list, Surface::publicAnnouncement)->age, 18);
}

TEST(SocialProfileWire, EncodedProjectionsReadBackAsTheyWereShown)
{
    // The family is three emoji of 4 bytes joined by two U+200D of 3 bytes, 18 bytes in UTF-8, so
    // it fits the 32 bytes allowed for a symbol.
    const SocialProfile profile = fullProfile().copyWith(
        {.avatar = ComposedProfileAvatar(ProfileAvatarColor::grey,
                                         QString::fromUtf16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467"))});
    for (const Surface surface :
         {Surface::publicAnnouncement, Surface::encryptedPublicProfile, Surface::encryptedProfile}) {
        SCOPED_TRACE(int(surface));
        // Approval is given here and hints are switched on when reading, because the photo would
        // otherwise be lost on the public profile. The age of 40 is above the limit for minors, so
        // it survives on all three surfaces.
        const auto projection = project(profile, Audience::chosenVerifiedContact, surface, 40, false, false, true);
        const auto read = SocialProfileWire::read(*encode(projection, 90s), surface, true);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->avatar, projection.avatar);
        // The comparison is with the projection and not with the profile, since the announcement
        // drops the about text and photo before anything is encoded.
        EXPECT_EQ(read->about, projection.about);
        EXPECT_EQ(read->availability, projection.availability);
        EXPECT_EQ(read->interests, (std::vector{ProfileInterest::music, ProfileInterest::travel}));
        EXPECT_EQ(read->photoHint, projection.photo);
        EXPECT_EQ(read->remaining, 90s);
        EXPECT_EQ(read->age, 40);
    }
}

TEST(SocialProfileAnnouncement, KeepsOnlyWhatAnAnnouncementMayCarryReEncoded)
{
    // About text, a photo hint, a minor's age and unknown interests arrive; none of them is kept.
    Json arrived = Json::array({1, Json::array({3, "Z", "x"}), "about", 1, Json::array({4, 99, 4}),
                                true, 60, 17, "extra"});
    // Reading does not keep the list as it came. The fields that may stay are encoded anew, so the
    // avatar's extra entry, the repeated 4 and the ninth item go too, and without the age of 17
    // the list ends after 7 items.
    const auto announcement = SocialProfileAnnouncement::read(arrived);
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->socialProfile(),
              json::parse(R"([1,[3,"Z"],null,1,[4],null,60])"));
    EXPECT_EQ(announcement->profile().interests, std::vector{ProfileInterest::hiking});
    // Reading the re-encoded list gives an equal announcement, so passing it on again changes
    // nothing more.
    EXPECT_EQ(SocialProfileAnnouncement::read(announcement->socialProfile()), announcement);

    // An adult age and a hidden avatar survive; a list that shares nothing is no announcement.
    Json adult = profileList({{1, Json::array({0, nullptr})}}, 8);
    adult[7] = 44;
    EXPECT_EQ(SocialProfileAnnouncement::read(adult)->socialProfile(),
              json::parse("[1,[0,null],null,null,null,null,null,44]"));
    // Both fields are valid in themselves, but neither is kept on this surface. What remains would
    // be nulls only, and that counts as no announcement.
    EXPECT_EQ(SocialProfileAnnouncement::read(profileList({{2, "only about"}, {5, true}})), std::nullopt);
    EXPECT_EQ(SocialProfileAnnouncement::read(profileList({{0, 2}, {3, 1}})), std::nullopt);
}

TEST(SocialProfileAnnouncement, FromAProjectionOfTheOwnProfile)
{
    const auto own = SocialProfileAnnouncement::fromProjection(
        project(fullProfile(), Audience::stranger, Surface::publicAnnouncement), 30min);
    ASSERT_TRUE(own);
    // The 30 minutes are written as 1800 seconds.
    EXPECT_EQ(own->socialProfile(), json::parse(R"([1,[4,"M"],null,2,[2,10],null,1800,30])"));
    EXPECT_EQ(own->profile().remaining, 1800s);
    EXPECT_EQ(SocialProfileAnnouncement::fromProjection(
                  project(SocialProfile(), Audience::stranger, Surface::publicAnnouncement), std::nullopt),
              std::nullopt);
    // A projection for another surface is a caller's mistake and throws, whereas a projection with
    // nothing to share just gives none.
    expectError<ArgumentError>(
        [] {
            SocialProfileAnnouncement::fromProjection(
                project(fullProfile(), Audience::stranger, Surface::encryptedProfile), std::nullopt);
        },
        QStringLiteral("Social profile projection surface mismatch"));
}

TEST(ComposedProfileAvatar, KeepsOneClusterOfAtMost32Bytes)
{
    const QString family = u16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    struct Case {
        const char *name;
        std::optional<QString> symbol;
        std::optional<QString> cleaned;
    };
    // The last case is refused whole instead of being cut. The "a" composes with the first accent
    // into one character of 2 bytes, and the 19 accents left add 38, which makes 40 and exceeds
    // 32. Cutting inside a cluster would change the character shown.
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"first cluster", QStringLiteral("Ab"), QStringLiteral("A")},
        {"a ZWJ sequence is one cluster", family + QStringLiteral("x"), family},
        {"only invisible characters", u16(u" \u200B\u202E "), std::nullopt},
        {"leading space and composition", u16(u"  e\u0301!"), u16(u"\u00E9")},
        {"one cluster of 40 bytes", QStringLiteral("a") + QString(20, QChar(0x0301)), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComposedProfileAvatar::cleanSymbol(c.symbol), c.cleaned);
        // The constructor has to clean in the same way as cleanSymbol, so that no avatar can hold
        // a symbol the rules would refuse.
        EXPECT_EQ(ComposedProfileAvatar(ProfileAvatarColor::green, c.symbol).symbol(), c.cleaned);
    }
    const ComposedProfileAvatar plain;
    EXPECT_TRUE(plain.isDefault());
    EXPECT_EQ(plain, ComposedProfileAvatar::defaultAvatar());
    // Without a symbol of its own the avatar borrows the first cluster of the name, cleaned by the
    // same kind of rules: leading spaces are skipped and the letter keeps its case. A name with
    // nothing visible gives the question mark, as does no name.
    EXPECT_EQ(plain.displaySymbol(QStringLiteral("  mira")), QStringLiteral("m"));
    EXPECT_EQ(plain.displaySymbol(u16(u"\u200B")), QStringLiteral("?"));
    EXPECT_EQ(plain.displaySymbol(), QStringLiteral("?"));
    EXPECT_EQ(ComposedProfileAvatar(ProfileAvatarColor::blue, QStringLiteral("K")).displaySymbol(QStringLiteral("mira")),
              QStringLiteral("K"));
    EXPECT_EQ(avatarPalette(ProfileAvatarColor::violet).lightTint, 0xFFEAE0F8u);
    EXPECT_EQ(avatarPalette(ProfileAvatarColor::violet).strong, 0xFF661AFFu);
}

TEST(SocialProfile, SanitizesAboutKeepsInterestsUniqueAndCopiesWithChanges)
{
    const SocialProfile profile({.about = QStringLiteral("  so   far\t\tso good  "),
                                 .interests = {ProfileInterest::games, ProfileInterest::cooking,
                                               ProfileInterest::games}});
    // Runs of spaces shrink to one, while the two tabs vanish entirely, so "far" and "so" end up
    // joined.
    EXPECT_EQ(profile.about(), QStringLiteral("so farso good"));
    // The first mention of an interest decides its place, so games stays ahead of cooking when the
    // second games is dropped.
    EXPECT_EQ(profile.interests(), (std::vector{ProfileInterest::games, ProfileInterest::cooking}));
    // These are the defaults for a profile that sets no visibility: the age is shown to nobody
    // until its owner opens it.
    EXPECT_EQ(profile.ageVisibility(), Visibility::nobody);
    EXPECT_EQ(profile.aboutVisibility(), Visibility::contacts);
    EXPECT_EQ(profile.avatarVisibility(), Visibility::everyone);

    const SocialProfile changed = profile.copyWith({.availability = ProfileAvailability::available,
                                                    .photoVisibility = Visibility::nobody});
    EXPECT_EQ(changed.about(), profile.about());
    EXPECT_EQ(changed.availability(), ProfileAvailability::available);
    EXPECT_EQ(changed.photoVisibility(), Visibility::nobody);
    EXPECT_EQ(profile.copyWith({}), profile);

    // About: 140 clusters at most, and no trailing space left by the cut.
    const QString words = QString(139, QLatin1Char('a')) + QStringLiteral(" bcd");
    // The cut after 140 clusters keeps the 139 letters and the space. The space is then trimmed,
    // which leaves 139, so trimming has to follow the cut.
    EXPECT_EQ(sanitizeProfileAbout(words), QString(139, QLatin1Char('a')));
    // Each of these characters is one UTF-16 unit and one cluster, so size() equals the number of
    // clusters, although they take 2 or 3 bytes in UTF-8.
    EXPECT_EQ(sanitizeProfileAbout(QString(300, QChar(0x00E9))).size(), 140);
    EXPECT_EQ(sanitizeProfileAbout(QString(300, QChar(0x4E00))).size(), 140);
    EXPECT_EQ(sanitizeProfileAbout(QString(300, QChar(0x10D0))).size(), 140);
}

} // namespace
} // namespace wendl
