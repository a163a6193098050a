/*
 * Makes the decisions behind the edit sheets, apart from any user interface. The status part uses
 * two clocks: the wall clock only measures how long "today" still lasts, and the protocol clock
 * says where the deadline starts. The visibility part computes a complete look once, and a later
 * tap is judged against that look and not against the input. The remaining functions keep the
 * interest selection and derive the counter text and the avatar.
 */
#include "view/widgets/social/social_profile_sheets.h"

#include "l10n/locale_format.h"

#include "features/social/grapheme_clusters.h"
#include "features/social/social_profile.h"

#include <QTimeZone>

#include <algorithm>

namespace wendloper {

using wendl::ProfileAvailability;
using wendl::ProfileVisibility;
using wendl::SocialProfileField;

namespace {

constexpr wendl::Micros kOneHour = std::chrono::hours(1);

} // namespace

LocalWallClock systemWallClock()
{
    // Returns a function and not a time, so each call reads the clock anew.
    return [] { return QDateTime::currentDateTime(); };
}

wendl::Micros timeToNextLocalMidnight(const QDateTime &now)
{
    // Built from the calendar date and not by adding 24 hours, so a day with a clock change comes
    // out right. At 23:30 the result is 1,800,000 ms, times 1000 for microseconds. Shortly after
    // midnight on a 25-hour day it exceeds 24 hours.
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0), now.timeZone());
    return wendl::Micros(now.msecsTo(midnight) * 1000);
}

bool todayDurationSupported(wendl::Micros untilMidnight)
{
    return untilMidnight > wendl::Micros(0) && untilMidnight <= ProfileAvailabilityDeadline::maxLength;
}

SocialStatusSheet::SocialStatusSheet(ProfileAvailability availability, LocalWallClock wall, wendl::ProtocolNow clock)
    : availability_(availability), wall_(std::move(wall)), clock_(std::move(clock))
{
}

bool SocialStatusSheet::todaySupported() const
{
    return todayDurationSupported(timeToNextLocalMidnight(wall_()));
}

std::vector<SocialStatusDuration> SocialStatusSheet::offeredDurations() const
{
    // With no availability there is nothing to time, so the wall clock is not even read.
    if (availability_ == ProfileAvailability::none) {
        return {};
    }
    std::vector<SocialStatusDuration> rows{SocialStatusDuration::hour};
    if (todaySupported()) {
        rows.push_back(SocialStatusDuration::today);
    }
    rows.push_back(SocialStatusDuration::untilChanged);
    return rows;
}

std::optional<SocialStatusDraft> SocialStatusSheet::apply()
{
    wendl::Micros length = kOneHour;
    if (duration_ == SocialStatusDuration::today) {
        // Measured again, because time has passed since the rows were shown and midnight may have
        // moved out of range.
        length = timeToNextLocalMidnight(wall_());
        // A leftover "today" must not block clearing the availability, so the check is skipped for
        // none. Otherwise the choice falls back to one hour, and the next apply() succeeds with
        // it.
        if (availability_ != ProfileAvailability::none && !todayDurationSupported(length)) {
            duration_ = SocialStatusDuration::hour;
            return std::nullopt;
        }
    }
    SocialStatusDraft draft{availability_, std::nullopt};
    if (availability_ != ProfileAvailability::none && duration_ != SocialStatusDuration::untilChanged) {
        // At 23:30 with "today" chosen, the deadline is 30 minutes after the time clock_ gives.
        // For none and "until changed" it stays empty.
        draft.deadline = ProfileAvailabilityDeadline::starting(clock_(), length);
    }
    return draft;
}

SocialVisibilitySheetLook decideSocialVisibilitySheet(const SocialVisibilitySheetInput &input)
{
    const bool isPhoto = input.field == SocialProfileField::photo;
    const bool isAge = input.field == SocialProfileField::age;
    // An unknown age counts as not adult; 18 passes and 17 does not.
    const bool adultAge = input.age && *input.age >= 18;
    SocialVisibilitySheetLook look;
    look.preselected = input.visibility;
    // A stored "everyone" that is not permitted now is shown as contacts. This changes only the
    // preselection; nothing is answered until a tap.
    if (look.preselected == ProfileVisibility::everyone &&
        (input.restricted || (isPhoto && !input.publicAllowed) || (isAge && !adultAge))) {
        look.preselected = ProfileVisibility::contacts;
    }
    // Needs a known age: without one, "everyone" is withheld but the note is not shown.
    look.ageNote = isAge && input.age && *input.age < 18;
    if (isPhoto) {
        look.photoNotice = input.publicOffered ? SocialPhotoNotice::publicNotice : SocialPhotoNotice::contactsOnly;
        if (input.publicOffered) {
            look.hint = input.hint;
        }
        look.hintWeightLabels = input.publicOffered;
    }
    const bool everyone = !input.restricted && (!isPhoto || input.publicOffered) && (!isAge || adultAge);
    if (everyone) {
        // The values are visibility, inert and selected, in that order. A photo with publicOffered
        // but not publicAllowed lists "everyone" as an inert row.
        look.options.push_back({ProfileVisibility::everyone, isPhoto && !input.publicAllowed, false});
    }
    look.options.push_back({ProfileVisibility::contacts, false, false});
    look.options.push_back({ProfileVisibility::nobody, false, false});
    for (SocialVisibilityOption &option : look.options) {
        option.selected = option.visibility == look.preselected;
    }
    return look;
}

std::optional<ProfileVisibility> tapSocialVisibility(const SocialVisibilitySheetLook &look,
                                                     ProfileVisibility visibility)
{
    for (const SocialVisibilityOption &option : look.options) {
        if (option.visibility == visibility) {
            return option.inert ? std::nullopt : std::optional<ProfileVisibility>(visibility);
        }
    }
    // An option that is not listed gets the same result as an inert one, so a stray code cannot
    // choose a hidden visibility.
    return std::nullopt;
}

bool SocialInterestSelection::contains(wendl::ProfileInterest interest) const
{
    return std::find(interests_.begin(), interests_.end(), interest) != interests_.end();
}

// Removing and adding again moves an interest to the end: with A, B, C, toggling A twice leaves B,
// C, A.
void SocialInterestSelection::toggle(wendl::ProfileInterest interest)
{
    const auto found = std::find(interests_.begin(), interests_.end(), interest);
    if (found != interests_.end()) {
        interests_.erase(found);
    } else {
        interests_.push_back(interest);
    }
}

QString socialAboutCounter(const QString &text, const QString &localeName)
{
    // Counts clusters and not QChars: an "e" followed by a combining accent is two QChars but
    // counts as one.
    const qsizetype count = wendl::GraphemeClusters::count(text);
    return LocaleFormat::formatDecimal(double(count), localeName, 0) + QLatin1Char('/') +
           LocaleFormat::formatDecimal(double(wendl::maxProfileAboutClusters), localeName, 0);
}

wendl::ComposedProfileAvatar socialAvatarPreview(wendl::ProfileAvatarColor colour, const QString &symbolText)
{
    return wendl::ComposedProfileAvatar(colour, wendl::ComposedProfileAvatar::cleanSymbol(symbolText));
}

} // namespace wendloper
