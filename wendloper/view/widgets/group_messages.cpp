/*
 * Reads the stored messages of a group for display: one pass picks the visible ones, and the
 * unread count, text and time are then read from their JSON. The picked list holds bare pointers,
 * so it may be used only while those messages are kept alive.
 */
#include "view/widgets/group_messages.h"

#include "l10n/express_messages.h"

#include "safety/express_message.h"

#include <algorithm>

namespace wendloper {

std::vector<const wendl::Json *> visibleGroupMessages(const wendl::PrivateGroup &group,
                                                      const GroupMessageFilter &shows)
{
    std::vector<const wendl::Json *> visible;
    visible.reserve(group.messages.size());
    for (const wendl::GroupMessage &message : group.messages) {
        // Null entries are dropped before the filter runs, since it takes a reference.
        if (message && (!shows || shows(*message))) {
            visible.push_back(message.get());
        }
    }
    return visible;
}

int groupUnreadCount(const std::vector<const wendl::Json *> &visible, const QString &localMemberId)
{
    return int(std::count_if(visible.begin(), visible.end(), [&](const wendl::Json *message) {
        // A message without an author reads as an empty one, which differs from a non-empty local
        // id, so it counts as received.
        return wendl::json::textField(*message, "author").value_or(QString()) != localMemberId &&
               !wendl::json::isTrue(*message, "read");
    }));
}

QString groupDisplayText(const wendl::Json &message, const AppLocalizations &texts)
{
    if (const wendl::Json *express = wendl::json::field(message, "express")) {
        if (const std::optional<wendl::ExpressMessage> code = wendl::fromCode<wendl::ExpressMessage>(*express)) {
            return LocalizedExpressMessage::text(*code, texts);
        }
    }
    return wendl::json::textField(message, "text").value_or(QString());
}

std::int64_t groupMessageTime(const wendl::Json &message)
{
    return wendl::json::intField(message, "time").value_or(0);
}

} // namespace wendloper
