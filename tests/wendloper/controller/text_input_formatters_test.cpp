// The nickname, about and avatar-symbol formatters as a field applies them while the user types.
#include "controller/nickname_input_formatter.h"
#include "controller/social_about_input_formatter.h"
#include "controller/social_avatar_input_formatter.h"

#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// Reads up to the terminating null, so a literal with an embedded null would be cut short there.
QString u16(const char16_t *text)
{
    return QString::fromUtf16(text);
}

// Builds the value a field holds after typing, with the caret at the end unless told otherwise.
// The marker for "not given" is -2 because -1 is a selection offset that a case below passes on
// purpose.
TextEditingValue typed(QString text, qsizetype base = -2, qsizetype extent = -2)
{
    TextEditingValue value;
    // Taken before the move, after which text must not be asked for its length.
    const qsizetype end = text.size();
    value.text = std::move(text);
    value.selection.baseOffset = base == -2 ? end : base;
    value.selection.extentOffset = extent == -2 ? end : extent;
    return value;
}

// A formatter with its adjusted callback counted.
template <typename Formatter>
struct Counted {
    int adjusted = 0;
    // The callback holds this object's address, so a Counted must not be copied or moved: the
    // copy's formatter would go on counting in the first object.
    Formatter formatter{[this] { ++adjusted; }};

    TextEditingValue apply(const TextEditingValue &value) { return formatter.formatEditUpdate({}, value); }
};

// The caret starts at 60, past the kept text, and has to come back to 40. Dropping twenty units in
// one edit still reports a single adjustment.
TEST(NicknameInputFormatter, KeepsFortyUnitsAndPutsTheCaretAtTheEnd)
{
    Counted<NicknameInputFormatter> f;
    const TextEditingValue kept = f.apply(typed(QString(60, QLatin1Char('a'))));
    EXPECT_EQ(kept.text, QString(40, QLatin1Char('a')));
    EXPECT_EQ(f.adjusted, 1);
    EXPECT_EQ(kept.selection.baseOffset, 40);
    EXPECT_EQ(kept.selection.extentOffset, 40);
    EXPECT_EQ(kept.composing, TextRange{});
}

