/*
 * Reads, copies and writes a whole SOS batch. parse fills a Fields value, checks its parts against
 * each other and hands it to the constructor, which moves the jobs and references into a block
 * that copies share. copy keeps that block unless the jobs or references are replaced. toJson
 * builds the full map, while toText joins three pieces of text and takes the middle one, for jobs
 * and references, from the shared block, where it is written on first use.
 */
#include "model/sos_batch.h"

#include "core/json_text.h"
#include "core/bytes.h"
#include "core/utf8.h"

namespace wendloper {

using namespace sosfields;

namespace {

// The batch fields a job entry inherits, when they make a readable job.
struct Inherited {
    QString text;
    QString authorName;
    wendl::Timestamp created;
    std::optional<wendl::SharedLocation> location;
    // Both limits are tested once per batch, so short entries need not measure the same text again
    // for each job.
    bool fitsContact = false;
    bool fitsGroup = false;
};

// Gives nothing instead of failing when a batch field is unreadable. Entries then take the long
// way in parse, where they may bring valid fields of their own or fail with the job error.
std::optional<Inherited> readInherited(const wendl::Json &map)
{
    const std::optional<QString> text = sosfields::text(wendl::json::field(map, "text"));
    const std::optional<QString> authorName = sosfields::text(wendl::json::field(map, "authorName"));
    const std::optional<QString> created = sosfields::text(wendl::json::field(map, "created"));
    if (!text || !authorName || authorName->size() > PendingSos::maxAuthorNameLength || !created) {
        return std::nullopt;
    }
    Inherited inherited;
    const std::optional<wendl::Timestamp> time = readTime(*created);
    const wendl::Json *location = wendl::json::field(map, "location");
    if (!time) {
        return std::nullopt;
    }
    if (location && !location->is_null()) {
        inherited.location = wendl::SharedLocation::tryParse(*location);
        if (!inherited.location) {
            return std::nullopt;
        }
    }
    inherited.text = *text;
    inherited.authorName = *authorName;
    inherited.created = *time;
    inherited.fitsContact = PendingSos::textFits(*text, false);
    inherited.fitsGroup = PendingSos::textFits(*text, true);
    return inherited;
}

} // namespace

SosBatch::SosBatch(Fields fields) : f_(std::move(fields))
{
    // Jobs and references are moved out first, then their places in f_ are reset, since a
    // moved-from container has no promised content. Copying f_ later therefore copies no
    // recipients.
    auto recipients = std::make_shared<Recipients>();
    recipients->jobs = std::move(f_.jobs);
    recipients->references = std::move(f_.references);
    f_.jobs = {};
    f_.references = {};
    recipients_ = std::move(recipients);
}

bool SosBatch::token(const wendl::Json &value)
{
    const std::optional<QString> t = sosfields::text(&value);
    return t && wendl::isToken(*t);
}

SosBatch SosBatch::copy(Changes changes) const
{
    SosBatch out = *this;
    Fields &f = out.f_;
    // The old block may be shared with other batches and its text may already be written, so a
    // change needs a new block. That one has its own once flag and gets its text anew; the part
    // not replaced is copied over. With neither given, the copy keeps the same block and its ready
    // text.
    if (changes.jobs || changes.references) {
        auto recipients = std::make_shared<Recipients>();
        recipients->jobs = changes.jobs ? std::move(*changes.jobs) : recipients_->jobs;
        recipients->references = changes.references ? std::move(*changes.references) : recipients_->references;
        out.recipients_ = std::move(recipients);
    }
    if (changes.admitted) {
        f.admitted = std::move(*changes.admitted);
    }
    if (changes.failed) {
        f.failed = std::move(*changes.failed);
    }
    if (changes.publicAdmitted) {
        f.publicAdmitted = *changes.publicAdmitted;
    }
    if (changes.publicFailed) {
        f.publicFailed = *changes.publicFailed;
    }
    if (changes.closure) {
        f.closure = std::move(changes.closure);
    }
    if (changes.clearPointUpdate) {
        f.pointUpdate.reset();
    } else if (changes.pointUpdate) {
        f.pointUpdate = std::move(changes.pointUpdate);
    }
    return out;
}

SosBatch SosBatch::parse(const wendl::Json &map)
{
    if (!map.is_object()) {
        fail(kInvalid);
    }
    Fields f;
    // Jobs first: each entry laid over the batch's own text, author, time and position.
    const wendl::Json *jobs = wendl::json::field(map, "jobs");
    if (!jobs || !jobs->is_array()) {
        fail(kInvalid);
    }
    // Checked before the reserve and the loop, so an oversized list costs no parsing: 1,000
    // entries pass, 1,001 fail.
    if (jobs->size() > maxJobs) {
        fail(kInvalid);
    }
    f.jobs.reserve(jobs->size());
    const std::optional<Inherited> inherited = readInherited(map);
    for (const wendl::Json &entry : *jobs) {
        if (!entry.is_object()) {
            fail(PendingSos::kInvalid);
        }
        if (inherited && entry.size() == 2 && entry.contains("id") && entry.contains("target")) {
            // The stored form: only the job's id and target, the rest the batch's own, read once.
            const std::optional<QString> id = sosfields::text(&entry["id"]);
            const std::optional<PrivateTarget> target = PrivateTarget::parse(entry["target"]);
            // target is tested before its kind is asked for. With a batch text of 3,000 bytes, one
            // short entry naming a group fails the whole batch.
            if (!id || !wendl::isToken(*id) || !target || !(target->isGroup() ? inherited->fitsGroup
                                                                              : inherited->fitsContact)) {
                fail(PendingSos::kInvalid);
            }
            f.jobs.emplace_back(*id, inherited->text, inherited->authorName, *target, inherited->created,
                                inherited->location);
            continue;
        }
        wendl::Json job = wendl::Json::object();
        // Batch values go in first and the entry's own members overwrite them, so an entry with a
        // null location has none even when the batch has one. The batch's failed set is not
        // copied, because in a job that name holds a single flag.
        for (const char *key : {"text", "authorName", "created", "location"}) {
            if (const wendl::Json *value = wendl::json::field(map, key)) {
                job[key] = *value;
            }
        }
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            job[it.key()] = it.value();
        }
        f.jobs.push_back(PendingSos::parse(job));
    }
    f.references = requireTextMap(map, "references", kInvalid);
    f.admitted = requireSet(map, "admitted", kInvalid);
    f.failed = requireSet(map, "failed", kInvalid);

