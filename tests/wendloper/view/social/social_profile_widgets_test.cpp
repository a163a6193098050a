// The shared social profile widgets and edit-sheet decisions: what the display view shows, when a
// title leaves the app bar, the photo's decoding, the status durations around local midnight,
// the visibility options, the interests order, the about counter and the avatar preview.
#include "view/widgets/social/sociable_wave_action.h"
#include "view/widgets/social/social_profile_display.h"
#include "view/widgets/social/social_profile_labels.h"
#include "view/widgets/social/social_profile_photo.h"
#include "view/widgets/social/social_profile_scaffold.h"
#include "view/widgets/social/social_profile_sheets.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include "core/errors.h"

#include "support/async_test_support.h"
#include "support/real_work.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::ProfileAvailability;
using wendl::ProfileInterest;
using wendl::ProfileVisibility;
using wendl::SocialProfileField;

// Looks up the English table on each call and is shared by the display and label tests. The
// strings those tests expect are the English ones, so rewording an entry in that table means
// changing the expectations here as well.
SocialProfileLabels englishLabels()
{
    return socialProfileLabels(lookupAppLocalizations(u"en"));
}

// A name and an avatar do not count as shared details: with nothing else set, the notice appears
// beside the name. The input has to be marked visible explicitly, as the test of the hidden
// profile relies on the default being not visible.
TEST(SocialProfileDisplay, ANameOnlyProfileSaysNothingElseIsShared)
{
    SocialProfileDisplayInput input;
    input.name = QStringLiteral("Mira");
    input.visible = true;
    input.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::teal);
    const SocialProfileDisplayLook look = decideSocialProfileDisplay(input, englishLabels());
    EXPECT_TRUE(look.visible);
    EXPECT_FALSE(look.avatarHidden);
    EXPECT_EQ(look.name, QStringLiteral("Mira"));
    EXPECT_TRUE(look.emptyNotice);
    EXPECT_TRUE(look.ageText.isEmpty());
    EXPECT_FALSE(look.showPhotoButton);
}

// One input is decided twice, first with the photo only offered, then with its bytes present, so
// the change from button to picture depends on the bytes alone.
TEST(SocialProfileDisplay, ShowsFieldsInOrderAndThePhotoOrItsButton)
{
    SocialProfileDisplayInput input;
    input.name = QStringLiteral("Mira");
    input.visible = true;
    input.age = 19;
    // The two trailing spaces are there to be trimmed: the look must hold "Hello".
    input.about = QStringLiteral("Hello  ");
    input.availability = ProfileAvailability::busy;
    // The look has to keep this order, travel before music, and translate each entry.
    input.interests = {ProfileInterest::travel, ProfileInterest::music};
    input.photoOffered = true;
    // Loading without bytes keeps the button on screen and marks it as loading, rather than hiding
    // it until the photo arrives.
    input.photoLoading = true;
    SocialProfileDisplayLook look = decideSocialProfileDisplay(input, englishLabels());
    EXPECT_TRUE(look.avatarHidden);
    EXPECT_EQ(look.ageText, QStringLiteral("19 years old"));
    EXPECT_EQ(look.about, QStringLiteral("Hello"));
    EXPECT_EQ(look.availabilityText, QStringLiteral("Busy"));
    EXPECT_EQ(look.interests, (QStringList{QStringLiteral("Travel"), QStringLiteral("Music")}));
    EXPECT_TRUE(look.showPhotoButton);
    EXPECT_TRUE(look.photoLoading);
    EXPECT_FALSE(look.emptyNotice);

    // These four bytes are not a picture, yet the photo counts as shown and the button goes. The
    // decision asks only whether bytes are present and does not depend on their decoding.
    input.photo = QByteArray("jpeg");
    look = decideSocialProfileDisplay(input, englishLabels());
    EXPECT_FALSE(look.showPhotoButton);
    EXPECT_TRUE(look.photoShown);

    // A photo offered is a detail on its own.
    SocialProfileDisplayInput photoOnly;
    photoOnly.visible = true;
    photoOnly.photoOffered = true;
    EXPECT_FALSE(decideSocialProfileDisplay(photoOnly, englishLabels()).emptyNotice);
}

