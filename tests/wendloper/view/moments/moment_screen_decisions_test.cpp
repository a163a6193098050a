// The moment and wave screens' pure rules: the draft text, the draft view's status line, the
// audience picker's list, the direction of a moment text, the incoming wave view and Around me.
#include "view/pages/moments/moments.h"
#include "view/pages/home/around_me_page.h"
#include "view/pages/moments/moment_audience_picker_view.h"
#include "view/pages/moments/moment_text_draft_view.h"
#include "view/pages/moments/sociable_incoming_view.h"

#include "l10n/generated/app_localizations.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// The error `prepare` raises, or the cleaned text.
QString outcome(const QString &text)
{
    try {
        // The prefix keeps a cleaned text apart from an error message, so a draft that happened to
        // read like one could not be mistaken for a refusal.
        return QStringLiteral("ok:") + MomentDraftText::prepare(text).text();
    } catch (const wendl::FormatError &error) {
        return error.message();
    }
}

// The two messages tell the stages apart: this one comes from the length of the raw text, the
// other from the checks on the cleaned text.
const QString kOversized = QStringLiteral("Oversized moment draft");
const QString kInvalid = QStringLiteral("Invalid moment draft text");

// Joins with count - 1 breaks and none at the end: lines(13) holds 12 line feeds. The cases that
// need outer blank lines add their own.
QString lines(int count)
{
    QStringList parts;
    for (int i = 0; i < count; ++i) {
        parts << QStringLiteral("line");
    }
    return parts.join(QLatin1Char('\n'));
}

// The raw length is checked first, up to 2048 code units; after cleaning come the limits of 700
// graphemes and 13 lines and a limit in UTF-8 bytes. Each limit has a case on either side, so
// moving one by a single unit or swapping the two stages shows up here.
TEST(MomentDraftText, LimitsAndCleaning)
{
    struct Case {
        const char *what;
        QString text;
        QString expected;
    };
    // A letter followed by a combining mark is one grapheme of two code units.
    const QString accented = QStringLiteral("e\u0301");
    // Each case is built to meet one limit alone. 2048 letters pass the raw check and then fail on
    // 700 graphemes. 700 accented letters are 1400 code units raw and 700 graphemes, and the
    // expected text is their composed form. 683 characters of three bytes stay under 700
    // graphemes, so only their 2049 bytes can refuse them, while 682 give 2046 bytes and pass.
    const std::vector<Case> cases = {
        {"2048 code units pass the first check", QString(2048, QLatin1Char('a')), kInvalid},
        {"2049 spaces are oversized before cleaning", QString(2049, QLatin1Char(' ')), kOversized},
        {"700 letters", QString(700, QLatin1Char('a')), QStringLiteral("ok:") + QString(700, QLatin1Char('a'))},
        {"701 letters", QString(701, QLatin1Char('a')), kInvalid},
        {"700 graphemes of two code units", accented.repeated(700), QStringLiteral("ok:") + accented.repeated(700).normalized(QString::NormalizationForm_C)},
        {"13 lines", lines(13), QStringLiteral("ok:") + lines(13)},
        {"14 lines", lines(14), kInvalid},
        {"CR LF counts once", lines(13).replace(QLatin1Char('\n'), QStringLiteral("\r\n")), QStringLiteral("ok:") + lines(13)},
        {"a lone CR and U+2028 split", QStringLiteral("a\rb\u2028c"), QStringLiteral("ok:a\nb\nc")},
        {"blank lines at the ends do not count", QStringLiteral("\n\n  \n") + lines(13) + QStringLiteral("\n \n\n"),
         QStringLiteral("ok:") + lines(13)},
        {"blank lines between lines stay", QStringLiteral("a\n\nb"), QStringLiteral("ok:a\n\nb")},
        {"683 three-byte characters are 2049 bytes", QString(683, QChar(0x0905)), kInvalid},
        {"682 three-byte characters fit", QString(682, QChar(0x0905)), QStringLiteral("ok:") + QString(682, QChar(0x0905))},
        {"only controls and zero-width characters", QStringLiteral("\u0001\u200B\u0007\u2060"), kInvalid},
        {"white space runs become one space", QStringLiteral("  at \t the   lake  "), QStringLiteral("ok:at the lake")},
        {"empty", QString(), kInvalid},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(outcome(c.text), c.expected) << c.what;
    }
}

