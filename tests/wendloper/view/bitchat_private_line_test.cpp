// The private text line: the boxes of its word runs as laid out (left to right, right to left,
// wrapped, white space), taken to global coordinates, and whether a word shows in a viewport.
#include "view/widgets/bitchat/bitchat_private_line.h"

#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

QString u16(const char16_t *text)
{
    return QString::fromUtf16(text);
}

class BitchatPrivateLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.setGeometry(70, 40, 400, 300);
        line = new BitchatPrivateLine(window.contentItem());
        QFont font;
        font.setPixelSize(16);
        line->setFont(font);
        line->setPosition(QPointF(30, 20));
        line->setWidth(300);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // The viewport of the whole window in global coordinates.
    QRectF everything() const { return QRectF(window.contentItem()->mapToGlobal(QPointF(0, 0)), window.size()); }
    static bool always(const QRectF &) { return true; }

    QQuickWindow window;
    BitchatPrivateLine *line = nullptr;
};

TEST_F(BitchatPrivateLineTest, EveryWordRunGivesOneTightBoxAndWhiteSpaceNone)
{
    struct Case {
        const char *name;
        QString text;
        qsizetype boxes;
    };
    const Case cases[] = {
        {"empty", QString(), 0},
        {"spaces only", QStringLiteral("   "), 0},
        {"tabs and spaces", QStringLiteral(" \t  \t"), 0},
        {"one word", QStringLiteral("hello"), 1},
        {"two words, spaces around", QStringLiteral("  ab   cd  "), 2},
        {"a tab between", QStringLiteral("ab\tcd"), 2},
        {"no-break space between", u16(u"ab\u00a0cd"), 2},
        {"punctuation is a word", QStringLiteral("x , y"), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        line->setText(c.text);
        const QList<QRectF> boxes = line->wordBoxes();
        EXPECT_EQ(boxes.size(), c.boxes);
        for (const QRectF &box : boxes) {
            EXPECT_GT(box.width(), 0);
            EXPECT_GT(box.height(), 0);
            EXPECT_GE(box.left(), 0);
            EXPECT_LE(box.right(), line->width() + 0.5);
        }
        if (c.boxes == 0) {
            EXPECT_FALSE(line->painted(everything(), always));
        } else {
            EXPECT_TRUE(line->painted(everything(), always));
        }
    }
}

TEST_F(BitchatPrivateLineTest, LeftToRightWordsRunFromTheLeftEdgeAndSkipTheSpaceBetween)
{
    line->setText(QStringLiteral("alpha    beta"));
    const QList<QRectF> boxes = line->wordBoxes();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_LT(boxes[0].left(), 2);
    // Tight: the spaces lie between the boxes, in neither.
    EXPECT_GT(boxes[1].left() - boxes[0].right(), 8);

    const std::optional<QList<QRectF>> global = line->globalWordBoxes();
    ASSERT_TRUE(global);
    ASSERT_EQ(global->size(), 2);
    const QPointF origin = line->mapToGlobal(QPointF(0, 0));
    EXPECT_NE(origin, QPointF(0, 0));
    EXPECT_EQ((*global)[0], boxes[0].translated(origin));
    EXPECT_EQ((*global)[1], boxes[1].translated(origin));
}

TEST_F(BitchatPrivateLineTest, RightToLeftWordsRunFromTheRightEdge)
{
    line->setRightToLeft(true);
    line->setText(u16(u"\u0633\u0644\u0627\u0645 \u0639\u0644\u064a\u0643\u0645"));
    const QList<QRectF> boxes = line->wordBoxes();
    ASSERT_EQ(boxes.size(), 2);
    // The first word of the text is the rightmost, at the line's leading (right) edge.
    EXPECT_GT(boxes[0].left(), boxes[1].right());
    EXPECT_GT(boxes[0].right(), line->width() - 2);

    // A left-to-right word inside stays one box, between the two.
    line->setText(u16(u"\u0633\u0644\u0627\u0645 abc \u0639\u0644\u064a"));
    const QList<QRectF> mixed = line->wordBoxes();
    ASSERT_EQ(mixed.size(), 3);
    EXPECT_GT(mixed[0].left(), mixed[1].right());
    EXPECT_GT(mixed[1].left(), mixed[2].right());
}

TEST_F(BitchatPrivateLineTest, AWrappedTextGivesBoxesOnEachLineAndALongWordIsCut)
{
    line->setWidth(90);
    line->setText(QStringLiteral("one two three four five six"));
    const QList<QRectF> boxes = line->wordBoxes();
    ASSERT_EQ(boxes.size(), 6);
    EXPECT_GT(boxes.last().top(), boxes.first().bottom() - 1);
    EXPECT_GE(line->implicitHeight(), boxes.last().bottom() - 0.5);
    for (const QRectF &box : boxes) {
        EXPECT_LE(box.right(), 90.5);
    }

    // A word wider than the line breaks anywhere: one box per line it lies on.
    line->setText(QString(40, QLatin1Char('w')));
    const QList<QRectF> cut = line->wordBoxes();
    ASSERT_GE(cut.size(), 2);
    EXPECT_GT(cut[1].top(), cut[0].top());

    // A new width lays the text out again.
    line->setWidth(1000);
    EXPECT_EQ(line->wordBoxes().size(), 1);
}

TEST_F(BitchatPrivateLineTest, OneWordPeekingIntoTheViewportCountsWhiteSpaceAloneDoesNot)
{
    line->setText(QStringLiteral("alpha          beta"));
    const QList<QRectF> global = *line->globalWordBoxes();
    ASSERT_EQ(global.size(), 2);
    const QRectF first = global[0];
    const QRectF second = global[1];

    // Only the gap between the words: white space alone.
    const QRectF gap(QPointF(first.right() + 1, first.top() - 50), QPointF(second.left() - 1, first.bottom() + 50));
    EXPECT_FALSE(line->painted(gap, always));

    // Two pixels of the last word: it counts, and the check is asked about that sliver only.
    const QRectF sliver(QPointF(second.right() - 2, second.top() - 50), QPointF(second.right() + 100, second.bottom() + 50));
    QList<QRectF> asked;
    EXPECT_TRUE(line->painted(sliver, [&](const QRectF &rect) {
        asked.append(rect);
        return true;
    }));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_NEAR(asked[0].width(), 2, 0.01);
    EXPECT_EQ(asked[0].top(), second.top());
    EXPECT_EQ(asked[0].bottom(), second.bottom());

    // Scrolled below the viewport, and a viewport that only touches the box's edge.
    EXPECT_FALSE(line->painted(QRectF(first.left(), first.top() - 100, 400, 100), always));
    // Covered wherever it shows.
    EXPECT_FALSE(line->painted(everything(), [](const QRectF &) { return false; }));
}

TEST(BitchatPrivateLine, OutsideAWindowOrHiddenNothingIsPainted)
{
    BitchatPrivateLine line;
    line.setWidth(300);
    line.setText(QStringLiteral("word"));
    EXPECT_EQ(line.wordBoxes().size(), 1);
    EXPECT_FALSE(line.globalWordBoxes());
    EXPECT_FALSE(line.painted(QRectF(-1e6, -1e6, 2e6, 2e6), [](const QRectF &) { return true; }));
    EXPECT_FALSE(BitchatPrivateLine::globalBox(&line));
    EXPECT_FALSE(BitchatPrivateLine::globalBox(nullptr));

    QQuickWindow window;
    window.resize(400, 200);
    line.setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRectF viewport = *BitchatPrivateLine::globalBox(window.contentItem());
    EXPECT_EQ(viewport.size(), QSizeF(400, 200));
    EXPECT_TRUE(line.painted(viewport, [](const QRectF &) { return true; }));
    line.setVisible(false);
    EXPECT_FALSE(line.painted(viewport, [](const QRectF &) { return true; }));
    line.setParentItem(nullptr);
}

} // namespace
