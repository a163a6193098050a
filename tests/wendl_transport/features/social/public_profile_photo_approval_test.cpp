// The stored approval of the public profile photo.
#include "features/social/public_profile_photo_approval.h"

#include "support/expect_error.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;

// Checks how an approval, a token with a calendar day, is written to and restored from its stored
// list of version, token and day. The day is the one on the user's own calendar, kept as midnight
// UTC so that it does not shift with the time zone. Restoring tells apart an absent value, which
// gives none, and a malformed one, which raises an error.
const QString token = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");

TEST(PublicProfilePhotoApprovalTest, RoundTripsAndKeepsTheLocalDayOfALateEvening)
{
    // 23:30 on 3 February in UTC-11 is already 4 February in UTC.
    const QDateTime lateEvening(QDate(2024, 2, 3), QTime(23, 30), QTimeZone(-11 * 3600));
    const PublicProfilePhotoApproval approval(lateEvening, token);
    // Converting to UTC first would give 10:30 on 4 February; the local date is taken before the
    // zone is dropped.
    EXPECT_EQ(approval.approvedOn(), QDateTime(QDate(2024, 2, 3), QTime(0, 0), QTimeZone::utc()));
    EXPECT_EQ(approval.encode(), Json::array({1, token.toStdString(), "2024-02-03"}));
    EXPECT_EQ(PublicProfilePhotoApproval::restore(approval.encode()), approval);
    // Years below 1000 are padded to four digits, which keeps the text at a fixed width.
    EXPECT_EQ(PublicProfilePhotoApproval::restore(Json::array({1, token.toStdString(), "0987-01-09"}))->approvedOn().date(),
              QDate(987, 1, 9));
    EXPECT_FALSE(PublicProfilePhotoApproval::restore(std::nullopt));
}

TEST(PublicProfilePhotoApprovalTest, RefusesMalformedStoredForms)
{
    struct Case {
        Json value;
        const char *message;
    };
    const std::string t = token.toStdString();
    // The day must match the exact YYYY-MM-DD form and also exist: 2023-02-30 has the right form
    // but is no date.
    const std::vector<Case> cases = {
        {Json::array({1, t, "2024-2-03"}), "Invalid public profile photo choice day"},
        {Json::array({1, t, "2024-02-3"}), "Invalid public profile photo choice day"},
        {Json::array({1, t, "2023-02-30"}), "Invalid public profile photo choice day"},
        {Json::array({1, t, "2024-02-03T00:00:00Z"}), "Invalid public profile photo choice day"},
        {Json::array({1, t}), "Unavailable public profile photo choice"},
        {Json::array({2, t, "2024-02-03"}), "Unavailable public profile photo choice"},
        {Json::array({1, 5, "2024-02-03"}), "Unavailable public profile photo choice"},
        {Json::object(), "Unavailable public profile photo choice"},
        {Json::array({1, "short", "2024-02-03"}), "Invalid inventory ID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.dump());
        expectError([&] { PublicProfilePhotoApproval::restore(c.value); }, QString::fromLatin1(c.message));
    }
}

} // namespace
} // namespace wendl