// The visible flag stays at its default while a name, an age and a photo are given. This proves
// that details are withheld even when the input carries them.
TEST(SocialProfileDisplay, NotVisibleShowsOnlyTheNotice)
{
    SocialProfileDisplayInput input;
    input.name = QStringLiteral("Mira");
    input.age = 30;
    input.photoOffered = true;
    const SocialProfileDisplayLook look = decideSocialProfileDisplay(input, englishLabels());
    EXPECT_FALSE(look.visible);
    EXPECT_TRUE(look.emptyNotice);
    EXPECT_TRUE(look.ageText.isEmpty());
    EXPECT_FALSE(look.showPhotoButton);
}

// Each input lists the title's line count, its height, the available width and height, and the
// system padding. A title stays in the bar only with one line, enough height below the bar, and,
// if it is tall, a portrait shape.
TEST(SocialProfileScaffold, TitleRule)
{
    struct Case {
        const char *name;
        ScaffoldTitleInput input;
        bool inBody;
        // The bar is 56 high at least and grows to the title's height plus 16: a height of 30
        // gives 46 and stays at 56, while 50 gives 66. A title that moves into the body leaves the
        // bar at 56.
        qreal toolbar;
    };
    // The last two cases leave the same room under the bar, 120 - 56 = 64 and 140 - 20 - 56 = 64,
    // so the padding must be subtracted before the height is judged.
    const Case cases[] = {
        {"one short line stays", {1, 30, 400, 800, 0}, false, 56},
        {"two lines move", {2, 60, 400, 800, 0}, true, 56},
        {"a tall line grows the bar in portrait", {1, 50, 400, 800, 0}, false, 66},
        {"a tall line moves in landscape", {1, 50, 800, 400, 0}, true, 56},
        {"no room below the bar", {1, 30, 400, 120, 0}, true, 56},
        {"the system padding counts", {1, 30, 400, 140, 20}, true, 56},
    };
    for (const Case &c : cases) {
        const ScaffoldTitleLayout layout = decideScaffoldTitle(c.input);
        EXPECT_EQ(layout.titleInBody, c.inBody) << c.name;
        EXPECT_EQ(layout.toolbarHeight, c.toolbar) << c.name;
    }
    // The title loses 32 of the width, and 56 more with a back button: 400 - 32 = 368 and 400 - 88
    // = 312. A width of 50 would give -38, so the result is held at 1 and never turns zero or
    // negative.
    EXPECT_EQ(scaffoldTitleWidth(400, false), 368);
    EXPECT_EQ(scaffoldTitleWidth(400, true), 312);
    EXPECT_EQ(scaffoldTitleWidth(50, true), 1);
}

// Unlike the table above, this goes through the layout object, which measures the real text. With
// the back button the title has 600 - 88 = 512 to fit into, enough at normal text size and too
// little at double size.
TEST(SocialProfileScaffold, ATitleThatWrapsAtDoubleTextSizeMovesIntoTheBody)
{
    SocialProfileScaffoldLayout layout;
    layout.setTitle(QStringLiteral("What others see of my profile"));
    layout.setAvailableWidth(600);
    layout.setAvailableHeight(900);
    layout.setBackButton(true);
    EXPECT_FALSE(layout.titleInBody());
    // The spy starts after the setters above, so the single signal it counts comes from the text
    // scale alone.
    QSignalSpy changed(&layout, &SocialProfileScaffoldLayout::inputChanged);
    layout.setTextScale(2.0);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_TRUE(layout.titleInBody());
    EXPECT_EQ(layout.toolbarHeight(), 56);

    // The scale is still 2.0 here. The short title returns to the bar, so it is the wrapping that
    // moves a title and not the large text size itself.
    layout.setTitle(QStringLiteral("Profile"));
    EXPECT_FALSE(layout.titleInBody());
}

