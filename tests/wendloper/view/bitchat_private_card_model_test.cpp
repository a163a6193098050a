// The private page's list model of cards: views hear only of the rows that moved, so the
// delegates of unchanged cards stay as they are built.
#include "view/pages/bitchat/bitchat_private_card_model.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendloper;

namespace {

// An outgoing text card with one line. Its key, sequence and line key all come from the one
// number, so two cards made from the same number and state are equal: card(5) has the key
// "bitchat-private-message:5" and the line key "private-text-5-0".
BitchatPrivateCard card(std::int64_t sequence, const QString &state = QStringLiteral("Sent"))
{
    BitchatPrivateCard made;
    made.key = QStringLiteral("bitchat-private-message:%1").arg(sequence);
    made.sequence = sequence;
    made.outgoing = true;
    made.lines = {{QStringLiteral("hi"), false, QStringLiteral("private-text-%1-0").arg(sequence)}};
    made.state = state;
    return made;
}

std::vector<BitchatPrivateCard> cards(std::initializer_list<std::int64_t> sequences)
{
    std::vector<BitchatPrivateCard> made;
    for (const std::int64_t sequence : sequences) {
        made.push_back(card(sequence));
    }
    return made;
}

// What a view heard: "changed a-b", "inserted a-b", "removed a-b" or "reset".
struct Heard {
    // The connections capture this and have no context object, so they are not cut when a Heard is
    // destroyed: the model must not change after that. The test keeps this by declaring Heard
    // after the model in the same scope and changing nothing at the end.
    explicit Heard(BitchatPrivateCardModel &model)
    {
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [this](const QModelIndex &a, const QModelIndex &b) {
            events.push_back(QStringLiteral("changed %1-%2").arg(a.row()).arg(b.row()));
        });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex &, int a, int b) {
            events.push_back(QStringLiteral("inserted %1-%2").arg(a).arg(b));
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex &, int a, int b) {
            events.push_back(QStringLiteral("removed %1-%2").arg(a).arg(b));
        });
        // Resets are recorded as well, so a model that rebuilt everything would fail the exact
        // comparisons below.
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { events.push_back(QStringLiteral("reset")); });
    }
    // Hands over the events and empties the list, so each check sees only what happened since the
    // previous one.
    std::vector<QString> take() { return std::exchange(events, {}); }
    std::vector<QString> events;
};

// Looks the role up by its name, as a delegate does. A name the model lacks gives role 0, not an
// error, so spelling matters here.
QVariant role(const BitchatPrivateCardModel &model, int row, const char *name)
{
    const QHash<int, QByteArray> names = model.roleNames();
    return model.data(model.index(row), names.key(name));
}

TEST(BitchatPrivateCardModel, ViewsHearOnlyOfTheRowsThatMoved)
{
    BitchatPrivateCardModel model;
    Heard heard(model);
    // setCards answers whether anything changed; the same cards again give false and no signal.
    EXPECT_TRUE(model.setCards(cards({1, 2, 3, 4})));
    EXPECT_EQ(heard.take(), std::vector<QString>{QStringLiteral("inserted 0-3")});
    EXPECT_FALSE(model.setCards(cards({1, 2, 3, 4}))) << "the same cards again";
    EXPECT_TRUE(heard.take().empty());

    // A state label moved on one row: that row changes in place.
    std::vector<BitchatPrivateCard> delivered = cards({1, 2, 3, 4});
    delivered[2].state = QStringLiteral("Delivered");
    EXPECT_TRUE(model.setCards(delivered));
    EXPECT_EQ(heard.take(), std::vector<QString>{QStringLiteral("changed 2-2")});
    EXPECT_EQ(role(model, 2, "state").toString(), QStringLiteral("Delivered"));

    // A new row at the end, a hidden one in the middle, another page altogether.
    std::vector<BitchatPrivateCard> more = delivered;
    more.push_back(card(5));
    model.setCards(more);
    EXPECT_EQ(heard.take(), std::vector<QString>{QStringLiteral("inserted 4-4")});
    // Takes out sequence 2, leaving 1, 3, 4 and 5. The rows behind it only move up, so no change
    // is reported for them.
    more.erase(more.begin() + 1);
    model.setCards(more);
    EXPECT_EQ(heard.take(), std::vector<QString>{QStringLiteral("removed 1-1")});
    model.setCards(cards({7, 8}));
    // Four rows become two with no card in common: rows 0 and 1 are reused for 7 and 8, then the
    // surplus rows 2 and 3 are removed.
    EXPECT_EQ(heard.take(), (std::vector<QString>{QStringLiteral("changed 0-1"), QStringLiteral("removed 2-3")}));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(role(model, 1, "key").toString(), QStringLiteral("bitchat-private-message:8"));
    model.setCards({});
    EXPECT_EQ(heard.take(), std::vector<QString>{QStringLiteral("removed 0-1")});
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(BitchatPrivateCardModel, RolesCarryTheCardAsItsDelegateShowsIt)
{
    BitchatPrivateCardModel model;
    BitchatPrivateCard incoming = card(9);
    incoming.outgoing = false;
    // An incoming card has no delivery label; the role hands the missing state to the delegate as
    // an empty string.
    incoming.state.reset();
    // A blank line stays in the list with an empty key, so the delegate still shows it in its
    // place.
    incoming.lines.push_back({QStringLiteral("  "), false, QString()});
    BitchatPrivateCard photo = card(10);
    photo.kind = BitchatRoomRowKind::photo;
    photo.lines.clear();
    photo.open = QStringLiteral("Show photo");
    photo.openEnabled = true;
    model.setCards({incoming, photo});

    EXPECT_EQ(role(model, 0, "kind").toString(), QStringLiteral("text"));
    EXPECT_EQ(role(model, 0, "sequence").toLongLong(), 9);
    EXPECT_FALSE(role(model, 0, "outgoing").toBool());
    EXPECT_EQ(role(model, 0, "state").toString(), QString());
    const QVariantList lines = role(model, 0, "lines").toList();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].toMap().value(QStringLiteral("key")).toString(), QStringLiteral("private-text-9-0"));
    EXPECT_EQ(lines[1].toMap().value(QStringLiteral("key")).toString(), QString());
    EXPECT_EQ(role(model, 1, "kind").toString(), QStringLiteral("photo"));
    EXPECT_EQ(role(model, 1, "open").toString(), QStringLiteral("Show photo"));
    EXPECT_TRUE(role(model, 1, "openEnabled").toBool());
    EXPECT_EQ(role(model, 1, "state").toString(), QStringLiteral("Sent"));
    // The model has rows 0 and 1, so an index for row 2 is invalid and must give an invalid value.
    EXPECT_FALSE(model.data(model.index(2), model.roleNames().key("key")).isValid()) << "past the end";
}

} // namespace
