#pragma once

#include "model/message.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>

#include <functional>
#include <vector>

namespace wendloper {

// The open conversation's messages, newest at row 0. Every change is a row insert, a row
// removal or a dataChanged of one row, never a reset, so that a list view keeps its place.
class ChatMessagesModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { uniqueIdRole = Qt::UserRole + 1, messageRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Message> &messages() const { return messages_; }
    qsizetype size() const { return messages_.size(); }
    // The row of `uniqueId`, or -1.
    qsizetype indexOf(const QString &uniqueId) const;
    bool contains(const QString &uniqueId) const { return ids_.contains(uniqueId); }

    void prepend(const Message &message);
    // At the old end, in the given order.
    void append(const std::vector<Message> &messages);
    void replace(qsizetype row, const Message &message);
    void removeWhere(const std::function<bool(const Message &)> &match);
    void clear();
    // Removes every row, then inserts `messages`.
    void assign(const std::vector<Message> &messages);

Q_SIGNALS:
    // Any change of the list, also one that left its length alone.
    void listChanged();

private:
    void count(const QString &uniqueId, int delta);

    QList<Message> messages_;
    // How often each uniqueId is listed, so that a long list answers contains() at once.
    QHash<QString, int> ids_;
};

} // namespace wendloper
