// The composer's rules as tables: the action button, Enter and Shift+Enter, and the layout
// limits on small and nearly hidden screens.
#include "view/widgets/message_composer_model.h"

#include <gtest/gtest.h>

using namespace wendloper;
using Action = ComposerAction::Action;
using Icon = ComposerAction::Icon;

// Each row goes through decideComposer once and fixes the whole look of the button. Text of spaces
// alone counts as empty, so it still offers recording. With no text and no recording the action is
// None, yet the arrow stays.
TEST(MessageComposer, TheActionButtonRecordsSendsOrWaits)
{
    // The inputs are given by position, and the short rows leave the later ones at their defaults.
    // A field put in the middle of ComposerInputs would shift the flags of the longer rows.
    const struct {
        const char *name;
        ComposerInputs in;
        Action action;
        Icon icon;
        const char *tooltip;
    } cases[] = {
        {"empty", {QString(), true}, Action::Record, Icon::Microphone, "recordVoiceAction"},
        {"spaces", {QStringLiteral("   "), true}, Action::Record, Icon::Microphone, "recordVoiceAction"},
        {"a", {QStringLiteral("a"), true}, Action::Send, Icon::Arrow, "sendMessageAction"},
        {"empty without recording", {QString(), false}, Action::None, Icon::Arrow, "sendMessageAction"},
        {"sending", {QStringLiteral("a"), true, true, true, false, true}, Action::None, Icon::Progress,
         "sendMessageAction"},
        {"disabled", {QStringLiteral("a"), true, true, true, false, false, false}, Action::None, Icon::Arrow,
         "sendMessageAction"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ComposerView view = decideComposer(c.in);
        EXPECT_EQ(view.action, c.action);
        EXPECT_EQ(view.icon, c.icon);
        EXPECT_EQ(view.tooltipKey, QString::fromLatin1(c.tooltip));
        // There is no column for this: the button is enabled exactly when it has an action.
        EXPECT_EQ(view.actionEnabled, c.action != Action::None);
    }
}

TEST(MessageComposer, SendingDisablesQuickMessagesButNotAttachingWhichHasItsOwnFlag)
{
    ComposerInputs in{QStringLiteral("a"), true, true, true};
    in.isSending = true;
    ComposerView view = decideComposer(in);
    EXPECT_FALSE(view.expressEnabled);
    EXPECT_TRUE(view.attachEnabled);
    EXPECT_FALSE(view.attachBusy);
    // isSending is still set here, so this second view covers sending and attaching at the same
    // time.
    in.isAttaching = true;
    view = decideComposer(in);
    EXPECT_FALSE(view.attachEnabled);
    EXPECT_TRUE(view.attachBusy);
    // No quick-message action given: no button at all.
    in.hasExpress = false;
    EXPECT_FALSE(decideComposer(in).showsExpress);
}

TEST(MessageComposer, EnterSendsOnceUnlessACompositionIsOpen)
{
    // This call is the baseline that sends. The refusals below each change one argument of it, so
    // a failure points to a single condition.
    EXPECT_TRUE(composerSends(QStringLiteral("hi"), false, true, true, false));
    EXPECT_FALSE(composerSends(QStringLiteral("hi"), false, true, true, true));
    // A tap on the button is not the keyboard: an open composition does not hold it.
    EXPECT_TRUE(composerSends(QStringLiteral("hi"), false, true, false, true));
    EXPECT_FALSE(composerSends(QStringLiteral("  "), false, true, true, false));
    EXPECT_FALSE(composerSends(QStringLiteral("hi"), true, true, true, false));
    EXPECT_FALSE(composerSends(QStringLiteral("hi"), false, false, true, false));
}

TEST(MessageComposer, ShiftEnterPutsALineBreakAtTheCaretOrOverTheSelection)
{
    const struct {
        const char *name;
        QString text;
        int start, end;
        QString expected;
        int caret;
    } cases[] = {
        {"caret in the middle", QStringLiteral("hello"), 2, 2, QStringLiteral("he\nllo"), 3},
        {"selection", QStringLiteral("hello"), 1, 4, QStringLiteral("h\no"), 2},
        {"backward selection", QStringLiteral("hello"), 4, 1, QStringLiteral("h\no"), 2},
        {"no valid selection", QStringLiteral("hi"), -1, -1, QStringLiteral("hi\n"), 3},
        {"past the end", QStringLiteral("hi"), 5, 5, QStringLiteral("hi\n"), 3},
    };
    // A selection is replaced whichever way it was dragged: 1 to 4 and 4 to 1 both turn "hello"
    // into "h\no" with the caret at 2, just after the break. Positions outside the text append
    // instead.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<NewlineEdit> edit = insertComposerNewline(c.text, c.start, c.end, false);
        ASSERT_TRUE(edit);
        EXPECT_EQ(edit->text, c.expected);
        EXPECT_EQ(edit->caret, c.caret);
    }
    // With the last flag set there is no edit at all, not an edit that leaves the text as it was.
    EXPECT_FALSE(insertComposerNewline(QStringLiteral("hi"), 1, 1, true));
}

TEST(MessageComposer, CompactBelowTwoHundredPixelsAndHeightLimits)
{
    // 800 high, 24 status bar: 577 keyboard leaves 199, 576 leaves 200.
    EXPECT_TRUE(composerNeedsCompactLayout(800, 577, 24));
    EXPECT_FALSE(composerNeedsCompactLayout(800, 576, 24));
    // No keyboard: never compact, however small the screen.
    EXPECT_FALSE(composerNeedsCompactLayout(150, 0, 24));
    // The full layout fits a share of three tenths with two bounds: 500 gives 150, 200 would give
    // 60 but is raised to 96, and 1000 would give 300 but is held to 180. The compact 64 lies
    // below that lower bound.
    EXPECT_EQ(composerMaximumHeight(800, true), 64);
    EXPECT_EQ(composerMaximumHeight(500, false), 150);
    EXPECT_EQ(composerMaximumHeight(200, false), 96);
    EXPECT_EQ(composerMaximumHeight(1000, false), 180);
    EXPECT_EQ(decideComposer({QString(), true, false, false, false, false, true, true}).maximumLines, 2);
    EXPECT_EQ(decideComposer({QString(), true}).maximumLines, 10);
}
