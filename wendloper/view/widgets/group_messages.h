#pragma once

// What every screen that lists a group reads of its stored messages: the ones the community
// policy shows, the received ones not read yet, and the text a message shows.

#include "groups/private_group.h"

#include "core/json.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace wendloper {

class AppLocalizations;

// Whether the community policy shows a stored group message.
using GroupMessageFilter = std::function<bool(const wendl::Json &message)>;

// The group's messages the policy shows, in stored order; all of them without a filter.
std::vector<const wendl::Json *> visibleGroupMessages(const wendl::PrivateGroup &group,
                                                      const GroupMessageFilter &shows);
// Received visible messages not read yet.
int groupUnreadCount(const std::vector<const wendl::Json *> &visible, const QString &localMemberId);
// The reader's phrase of a known quick-message code, else the stored "text", else empty.
QString groupDisplayText(const wendl::Json &message, const AppLocalizations &texts);
// The "time" of a message; 0 when it has none.
std::int64_t groupMessageTime(const wendl::Json &message);

} // namespace wendloper