// Encodes a one-colour picture in memory. The flat fill keeps the files small even at large
// dimensions, so a refusal in the tests below comes from the pixel count and not from the number
// of bytes.
QByteArray encodedImage(const char *format, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}

// Garbage and empty input both give an empty optional instead of a null image, so callers have one
// failure to test for.
TEST(SocialProfilePhoto, DecodesTheFirstFrameAndRefusesWhatItCannotRead)
{
    const std::optional<QImage> image = decodeProfilePhoto(encodedImage("jpeg", {40, 30}));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(40, 30));
    EXPECT_FALSE(decodeProfilePhoto(QByteArray("not an image")));
    EXPECT_FALSE(decodeProfilePhoto(QByteArray()));
    // A header that claims more pixels than the limit allows is not decoded.
    EXPECT_FALSE(decodeProfilePhoto(encodedImage("png", {5000, 5000})));
}

// The photo's limit is its own: decoding one (an empty photo item does so at once) leaves the
// program's other pictures free to decode a large file, as the file viewer does.
TEST(SocialProfilePhoto, ItsLimitIsItsOwnAndLeavesOtherPicturesDecodable)
{
    // Qt keeps this limit as one static value for the whole process. It is read before any photo
    // is decoded and compared again after all the decodes, which would reveal a decoder that
    // changes it and does not restore it.
    const int processLimit = QImageReader::allocationLimit();
    {
        // No bytes are ever set on this item, and it must still reach the failed state. The inner
        // scope destroys it before the size cases run.
        SocialProfilePhoto empty;
        // The worker has to finish first, then its result has to reach the item on this thread.
        // Reading the state between the two steps could still find it decoding.
        ASSERT_TRUE(wendl::test::waitForWorkers());
        wendl::test::settle();
        EXPECT_TRUE(empty.failed());
    }
    // The limit includes its boundary: 2048 x 2048 is 4,194,304 pixels and decodes, while one more
    // row makes 4,196,352 and is refused.
    const struct {
        QSize size;
        bool decodes;
    } cases[] = {{{2048, 2048}, true}, {{2048, 2049}, false}, {{4000, 3000}, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(decodeProfilePhoto(encodedImage("jpeg", c.size)).has_value(), c.decodes) << c.size.width() << "x"
                                                                                           << c.size.height();
    }
    EXPECT_EQ(QImageReader::allocationLimit(), processLimit);

    // The same size the photo decoder just refused must still be readable by a plain reader. The
    // scaled size keeps the 4:3 shape, and the array has to outlive the buffer and the reader that
    // use it.
    QByteArray large = encodedImage("jpeg", {4000, 3000});
    QBuffer buffer(&large);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer);
    reader.setScaledSize({2048, 1536});
    EXPECT_EQ(reader.read().size(), QSize(2048, 1536)) << reader.errorString().toStdString();
}

TEST(SocialProfilePhoto, ItemDecodesOnAWorkerAndDropsStaleResults)
{
    SocialProfilePhoto photo;
    QSignalSpy state(&photo, &SocialProfilePhoto::stateChanged);
    // Setting bytes starts the decode at once, so the item reports decoding before the event loop
    // has run.
    photo.setBytes(QByteArray("garbage"));
    // Taken after the bytes are set. The comparison further down therefore shows that the end of a
    // decode, even a failed one, does not move the counter.
    const int counter = photo.loadCounter();
    EXPECT_TRUE(photo.decoding());
    ASSERT_TRUE(wendl::test::waitForWorkers());
    wendl::test::settle();
    EXPECT_TRUE(photo.failed());
    EXPECT_EQ(photo.loadCounter(), counter);

    photo.setBytes(encodedImage("jpeg", {64, 32}));
    // New bytes clear the earlier failure immediately, without waiting for their own decode to
    // end.
    EXPECT_FALSE(photo.failed());
    // Other bytes before the first decode ends: only the last ones are taken.
    photo.setBytes(encodedImage("jpeg", {16, 16}));
    // One wait covers both decodes. The sizes tell them apart: 64 x 32 would mean that the
    // outdated result had been taken.
    ASSERT_TRUE(wendl::test::waitForWorkers());
    wendl::test::settle();
    ASSERT_TRUE(photo.decoded());
    EXPECT_EQ(photo.image().size(), QSize(16, 16));
}

