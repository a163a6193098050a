/*
 * Answers lookups by id from a hash of places, once the hash agrees with the list passed in. find
 * calls follow, which leaves an equal list alone, tries followShift for one that moved along, and
 * otherwise calls rebuild. held_, first_ and dropped_ change together: a place in first_ less
 * dropped_ is an index into held_.
 */
#include "groups/group_message_index.h"

#include <algorithm>

namespace wendl {

GroupMessage GroupMessageIndex::find(const std::vector<GroupMessage> &messages, const QString &id)
{
    follow(messages);
    const auto found = first_.find(id.toStdString());
    return found == first_.end() ? nullptr : messages[found->second - dropped_];
}

void GroupMessageIndex::follow(const std::vector<GroupMessage> &messages)
{
    if (held_ == messages) {
        return;
    }
    if (!duplicates_ && followShift(messages)) {
        return;
    }
    rebuild(messages);
}

// The list is the held one with some dropped at the front or the end and others added at the end.
bool GroupMessageIndex::followShift(const std::vector<GroupMessage> &messages)
{
    if (held_.empty() || messages.empty()) {
        return false;
    }
    const std::string *firstId = json::rawTextField(*messages.front(), "id");
    const auto found = firstId ? first_.find(*firstId) : first_.end();
    if (found == first_.end() || held_[found->second - dropped_] != messages.front()) {
        return false;
    }
    // With a, b, c, d held and c, d, e passed in, from is 2 and common is 2. a and b are
    // forgotten, dropped_ grows by 2, and e gets place 2 + 2 = 4 if dropped_ was 0; c keeps its
    // place 2, now index 0.
    const std::size_t from = found->second - dropped_;
    const std::size_t common = std::min(held_.size() - from, messages.size());
    if (!std::equal(messages.begin(), messages.begin() + std::ptrdiff_t(common), held_.begin() + std::ptrdiff_t(from))) {
        return false;
    }
    // forget reads the id out of held_, so it has to run before the resize.
    for (std::size_t at = from + common; at < held_.size(); ++at) {
        forget(at);
    }
    held_.resize(from + common);
    for (std::size_t at = 0; at < from; ++at) {
        forget(at);
    }
    held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(from));
    dropped_ += from;
    for (std::size_t at = common; at < messages.size(); ++at) {
        add(messages[at]);
    }
    return true;
}

void GroupMessageIndex::rebuild(const std::vector<GroupMessage> &messages)
{
    held_.clear();
    first_.clear();
    dropped_ = 0;
    duplicates_ = false;
    held_.reserve(messages.size());
    for (const GroupMessage &message : messages) {
        add(message);
    }
}

void GroupMessageIndex::add(const GroupMessage &message)
{
    if (const std::string *id = json::rawTextField(*message, "id")) {
        // try_emplace leaves an earlier place standing, so the first message keeps the id. The
        // flag then stays set until rebuild clears it.
        duplicates_ = !first_.try_emplace(*id, dropped_ + held_.size()).second || duplicates_;
    }
    held_.push_back(message);
}

void GroupMessageIndex::forget(std::size_t at)
{
    if (const std::string *id = json::rawTextField(*held_[at], "id")) {
        first_.erase(*id);
    }
}

} // namespace wendl
