// Which characters of an untrusted nickname survive, and where budgets cut it.
#include "features/social/grapheme_clusters.h"
#include "features/social/nickname_rules.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <optional>

namespace wendl {
namespace {

using test::expectError;

// Runs the nickname sanitizer, the isolate wrapper and the cluster counter over hand-picked UTF-16
// input and compares the results exactly. The case tables show the order of effects: characters
// are dropped, whitespace collapses, the text is composed, and a budget then cuts the result
// between grapheme clusters. Later tests rely on that order, since output fed back in must come
// out unchanged. The literals are read up to their terminating zero, so they cannot carry U+0000.
QString u16(const char16_t *text)
{
    return QString::fromUtf16(text);
}

// Three emoji of two UTF-16 units each and two joiners make 8 units in one grapheme cluster, so a
// budget of 7 has no room for it.
const QString family = u16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");

TEST(SanitizeNickname, CleansWhitespaceControlsAndInvisibleCharacters)
{
    struct Case {
        const char *name;
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {"runs collapse, ends trimmed", u16(u"  Anna   Maria  "), u16(u"Anna Maria")},
        {"a tab is dropped, not a space", u16(u"Anna\tMaria"), u16(u"AnnaMaria")},
        {"line breaks and U+0085 are whitespace", u16(u"A\r\n\u0085\u2028B"), u16(u"A B")},
        {"every listed space", u16(u"a\u00A0\u1680\u2000\u200A\u202F\u205F\u3000b"), u16(u"a b")},
        {"override and zero width leave nothing", u16(u"\u202E\u200B"), QString()},
        {"dropped characters mark no space", u16(u"a\u0007\u009F\u200E\u2066\u2060\uFEFFb"),
         u16(u"ab")},
        {"tag characters", u16(u"x\U000E0041\U000E007Fy"), u16(u"xy")},
        {"unpaired surrogates", QString(QChar(0xD800)) + u16(u"a") + QChar(0xDC00) + u16(u"b"),
         u16(u"ab")},
        {"joiners and U+061C stay", u16(u"a\u200Cb\u200Dc\u061Cd"), u16(u"a\u200Cb\u200Dc\u061Cd")},
        {"a dropped character between spaces", u16(u"a \u200B b"), u16(u"a b")},
        {"e and a combining acute compose", u16(u"e\u0301"), u16(u"\u00E9")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeNickname(c.input), c.expected);
    }
}

TEST(SanitizeNickname, BudgetsCutBeforeTheFirstClusterThatDoesNotFit)
{
    struct Case {
        const char *name;
        QString input;
        std::optional<qsizetype> units;
        std::optional<qsizetype> bytes;
        QString expected;
    };
    const QString letters39(39, QLatin1Char('a'));
    // Costs are taken after cleaning. Two decomposed é are 4 units on input but 2 once composed,
    // so they fit a budget of 2. Two flags take 8 units, and a budget of 6 keeps the first 4
    // rather than half of the second flag. A cut of "abc def" at 4 bytes ends on the space, which
    // is trimmed as well.
    const Case cases[] = {
        {"the family emoji stays whole", family, 80, std::nullopt, family},
        {"a budget below the cluster gives nothing", family, 7, std::nullopt, QString()},
        {"39 units and a 2-unit emoji under 40", letters39 + u16(u"\U0001F600"), 40, std::nullopt,
         letters39},
        {"flags are never split", u16(u"\U0001F1E9\U0001F1EA\U0001F1E9\U0001F1EA"), 6, std::nullopt,
         u16(u"\U0001F1E9\U0001F1EA")},
        {"a cut after a space drops it", u16(u"Anna Maria"), 5, std::nullopt, u16(u"Anna")},
        {"bytes count UTF-8", u16(u"\u00E9\u00E9\u00E9"), std::nullopt, 5, u16(u"\u00E9\u00E9")},
        {"both budgets apply", u16(u"abc def"), 80, 4, u16(u"abc")},
        {"collapsed spaces cost one unit", u16(u"ab          cd"), 5, std::nullopt, u16(u"ab cd")},
        {"the budget counts the normalised text", u16(u"e\u0301e\u0301"), 2, std::nullopt,
         u16(u"\u00E9\u00E9")},
        {"no budget", QString(500, QLatin1Char('x')), std::nullopt, std::nullopt,
         QString(500, QLatin1Char('x'))},
        {"default of 80", QString(100, QLatin1Char('x')), 80, std::nullopt,
         QString(80, QLatin1Char('x'))},
        {"a zero budget", u16(u"abc"), 0, std::nullopt, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeNickname(c.input, c.units, c.bytes), c.expected);
    }
}

TEST(SanitizeNickname, IsStableOnItsOwnOutput)
{
    // The inputs mix right-to-left text, stacked marks that normalisation reorders, joined emoji,
    // Hangul jamo and a Devanagari conjunct, where a cut or a composition could change what a
    // second pass sees.
    for (const QString &text : {u16(u" \u0627\u0644\u0639\u0631\u0628\u064A\u0629  x"),
                                u16(u"A\u030A\u0301\u0323 b"), family + family + family,
                                u16(u"\u1100\u1161\u11A8 \u0915\u094D\u0937")}) {
        const QString once = sanitizeNickname(text, 7);
        EXPECT_EQ(sanitizeNickname(once, 7), once);
    }
}

TEST(SanitizeNickname, ANegativeBudgetIsMisuse)
{
    expectError<ArgumentError>([] { sanitizeNickname(u"x", -1); },
                               QStringLiteral("Negative nickname budget"));
    // Passing nullopt for the units leaves the byte budget as the one at fault; both share a
    // message.
    expectError<ArgumentError>([] { sanitizeNickname(u"x", std::nullopt, -1); },
                               QStringLiteral("Negative nickname budget"));
}

TEST(IsolatedNickname, WrapsTheSanitizedTextInFirstStrongIsolates)
{
    EXPECT_EQ(isolatedNickname(u""), u16(u"\u2068\u2069"));
    EXPECT_EQ(isolatedNickname(u16(u"\u202E\u0645\u0631\u064A\u0645 ")),
              u16(u"\u2068\u0645\u0631\u064A\u0645\u2069"));
    // The budget covers the name alone: 3 units of text plus the two isolate marks give 5.
    EXPECT_EQ(isolatedNickname(u"abcdef", 3), u16(u"\u2068abc\u2069"));
}

TEST(GraphemeClusters, CountsAndCutsUserPerceivedCharacters)
{
    EXPECT_EQ(GraphemeClusters::count(u""), 0);
    EXPECT_EQ(GraphemeClusters::count(family), 1);
    // The accented e, the x and the CR LF pair count as one cluster each, hence 3 from 5 units.
    EXPECT_EQ(GraphemeClusters::count(u16(u"e\u0301x\r\n")), 3);
    EXPECT_EQ(GraphemeClusters::first(family + u16(u"ab"), 2), family + u16(u"a"));
    EXPECT_EQ(GraphemeClusters::first(u"ab", 5), u16(u"ab"));
    EXPECT_EQ(GraphemeClusters::first(u"ab", 0), QString());
}

} // namespace
} // namespace wendl
