/*
 * Reads, copies and writes a position update and tells when all its jobs are settled. parse works
 * in two stages with separate errors: first the outer shape, id, counts and time, then the
 * contents and how they fit together. copy replaces the tokens and progress sets without checking
 * them, and done compares those sets with the tokens.
 */
#include "model/sos_batch_point.h"

#include "model/pending_sos.h"

#include "core/json_text.h"
#include "core/bytes.h"

namespace wendloper {

using namespace sosfields;

namespace {

// The returned reference points into map, so map must outlive it.
const wendl::Json &listField(const wendl::Json &map, const char *key)
{
    const wendl::Json *value = wendl::json::field(map, key);
    if (!value || !value->is_array()) {
        fail(SosBatchPoint::kInvalidIntent);
    }
    return *value;
}

} // namespace

// Either set settles a job: with tokens for jobs A and B, A admitted and B unavailable give true,
// while A admitted alone gives false. With no tokens the result is true.
bool SosBatchPoint::done() const
{
    for (const auto &[job, token] : f_.tokens) {
        if (!f_.admitted.contains(job) && !f_.unavailable.contains(job)) {
            return false;
        }
    }
    return true;
}

SosBatchPoint SosBatchPoint::copy(Changes changes) const
{
    Fields f = f_;
    if (changes.tokens) {
        f.tokens = std::move(*changes.tokens);
    }
    if (changes.admitted) {
        f.admitted = std::move(*changes.admitted);
    }
    if (changes.unavailable) {
        f.unavailable = std::move(*changes.unavailable);
    }
    return SosBatchPoint(std::move(f));
}

SosBatchPoint SosBatchPoint::parse(const wendl::Json &value)
{
    if (!value.is_object()) {
        fail(kInvalidIntent);
    }
    const std::optional<std::int64_t> versionValue = wendl::json::intField(value, "version");
    // An empty optional is unequal to the number, so a version that gives no integer fails too.
    if (versionValue != version) {
        fail(kInvalidIntent);
    }
    Fields f;
    f.id = requireText(value, "id", kInvalidIntent);
    if (!wendl::isToken(f.id)) {
        fail(kInvalidIntent);
    }
    const QString created = requireText(value, "created", kInvalidIntent);
    f.text = requireText(value, "text", kInvalidIntent);
    const wendl::Json *tokens = wendl::json::field(value, "tokens");
    if (!tokens || !tokens->is_object() || tokens->empty() || tokens->size() > maxTokens) {
        fail(kInvalidIntent);
    }
    const wendl::Json &admitted = listField(value, "admitted");
    const wendl::Json &unavailable = listField(value, "unavailable");
    // Sets drawn from the token keys cannot outnumber them, so longer lists are refused before a
    // set or map is built. With 3 tokens, a list of 4 entries fails.
    if (admitted.size() > tokens->size() || unavailable.size() > tokens->size()) {
        fail(kInvalidIntent);
    }
    const std::optional<wendl::Timestamp> time = readTime(created);
    if (!time) {
        fail(kInvalidIntent);
    }
    f.created = *time;

    const wendl::Json *location = wendl::json::field(value, "location");
    std::optional<wendl::SharedLocation> position =
        location ? wendl::SharedLocation::tryParse(*location) : std::nullopt;
    // Unlike in a job or a batch, the location is required here, so an absent one fails.
    if (!position) {
        fail(kInvalidBindings);
    }
    f.location = *position;
    if (isBlank(f.text) || wendl::json::textBytes(f.text) > PendingSos::maxJsonTextBytes) {
        fail(kInvalidBindings);
    }
    f.tokens = requireTextMap(value, "tokens", kInvalidBindings);
    QSet<QString> keys;
    QSet<QString> values;
    for (const auto &[job, token] : f.tokens) {
        // Each token is 64 lowercase hex digits and belongs to one job, so the values seen so far
        // are kept; the keys serve the subset checks below.
        if (!wendl::isToken(job) || !wendl::isLowerHex(token, 64) || values.contains(token)) {
            fail(kInvalidBindings);
        }
        keys.insert(job);
        values.insert(token);
    }
    f.admitted = requireSet(value, "admitted", kInvalidBindings);
    f.unavailable = requireSet(value, "unavailable", kInvalidBindings);
    if (!within(f.admitted, keys) || !within(f.unavailable, keys) || !disjoint(f.admitted, f.unavailable)) {
        fail(kInvalidBindings);
    }
    return SosBatchPoint(std::move(f));
}

wendl::Json SosBatchPoint::toJson() const
{
    wendl::Json map = wendl::Json::object();
    map["version"] = version;
    map["id"] = textJson(f_.id);
    map["created"] = textJson(f_.created.toIsoUtc());
    map["text"] = textJson(f_.text);
    map["location"] = f_.location.toJson();
    map["tokens"] = mapJson(f_.tokens);
    map["admitted"] = setJson(f_.admitted);
    map["unavailable"] = setJson(f_.unavailable);
    return map;
}

} // namespace wendloper
