#pragma once

#include "model/private_target.h"

#include "core/json.h"
#include "core/timestamp.h"
#include "safety/shared_location.h"

#include <QString>

#include <optional>

namespace wendloper {

// One SOS job: the SOS text for one recipient. Immutable; values from storage come through parse.
class PendingSos {
public:
    static constexpr qsizetype maxAuthorNameLength = 256;
    static constexpr qsizetype maxJsonTextBytes = 12'000;
    static constexpr qsizetype maxGroupTextBytes = 2'048;
    static constexpr const char *kInvalid = "Invalid SOS work";

    PendingSos(QString id, QString text, QString authorName, PrivateTarget target, wendl::Timestamp created,
               std::optional<wendl::SharedLocation> location = std::nullopt, bool failed = false);

    const QString &id() const { return id_; }
    const QString &text() const { return text_; }
    const QString &authorName() const { return authorName_; }
    const PrivateTarget &target() const { return target_; }
    wendl::Timestamp created() const { return created_; }
    const std::optional<wendl::SharedLocation> &location() const { return location_; }
    bool failed() const { return failed_; }

    // The same job marked failed.
    PendingSos asFailed() const;

    // FormatError "Invalid SOS work".
    static PendingSos parse(const wendl::Json &map);
    // "id", "target", "text", "created", "authorName", "location"?, "failed"? (only true).
    wendl::Json toJson() const;

    // Whether the text fits a job to `target`: not blank, its JSON form within 12000 UTF-8 bytes,
    // within 2048 bytes for a group.
    static bool textFits(const QString &text, bool group);

private:
    QString id_;
    QString text_;
    QString authorName_;
    PrivateTarget target_;
    wendl::Timestamp created_;
    std::optional<wendl::SharedLocation> location_;
    bool failed_ = false;
};

// The location field of a record: absent or null is none; anything else must parse.
std::optional<wendl::SharedLocation> readLocationField(const wendl::Json &map, const char *error);

} // namespace wendloper
