// Voice clip lengths: rounded up to whole seconds, minutes past 59, the language's digits, and
// the isolate marks around the whole text.
#include "controller/bitchat_voice_duration.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::Micros;

namespace {

struct DurationCase {
    Micros duration;
    const char *language;
    const char16_t *text;
};

TEST(BitchatVoiceDuration, RoundsUpAndWritesTheLanguagesDigits)
{
    const DurationCase cases[] = {
        {Micros(0), "en", u"\u206800:00\u2069"},
        {Micros(-5'000'000), "en", u"\u206800:00\u2069"},
        {Micros(300'000), "en", u"\u206800:01\u2069"},
        {Micros(59'010'000), "en", u"\u206801:00\u2069"},
        {Micros(60'000'000), "en", u"\u206801:00\u2069"},
        {Micros(61'000'000), "en", u"\u206801:01\u2069"},
        {Micros(65'200'000), "en", u"\u206801:06\u2069"},
        {Micros(7'200'000'000), "en", u"\u2068120:00\u2069"},
        // Arabic numbers are written with ASCII digits throughout this application.
        {Micros(65'200'000), "ar", u"\u206801:06\u2069"},
        {Micros(65'200'000), "fa", u"\u2068\u06f0\u06f1:\u06f0\u06f6\u2069"},
    };
    for (const DurationCase &entry : cases) {
        EXPECT_EQ(formatBitchatVoiceDuration(entry.duration, QString::fromLatin1(entry.language)),
                  QString::fromUtf16(entry.text))
            << entry.duration.count() << " us in " << entry.language;
    }
}

} // namespace