// The smaller of the two ratios scales the image and the rest is split evenly. A 200 x 100 image
// in a 100 x 100 box becomes 100 x 50 with 25 above it. A 100 x 200 image becomes 50 x 100 and
// starts at 10 + 25 = 35. A box without width gives a null rectangle.
TEST(SocialProfilePhoto, FitsWithoutCropping)
{
    EXPECT_EQ(fittedImageRect({200, 100}, {0, 0, 100, 100}), QRectF(0, 25, 100, 50));
    EXPECT_EQ(fittedImageRect({100, 200}, {10, 0, 100, 100}), QRectF(35, 0, 50, 100));
    EXPECT_TRUE(fittedImageRect({100, 200}, {0, 0, 0, 100}).isNull());
}

// A wall clock that a test can move while a sheet is open. The function from clock() holds a
// pointer to this object, so the object must outlive each sheet built with it and must stay in
// place.
struct Zoned {
    QDateTime now;
    LocalWallClock clock() const
    {
        // Reads the member on every call instead of copying it once. The clock change test depends
        // on this when it assigns a later time.
        return [this] { return now; };
    }
};

// A fixed protocol time, kept apart from the wall clock. The sheet takes the start of a deadline
// from here and uses the wall clock only to measure how long "today" lasts.
wendl::ProtocolNow protocolAt(std::int64_t micros)
{
    return [micros] { return wendl::Timestamp::fromMicros(micros); };
}

TEST(SocialStatusSheet, TodayEndsAtLocalMidnight)
{
    const QTimeZone berlin("Europe/Berlin");
    // From 22:15 to midnight are 105 minutes, the length expected for "today".
    Zoned wall{QDateTime(QDate(2026, 6, 10), QTime(22, 15), berlin)};
    SocialStatusSheet sheet(ProfileAvailability::available, wall.clock(), protocolAt(5'000'000));
    ASSERT_EQ(sheet.offeredDurations(),
              (std::vector{SocialStatusDuration::hour, SocialStatusDuration::today, SocialStatusDuration::untilChanged}));
    sheet.selectDuration(SocialStatusDuration::today);
    const std::optional<SocialStatusDraft> draft = sheet.apply();
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->availability, ProfileAvailability::available);
    ASSERT_TRUE(draft->deadline);
    // The start is the protocol time given to the sheet, not 22:15 on the wall clock.
    EXPECT_EQ(draft->deadline->start().micros(), 5'000'000);
    EXPECT_EQ(draft->deadline->length(), std::chrono::minutes(105));

    // One hour by default.
    SocialStatusSheet hour(ProfileAvailability::busy, wall.clock(), protocolAt(0));
    EXPECT_EQ(hour.apply()->deadline->length(), std::chrono::hours(1));
}