// In this table the status is empty exactly where sharing is enabled: whenever the button is off,
// the line says why.
TEST(MomentTextDraftView, StatusAndShare)
{
    const auto texts = lookupAppLocalizations(u"en");
    struct Case {
        const char *what;
        MomentTextDraftInputs inputs;
        QString status;
        bool share;
    };
    const QString hint = texts->momentModeRequired(texts->sociableModeTitle());
    // The initialisers give text, enabled, busy, the page's hint and the recipient's name. The
    // status has its own idea of empty: 2049 spaces, which prepare refuses as oversized, read as
    // nothing written, while a control and a zero-width character read as text that is too long. A
    // recipient name made of a zero-width character and a space counts as no recipient.
    const std::vector<Case> cases = {
        {"valid with a recipient", {QStringLiteral("Hi"), true, false, hint, QStringLiteral("Ana")}, QString(), true},
        {"no recipient", {QStringLiteral("Hi"), true, false, hint, std::nullopt}, QStringLiteral("Choose who can see this moment."), false},
        {"a blank recipient name", {QStringLiteral("Hi"), true, false, hint, QStringLiteral("\u200B ")}, QStringLiteral("Choose who can see this moment."), false},
        {"empty text", {QStringLiteral("  "), true, false, hint, QStringLiteral("Ana")}, QStringLiteral("Write your moment."), false},
        {"controls only read as too long", {QStringLiteral("\u0001\u200B"), true, false, hint, QStringLiteral("Ana")},
         QStringLiteral("Shorten the text or use fewer lines."), false},
        {"oversized spaces read as empty", {QString(2049, QLatin1Char(' ')), true, false, hint, QStringLiteral("Ana")},
         QStringLiteral("Write your moment."), false},
        {"busy", {QStringLiteral("Hi"), true, true, hint, QStringLiteral("Ana")}, texts->momentSharing(), false},
        {"disabled shows the page's hint", {QStringLiteral("Hi"), false, false, hint, QStringLiteral("Ana")}, hint, false},
    };
    for (const Case &c : cases) {
        const MomentTextDraftLook look = decideMomentTextDraft(c.inputs, *texts);
        EXPECT_EQ(look.status, c.status) << c.what;
        EXPECT_EQ(look.shareEnabled, c.share) << c.what;
    }
    EXPECT_EQ(hint, QStringLiteral("Turn on Sociable mode in Settings to share a moment."));
}

TEST(MomentAudiencePickerView, FilterNoticeAndConfirm)
{
    const auto texts = lookupAppLocalizations(u"en");
    // The last flag marks a chosen row, here p3, whose name does not match the search used below.
    const std::vector<MomentAudienceItem> items = {
        {wendl::MomentAudience::contact(QStringLiteral("p1")), QStringLiteral("Ana"), false, false},
        {wendl::MomentAudience::contact(QStringLiteral("p2")), QStringLiteral("MaRIAna"), false, false},
        {wendl::MomentAudience::contact(QStringLiteral("p3")), QStringLiteral("Bo"), false, true},
    };
    // The query is trimmed to "ria" and compared ignoring case: only the name of p2 contains it,
    // so visible is {1}. The entries are indexes into items, which lets the chosen p3 count for
    // Confirm while it is filtered out.
    MomentAudiencePickerLook look = decideMomentAudiencePicker({items, true, true, QStringLiteral("  ria ")}, *texts);
    EXPECT_EQ(look.visible, std::vector<int>{1}) << "inside the name, ignoring case";
    EXPECT_TRUE(look.confirmEnabled) << "a chosen contact hidden by the filter still counts";
    EXPECT_EQ(look.heading, texts->searchConversations());
    EXPECT_EQ(look.notice, QStringLiteral("Private \u00b7 24 hours"));

    // The same rows with a query still set but the search flag off: all three are visible and the
    // heading changes back.
    look = decideMomentAudiencePicker({items, true, false, QStringLiteral("ria")}, *texts);
    EXPECT_EQ(look.visible.size(), 3u) << "a closed search filters nothing";
    EXPECT_EQ(look.heading, QStringLiteral("Choose recipients"));

    // Enabled but without rows: the notice tells how to get recipients, and the confirm hint says
    // what is missing.
    look = decideMomentAudiencePicker({{}, true, false, QString()}, *texts);
    EXPECT_EQ(look.notice, QStringLiteral("First agree to a conversation or join a private group with another member."));
    EXPECT_FALSE(look.confirmEnabled);
    EXPECT_EQ(look.confirmHint, QStringLiteral("Choose who can see this moment."));

    // When the picker is not enabled, its notice takes the place of the others and Confirm is off,
    // even though p3 is still chosen.
    look = decideMomentAudiencePicker({items, false, false, QString()}, *texts);
    EXPECT_EQ(look.notice, QStringLiteral("Return to Home to finish setting up Wendloper."));
    EXPECT_FALSE(look.confirmEnabled);
}