    f.id = requireText(map, "id", kInvalid);
    QSet<QString> jobIds;
    QSet<QString> keys;
    // Two jobs clash on the same id or the same target key, whatever their names. jobIds also
    // serves the subset checks further down.
    for (const PendingSos &job : f.jobs) {
        if (jobIds.contains(job.id()) || keys.contains(job.target().key())) {
            fail(kInvalid);
        }
        jobIds.insert(job.id());
        keys.insert(job.target().key());
    }
    const wendl::Json *publicValue = wendl::json::field(map, "publicId");
    const bool hasPublic = publicValue && !publicValue->is_null();
    f.text = requireText(map, "text", kInvalid);
    f.authorName = requireText(map, "authorName", kInvalid);
    // An empty job list passes only with a public id. A public text must meet two limits: 12,000
    // bytes in JSON form and 2,048 in UTF-8.
    if (!wendl::isToken(f.id) || (f.jobs.empty() && !hasPublic) || isBlank(f.text)
        || wendl::json::textBytes(f.text) > PendingSos::maxJsonTextBytes
        || (hasPublic && utf8Bytes(f.text) > maxPublicTextBytes) || f.authorName.isEmpty()
        || f.authorName.size() > PendingSos::maxAuthorNameLength) {
        fail(kInvalid);
    }
    f.location = readLocationField(map, kInvalid);

    const wendl::Json *aliasValue = wendl::json::field(map, "alias");
    const bool hasAlias = aliasValue && !aliasValue->is_null();
    // Public id and alias come as a pair: either one without the other fails, and null counts as
    // absent.
    if (hasPublic) {
        f.publicId = sosfields::text(publicValue);
        f.alias = hasAlias ? sosfields::text(aliasValue) : std::nullopt;
        if (!f.publicId || !wendl::isToken(*f.publicId) || !f.alias || f.alias->isEmpty()
            || f.alias->size() > maxAliasLength) {
            fail(kInvalid);
        }
    } else if (hasAlias) {
        fail(kInvalid);
    }

    // Equal counts plus a hit for each job make the match exact, as job ids are unique. With 3
    // jobs and 3 references, a reference to an unknown job leaves one job without its own.
    if (f.references.size() != f.jobs.size()) {
        fail(kInvalid);
    }
    for (const PendingSos &job : f.jobs) {
        const auto reference = f.references.find(job.id());
        if (reference == f.references.end() || reference->second.isEmpty()
            || reference->second.size() > maxReferenceLength) {
            fail(kInvalid);
        }
    }
    // A job may be admitted, failed or neither, but not both, and ids from outside the batch are
    // refused.
    if (!within(f.admitted, jobIds) || !within(f.failed, jobIds) || !disjoint(f.admitted, f.failed)) {
        fail(kInvalid);
    }
    f.publicAdmitted = requireBool(map, "publicAdmitted", kInvalid);
    f.publicFailed = requireBool(map, "publicFailed", kInvalid);

