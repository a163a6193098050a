// sanitizeNickname on 80-unit names of several scripts against its Unicode floor: ICU's NFC of the
// same texts plus a walk of an already-made character break iterator over them. The "ratio"
// counter is our time divided by that floor's (the target is at most 1.3).

#include "bench_app.h"

#include "features/social/nickname_rules.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Names of exactly 80 UTF-16 code units.
std::vector<QString> names()
{
    const std::vector<QString> pieces = {
        QStringLiteral("Anna Maria "),
        QString::fromUtf16(u"\u0645\u0631\u064A\u0645 \u0627\u0644\u0639\u0631\u0628\u064A "),
        QString::fromUtf16(u"e\u0301a\u0308o\u0302 A\u030A\u0323 "),
        QString::fromUtf16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1E9\U0001F1EA "),
        QString::fromUtf16(u"Ki\tm\u0007 \u202E\u200Bx\u00A0\u00A0y "),
    };
    std::vector<QString> result;
    for (const QString &piece : pieces) {
        QString name;
        while (name.size() < 80) {
            name += piece;
        }
        name.truncate(80);
        if (name.back().isHighSurrogate()) {
            name.back() = QLatin1Char('z');
        }
        result.push_back(name);
    }
    return result;
}

// Our work under two budgets: the default 80 (the cluster walk is skipped when the result fits)
// and 40 (every name is cut, so the clusters are walked).
void sanitize(benchmark::State &state, qsizetype budget)
{
    const std::vector<QString> texts = names();
    for (auto _ : state) {
        for (const QString &text : texts) {
            benchmark::DoNotOptimize(wendl::sanitizeNickname(text, budget));
        }
    }
}

void floor(benchmark::State &state)
{
    const std::vector<QString> texts = names();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    for (auto _ : state) {
        for (const QString &text : texts) {
            const icu::UnicodeString source(false, QStringView(text).utf16(), std::int32_t(text.size()));
            icu::UnicodeString normalized = nfc->normalize(source, status);
            clusters->setText(normalized);
            std::int32_t boundaries = 0;
            for (std::int32_t end = clusters->first(); end != icu::BreakIterator::DONE; end = clusters->next()) {
                ++boundaries;
            }
            benchmark::DoNotOptimize(boundaries);
        }
    }
}

// Both measured in turn within each iteration, so machine load hits them alike.
void ratio(benchmark::State &state)
{
    const qsizetype budget = state.range(0);
    const std::vector<QString> texts = names();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const auto ours = [&] {
        for (const QString &text : texts) {
            benchmark::DoNotOptimize(wendl::sanitizeNickname(text, budget));
        }
    };
    const auto icuFloor = [&] {
        for (const QString &text : texts) {
            const icu::UnicodeString source(false, QStringView(text).utf16(), std::int32_t(text.size()));
            icu::UnicodeString normalized = nfc->normalize(source, status);
            clusters->setText(normalized);
            std::int32_t boundaries = 0;
            for (std::int32_t end = clusters->first(); end != icu::BreakIterator::DONE; end = clusters->next()) {
                ++boundaries;
            }
            benchmark::DoNotOptimize(boundaries);
        }
    };
    wendl::bench::inTurn(state, ours, icuFloor, 2000);
}

} // namespace

BENCHMARK_CAPTURE(sanitize, budget80, 80);
BENCHMARK_CAPTURE(sanitize, budget40, 40);
BENCHMARK(floor);
BENCHMARK(ratio)->Arg(80)->Arg(40)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    for (const char *budget : {"80", "40"}) {
        const std::string run = std::string("ratio/") + budget + "/iterations:5";
        if (reporter.ran(run)) {
            figures.atMost(std::string("sanitize budget ") + budget + " vs ICU NFC + cluster walk",
                           reporter.counter(run, "ratio"), 1.3);
        }
    }
    return figures.exitCode();
}