// Digits and spaces carry no strong direction and are skipped, so "123" before Arabic gives right
// to left while "abc" before it gives left to right. Text without a strong character, the empty
// one included, counts as left to right.
TEST(MomentText, DirectionFollowsTheFirstStrongCharacter)
{
    EXPECT_TRUE(momentTextRightToLeft(QStringLiteral("123 \u0645\u0631\u062d\u0628\u0627")));
    EXPECT_FALSE(momentTextRightToLeft(QStringLiteral("abc \u0645\u0631\u062d\u0628\u0627")));
    EXPECT_TRUE(momentTextRightToLeft(QStringLiteral("\u05e9\u05dc\u05d5\u05dd")));
    EXPECT_FALSE(momentTextRightToLeft(QStringLiteral("123 456")));
    EXPECT_FALSE(momentTextRightToLeft(QString()));
}

// The flags are positional: the second is a running look, the third a running decision, the fifth
// the foreground, the sixth a photo that is there, the seventh a failed report after a block. A
// new field in between would shift the meaning of these calls.
TEST(SociableIncomingView, PhotoDecisionsAndRetry)
{
    // A running look keeps the choices open and says it waits.
    SociableIncomingLook look = decideSociableIncoming({true, true, false, true, true, false, false});
    EXPECT_TRUE(look.decisionsEnabled);
    EXPECT_TRUE(look.waiting);
    EXPECT_FALSE(look.showPhotoEnabled);
    // A decision disables everything.
    look = decideSociableIncoming({true, false, true, true, true, false, false});
    EXPECT_FALSE(look.decisionsEnabled);
    EXPECT_TRUE(look.waiting);
    // The photo replaces its button.
    look = decideSociableIncoming({true, false, false, true, true, true, false});
    EXPECT_TRUE(look.photoShown);
    EXPECT_FALSE(look.showPhotoButton);
    // After a block whose report failed: no choices, only Retry.
    look = decideSociableIncoming({false, false, false, false, true, false, true});
    EXPECT_FALSE(look.decisionsShown);
    EXPECT_TRUE(look.retryShown);
    EXPECT_TRUE(look.retryEnabled);
    // Differs from the call above in the fifth flag alone, so the foreground by itself decides
    // whether Retry can be pressed.
    look = decideSociableIncoming({false, false, false, false, false, false, true});
    EXPECT_FALSE(look.retryEnabled) << "without the foreground";
}

TEST(AroundMe, SelectorFiltersAndReset)
{
    // Designated initialisers leave the other inputs at their defaults, which describe the People
    // section with no filter active and no keyboard, as decideAroundMe({}) below shows.
    AroundMeLook look = decideAroundMe({.restricted = true});
    EXPECT_TRUE(look.restrictedHint);
    EXPECT_FALSE(look.filtersShown);
    EXPECT_TRUE(look.selectorShown);

    look = decideAroundMe({.composerCompact = true});
    EXPECT_FALSE(look.selectorShown) << "the keyboard is up";
    EXPECT_TRUE(look.areaCompact);

    look = decideAroundMe({});
    EXPECT_TRUE(look.filtersShown);
    EXPECT_FALSE(look.resetShown) << "no filter active";
    EXPECT_TRUE(decideAroundMe({.genderChosen = true}).resetShown);
    EXPECT_TRUE(decideAroundMe({.statusFiltered = true}).resetShown);
    // A filter is active here, yet the section takes precedence and the filter buttons stay away.
    EXPECT_FALSE(decideAroundMe({.section = 1, .typeFiltered = true}).filtersShown) << "only on People";
}

} // namespace
} // namespace wendloper