TEST(SocialStatusSheet, OnTheLongDayOfAClockChangeTodayTurnsIntoOneHour)
{
    // 00:30 on the day Berlin's clock goes back: midnight is 24.5 hours away.
    const QTimeZone berlin("Europe/Berlin");
    // The sheet opens on the evening before, when midnight is three hours away, so "today" can be
    // selected. The clock is then moved past midnight with that choice still standing.
    Zoned wall{QDateTime(QDate(2026, 10, 24), QTime(21, 0), berlin)};
    SocialStatusSheet sheet(ProfileAvailability::available, wall.clock(), protocolAt(0));
    sheet.selectDuration(SocialStatusDuration::today);
    wall.now = QDateTime(QDate(2026, 10, 25), QTime(0, 30), berlin);
    // This day has 25 hours in Berlin because one hour is repeated. From 00:30 that leaves 24.5
    // hours, or 1470 minutes, where a plain day would leave 1410.
    EXPECT_EQ(timeToNextLocalMidnight(wall.now), std::chrono::minutes(24 * 60 + 30));
    EXPECT_FALSE(sheet.todaySupported());
    EXPECT_EQ(sheet.offeredDurations(), (std::vector{SocialStatusDuration::hour, SocialStatusDuration::untilChanged}));
    // The first apply returns nothing and changes the choice to one hour, so the user sees the new
    // duration before it takes effect. Only the second apply yields a draft, which is why the
    // order of these checks matters.
    EXPECT_FALSE(sheet.apply());
    EXPECT_EQ(sheet.duration(), SocialStatusDuration::hour);
    EXPECT_EQ(sheet.apply()->deadline->length(), std::chrono::hours(1));
}

TEST(SocialStatusSheet, NoDeadlineForNotSpecifiedOrUntilChanged)
{
    Zoned wall{QDateTime(QDate(2026, 6, 10), QTime(12, 0), QTimeZone("Asia/Tokyo"))};
    SocialStatusSheet sheet(ProfileAvailability::doNotDisturb, wall.clock(), protocolAt(0));
    sheet.selectDuration(SocialStatusDuration::untilChanged);
    std::optional<SocialStatusDraft> draft = sheet.apply();
    EXPECT_EQ(draft->availability, ProfileAvailability::doNotDisturb);
    EXPECT_FALSE(draft->deadline);

    // "Today" is chosen first on purpose. Switching to no availability must drop the deadline even
    // though a duration with one was selected before.
    sheet.selectDuration(SocialStatusDuration::today);
    sheet.selectAvailability(ProfileAvailability::none);
    EXPECT_TRUE(sheet.offeredDurations().empty());
    draft = sheet.apply();
    EXPECT_EQ(draft->availability, ProfileAvailability::none);
    EXPECT_FALSE(draft->deadline);
}

