#pragma once

#include "core/json.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <optional>

namespace wendl {

// The approval under which an adult in sociable mode shows the profile photo to everyone: the
// sociable-mode choice in force and the local day it was given on (kept as midnight UTC).
// Stored as [1, choice token, "YYYY-MM-DD"].
class PublicProfilePhotoApproval {
public:
    static constexpr int version = 1;

    // The day is read in `at`'s own zone. FormatError "Invalid inventory ID" for a malformed token.
    PublicProfilePhotoApproval(const QDateTime &at, QString choiceToken);

    const QString &choiceToken() const { return choiceToken_; }
    // Midnight UTC of the approval's day.
    const QDateTime &approvedOn() const { return approvedOn_; }

    Json encode() const;
    // None for no value. FormatError "Unavailable public profile photo choice", "Invalid public
    // profile photo choice day" or "Invalid inventory ID".
    static std::optional<PublicProfilePhotoApproval> restore(const std::optional<Json> &value);

    // The day text: the year zero-padded to four digits, the month and day to two.
    static QString dayText(QDate day) { return day.toString(QStringLiteral("yyyy-MM-dd")); }

    friend bool operator==(const PublicProfilePhotoApproval &, const PublicProfilePhotoApproval &) = default;

private:
    QString choiceToken_;
    QDateTime approvedOn_;
};

} // namespace wendl
