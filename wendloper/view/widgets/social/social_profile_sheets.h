#pragma once

// The decisions of the profile edit sheets: the status sheet with its durations (local midnight
// read through a zone-aware wall clock), the visibility sheet of one field, the interests working
// set, the about counter and the avatar preview. The sheets store nothing; the page applies
// their answers to its draft.

#include "service/social/profile_availability_deadline.h"

#include "core/protocol_clock.h"
#include "features/social/composed_profile_avatar.h"
#include "features/social/social_profile_types.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace wendloper {

enum class SocialStatusDuration { hour, today, untilChanged };

struct SocialStatusDraft {
    wendl::ProfileAvailability availability = wendl::ProfileAvailability::none;
    std::optional<ProfileAvailabilityDeadline> deadline;
};

// The local wall clock: the time now in the zone the user lives in.
using LocalWallClock = std::function<QDateTime()>;
// The system's local time.
LocalWallClock systemWallClock();

// The time from `now` to the start of the next calendar day in `now`'s own zone.
wendl::Micros timeToNextLocalMidnight(const QDateTime &now);
// Above zero and at most 24 hours.
bool todayDurationSupported(wendl::Micros untilMidnight);

// The status sheet's state. `clock` is where a deadline starts (the protocol clock).
class SocialStatusSheet {
public:
    SocialStatusSheet(wendl::ProfileAvailability availability, LocalWallClock wall, wendl::ProtocolNow clock);

    wendl::ProfileAvailability availability() const { return availability_; }
    SocialStatusDuration duration() const { return duration_; }
    void selectAvailability(wendl::ProfileAvailability availability) { availability_ = availability; }
    void selectDuration(SocialStatusDuration duration) { duration_ = duration; }

    // Read afresh on every call.
    bool todaySupported() const;
    // The duration rows shown: none while the availability is none.
    std::vector<SocialStatusDuration> offeredDurations() const;
    // The answer, or none when a "today" that no longer fits turned into one hour and the sheet
    // stays open.
    std::optional<SocialStatusDraft> apply();

private:
    wendl::ProfileAvailability availability_;
    SocialStatusDuration duration_ = SocialStatusDuration::hour;
    LocalWallClock wall_;
    wendl::ProtocolNow clock_;
};

struct SocialVisibilitySheetInput {
    wendl::SocialProfileField field = wendl::SocialProfileField::avatar;
    wendl::ProfileVisibility visibility = wendl::ProfileVisibility::contacts;
    std::optional<std::int64_t> age;
    bool restricted = false;
    bool publicAllowed = false;
    std::optional<QString> hint;
    bool publicOffered = false;
};

struct SocialVisibilityOption {
    wendl::ProfileVisibility visibility;
    // Listed but does nothing when tapped.
    bool inert = false;
    bool selected = false;
};

enum class SocialPhotoNotice { none, publicNotice, contactsOnly };

struct SocialVisibilitySheetLook {
    wendl::ProfileVisibility preselected = wendl::ProfileVisibility::contacts;
    // "Everyone is available from age 18."
    bool ageNote = false;
    SocialPhotoNotice photoNotice = SocialPhotoNotice::none;
    std::optional<QString> hint;
    // The option labels take the hint style's weight.
    bool hintWeightLabels = false;
    std::vector<SocialVisibilityOption> options;
};

SocialVisibilitySheetLook decideSocialVisibilitySheet(const SocialVisibilitySheetInput &input);
// The answer of tapping an option, or none for an inert one.
std::optional<wendl::ProfileVisibility> tapSocialVisibility(const SocialVisibilitySheetLook &look,
                                                            wendl::ProfileVisibility visibility);

// The interests sheet's working set: the given interests first, then those added in turn.
class SocialInterestSelection {
public:
    explicit SocialInterestSelection(std::vector<wendl::ProfileInterest> interests)
        : interests_(std::move(interests))
    {
    }
    bool contains(wendl::ProfileInterest interest) const;
    void toggle(wendl::ProfileInterest interest);
    const std::vector<wendl::ProfileInterest> &interests() const { return interests_; }

private:
    std::vector<wendl::ProfileInterest> interests_;
};

// "37/140": grapheme clusters of the text and the limit in the locale's number format.
QString socialAboutCounter(const QString &text, const QString &localeName);

// The avatar the avatar sheet shows and answers for a colour and the symbol field's text.
wendl::ComposedProfileAvatar socialAvatarPreview(wendl::ProfileAvatarColor colour, const QString &symbolText);

} // namespace wendloper
