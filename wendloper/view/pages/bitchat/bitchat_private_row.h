#pragma once

// One stored row of a private Bitchat thread, as the private page reads it.

#include <QString>

#include <cstdint>

namespace wendloper {

struct BitchatPrivateRow {
    std::int64_t sequence = 0;
    QString messageId;
    bool outgoing = false;
    QString body;
    // The stored message type: 0 text, 1 voice, 2 photo.
    int messageType = 0;
    // The stored state index of an outgoing row; -1 when the stored value is not an integer.
    int state = 0;
    bool operator==(const BitchatPrivateRow &) const = default;
};

} // namespace wendloper
