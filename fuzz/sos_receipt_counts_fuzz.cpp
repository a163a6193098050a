// Group records as peers write them (posts with any "id", "author", "sos" and "status" values,
// joined members, an epoch) counted for an SOS to one contact and two groups. Counting never
// fails; what it counts received is a recipient, the own id is never one, and a known total is
// the number of recipients.
#include "view/widgets/common/sos_receipt_counts.h"

#include "fuzz_json.h"

#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace wendloper;

namespace {

const QString kOwn = QStringLiteral("own-id");

using wendl::fuzz::require;

QString text(const wendl::Json &value)
{
    return wendl::fuzz::jsonText(value);
}

// A group from a peer's map: "id", "epoch", "joined", "members" and "messages" as given.
SafetyGroup groupOf(const wendl::Json &value)
{
    SafetyGroup group;
    group.id = text(value.value("id", wendl::Json()));
    const wendl::Json epoch = value.value("epoch", wendl::Json());
    group.epoch = epoch.is_number_integer() ? epoch.get<std::int64_t>() : 0;
    for (const char *key : {"joined", "members"}) {
        const wendl::Json list = value.value(key, wendl::Json::array());
        if (!list.is_array()) {
            continue;
        }
        for (const wendl::Json &member : list) {
            if (std::string(key) == "joined") {
                group.joined.insert(text(member));
            } else {
                wendl::PeerProfile profile;
                profile.id = text(member);
                group.members.append(profile);
            }
        }
    }
    const wendl::Json messages = value.value("messages", wendl::Json::array());
    if (messages.is_array()) {
        group.messages.assign(messages.begin(), messages.end());
    }
    return group;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<wendl::Json> input = wendl::fuzz::jsonInput(data, size);
    if (!input) {
        return 0;
    }
    const wendl::Json &value = *input;
    if (!value.is_array()) {
        return 0;
    }
    QList<SafetyGroup> groups;
    for (const wendl::Json &entry : value) {
        if (entry.is_object()) {
            groups.append(groupOf(entry));
        }
    }
    const wendl::Timestamp now = wendl::Timestamp::fromMicros(0);
    const QString job = QStringLiteral("jjjjjjjjjjjjjjjjjjjjjjj1");
    const std::vector<PendingSos> jobs{
        PendingSos(QStringLiteral("cccccccccccccccccccccccc"), QStringLiteral("SOS"), QStringLiteral("A"),
                   PrivateTarget{QStringLiteral("peer-b"), QStringLiteral("B"), std::nullopt}, now),
        PendingSos(job, QStringLiteral("SOS"), QStringLiteral("A"), PrivateTarget{QStringLiteral("g1"), QStringLiteral("G"), 1},
                   now),
        PendingSos(QStringLiteral("kkkkkkkkkkkkkkkkkkkkkkk2"), QStringLiteral("SOS"), QStringLiteral("A"),
                   PrivateTarget{QStringLiteral("g2"), QStringLiteral("H"), 2}, now),
    };
    const SosDispatchFeedback feedback(jobs, QStringLiteral("b"), std::nullopt, false, now);
    const SosReceiptCounts counts = sosReceiptCounts({}, feedback, groups, kOwn);
    require(counts.received - counts.recipients == QSet<QString>());
    require(!counts.recipients.contains(kOwn));
    require(counts.recipients.contains(QStringLiteral("peer-b")));
    require(!counts.total() || *counts.total() == counts.recipients.size());
    return 0;
}