TEST(SocialVisibilitySheet, OptionsPerFieldAgeAndPublicPhoto)
{
    using V = ProfileVisibility;
    // The input holds the field, the current visibility, the age, the restricted flag, whether a
    // public photo is allowed, a hint, and whether a public photo is offered. The remaining
    // members are what the sheet must show for it.
    struct Case {
        const char *name;
        SocialVisibilitySheetInput input;
        std::vector<V> options;
        V preselected;
        bool everyoneInert;
        bool ageNote;
    };
    // Every case asks for everyone. Where that choice is missing or inert, the preselection falls
    // back to contacts. An unknown age loses the choice just as 17 does, but without the age note,
    // and 18 is the first age that keeps it.
    const Case cases[] = {
        {"about offers everyone", {SocialProfileField::about, V::everyone, 30, false, false, {}, false},
         {V::everyone, V::contacts, V::nobody}, V::everyone, false, false},
        {"restricted: no field offers everyone", {SocialProfileField::about, V::everyone, 30, true, false, {}, false},
         {V::contacts, V::nobody}, V::contacts, false, false},
        {"age below 18", {SocialProfileField::age, V::everyone, 17, false, false, {}, false},
         {V::contacts, V::nobody}, V::contacts, false, true},
        {"age unknown", {SocialProfileField::age, V::everyone, std::nullopt, false, false, {}, false},
         {V::contacts, V::nobody}, V::contacts, false, false},
        {"age 18", {SocialProfileField::age, V::everyone, 18, false, false, {}, false},
         {V::everyone, V::contacts, V::nobody}, V::everyone, false, false},
        {"photo without the public feature", {SocialProfileField::photo, V::everyone, 30, false, false, {}, false},
         {V::contacts, V::nobody}, V::contacts, false, false},
        {"photo offered, not allowed", {SocialProfileField::photo, V::everyone, 30, false, false, {}, true},
         {V::everyone, V::contacts, V::nobody}, V::contacts, true, false},
        {"photo offered and allowed", {SocialProfileField::photo, V::everyone, 30, false, true, {}, true},
         {V::everyone, V::contacts, V::nobody}, V::everyone, false, false},
    };
    for (const Case &c : cases) {
        const SocialVisibilitySheetLook look = decideSocialVisibilitySheet(c.input);
        std::vector<V> shown;
        for (const SocialVisibilityOption &option : look.options) {
            shown.push_back(option.visibility);
            // Exactly the preselected option is marked, so a look can never show two choices or
            // none as selected.
            EXPECT_EQ(option.selected, option.visibility == c.preselected) << c.name;
            if (option.visibility == V::everyone) {
                EXPECT_EQ(option.inert, c.everyoneInert) << c.name;
            }
        }
        EXPECT_EQ(shown, c.options) << c.name;
        EXPECT_EQ(look.preselected, c.preselected) << c.name;
        EXPECT_EQ(look.ageNote, c.ageNote) << c.name;
        EXPECT_EQ(tapSocialVisibility(look, V::nobody), V::nobody) << c.name;
        // A tap on everyone yields a value only if that option is present and not inert. Three
        // options stand for its presence, as the shorter lists in the table are those without it.
        EXPECT_EQ(tapSocialVisibility(look, V::everyone).has_value(),
                  !c.everyoneInert && look.options.size() == 3) << c.name;
    }
    // The notice follows the offer of a public photo, not the current choice: contacts is selected
    // and a public photo is not allowed, yet the public notice appears. Without the offer the same
    // input gives the contacts-only notice.
    const SocialVisibilitySheetLook photo = decideSocialVisibilitySheet(
        {SocialProfileField::photo, V::contacts, 30, false, false, QStringLiteral("Choose a photo"), true});
    EXPECT_EQ(photo.photoNotice, SocialPhotoNotice::publicNotice);
    EXPECT_EQ(photo.hint, QStringLiteral("Choose a photo"));
    EXPECT_TRUE(photo.hintWeightLabels);
    EXPECT_EQ(decideSocialVisibilitySheet({SocialProfileField::photo, V::contacts, 30, false, false, {}, false})
                  .photoNotice,
              SocialPhotoNotice::contactsOnly);
}

TEST(SocialInterestsSheet, KeepsTheGivenOrderThenTheAddedOnes)
{
    // Toggling music removes it and closes the gap, while new entries go to the end: travel,
    // music, conversation becomes travel, conversation, and games then follows.
    SocialInterestSelection selection({ProfileInterest::travel, ProfileInterest::music});
    selection.toggle(ProfileInterest::conversation);
    selection.toggle(ProfileInterest::music);
    selection.toggle(ProfileInterest::games);
    EXPECT_TRUE(selection.contains(ProfileInterest::games));
    EXPECT_FALSE(selection.contains(ProfileInterest::music));
    EXPECT_EQ(selection.interests(),
              (std::vector{ProfileInterest::travel, ProfileInterest::conversation, ProfileInterest::games}));
}

// Both numbers around the slash use the digits of the locale. The Bengali expectation is built
// with the program's own formatter, so the test holds no hand-written digits.
TEST(SocialAboutSheet, CountsGraphemeClustersInTheLocaleDigits)
{
    EXPECT_EQ(socialAboutCounter(QString(37, QLatin1Char('a')), QStringLiteral("en")), QStringLiteral("37/140"));
    // A ZWJ family is one cluster.
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    // The joiners and each person are separate code points, so counting characters instead of
    // clusters would use up more than one of the 140.
    EXPECT_EQ(socialAboutCounter(family, QStringLiteral("en")), QStringLiteral("1/140"));
    // The locale's digits.
    EXPECT_EQ(socialAboutCounter(QStringLiteral("ab"), QStringLiteral("bn")),
              LocaleFormat::formatDecimal(2, QStringLiteral("bn"), 0) + QLatin1Char('/') +
                  LocaleFormat::formatDecimal(140, QStringLiteral("bn"), 0));
}

