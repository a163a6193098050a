// Stored "I'm safe" records and group posts as peers write them, through the safety status load
// and one pass. An input is a JSON object whose "pending" and "notice" (any value, stored as its
// text, or a string stored as it is), "groups" (group maps: "id", "name", "epoch", "accepted",
// "declined", "joined", "members", "messages"), "unreadable" and "available" are each optional.
// Only this system's own errors may come out; the notice, the stored request and the posts keep
// their bounds, and no post carries a position.
#include "service/safety/safety_status_service.h"
#include "testing/drive.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_safety_transport.h"
#include "testing/messaging_pair.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "fuzz_application.h"
#include "fuzz_json.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

namespace {

using namespace wendloper;
using wendl::fuzz::require;

// The service must keep its records under this same namespace, since the last checks compare its
// pending() with what is read back from here.
const QString kNs = QStringLiteral("safety_status");

// A null pointer means the step succeeded. A WendlError is swallowed; an exception of another type
// leaves the fuzz target uncaught and ends the run.
void onlyOwnErrors(const std::exception_ptr &error)
{
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const wendl::WendlError &) {
        }
    }
}

struct Site {
    // Declared first so that it is destroyed last: members go in reverse order, and the directory
    // must outlive the pair and the store whose database lies in it.
    QTemporaryDir dir;
    std::unique_ptr<MessagingPair> pair;
    std::unique_ptr<FakeSafetyTransport> transport;
    FakePreferenceStore preferences;
    std::shared_ptr<FeatureStore> store;

    Site()
    {
        pair = std::move(*drive(MessagingPair::create(dir.path())).value);
        transport = std::make_unique<FakeSafetyTransport>(pair->time, pair->a.id);
        store = std::make_shared<FeatureStore>(pair->a.database());
    }
};

Site &site()
{
    return wendl::fuzz::processSite<Site>("safety_status_fuzz");
}

// A string goes in unquoted, which lets an input store text that is not JSON: a "pending" of "{"
// stores the single character {, while a "pending" of {} stores the two characters {}.
QString textOf(const wendl::Json &value)
{
    return value.is_string() ? wendl::utf8::decode(value.get_ref<const std::string &>()) : wendl::json::writeString(value);
}

// Null or a non-array gives an empty set, other entries than strings are skipped and duplicates
// collapse: ["a", "a", 7] gives just "a".
QSet<QString> idSet(const wendl::Json *list)
{
    QSet<QString> out;
    if (list && list->is_array()) {
        for (const wendl::Json &entry : *list) {
            if (entry.is_string()) {
                out.insert(wendl::utf8::decode(entry.get_ref<const std::string &>()));
            }
        }
    }
    return out;
}

SafetyGroup groupOf(const wendl::Json &map)
{
    SafetyGroup group;
    // Two groups without an "id" both become "g", so the service can meet duplicate group ids.
    group.id = wendl::json::textField(map, "id").value_or(QStringLiteral("g"));
    group.name = wendl::json::textField(map, "name").value_or(QString());
    group.epoch = wendl::json::intField(map, "epoch").value_or(0);
    group.accepted = wendl::json::boolField(map, "accepted").value_or(true);
    group.declined = wendl::json::isTrue(map, "declined");
    group.joined = idSet(wendl::json::field(map, "joined"));
    // Going through a set drops repeated members and loses the input's order.
    for (const QString &id : idSet(wendl::json::field(map, "members"))) {
        wendl::PeerProfile member;
        member.id = id;
        member.name = id;
        group.members.append(member);
    }
    // Entries are copied unfiltered, even those that are not objects, so the service's own reading
    // of posts has to cope with them.
    if (const wendl::Json *messages = wendl::json::field(map, "messages"); messages && messages->is_array()) {
        for (const wendl::Json &message : *messages) {
            group.messages.push_back(message);
        }
    }
    return group;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<wendl::Json> input = wendl::fuzz::jsonInput(data, size);
    if (!input || !input->is_object()) {
        return 0;
    }
    Site &s = site();
    FakeSafetyTransport &transport = *s.transport;
    // The site can carry state from an earlier input, and the post checks below must see only what
    // this one caused.
    transport.groupList.clear();
    transport.groupPosts.clear();
    transport.available = wendl::json::boolField(*input, "available").value_or(true);
    transport.unreadable = idSet(wendl::json::field(*input, "unreadable"));
    if (const wendl::Json *groups = wendl::json::field(*input, "groups"); groups && groups->is_array()) {
        for (const wendl::Json &group : *groups) {
            // Entries that are not objects do not count towards the 64, which bounds the work of
            // one input.
            if (group.is_object() && transport.groupList.size() < 64) {
                transport.groupList.append(groupOf(group));
            }
        }
    }
    // An absent key is removed, not skipped, or a record from an earlier input would be loaded
    // with this one.
    for (const char *id : {"pending", "notice"}) {
        const QString key = QString::fromLatin1(id);
        if (const wendl::Json *value = wendl::json::field(*input, id)) {
            onlyOwnErrors(drive(s.store->put(kNs, key, textOf(*value))).error);
        } else {
            onlyOwnErrors(drive(s.store->remove(kNs, key)).error);
        }
    }

    // Built only once the records and the transport are filled, so that its load and first pass
    // meet this input's values.
    auto service = std::make_shared<SafetyStatusService>(s.preferences, s.store, transport, nullptr);
    onlyOwnErrors(drive(wendl::toTask(service->ready())).error);
    onlyOwnErrors(drive(service->resume()).error);
    if (const std::optional<QString> text = wendl::json::textField(*input, "text")) {
        QStringList ids;
        for (const SafetyGroup &group : transport.groupList) {
            ids.append(group.id);
        }
        // Each id is offered, with duplicates and with no regard to kMaxGroups; the service has to
        // keep the bound checked below.
        onlyOwnErrors(drive(service->select(ids)).error);
        onlyOwnErrors(drive(service->send(*text)).error);
    }

    if (const SafetyNoticeRef notice = service->notice()) {
        require(notice->groups.size() <= SafetyStatusService::kMaxGroups);
    }
    require(service->selectedGroups().size() <= SafetyStatusService::kMaxGroups);
    // Covers posts made by resume() for a stored request as well as those made by send(). The text
    // limit counts UTF-8 bytes, not characters: "é" counts as 2.
    for (const FakeSafetyTransport::GroupPostRecord &post : transport.groupPosts) {
        require(!post.post.location && post.post.safetyStatus && post.post.safetyToken &&
                post.post.safetyToken->size() == 24);
        require(post.text.toUtf8().size() <= SafetyStatusService::kMaxTextBytes);
    }
    // The outer optional is empty if the read failed, the inner one if no record exists. Only the
    // second is acceptable.
    const std::optional<std::optional<QString>> stored = drive(s.store->read(kNs, QStringLiteral("pending"))).value;
    require(stored.has_value());
    require(service->pending() == stored->has_value());
    if (*stored) {
        // Not caught here: if unparsable "pending" text from the input were still stored after the
        // pass, the FormatError would end the run.
        const wendl::Json request = wendl::json::parse(**stored);
        require(request.is_object() && request["targets"].is_object() &&
                request["targets"].size() <= std::size_t(SafetyStatusService::kMaxGroups));
    }
    // Closed after the checks, so they judge the state the pass left, not what closing does to it.
    onlyOwnErrors(drive(service->onClose()).error);
    return 0;
}
