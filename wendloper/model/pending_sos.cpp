/*
 * Builds, checks and stores a single SOS job. parse turns a stored map into a job or fails with
 * one fixed error, and it reads the target before the text because the text limit depends on the
 * kind of recipient. toJson writes the map that parse reads back. SosBatch applies the text rule
 * and the location reader to its own fields too.
 */
#include "model/pending_sos.h"

#include "model/sos_record_fields.h"

#include "core/json_text.h"
#include "core/bytes.h"

namespace wendloper {

using namespace sosfields;

PendingSos::PendingSos(QString id, QString text, QString authorName, PrivateTarget target, wendl::Timestamp created,
                       std::optional<wendl::SharedLocation> location, bool failed)
    : id_(std::move(id)), text_(std::move(text)), authorName_(std::move(authorName)), target_(std::move(target)),
      created_(created), location_(std::move(location)), failed_(failed)
{
}

PendingSos PendingSos::asFailed() const
{
    PendingSos copy = *this;
    copy.failed_ = true;
    return copy;
}

// A group text must meet both limits, a contact text only the JSON one. 3,000 plain ASCII letters
// stay under 12,000 but exceed 2,048, so they fit a contact and not a group.
bool PendingSos::textFits(const QString &text, bool group)
{
    return !isBlank(text) && wendl::json::textBytes(text) <= maxJsonTextBytes
        && (!group || utf8Bytes(text) <= maxGroupTextBytes);
}

// The caller passes the error text, so a bad location is reported in the name of the job or the
// batch that holds it.
std::optional<wendl::SharedLocation> readLocationField(const wendl::Json &map, const char *error)
{
    const wendl::Json *value = wendl::json::field(map, "location");
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    std::optional<wendl::SharedLocation> location = wendl::SharedLocation::tryParse(*value);
    if (!location) {
        fail(error);
    }
    return location;
}

PendingSos PendingSos::parse(const wendl::Json &map)
{
    if (!map.is_object()) {
        fail(kInvalid);
    }
    const QString id = requireText(map, "id", kInvalid);
    if (!wendl::isToken(id)) {
        fail(kInvalid);
    }
    const wendl::Json *targetValue = wendl::json::field(map, "target");
    std::optional<PrivateTarget> target = targetValue ? PrivateTarget::parse(*targetValue) : std::nullopt;
    // The later steps dereference target, so fail must not return here.
    if (!target) {
        fail(kInvalid);
    }
    const QString authorName = requireText(map, "authorName", kInvalid);
    if (authorName.size() > maxAuthorNameLength) {
        fail(kInvalid);
    }
    const QString text = requireText(map, "text", kInvalid);
    if (!textFits(text, target->isGroup())) {
        fail(kInvalid);
    }
    std::optional<wendl::SharedLocation> location = readLocationField(map, kInvalid);
    const wendl::Timestamp created = requireTime(map, "created", kInvalid);
    return PendingSos(id, text, authorName, *target, created, std::move(location), wendl::json::isTrue(map, "failed"));
}

wendl::Json PendingSos::toJson() const
{
    wendl::Json map = wendl::Json::object();
    map["id"] = textJson(id_);
    map["target"] = target_.toJson();
    map["text"] = textJson(text_);
    map["created"] = textJson(created_.toIsoUtc());
    map["authorName"] = textJson(authorName_);
    if (location_) {
        map["location"] = location_->toJson();
    }
    if (failed_) {
        map["failed"] = true;
    }
    return map;
}

} // namespace wendloper
