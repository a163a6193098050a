/*
 * Accepts a monitor's session description either as one-way audio or as one audio section followed
 * by one VP8 video section. The second case is split into session lines and two sections, and each
 * section is checked by the audio policy as if it stood alone, so addresses, fingerprint and
 * direction follow the same rules for both. What that policy cannot see is checked here: media
 * IDs, the bundle group and the video formats.
 */
#include "monitor/local_monitor_video_policy.h"

#include "monitor/local_media_policy.h"
#include "monitor/media_description_text.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <vector>

namespace wendl {
namespace {

// "a=rtpmap:" of a video format (RFC 8866 §6.6) at the video clock rate, without parameters.
const QRegularExpression &videoRtpmap()
{
    // The anchored pattern also refuses a trailing parameter, so "a=rtpmap:96 VP8/90000/1" does
    // not match.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(a=rtpmap:(\d+) ([A-Za-z0-9_-]+)/90000)")),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Spaces are excluded, so an ID always stays one token when the bundle line is built from it.
bool mediaId(const QString &value)
{
    if (value.isEmpty() || value.size() > 256) {
        return false;
    }
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
              u == u'-')) {
            return false;
        }
    }
    return true;
}

// The value of the section's one "a=mid:" line; none without one or with more.
std::optional<QString> sectionMid(const QStringList &section)
{
    std::optional<QString> mid;
    for (const QString &line : section) {
        if (line.startsWith(QLatin1String("a=mid:"))) {
            if (mid) {
                return std::nullopt;
            }
            mid = line.sliced(6);
        }
    }
    // An empty "a=mid:" value is refused by mediaId(), just like a missing line.
    return mid && mediaId(*mid) ? mid : std::nullopt;
}

// The session lines and one section, read as a description of its own with an audio media line.
bool oneWaySection(const QStringList &session, QStringList section, bool sending)
{
    // `section` is a copy, so the caller's video line stays intact for vp8Only(). "m=video 9
    // UDP/TLS/RTP/SAVPF 96" becomes "m=audio 9 UDP/TLS/RTP/SAVPF 96", the only media name the
    // audio policy takes.
    if (section.front().startsWith(QLatin1String("m=video "))) {
        section.front().replace(0, 8, QStringLiteral("m=audio "));
    }
    // With the session lines in front, a session-level fingerprint counts for both sections, while
    // a session-level direction fails both because it precedes the media line.
    return LocalMediaPolicy::acceptsOneWayAudioDescription((session + section).join(QLatin1String("\r\n")), sending);
}

// The video formats named in the media line and each mapped once, all of them to VP8 at 90000 Hz.
bool vp8Only(const QStringList &section)
{
    const QStringList fields = section.front().split(QLatin1Char(' '));
    // The first three fields are the media name, the port and the profile; the rest are payload
    // types.
    const QStringList formats = fields.mid(3);
    if (formats.isEmpty()) {
        return false;
    }
    QSet<QString> named;
    for (const QString &format : formats) {
        if (named.contains(format) || !media::decimalWithin(format, 3, 0, LocalMonitorVideoPolicy::maxPayloadType)) {
            return false;
        }
        named.insert(format);
    }
    QSet<QString> mapped;
    for (const QString &line : section) {
        if (!line.startsWith(QLatin1String("a=rtpmap:"))) {
            continue;
        }
        const QRegularExpressionMatch match = videoRtpmap().match(line);
        if (!match.hasMatch()) {
            return false;
        }
        const QString format = match.captured(1);
        // Refuses a mapping for a format the media line does not name, a second mapping of one
        // format, and any codec but VP8, so a retransmission format fails too.
        if (!named.contains(format) || mapped.contains(format) || match.captured(2).toLower() != QLatin1String("vp8")) {
            return false;
        }
        mapped.insert(format);
    }
    // Each mapped format is also a named one, so equal counts mean none is left unmapped. Formats
    // "96 97" with a mapping for 96 alone give 1 against 2 and fail.
    return mapped.size() == named.size();
}

bool audioAndVideo(const QString &description, bool sending)
{
    if (!media::descriptionWithinLimits(description)) {
        return false;
    }
    const std::optional<QStringList> lines = media::descriptionLines(description);
    if (!lines) {
        return false;
    }
    QStringList session;
    std::vector<QStringList> sections;
    for (const QString &line : *lines) {
        if (line.startsWith(QLatin1String("m="))) {
            // A third media line is refused whatever its kind.
            if (sections.size() == 2) {
                return false;
            }
            sections.emplace_back();
        }
        (sections.empty() ? session : sections.back()).append(line);
    }
    // Audio must come first. front() always exists, since a section is created by the media line
    // that is then appended to it.
    if (sections.size() != 2 || !sections[0].front().startsWith(QLatin1String("m=audio ")) ||
        !sections[1].front().startsWith(QLatin1String("m=video "))) {
        return false;
    }
    std::optional<QString> mids[2];
    for (int i = 0; i < 2; ++i) {
        mids[i] = sectionMid(sections[std::size_t(i)]);
        if (!mids[i] || !oneWaySection(session, sections[std::size_t(i)], sending)) {
            return false;
        }
    }
    // Equal IDs would leave the bundle group unable to tell the sections apart.
    if (*mids[0] == *mids[1]) {
        return false;
    }
    const QString bundle = QStringLiteral("a=group:BUNDLE ") + *mids[0] + QLatin1Char(' ') + *mids[1];
    qsizetype bundles = 0;
    for (const QString &line : session) {
        // The prefix has no trailing space, so every variant of the line is compared with the one
        // expected form, such as "a=group:BUNDLE 0 1" for IDs 0 and 1. Reversed IDs or a second
        // group fail.
        if (line.startsWith(QLatin1String("a=group:BUNDLE"))) {
            if (++bundles > 1 || line != bundle) {
                return false;
            }
        }
    }
    return bundles == 1 && vp8Only(sections[1]);
}

} // namespace

bool LocalMonitorVideoPolicy::accepts(const QString &description, bool sending, bool video)
{
    // Without `video`, a description that still holds a video section is refused, because the
    // audio policy allows just one media line.
    return video ? audioAndVideo(description, sending)
                 : LocalMediaPolicy::acceptsOneWayAudioDescription(description, sending);
}

bool LocalMonitorVideoPolicy::hasVideo(const QString &description)
{
    // A CR before the LF only ends its line, so the line starts are those of the LF split.
    const QStringList lines = description.split(QLatin1Char('\n'));
    // Only looks for a video media line at a line start and validates nothing; accepts() does the
    // checking.
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("m=video "))) {
            return true;
        }
    }
    return false;
}

} // namespace wendl
