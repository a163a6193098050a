#pragma once

// The private page's cards as the thread's list view binds to them: one row per shown card, its
// fields as roles, each made into a QML value only when a delegate asks for it, so that a page of
// 256 cards builds only the delegates in view.

#include "view/pages/bitchat/bitchat_private_decisions.h"

#include <QAbstractListModel>

#include <vector>

namespace wendloper {

class BitchatPrivateCardModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        keyRole = Qt::UserRole + 1,
        sequenceRole,
        outgoingRole,
        // "text", "voice" or "photo".
        kindRole,
        // Maps of "text", "rightToLeft" and "key".
        linesRole,
        openRole,
        openEnabledRole,
        // The state label of an outgoing row, empty on an incoming one.
        stateRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<BitchatPrivateCard> &cards() const { return cards_; }
    // Replaces the cards, telling views only of the rows that moved (the unchanged ones at either
    // end keep their delegates); false when nothing did.
    bool setCards(std::vector<BitchatPrivateCard> cards);

private:
    std::vector<BitchatPrivateCard> cards_;
};

} // namespace wendloper
