/*
 * Holds chat cards as rows of a flat Qt list model and, given a new list, tells the views only
 * about rows that differ. setCards trims the equal cards at both ends and reports the middle as
 * changed, then removed or inserted rows, while data and roleNames expose each card to delegates
 * by role name. Card equality therefore decides what gets refreshed.
 */
#include "view/pages/bitchat/bitchat_private_card_model.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <iterator>

namespace wendloper {

namespace {

QString kindName(BitchatRoomRowKind kind)
{
    switch (kind) {
    case BitchatRoomRowKind::voice:
        return QStringLiteral("voice");
    case BitchatRoomRowKind::photo:
        return QStringLiteral("photo");
    case BitchatRoomRowKind::text:
        break;
    }
    return QStringLiteral("text");
}

QVariantList linesOf(const BitchatPrivateCard &card)
{
    QVariantList lines;
    lines.reserve(card.lines.size());
    for (const BitchatPrivateCardLine &line : card.lines) {
        lines.append(QVariantMap{{QStringLiteral("key"), line.key},
                                 {QStringLiteral("rightToLeft"), line.rightToLeft},
                                 {QStringLiteral("text"), line.text}});
    }
    return lines;
}

} // namespace

int BitchatPrivateCardModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is itself a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : int(cards_.size());
}

QVariant BitchatPrivateCardModel::data(const QModelIndex &index, int role) const
{
    // An index kept from before a removal can lie past the end: with 3 cards, row 3 yields an
    // invalid QVariant.
    if (!index.isValid() || index.parent().isValid() || index.row() < 0 ||
        std::size_t(index.row()) >= cards_.size()) {
        return {};
    }
    const BitchatPrivateCard &card = cards_[std::size_t(index.row())];
    switch (Role(role)) {
    case keyRole:
        return card.key;
    case sequenceRole:
        return qlonglong(card.sequence);
    case outgoingRole:
        return card.outgoing;
    case kindRole:
        return kindName(card.kind);
    case linesRole:
        return linesOf(card);
    case openRole:
        return card.open;
    case openEnabledRole:
        return card.openEnabled;
    case stateRole:
        return card.state.value_or(QString());
    }
    return {};
}

QHash<int, QByteArray> BitchatPrivateCardModel::roleNames() const
{
    // Delegates bind to these names; a new role needs an entry here and a case in data.
    return {
        {keyRole, "key"},     {sequenceRole, "sequence"}, {outgoingRole, "outgoing"},       {kindRole, "kind"},
        {linesRole, "lines"}, {openRole, "open"},         {openEnabledRole, "openEnabled"}, {stateRole, "state"},
    };
}

// Returns whether anything differed. Example: A B C D becoming A X D gives head 1, tail 1 and
// changed 1, so row 1 is updated and row 2 removed.
bool BitchatPrivateCardModel::setCards(std::vector<BitchatPrivateCard> cards)
{
    const std::size_t before = cards_.size();
    const std::size_t after = cards.size();
    std::size_t head = 0;
    while (head < before && head < after && cards_[head] == cards[head]) {
        ++head;
    }
    if (head == before && head == after) {
        return false;
    }
    std::size_t tail = 0;
    // The bounds stop the tail from counting a card already in the head. For A becoming A A, a
    // tail of 1 beside a head of 1 would make the unsigned `changed` below wrap around.
    while (tail < before - head && tail < after - head && cards_[before - 1 - tail] == cards[after - 1 - tail]) {
        ++tail;
    }
    // The rows between the unchanged ends: changed in place where both sides have one, the rest
    // removed or inserted after those.
    const std::size_t changed = std::min(before, after) - head - tail;
    const auto at = [](std::size_t position) { return std::ptrdiff_t(position); };
    std::move(cards.begin() + at(head), cards.begin() + at(head + changed), cards_.begin() + at(head));
    // With nothing changed in place, the last index would fall before the first.
    if (changed > 0) {
        Q_EMIT dataChanged(index(int(head)), index(int(head + changed) - 1));
    }
    const std::size_t from = head + changed;
    if (before > after) {
        // Qt expects an inclusive last row, hence the -1, and the vector may change only between
        // the begin and end calls.
        beginRemoveRows(QModelIndex(), int(from), int(from + before - after) - 1);
        cards_.erase(cards_.begin() + at(from), cards_.begin() + at(from + before - after));
        endRemoveRows();
    } else if (after > before) {
        // A D becoming A B C D has no row changed in place and inserts rows 1 to 2.
        beginInsertRows(QModelIndex(), int(from), int(from + after - before) - 1);
        cards_.insert(cards_.begin() + at(from), std::make_move_iterator(cards.begin() + at(from)),
                      std::make_move_iterator(cards.begin() + at(from + after - before)));
        endInsertRows();
    }
    return true;
}

} // namespace wendloper