// A trailing space has to survive, or the user could never get from the first word to the second.
// It is kept only while there is room: 40 letters and a space make 41 units, so the space goes.
TEST(NicknameInputFormatter, LetsTheSpaceBetweenTwoWordsBeTyped)
{
    struct Case {
        const char *name;
        QString text;
        QString kept;
        int adjusted;
    };
    const Case cases[] = {
        {"a word and a space", u16(u"Anna "), u16(u"Anna "), 0},
        {"two spaces become one", u16(u"Anna  "), u16(u"Anna "), 1},
        {"a leading space goes", u16(u" "), QString(), 1},
        {"no room left for the space", QString(40, QLatin1Char('a')) + QLatin1Char(' '),
         QString(40, QLatin1Char('a')), 1},
        {"an invisible override goes", u16(u"An\u202Ena"), u16(u"Anna"), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new formatter for each case, so the count starts at 0.
        Counted<NicknameInputFormatter> f;
        EXPECT_EQ(f.apply(typed(c.text)).text, c.kept);
        EXPECT_EQ(f.adjusted, c.adjusted);
    }
}

TEST(TextInputFormatter, LeavesAnActiveCompositionAndUnchangedTextAlone)
{
    Counted<NicknameInputFormatter> f;
    TextEditingValue composing = typed(u16(u"  \u3042\u3044"));
    // The range covers the two kana after the leading spaces. While it is active even those spaces
    // stay, because changing text in the middle of a composition would disturb the input method.
    composing.composing = {2, 4};
    EXPECT_EQ(f.apply(composing), composing);
    EXPECT_EQ(f.adjusted, 0);

    // An empty or collapsed range is no composition.
    composing.composing = {3, 3};
    EXPECT_EQ(f.apply(composing).text, u16(u"\u3042\u3044"));
    EXPECT_EQ(f.adjusted, 1);

    // A selection of 1 to 3, away from the end, shows that acceptable text keeps its selection as
    // well.
    const TextEditingValue fine = typed(u16(u"Mira"), 1, 3);
    EXPECT_EQ(f.apply(fine), fine);
}

TEST(TextInputFormatter, MapsSelectionOffsetsThroughTheProjection)
{
    struct Case {
        const char *name;
        TextEditingValue value;
        qsizetype base;
        qsizetype extent;
    };
    // An offset becomes the length of the cleaned text before it. For 8 that text is two spaces,
    // Anna, the tab and M, which cleans to AnnaM, so 5. An offset of 2 covers only the leading
    // spaces and gives 0. An offset of 99 is first cut to the text's length of 12 and ends at 9.
    const Case cases[] = {
        // "  Anna\tMaria" -> "AnnaMaria": offsets after the tab lose it and the leading spaces.
        {"a caret inside", typed(u16(u"  Anna\tMaria"), 8, 8), 5, 5},
        {"a negative offset maps to the end", typed(u16(u"  Anna\tMaria"), -1, 2), 9, 0},
        {"an offset past the text is clamped", typed(u16(u"  Anna\tMaria"), 99, 0), 9, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextEditingValue value = c.value;
        // Set explicitly, so the checks below show that affinity and direction are carried over
        // into the new selection.
        value.selection.affinity = TextAffinity::upstream;
        value.selection.isDirectional = true;
        Counted<NicknameInputFormatter> f;
        const TextEditingValue kept = f.apply(value);
        EXPECT_EQ(kept.text, u16(u"AnnaMaria"));
        EXPECT_EQ(kept.selection.baseOffset, c.base);
        EXPECT_EQ(kept.selection.extentOffset, c.extent);
        // With base 9 and extent 0 the selection runs backwards, and start() still gives the
        // smaller offset.
        EXPECT_EQ(kept.selection.start(), std::min(c.base, c.extent));
        EXPECT_EQ(kept.selection.end(), std::max(c.base, c.extent));
        EXPECT_EQ(kept.selection.affinity, TextAffinity::upstream);
        EXPECT_TRUE(kept.selection.isDirectional);
    }
}

TEST(SocialAboutInputFormatter, AppliesTheAboutRulesAndKeepsATrailingSpaceWhileThereIsRoom)
{
    Counted<SocialAboutInputFormatter> f;
    EXPECT_EQ(f.apply(typed(u16(u"Hiking and "))).text, u16(u"Hiking and "));
    EXPECT_EQ(f.adjusted, 0);
    // The tab is dropped and no space takes its place.
    EXPECT_EQ(f.apply(typed(u16(u"tab\there"))).text, u16(u"tabhere"));
    EXPECT_EQ(f.adjusted, 1);

    const QString full = QString(140, QLatin1Char('b'));
    EXPECT_EQ(f.apply(typed(full + QLatin1Char(' '))).text, full);
    // Two limits apply. These 128 emoji plus a space are only 129 characters, under 140, but each
    // emoji takes 4 bytes in UTF-8, so the 512 bytes are already full. The text is 256 UTF-16
    // units long and is kept whole, so the 140 does not count units.
    const QString wide = QString::fromUtf16(u"\U0001F600").repeated(128); // 512 bytes
    EXPECT_EQ(f.apply(typed(wide + QLatin1Char(' '))).text, wide);
    const QString pasted = QString(200, QLatin1Char('c'));
    const TextEditingValue kept = f.apply(typed(pasted));
    EXPECT_EQ(kept.text, QString(140, QLatin1Char('c')));
    EXPECT_EQ(kept.selection.baseOffset, 140);
}

TEST(SocialAvatarInputFormatter, KeepsOnlyTheFirstCluster)
{
    Counted<SocialAvatarInputFormatter> f;
    // Three emoji held together by two zero-width joiners: 8 UTF-16 units, but a single cluster,
    // which must not be cut apart.
    const QString family = u16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    EXPECT_EQ(f.apply(typed(family)).text, family);
    EXPECT_EQ(f.adjusted, 0);
    EXPECT_EQ(f.apply(typed(u16(u"AB"))).text, u16(u"A"));
    EXPECT_EQ(f.apply(typed(u16(u"\u200B"))).text, QString());
    const TextEditingValue kept = f.apply(typed(family + u16(u"x")));
    EXPECT_EQ(kept.text, family);
    EXPECT_EQ(kept.selection.baseOffset, family.size());
    // The untouched family does not count; the other three edits each changed the text.
    EXPECT_EQ(f.adjusted, 3);
}

} // namespace
} // namespace wendloper
