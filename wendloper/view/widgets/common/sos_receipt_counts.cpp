/*
 * Tallies whom an SOS was addressed to and who is known to have it, from the dispatch jobs, the
 * stored message rows and the posts of the groups. Contact jobs are collected first so that the
 * rows can be matched to them by id; group jobs are then resolved one by one through countPost,
 * with the joined members as the fallback. A group that cannot be resolved clears `complete`,
 * which withholds the total but keeps what was counted so far.
 */
#include "view/widgets/common/sos_receipt_counts.h"

#include "core/json.h"
#include "core/utf8.h"

#include <QHash>

namespace wendloper {

namespace {

// The recipients named by one of the own SOS posts of a group for `jobId`; none when the post
// carries no receipt map. Peers write these posts, so every value is checked for its type.
bool countPost(const wendl::Json &post, const QString &jobId, const QString &ownId, SosReceiptCounts &counts)
{
    const wendl::Json *author = wendl::json::field(post, "author");
    const wendl::Json *sos = wendl::json::field(post, "sos");
    const wendl::Json *id = wendl::json::field(post, "id");
    const wendl::Json *status = wendl::json::field(post, "status");
    if (!author || !author->is_string() || wendl::utf8::decode(author->get_ref<const std::string &>()) != ownId
        || !sos || !sos->is_boolean() || !sos->get<bool>() || !id || !id->is_string() || !status
        || !status->is_object()) {
        return false;
    }
    // The colon is part of the match: for job "42" a post id "g1:42" fits, while "g1:142" does
    // not.
    if (!wendl::utf8::decode(id->get_ref<const std::string &>()).endsWith(QLatin1Char(':') + jobId)) {
        return false;
    }
    bool named = false;
    for (auto it = status->begin(); it != status->end(); ++it) {
        const QString member = wendl::utf8::decode(it.key());
        if (member.isEmpty() || member == ownId) {
            continue;
        }
        named = true;
        counts.recipients.insert(member);
        // Any other status, or one that is not a string, leaves the member a recipient without a
        // receipt.
        if (it->is_string() && (*it == "delivered" || *it == "read")) {
            counts.received.insert(member);
        }
    }
    // A matching post that names nobody else still returns true, so the caller skips the joined
    // members and the total stays unknown.
    if (!named) {
        counts.complete = false;
    }
    return true;
}

} // namespace

SosReceiptCounts sosReceiptCounts(const std::vector<Message> &rows, const SosDispatchFeedback &feedback,
                                  const QList<SafetyGroup> &groups, const QString &ownId)
{
    SosReceiptCounts counts;
    QHash<QString, QString> contacts;
    for (const PendingSos &job : feedback.jobs()) {
        if (!job.target().isGroup()) {
            contacts.insert(job.id(), job.target().id);
            counts.recipients.insert(job.target().id);
        }
    }
    for (const Message &row : rows) {
        const auto target = contacts.constFind(row.uniqueId);
        // Receipts are taken only from rows of a contact job with the same destination, so
        // `received` stays within `recipients`.
        if (row.sent && row.sos && row.fromDeviceId == ownId && target != contacts.constEnd()
            && row.toDeviceId == *target && (row.isDelivered || row.isRead)) {
            counts.received.insert(row.toDeviceId);
        }
    }
    QHash<QString, const SafetyGroup *> byId;
    for (const SafetyGroup &group : groups) {
        byId.insert(group.id, &group);
    }
    for (const PendingSos &job : feedback.jobs()) {
        if (!job.target().isGroup()) {
            continue;
        }
        const SafetyGroup *group = byId.value(job.target().id);
        if (!group) {
            counts.complete = false;
            continue;
        }
        bool found = false;
        for (const wendl::Json &post : group->messages) {
            // countPost stands left of the || so that it runs for every post; the other way round,
            // the first match would hide the receipts of later posts.
            found = countPost(post, job.id(), ownId, counts) || found;
        }
        if (found) {
            continue;
        }
        QSet<QString> members;
        for (const QString &member : group->joined) {
            if (member != ownId && group->isMember(member)) {
                members.insert(member);
            }
        }
        // Joined members stand in only while the group is at the epoch the job was aimed at: a job
        // for epoch 3 and a group at epoch 4 leave the total unknown. They add recipients, not
        // receipts.
        if (group->epoch == *job.target().epoch && !members.isEmpty()) {
            counts.recipients.unite(members);
        } else {
            counts.complete = false;
        }
    }
    return counts;
}

} // namespace wendloper
