/*
 * Keeps the message list and a count per uniqueId in step and announces changes to views row by
 * row. The methods that change rows update both between the begin and end calls, then emit
 * listChanged(); a call that touches no row emits nothing.
 */
#include "controller/chat_messages_model.h"

namespace wendloper {

int ChatMessagesModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a row has no children to report.
    return parent.isValid() ? 0 : int(messages_.size());
}

QVariant ChatMessagesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= messages_.size()) {
        return {};
    }
    const Message &message = messages_.at(index.row());
    switch (role) {
    case uniqueIdRole:
        return message.uniqueId;
    case messageRole:
        return QVariant::fromValue(message.message.value_or(QString()));
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatMessagesModel::roleNames() const
{
    return {{uniqueIdRole, "uniqueId"}, {messageRole, "text"}};
}

qsizetype ChatMessagesModel::indexOf(const QString &uniqueId) const
{
    for (qsizetype i = 0; i < messages_.size(); ++i) {
        if (messages_.at(i).uniqueId == uniqueId) {
            return i;
        }
    }
    return -1;
}

void ChatMessagesModel::count(const QString &uniqueId, int delta)
{
    // operator[] adds a missing id with 0. An id listed twice drops from 2 to 1 and stays; at 0
    // the key must go, because contains() looks only for the key.
    int &n = ids_[uniqueId];
    n += delta;
    if (n <= 0) {
        ids_.remove(uniqueId);
    }
}

void ChatMessagesModel::prepend(const Message &message)
{
    beginInsertRows({}, 0, 0);
    messages_.prepend(message);
    count(message.uniqueId, 1);
    endInsertRows();
    Q_EMIT listChanged();
}

void ChatMessagesModel::append(const std::vector<Message> &messages)
{
    // An empty insert has no valid range: with 5 rows it would run from 5 to 4.
    if (messages.empty()) {
        return;
    }
    const int first = int(messages_.size());
    beginInsertRows({}, first, first + int(messages.size()) - 1);
    messages_.append(QList<Message>(messages.begin(), messages.end()));
    for (const Message &message : messages) {
        count(message.uniqueId, 1);
    }
    endInsertRows();
    Q_EMIT listChanged();
}

void ChatMessagesModel::replace(qsizetype row, const Message &message)
{
    count(messages_.at(row).uniqueId, -1);
    messages_[row] = message;
    count(message.uniqueId, 1);
    const QModelIndex at = index(int(row));
    Q_EMIT dataChanged(at, at);
    Q_EMIT listChanged();
}

void ChatMessagesModel::removeWhere(const std::function<bool(const Message &)> &match)
{
    bool removed = false;
    // Going from the end keeps the rows still to be visited at their index after a removal.
    for (qsizetype i = messages_.size() - 1; i >= 0; --i) {
        if (match(messages_.at(i))) {
            beginRemoveRows({}, int(i), int(i));
            count(messages_.at(i).uniqueId, -1);
            messages_.removeAt(i);
            endRemoveRows();
            removed = true;
        }
    }
    if (removed) {
        Q_EMIT listChanged();
    }
}

void ChatMessagesModel::clear()
{
    if (messages_.isEmpty()) {
        return;
    }
    beginRemoveRows({}, 0, int(messages_.size()) - 1);
    messages_.clear();
    ids_.clear();
    endRemoveRows();
    Q_EMIT listChanged();
}

void ChatMessagesModel::assign(const std::vector<Message> &messages)
{
    // listChanged() can come twice here, once for the removal and once for the insert.
    clear();
    append(messages);
}

} // namespace wendloper