TEST(SocialAvatarSheet, PreviewFallsBackToTheNickname)
{
    // Empty text leaves the symbol unset. The display then takes the first letter of the nickname
    // and keeps it in lower case.
    const wendl::ComposedProfileAvatar empty = socialAvatarPreview(wendl::ProfileAvatarColor::green, QString());
    EXPECT_FALSE(empty.symbol());
    EXPECT_EQ(empty.displaySymbol(QStringLiteral("zoe")), QStringLiteral("z"));
    // The leading space is skipped and everything after the first symbol is dropped, so " ⭐x"
    // becomes the star and the nickname is not used.
    const wendl::ComposedProfileAvatar star = socialAvatarPreview(wendl::ProfileAvatarColor::violet, QStringLiteral(" ⭐x"));
    EXPECT_EQ(star.displaySymbol(QStringLiteral("zoe")), QStringLiteral("⭐"));
    EXPECT_EQ(star.color(), wendl::ProfileAvatarColor::violet);
}

TEST(SociableWaveAction, TextEnabledAndStatus)
{
    struct Case {
        bool pending, reachable, canWave;
        const char *text;
        bool enabled;
        const char *status;
    };
    // A pending wave wins over everything else, even an unreachable contact. After that an
    // unreachable contact outranks a wave that is not possible at the moment. Only a reachable
    // contact with no pending wave and permission to wave gets an enabled action and an empty
    // status.
    const Case cases[] = {
        {false, true, true, "sociableWaveAction", true, ""},
        {true, true, false, "sociableWaveSent", false, "pairingWaiting"},
        {true, false, true, "sociableWaveSent", false, "pairingWaiting"},
        {false, true, false, "sociableWaveAction", false, "pairingWaiting"},
        {false, false, false, "sociableWaveAction", false, "contactUnavailable"},
    };
    for (const Case &c : cases) {
        // The decision returns localization keys, not finished texts, so these expectations do not
        // depend on a language.
        const SociableWaveActionLook look = decideSociableWaveAction(c.pending, c.reachable, c.canWave);
        EXPECT_EQ(look.textKey, QString::fromLatin1(c.text));
        EXPECT_EQ(look.enabled, c.enabled);
        EXPECT_EQ(look.statusKey, QString::fromLatin1(c.status));
    }
    // Pending keeps the normal text colour though disabled.
    EXPECT_TRUE(decideSociableWaveAction(true, false, false).normalTextColour);
    EXPECT_FALSE(decideSociableWaveAction(false, false, false).normalTextColour);
}

TEST(SocialProfileLabels, EnglishTable)
{
    // One sample from each lookup is enough to catch a lookup wired to the wrong set of texts. The
    // age label takes the number itself and puts it into the sentence.
    const SocialProfileLabels labels = englishLabels();
    EXPECT_EQ(labels.field(SocialProfileField::age), QStringLiteral("Age"));
    EXPECT_EQ(labels.visibility(ProfileVisibility::contacts), QStringLiteral("My contacts"));
    EXPECT_EQ(labels.availability(ProfileAvailability::none), QStringLiteral("Not specified"));
    EXPECT_EQ(labels.availability(ProfileAvailability::available), QStringLiteral("Free to chat"));
    EXPECT_EQ(labels.interest(ProfileInterest::conversation), QStringLiteral("Chatting"));
    EXPECT_EQ(labels.colour(wendl::ProfileAvatarColor::grey), QStringLiteral("Grey"));
    EXPECT_EQ(labels.preview, QStringLiteral("What others see"));
    EXPECT_EQ(labels.age(42), QStringLiteral("42 years old"));
}

} // namespace
} // namespace wendloper
