/*
 * Remembers which peer and file the user has agreed to change the Wi-Fi for, and asks when no such
 * consent stands. approve first purges what has expired, then looks for an approval, and only then
 * records a prompt and awaits the ask. While that answer is pending, the other methods may remove
 * entries or close the state, so approve checks everything again before it stores an approval.
 * Both lists live in a shared State that a suspended approve keeps alive.
 */
#include "transport/features/hotspot_approval.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace wendloper {

namespace {

// Consent covers exactly these five values. The same peer and uniqueId with another hash, size or
// fingerprint is a different key and needs a new answer, while isFile matches all such variants
// for removal.
struct FileKey {
    QString peerId;
    QString fingerprint;
    QString uniqueId;
    QString fileHash;
    qint64 fileSize = 0;

    bool operator==(const FileKey &) const = default;
    bool isFile(const QString &peer, const QString &unique) const { return peerId == peer && uniqueId == unique; }
};

struct PromptKey {
    QString peerId;
    QString fingerprint;
    QString networkPromptId;

    bool operator==(const PromptKey &) const = default;
};

struct Prompt {
    FileKey file;
    quint64 owner = 0;
    wendl::Timestamp until;
};

std::optional<FileKey> fileKeyOf(const wendl::FastLanePreparation &preparation)
{
    // A size of 0 is accepted and a negative one refused. Without a complete key approve answers
    // false.
    if (!preparation.uniqueId || !preparation.fileHash || !preparation.fileSize || preparation.peerId.isEmpty() ||
        preparation.fingerprint.isEmpty() || preparation.uniqueId->isEmpty() || *preparation.fileSize < 0 ||
        !wendl::validFastLaneFileHash(*preparation.fileHash)) {
        return std::nullopt;
    }
    return FileKey{preparation.peerId, preparation.fingerprint, *preparation.uniqueId, *preparation.fileHash,
                   *preparation.fileSize};
}

// Insertion-ordered entries, oldest first.
template <typename Key, typename Value>
using Ordered = std::vector<std::pair<Key, Value>>;

template <typename Key, typename Value>
typename Ordered<Key, Value>::iterator findKey(Ordered<Key, Value> &entries, const Key &key)
{
    return std::find_if(entries.begin(), entries.end(), [&](const auto &entry) { return entry.first == key; });
}

// Makes room for one entry more.
template <typename Key, typename Value>
void trimForOne(Ordered<Key, Value> &entries)
{
    // With 100 entries, 100 > 99 holds, so the oldest goes and 99 stay; the caller's insertion
    // brings the list back to the limit of 100.
    while (entries.size() > std::size_t(HotspotApproval::kMaxEntries - 1)) {
        entries.erase(entries.begin());
    }
}

} // namespace

struct HotspotApproval::State {
    Allowed allowed;
    wendl::ProtocolNow now;
    Ask ask;
    // File key → expiry.
    Ordered<FileKey, wendl::Timestamp> approvals;
    Ordered<PromptKey, Prompt> prompts;
    quint64 nextOwner = 1;
    bool closed = false;

    void purge(wendl::Timestamp at)
    {
        // An entry counts as expired at its exact end: a prompt made at second 0 is removed by a
        // purge at second 120.
        std::erase_if(approvals, [&](const auto &entry) { return entry.second <= at; });
        std::erase_if(prompts, [&](const auto &entry) { return entry.second.until <= at; });
    }
};

HotspotApproval::HotspotApproval(Allowed allowed, wendl::ProtocolNow now, Ask ask)
    : state_(std::make_shared<State>())
{
    state_->allowed = std::move(allowed);
    state_->now = std::move(now);
    state_->ask = std::move(ask);
}

HotspotApproval::~HotspotApproval()
{
    close();
}

QCoro::Task<bool> HotspotApproval::approve(wendl::FastLanePreparation preparation, Current current,
                                           wendl::Future<void> cancelled)
{
    const std::shared_ptr<State> s = state_;
    const std::optional<FileKey> file = fileKeyOf(preparation);
    if (s->closed || !file || !current()) {
        co_return false;
    }
    // Checked before the lookup below, so a standing approval does not answer either while
    // allowed() is false.
    if (!s->allowed()) {
        throw wendl::FastLaneDeferred();
    }
    const auto toMicros = [](wendl::Micros d) { return std::int64_t(d.count()); };
    const wendl::Timestamp at = s->now();
    s->purge(at);
    if (findKey(s->approvals, *file) != s->approvals.end()) {
        co_return true;
    }
    // From here on consent has to be asked for, which needs both the right to change the network
    // and a valid prompt id.
    if (!preparation.mayChangeNetwork || !preparation.networkPromptId ||
        !wendl::validFastLaneToken(*preparation.networkPromptId)) {
        co_return false;
    }
    const PromptKey promptKey{preparation.peerId, preparation.fingerprint, *preparation.networkPromptId};
    if (findKey(s->prompts, promptKey) != s->prompts.end()) {
        co_return false;
    }
    trimForOne(s->prompts);
    // The owner number tells two prompts with the same key apart. If prompt 1 expires while its
    // dialog is open and the same request is asked again as prompt 2, the late answer to 1 finds
    // owner 2 and approves nothing.
    const quint64 owner = s->nextOwner++;
    s->prompts.emplace_back(promptKey, Prompt{*file, owner, at.plusMicros(toMicros(kPromptLifetime))});

    const bool agreed = co_await s->ask(std::move(preparation), current, std::move(cancelled));
    const auto prompt = findKey(s->prompts, promptKey);
    if (!agreed || s->closed || !current() || prompt == s->prompts.end() || prompt->second.owner != owner) {
        co_return false;
    }
    // The prompt stays until it expires, so the same request is never asked twice.
    if (const auto old = findKey(s->approvals, *file); old != s->approvals.end()) {
        // Another prompt for this file may have been approved during the wait. Erasing and
        // appending, instead of updating in place, keeps the list ordered by age for trimForOne.
        s->approvals.erase(old);
    }
    trimForOne(s->approvals);
    // The clock is read again, so the day starts at the answer and not at the question.
    s->approvals.emplace_back(*file, s->now().plusMicros(toMicros(kApprovalLifetime)));
    co_return true;
}

void HotspotApproval::requireNewGesture(const QString &peerId, const QString &uniqueId)
{
    // Prompts stay, so a request id already asked is still refused until its prompt expires.
    std::erase_if(state_->approvals, [&](const auto &entry) { return entry.first.isFile(peerId, uniqueId); });
}

void HotspotApproval::forgetFile(const QString &peerId, const QString &uniqueId)
{
    requireNewGesture(peerId, uniqueId);
    // An answer still pending for this file no longer finds its prompt and so approves nothing.
    std::erase_if(state_->prompts, [&](const auto &entry) { return entry.second.file.isFile(peerId, uniqueId); });
}

void HotspotApproval::revokePeer(const QString &peerId)
{
    std::erase_if(state_->approvals, [&](const auto &entry) { return entry.first.peerId == peerId; });
    std::erase_if(state_->prompts, [&](const auto &entry) { return entry.first.peerId == peerId; });
}

void HotspotApproval::close()
{
    state_->closed = true;
    state_->approvals.clear();
    state_->prompts.clear();
}

} // namespace wendloper
