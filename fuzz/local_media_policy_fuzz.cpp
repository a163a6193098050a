// An input read as UTF-8 text and judged as a candidate, an address and a description by every
// entry point under both flags. The checks never throw, and their answers agree: an accepted
// candidate is accepted with and without "a=", an address is local with placeholders whenever it
// is without, and no description passes from both senders or as audio alone with a video line.
#include "core/utf8.h"
#include "monitor/local_media_policy.h"
#include "monitor/local_monitor_video_policy.h"

#include "fuzz_json.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

using wendl::LocalMediaPolicy;
using wendl::LocalMonitorVideoPolicy;
using wendl::fuzz::require;

void candidate(const QString &text)
{
    if (!LocalMediaPolicy::acceptsCandidate(text)) {
        return;
    }
    const QString other = text.startsWith(QLatin1String("a=")) ? text.sliced(2) : QStringLiteral("a=") + text;
    // The prefix may carry a candidate past the length limit; only then may the answers differ.
    if (other.size() <= LocalMediaPolicy::maxCandidateLength) {
        require(LocalMediaPolicy::acceptsCandidate(other));
    }
}

void description(const QString &text)
{
    const bool audio = LocalMediaPolicy::acceptsAudioDescription(text);
    const bool video = LocalMonitorVideoPolicy::hasVideo(text);
    bool accepted[2][2] = {};
    for (const bool sending : {false, true}) {
        const bool oneWay = LocalMediaPolicy::acceptsOneWayAudioDescription(text, sending);
        require(!oneWay || audio);
        require(LocalMonitorVideoPolicy::accepts(text, sending, false) == oneWay);
        require(!oneWay || !video);
        for (const bool withVideo : {false, true}) {
            accepted[sending][withVideo] = LocalMonitorVideoPolicy::accepts(text, sending, withVideo);
        }
        require(!accepted[sending][true] || video);
    }
    require(!(accepted[0][0] && accepted[1][0]) && !(accepted[0][1] && accepted[1][1]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text =
        wendl::utf8::decode(QByteArrayView(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    candidate(text);
    require(!LocalMediaPolicy::localAddress(text) || LocalMediaPolicy::localAddress(text, true));
    description(text);
    // Each line alone, as a candidate line and an address, reaches the field rules past the
    // description's framing.
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        candidate(line);
        require(!LocalMediaPolicy::localAddress(line) || LocalMediaPolicy::localAddress(line, true));
    }
    return 0;
}
