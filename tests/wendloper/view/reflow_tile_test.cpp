// The list rows' reflow decision with a fixed font, and the stacked rows in QML.
#include "view/widgets/common/reflow_tile.h"

#include "controller/theme_controller.h"

#include "profile_fixture.h"

#include <QQmlEngine>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::settle;

ReflowContext fixedContext()
{
    QFont body(QStringLiteral("DejaVu Sans"));
    body.setPixelSize(16);
    QFont medium(QStringLiteral("DejaVu Sans"));
    medium.setPixelSize(14);
    QFont label(QStringLiteral("DejaVu Sans"));
    label.setPixelSize(14);
    label.setWeight(QFont::DemiBold);
    return {body, medium, label, Qt::LeftToRight, 1.0};
}

// No style of its own means that the theme's style for that place is used. The result is optional
// because needsReflow takes nullopt for a title or subtitle that is not a text.
std::optional<ReflowText> text(const QString &value)
{
    return ReflowText{value, std::nullopt};
}

TEST(ReflowDecision, OneWordWiderThanTheTextWidthReflowsAndEachControlMovesTheThresholdByItsAllowance)
{
    const ReflowContext context = fixedContext();
    const QString word = QStringLiteral("Gemeinschaftsverpflichtungen");
    const qreal w = reflowTextWidth(context, word, context.bodyLarge);
    // The thresholds below move by fractions of a pixel around this width, so a font that measures
    // next to nothing must stop the test here.
    ASSERT_GT(w, 100);
    const QString label = QStringLiteral("Change");
    const qreal labelWidth = reflowTextWidth(context, label, context.labelLarge);

    ReflowTrailing icon{ReflowTrailing::Kind::icon, std::nullopt};
    ReflowTrailing other{ReflowTrailing::Kind::other, std::nullopt};
    ReflowTrailing button{ReflowTrailing::Kind::textButton, text(label)};
    ReflowTrailing buttonWithoutText{ReflowTrailing::Kind::textButton, std::nullopt};
    // The allowance is the room a control takes from the text. Allowances add up: leading 56 and
    // icon 40 make 96. A text button takes its label plus 48, and without a text to measure it
    // counts 84 like other trailing controls.
    const struct {
        const char *name;
        bool leading;
        ReflowTrailing trailing;
        qreal allowance;
    } cases[] = {
        {"bare row", false, {}, 0},
        {"leading", true, {}, 56},
        {"trailing icon", false, icon, 40},
        {"switch or other trailing", false, other, 84},
        {"text button", false, button, labelWidth + 48},
        {"text button without a text child", false, buttonWithoutText, 84},
        {"leading and icon", true, icon, 96},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 32 is the padding at both ends. For a word 200 wide in a bare row the limit is 232: at
        // 232 the word just fits, at 231.5 it is half a pixel short and the row reflows.
        const qreal exact = w + 32 + c.allowance;
        // Strict: a word exactly as wide as the room left does not reflow.
        EXPECT_FALSE(needsReflow(context, text(word), std::nullopt, c.leading, c.trailing, exact));
        EXPECT_TRUE(needsReflow(context, text(word), std::nullopt, c.leading, c.trailing, exact - 0.5));
    }

    // The same width spread over short words wraps and never reflows.
    const QString shortWords = QStringLiteral("a bb ccc dddd ee f gg hhh iiii jj k ll mmm nnnn");
    // The whole line must be wider than the long word, or the next check would pass simply because
    // everything fits. At w + 31 the room is w - 1, too little for the line but enough for its
    // longest word.
    ASSERT_GT(reflowTextWidth(context, shortWords, context.bodyLarge), w);
    EXPECT_FALSE(needsReflow(context, text(shortWords), std::nullopt, false, {}, w + 31));
    // The subtitle is measured in the medium body style, after the title.
    const qreal medium = reflowTextWidth(context, word, context.bodyMedium);
    // The title "a" fits easily, so the subtitle alone decides on both sides of the limit.
    EXPECT_FALSE(needsReflow(context, text(QStringLiteral("a")), text(word), false, {}, medium + 32));
    EXPECT_TRUE(needsReflow(context, text(QStringLiteral("a")), text(word), false, {}, medium + 31.5));
    // The end padding replaces the default 16.
    EXPECT_TRUE(needsReflow(context, text(word), std::nullopt, false, icon, w + 32 + 40, 24));
    // The paddings are now 16 + 24 = 40 and the icon takes another 40. The width w + 72 above is 8
    // short; w + 80 fits exactly.
    EXPECT_FALSE(needsReflow(context, text(word), std::nullopt, false, icon, w + 40 + 40, 24));
}

TEST(ReflowDecision, NegativeRoomReflowsAnyTextTitleButNeverAnElement)
{
    const ReflowContext context = fixedContext();
    EXPECT_TRUE(needsReflow(context, text(QString()), std::nullopt, false, {}, 31));
    // An empty title is 0 wide. At 31 the room is -1, which 0 exceeds; at 32 the room is 0, and
    // equal is not wider.
    EXPECT_FALSE(needsReflow(context, text(QString()), std::nullopt, false, {}, 32));
    // Neither a title nor a subtitle that is not a text takes part.
    EXPECT_FALSE(needsReflow(context, std::nullopt, std::nullopt, true, {ReflowTrailing::Kind::other, {}}, -100));
    // Its own style merges over the theme's.
    QFont large;
    large.setPixelSize(40);
    const ReflowText styled{QStringLiteral("Wort"), large};
    const qreal plain = reflowTextWidth(context, styled.text, context.bodyLarge);
    // The room is exactly what the word needs at the theme's 16 pixels, so it is too small once
    // the text's own 40 pixels apply.
    EXPECT_TRUE(needsReflow(context, styled, std::nullopt, false, {}, plain + 32));
}

