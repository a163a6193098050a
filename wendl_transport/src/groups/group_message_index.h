#pragma once

#include "core/json.h"
#include "groups/private_group.h"

#include <QString>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace wendl {

// Finds a message of a group's list by its id, with the answer of a walk from the first message:
// the first one whose "id" is that text, or null. It follows the list it was last asked about at
// the cost of what changed: messages added at the end, dropped at either end or replaced by
// copies. It holds the messages it indexed, so that no address it compares can be reused.
class GroupMessageIndex {
public:
    GroupMessage find(const std::vector<GroupMessage> &messages, const QString &id);

private:
    void follow(const std::vector<GroupMessage> &messages);
    bool followShift(const std::vector<GroupMessage> &messages);
    void rebuild(const std::vector<GroupMessage> &messages);
    void add(const GroupMessage &message);
    void forget(std::size_t at);

    std::vector<GroupMessage> held_;
    // The id to the place of its first message, counted from the first message ever indexed.
    std::unordered_map<std::string, std::size_t> first_;
    std::size_t dropped_ = 0;
    // Two messages share an id: dropping one needs a walk, so every change rebuilds.
    bool duplicates_ = false;
};

} // namespace wendl
