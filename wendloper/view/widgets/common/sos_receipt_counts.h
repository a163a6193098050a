#pragma once

// Who is known to have received an SOS: its contacts by their stored SOS rows, its groups by the
// receipt statuses of their SOS posts or, before a post is stored, by their joined members.

#include "model/message.h"
#include "model/sos_dispatch_feedback.h"
#include "service/safety/safety_transport.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

namespace wendloper {

struct SosReceiptCounts {
    // Recipients (contacts and group members) known to have received the SOS.
    QSet<QString> received;
    // Every recipient that could be counted.
    QSet<QString> recipients;
    // Every recipient could be counted, so the total is known.
    bool complete = true;

    std::optional<qsizetype> total() const
    {
        return complete ? std::optional<qsizetype>(recipients.size()) : std::nullopt;
    }
};

// An id reached both directly and through a group counts once.
SosReceiptCounts sosReceiptCounts(const std::vector<Message> &rows, const SosDispatchFeedback &feedback,
                                  const QList<SafetyGroup> &groups, const QString &ownId);

} // namespace wendloper
