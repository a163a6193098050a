#pragma once

// A long conversation written straight into a database file with raw sqlite3, in one transaction,
// for tests and benches that page through thousands of stored messages.

#include <QDateTime>
#include <QString>

namespace wendloper {

struct ConversationHistory {
    QString ownId;
    QString ownName = QStringLiteral("Me");
    QString peerId;
    QString peerName = QStringLiteral("Peer");
    int count = 0;
    // The first message's time; each next one is a minute later.
    QDateTime start = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
};

// Texts "message <n> with some words in it" with unique ids "message-<n>", sent on even n and
// received on odd n, all read. `file` is a database the application's schema has created; the
// application may hold it open. False (with the sqlite3 error in `error`) when a write fails.
bool writeConversationHistory(const QString &file, const ConversationHistory &history, QString *error = nullptr);

} // namespace wendloper
