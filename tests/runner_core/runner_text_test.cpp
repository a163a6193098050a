// DPI scaling, the tray tooltip and the program's arguments.
#include "runner_text.h"

#include <gtest/gtest.h>

using namespace wendloper::runner;

namespace {

TEST(RunnerText, WindowScalesWithTheMonitorDpiTruncatingTowardZero)
{
    EXPECT_EQ(scaleForDpi({10, 10, 1280, 720}, 96), (LogicalRect{10, 10, 1280, 720}));
    EXPECT_EQ(scaleForDpi({10, 10, 1280, 720}, 144), (LogicalRect{15, 15, 1920, 1080}));
    // 120 / 96 is 1.25, so 10 becomes 12.5 and is cut to 12.
    EXPECT_EQ(scaleForDpi({10, 10, 1280, 720}, 120), (LogicalRect{12, 12, 1600, 900}));
    // -3 times 1.5 is -4.5, which becomes -4; rounding down would give -5.
    EXPECT_EQ(scaleForDpi({-3, 0, 1, 1}, 144), (LogicalRect{-4, 0, 1, 1}));
}

TEST(RunnerText, TooltipIsBodyDashTitleCutTo127UnitsWithoutHalfAPair)
{
    EXPECT_EQ(trayTooltip(u"Listening", u"Baby monitor"), u"Listening \u2014 Baby monitor");
    const std::u16string body(200, u'a');
    // The body alone fills the tooltip, so the dash and title are lost.
    EXPECT_EQ(trayTooltip(body, u"t"), std::u16string(127, u'a'));
    // The 127th unit would be the first half of a pair: 126 remain.
    std::u16string paired(126, u'b');
    // This character takes two units, 127 and 128, so the cut falls inside it.
    paired += u"\U0001F600";
    const auto cut = trayTooltip(paired, u"title");
    EXPECT_EQ(cut, std::u16string(126, u'b'));
    // A pair that fits whole stays.
    std::u16string fits(125, u'c');
    fits += u"\U0001F600";
    EXPECT_EQ(trayTooltip(fits, u"title").size(), 127u);
}

TEST(RunnerText, ArgumentsDropTheProgramPathAndBlankALoneSurrogate)
{
    // One bad unit blanks the whole argument, but it keeps its place among the others.
    const std::u16string lone{u'x', char16_t(0xD800), u'y'};
    EXPECT_EQ(entryArguments({u"C:\\wendloper.exe", u"--x", lone, u"", u"\u00e9\U0001F600"}),
              (std::vector<std::string>{"--x", "", "", "\xC3\xA9\xF0\x9F\x98\x80"}));
    EXPECT_TRUE(entryArguments({}).empty());
    EXPECT_TRUE(entryArguments({u"only the program"}).empty());
}

TEST(RunnerText, StrictUtf16RefusesInvalidSequences)
{
    EXPECT_EQ(strictUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00e9\U0001F600"));
    // In order: a cut-off sequence, an overlong form, a surrogate, a value above U+10FFFF, a lone
    // continuation byte and a byte UTF-8 never uses.
    for (const char *bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xFF"}) {
        EXPECT_FALSE(strictUtf16(bad)) << bad;
    }
}

} // namespace