TEST(ReflowDecision, FollowsTheThemesTextScale)
{
    ThemeController theme;
    ReflowDecision decision;
    decision.setProperty("title", QStringLiteral("Sichtbarkeitseinstellung"));
    const ReflowContext context{theme.bodyLarge(), theme.bodyMedium(), theme.labelLarge(), Qt::LeftToRight, 1.0};
    const qreal w = reflowTextWidth(context, QStringLiteral("Sichtbarkeitseinstellung"), theme.bodyLarge());
    // Leaves 20 pixels to spare at scale 1.0. At 2.0 the word needs about twice w, far more than w
    // + 20.
    decision.setProperty("maxWidth", w + 32 + 20);
    decision.setTheme(&theme);
    EXPECT_FALSE(decision.reflowed());

    // Nothing but the scale changes from here on, so the decision has to recompute by itself, and
    // in both directions.
    theme.setTextScale(2.0);
    EXPECT_TRUE(decision.reflowed());
    theme.setTextScale(1.0);
    EXPECT_FALSE(decision.reflowed());
}

TEST(ReflowTiles, AStackedSwitchRowTogglesOnATapAnywhereAndIsDisabledWithoutAnAction)
{
    test::ProfileFixture f;
    ThemeController::of(f.engine)->setTextScale(1.0);
    // checked is bound to the column's value, which changeAction writes back, so a toggle goes
    // once around through the column. The second row has no changeAction; its onTapped adds 100,
    // which would stand out from the single steps of the first row.
    QQuickItem *content = f.show(R"(
        Column {
            width: 120
            property bool value: false
            property int changes: 0
            ReflowSwitchListTile {
                objectName: "withAction"
                width: 120
                title: "Hintergrundsynchronisation"
                checked: parent.value
                changeAction: function (v) { parent.value = v; parent.changes++ }
            }
            ReflowSwitchListTile {
                objectName: "withoutAction"
                width: 120
                title: "Hintergrundsynchronisation"
                onTapped: parent.changes += 100
            }
        })");
    ASSERT_NE(content, nullptr);
    QQuickItem *row = f.find("withAction");
    QQuickItem *bare = f.find("withoutAction");
    ASSERT_NE(row, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(row->property("reflowed").toBool());
    // The value and the counter are properties of the Column, the parent of both rows.
    QObject *column = row->parentItem();

    // A tap on the title, far from the switch, toggles the value.
    f.tap(row, QPointF(10, 10));
    EXPECT_TRUE(column->property("value").toBool());
    f.tap(row, QPointF(10, 10));
    EXPECT_FALSE(column->property("value").toBool());
    // Two taps, two calls: a tap must not reach both the row and its switch, which would toggle
    // twice.
    EXPECT_EQ(column->property("changes").toInt(), 2);

    EXPECT_FALSE(bare->isEnabled());
    f.tap(bare, QPointF(10, 10));
    // 102 here would mean that the disabled row still reported its tap.
    EXPECT_EQ(column->property("changes").toInt(), 2);
}

TEST(ReflowTiles, AnExpandedRowThatStacksStaysExpandedWithItsUpIcon)
{
    test::ProfileFixture f;
    ThemeController *theme = ThemeController::of(f.engine);
    theme->setTextScale(1.0);
    QQuickItem *content = f.show(R"(
        ReflowExpansionTile {
            objectName: "expansion"
            width: 300
            title: "Profilangaben"
            Label { objectName: "child"; text: "inside" }
        })");
    ASSERT_NE(content, nullptr);
    QQuickItem *expansion = f.find("expansion");
    QQuickItem *header = f.find("reflowExpansionHeader");
    ASSERT_NE(expansion, nullptr);
    ASSERT_NE(header, nullptr);
    EXPECT_FALSE(expansion->property("reflowed").toBool());
    EXPECT_FALSE(f.shown("child"));

    f.tap(header, QPointF(20, 10));
    EXPECT_TRUE(expansion->property("expanded").toBool());
    EXPECT_TRUE(f.shown("child"));

    // At three times the size the one-word title no longer fits into 300 pixels. The bindings and
    // the layout need settle() before the new form can be read.
    theme->setTextScale(3.0);
    settle();
    EXPECT_TRUE(expansion->property("reflowed").toBool());
    EXPECT_TRUE(expansion->property("expanded").toBool());
    EXPECT_TRUE(f.shown("child"));
    EXPECT_TRUE(f.shown("reflowHeaderLine"));
    // In the stacked form the icon sits in the header line, and the trailing one must go, or the
    // row would show two.
    EXPECT_FALSE(f.shown("reflowTrailingIcon"));
    QQuickItem *icon = f.find("reflowHeaderIcon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->property("name").toString(), QStringLiteral("expand_less"));

    theme->setTextScale(1.0);
    settle();
    EXPECT_FALSE(expansion->property("reflowed").toBool());
    // The expanded state has to survive the change of form in both directions.
    EXPECT_TRUE(expansion->property("expanded").toBool());
}

} // namespace
} // namespace wendloper