    if (const wendl::Json *closure = wendl::json::field(map, "closure"); closure && !closure->is_null()) {
        if (!closure->is_object()) {
            fail(SosBatchClosure::kInvalid);
        }
        f.closure = SosBatchClosure::parse(*closure);
    }
    if (const wendl::Json *point = wendl::json::field(map, "pointUpdate"); point && !point->is_null()) {
        f.pointUpdate = SosBatchPoint::parse(*point);
    }
    // A point update and a closure exclude each other. The update's tokens may name contact jobs
    // only, but a contact job without a token is accepted.
    if (f.pointUpdate) {
        if (f.closure) {
            fail(kInvalidPointTargets);
        }
        QSet<QString> contactJobs;
        for (const PendingSos &job : f.jobs) {
            if (!job.target().isGroup()) {
                contactJobs.insert(job.id());
            }
        }
        for (const auto &[job, token] : f.pointUpdate->tokens()) {
            if (!contactJobs.contains(job)) {
                fail(kInvalidPointTargets);
            }
        }
    }
    // Unlike a point update, a closure must carry a token for each job, groups included, and none
    // besides. Its public id must be present exactly when the batch has one; the two ids are not
    // compared.
    if (f.closure) {
        const SosBatchClosure &closure = *f.closure;
        bool complete = closure.tokens().size() == f.jobs.size();
        for (const PendingSos &job : f.jobs) {
            complete = complete && closure.tokens().count(job.id()) == 1;
        }
        if (!complete || closure.publicId().has_value() != hasPublic || !within(closure.admitted(), jobIds)
            || !within(closure.unavailable(), jobIds) || !disjoint(closure.admitted(), closure.unavailable())) {
            fail(kInvalidClosureTargets);
        }
    }
    f.created = requireTime(map, "created", kInvalid);
    return SosBatch(std::move(f));
}

namespace {

wendl::Json headJson(const SosBatch &batch)
{
    wendl::Json map = wendl::Json::object();
    map["id"] = textJson(batch.id());
    map["text"] = textJson(batch.text());
    map["authorName"] = textJson(batch.authorName());
    map["created"] = textJson(batch.created().toIsoUtc());
    if (batch.publicId()) {
        map["publicId"] = textJson(*batch.publicId());
    }
    if (batch.alias()) {
        map["alias"] = textJson(*batch.alias());
    }
    if (batch.location()) {
        map["location"] = batch.location()->toJson();
    }
    return map;
}

// Writes only id and target, the two-member entry that parse completes from the batch fields.
wendl::Json jobsJson(const std::vector<PendingSos> &jobs)
{
    wendl::Json out = wendl::Json::array();
    for (const PendingSos &job : jobs) {
        wendl::Json entry = wendl::Json::object();
        entry["id"] = textJson(job.id());
        entry["target"] = job.target().toJson();
        out.push_back(std::move(entry));
    }
    return out;
}

wendl::Json tailJson(const SosBatch &batch)
{
    wendl::Json map = wendl::Json::object();
    map["admitted"] = setJson(batch.admitted());
    map["failed"] = setJson(batch.failed());
    map["publicAdmitted"] = batch.publicAdmitted();
    map["publicFailed"] = batch.publicFailed();
    if (batch.closure()) {
        map["closure"] = batch.closure()->toJson();
    }
    if (batch.pointUpdate()) {
        map["pointUpdate"] = batch.pointUpdate()->toJson();
    }
    return map;
}

// The members of an object's text, without its braces.
QByteArrayView members(const QByteArray &object)
{
    // An object text of 7 bytes gives the 5 between its braces. The result is a view into the
    // argument, which must outlive it.
    return QByteArrayView(object).sliced(1, object.size() - 2);
}

} // namespace

wendl::Json SosBatch::toJson() const
{
    wendl::Json map = headJson(*this);
    map["jobs"] = jobsJson(jobs());
    map["references"] = mapJson(references());
    wendl::Json tail = tailJson(*this);
    for (auto it = tail.begin(); it != tail.end(); ++it) {
        map[it.key()] = std::move(it.value());
    }
    return map;
}

const QByteArray &SosBatch::recipientsText() const
{
    // Batches that share the block share the flag, so one of them writes the text and the others
    // reuse it, even across threads. If writing throws, the flag stays unset and the next call
    // tries again.
    std::call_once(recipients_->written, [this] {
        wendl::Json map = wendl::Json::object();
        map["jobs"] = jobsJson(jobs());
        map["references"] = mapJson(references());
        recipients_->text = members(wendl::json::write(map)).toByteArray();
    });
    return recipients_->text;
}

QByteArray SosBatch::toText() const
{
    // head and tail are kept as locals because members returns views into them. Each of the three
    // pieces has at least one member; an empty one would leave a stray comma and break the JSON.
    const QByteArray head = wendl::json::write(headJson(*this));
    const QByteArray tail = wendl::json::write(tailJson(*this));
    const QByteArray &recipients = recipientsText();
    QByteArray out;
    out.reserve(head.size() + recipients.size() + tail.size() + 2);
    out.append('{').append(members(head)).append(',').append(recipients).append(',').append(members(tail)).append('}');
    return out;
}

} // namespace wendloper
