/*
 * Reads and writes the end of an SOS. parse checks what a closure can show by itself; whether its
 * job ids belong to the batch, and whether admitted and unavailable overlap, is left to
 * SosBatch::parse, which holds the jobs.
 */
#include "model/sos_batch_closure.h"

#include "core/bytes.h"

namespace wendloper {

using namespace sosfields;

SosBatchClosure SosBatchClosure::parse(const wendl::Json &map)
{
    if (!map.is_object()) {
        fail(kInvalid);
    }
    Fields f;
    const wendl::Json *status = wendl::json::field(map, "status");
    const std::optional<wendl::AuthorUpdateStatus> parsed =
        status ? wendl::fromWire<wendl::AuthorUpdateStatus>(*status) : std::nullopt;
    // info is a known status but does not end an SOS, so it is refused like an unknown one.
    if (!parsed || *parsed == wendl::AuthorUpdateStatus::info) {
        fail(kInvalid);
    }
    f.status = *parsed;
    f.text = requireText(map, "text", kInvalid);
    if (isBlank(f.text) || utf8Bytes(f.text) > maxTextBytes) {
        fail(kInvalid);
    }
    f.tokens = requireTextMap(map, "tokens", kInvalid);
    // Only the token values are tested here; the keys are job ids and are checked against the
    // batch.
    for (const auto &[job, token] : f.tokens) {
        if (!wendl::isToken(token)) {
            fail(kInvalid);
        }
    }
    // Absent and null both mean no public id, while a present value of the wrong form fails
    // instead of being dropped.
    if (const wendl::Json *publicId = wendl::json::field(map, "publicId"); publicId && !publicId->is_null()) {
        f.publicId = sosfields::text(publicId);
        if (!f.publicId || !wendl::isToken(*f.publicId)) {
            fail(kInvalid);
        }
    }
    f.publicAdmitted = requireBool(map, "publicAdmitted", kInvalid);
    f.publicUnavailable = requireBool(map, "publicUnavailable", kInvalid);
    f.created = requireTime(map, "created", kInvalid);
    f.admitted = requireSet(map, "admitted", kInvalid);
    f.unavailable = requireSet(map, "unavailable", kInvalid);
    return SosBatchClosure(std::move(f));
}

wendl::Json SosBatchClosure::toJson() const
{
    wendl::Json map = wendl::Json::object();
    map["status"] = textJson(wendl::name(f_.status));
    map["text"] = textJson(f_.text);
    map["created"] = textJson(f_.created.toIsoUtc());
    map["tokens"] = mapJson(f_.tokens);
    if (f_.publicId) {
        map["publicId"] = textJson(*f_.publicId);
    }
    map["admitted"] = setJson(f_.admitted);
    map["unavailable"] = setJson(f_.unavailable);
    map["publicAdmitted"] = f_.publicAdmitted;
    map["publicUnavailable"] = f_.publicUnavailable;
    return map;
}

} // namespace wendloper
