/*
 * Decides whether ICE candidates and session descriptions stay on the local network, by matching
 * text against narrow accepted forms. localAddress() is the common base: candidate, connection,
 * RTCP and remote-candidate lines all end in it. acceptsAudioDescription() walks the lines once,
 * hands each known kind to its helper and collects three required facts;
 * acceptsOneWayAudioDescription() runs that first and then checks the direction. Line kinds
 * without a branch are passed over, while an unknown candidate extension refuses the whole
 * candidate.
 */
#include "monitor/local_media_policy.h"

#include "lan/lan_address_policy.h"
#include "monitor/ipv6_text.h"
#include "monitor/media_description_text.h"

#include <QRegularExpression>
#include <QSet>

#include <array>

namespace wendl {
namespace {

using media::decimalWithin;
using media::fieldsAfter;

bool iceChars(const QString &text, qsizetype max)
{
    if (text.isEmpty() || text.size() > max) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'+' ||
              u == u'/')) {
            return false;
        }
    }
    return true;
}

bool hexDigit(char16_t u)
{
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// Folds only A to Z, so a non-ASCII character can never equal a letter of `lower`, which must
// itself be lower case.
bool asciiEqualsIgnoringCase(const QString &text, QLatin1StringView lower)
{
    if (text.size() != lower.size()) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t u = text[i].unicode();
        if (u >= u'A' && u <= u'Z') {
            u = char16_t(u + (u'a' - u'A'));
        }
        if (u != char16_t(lower[i].unicode())) {
            return false;
        }
    }
    return true;
}

// `min` separates the two uses: 0 admits the port of a disabled section or a placeholder, 1
// demands a usable port.
bool port(const QString &text, quint64 min)
{
    return decimalWithin(text, 5, min, 65535);
}

// Four dotted parts, each "0" or 1 to 3 digits without a leading zero, at most 255: the one form
// every reader takes as the same address.
bool plainIpv4(const QString &text)
{
    // Empty parts are kept, so "10.0.0.1." splits into five parts and is refused.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QString &part : parts) {
        // "010" is within range but some readers take it as octal 8, hence the leading zero test;
        // a lone "0" passes.
        if (!decimalWithin(part, 3, 0, 255) || (part.size() > 1 && part.front() == QLatin1Char('0'))) {
            return false;
        }
    }
    return true;
}

// RFC 4291 §2.2 text, a dotted IPv4 tail included; the caller has refused zones and prefixes.
bool plainIpv6(const QString &text)
{
    // The caller has already limited the text to printable ASCII, so the Latin-1 conversion loses
    // nothing. The temporary array lives until the call returns.
    return media::ipv6Text(text.toLatin1().constData());
}

struct Digest {
    QLatin1StringView name;
    int bytes;
};
constexpr std::array<Digest, 3> digests{{
    {QLatin1StringView("sha-256"), 32},
    {QLatin1StringView("sha-384"), 48},
    {QLatin1StringView("sha-512"), 64},
}};

// "a=fingerprint:" (RFC 8122 §5): a digest of the table and its value as colon-separated pairs.
bool fingerprint(const QStringList &fields)
{
    if (fields.size() != 2) {
        return false;
    }
    for (const Digest &digest : digests) {
        if (fields[0] != digest.name) {
            continue;
        }
        const QString &value = fields[1];
        // n bytes are 2n hex digits and n - 1 colons, so 3n - 1 characters: 95 for sha-256.
        if (value.size() != digest.bytes * 3 - 1) {
            return false;
        }
        for (qsizetype i = 0; i < value.size(); ++i) {
            // Colons stand at 2, 5, 8 and so on; for sha-256 the last index is 94, and 94 % 3 is
            // 1, so the value ends in a digit.
            const bool separator = i % 3 == 2;
            if (separator ? value[i] != QLatin1Char(':') : !hexDigit(value[i].unicode())) {
                return false;
            }
        }
        return true;
    }
    return false;
}

bool networkType(const QString &field)
{
    return field == QLatin1String("IP4") || field == QLatin1String("IP6");
}

bool mediaProtocol(const QString &field)
{
    return field == QLatin1String("UDP/TLS/RTP/SAVPF") || field == QLatin1String("TCP/TLS/RTP/SAVPF");
}

// "m=": audio, a port (0 for a disabled section), a secure profile and at least one format.
bool audioMediaLine(const QStringList &fields)
{
    // The count is tested first because the other operands index the list. Port 0 passes here and
    // is refused later by the one-way check.
    return fields.size() >= 4 && fields[0] == QLatin1String("audio") && port(fields[1], 0) && mediaProtocol(fields[2]);
}

// "c=" (RFC 8866 §5.7).
bool connectionLine(const QStringList &fields)
{
    return fields.size() == 3 && fields[0] == QLatin1String("IN") && networkType(fields[1]) &&
           LocalMediaPolicy::localAddress(fields[2], true);
}

// "a=rtcp:" (RFC 3605): a port, optionally followed by the address it is on.
bool rtcpLine(const QStringList &fields)
{
    if (fields.isEmpty() || !port(fields[0], 0)) {
        return false;
    }
    // Either the port alone or the port with its full address; two or three fields are a truncated
    // address.
    return fields.size() == 1 || (fields.size() == 4 && fields[1] == QLatin1String("IN") && networkType(fields[2]) &&
                                  LocalMediaPolicy::localAddress(fields[3], true));
}

// "a=remote-candidates:" (RFC 5245 §15.2): component, address and port triples.
bool remoteCandidatesLine(const QStringList &fields)
{
    // Zero is divisible by three, so an empty list needs its own test.
    if (fields.isEmpty() || fields.size() % 3 != 0) {
        return false;
    }
    for (qsizetype i = 0; i < fields.size(); i += 3) {
        // No placeholder is allowed and the port starts at 1, because these name candidates
        // actually in use.
        if (fields[i] != QLatin1String("1") || !LocalMediaPolicy::localAddress(fields[i + 1]) ||
            !port(fields[i + 2], 1)) {
            return false;
        }
    }
    return true;
}

bool candidateExtension(const QString &name, const QString &value)
{
    if (name == QLatin1String("raddr")) {
        return LocalMediaPolicy::localAddress(value, true);
    }
    if (name == QLatin1String("rport")) {
        return port(value, 0);
    }
    if (name == QLatin1String("tcptype")) {
        return value == QLatin1String("active") || value == QLatin1String("passive") || value == QLatin1String("so");
    }
    if (name == QLatin1String("generation") || name == QLatin1String("network-id") ||
        name == QLatin1String("network-cost")) {
        // The ten-digit limit is what bounds these values; the numeric maximum is out of its
        // reach.
        return decimalWithin(value, 10, 0, ~quint64(0));
    }
    if (name == QLatin1String("ufrag")) {
        return iceChars(value, 256);
    }
    return false;
}

bool directionLine(const QString &line)
{
    return line == QLatin1String("a=sendonly") || line == QLatin1String("a=recvonly") ||
           line == QLatin1String("a=sendrecv") || line == QLatin1String("a=inactive");
}

} // namespace

// One multicast-DNS label under ".local" (RFC 6762), as WebRTC engines name their hosts.
const QRegularExpression &LocalMediaPolicy::_mdns()
{
    // One label of 1 to 63 characters (1 + 61 + 1) that neither starts nor ends with a hyphen.
    // "a.b.local" fails because only one label may precede ".local"; a final dot is allowed.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.local\.?)")),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// The ICE foundation (RFC 8445 §5.1.1.3): 1 to 32 ice-chars.
const QRegularExpression &LocalMediaPolicy::_foundation()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9+/]{1,32}")));
    return pattern;
}

bool LocalMediaPolicy::acceptsCandidate(const QString &candidate)
{
    // A line break would let one candidate carry further description lines, so these characters
    // are refused before any trimming could hide them at the ends.
    if (candidate.size() > maxCandidateLength || candidate.contains(QLatin1Char('\r')) ||
        candidate.contains(QLatin1Char('\n')) || candidate.contains(QChar(u'\0'))) {
        return false;
    }
    const QString text = candidate.startsWith(QLatin1String("a=")) ? candidate.sliced(2) : candidate;
    // Trimmed first, so splitting at runs of spaces leaves no empty field at either end.
    const QStringList fields = text.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 8) {
        return false;
    }
    const QLatin1StringView prefix("candidate:");
    if (!fields[0].startsWith(prefix) || !_foundation().match(fields[0].sliced(prefix.size())).hasMatch() ||
        fields[1] != QLatin1String("1")) {
        return false;
    }
    const bool tcp = asciiEqualsIgnoringCase(fields[2], QLatin1StringView("tcp"));
    if (!tcp && !asciiEqualsIgnoringCase(fields[2], QLatin1StringView("udp"))) {
        return false;
    }
    // The priority fits 32 bits. Only type "host" passes, so server-reflexive and relayed
    // candidates are refused whatever their address.
    if (!decimalWithin(fields[3], 10, 0, 4294967295u) || !localAddress(fields[4]) || !port(fields[5], 1) ||
        fields[6] != QLatin1String("typ") || fields[7] != QLatin1String("host")) {
        return false;
    }
    // Extensions follow the eight fixed fields as name and value pairs, so an odd total means a
    // name without a value. The loop below relies on this when it reads i + 1.
    if (fields.size() % 2 != 0) {
        return false;
    }
    QSet<QString> names;
    for (qsizetype i = 8; i < fields.size(); i += 2) {
        const QString &name = fields[i];
        // A repeated name is refused even with an equal value, so readers cannot differ on which
        // one counts.
        if (names.contains(name) || !candidateExtension(name, fields[i + 1])) {
            return false;
        }
        names.insert(name);
    }
    // A TCP candidate must state its tcptype; a UDP one need not.
    return !tcp || names.contains(QStringLiteral("tcptype"));
}

bool LocalMediaPolicy::localAddress(const QString &address, bool placeholder)
{
    // Exact spellings only: "0:0:0:0:0:0:0:0" is not taken as a placeholder and goes on to the
    // ordinary checks.
    if (placeholder && (address == QLatin1String("0.0.0.0") || address == QLatin1String("::"))) {
        return true;
    }
    // Addresses and names are printable ASCII; this also keeps a NUL from cutting the text short
    // for the IPv6 parser and non-ASCII letters from matching the name pattern by case folding.
    for (const QChar c : address) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) {
            return false;
        }
    }
    // Names are accepted by form alone, without being resolved.
    if (_mdns().match(address).hasMatch()) {
        return true;
    }
    if (address.contains(QLatin1Char('%')) || address.contains(QLatin1Char('/')) ||
        address.contains(QLatin1Char('@'))) {
        return false;
    }
    const bool parsed = address.contains(QLatin1Char(':')) ? plainIpv6(address) : plainIpv4(address);
    return parsed && isPrivateLanAddress(address);
}

bool LocalMediaPolicy::acceptsAudioDescription(const QString &description)
{
    if (!media::descriptionWithinLimits(description)) {
        return false;
    }
    const std::optional<QStringList> lines = media::descriptionLines(description);
    if (!lines) {
        return false;
    }
    bool audio = false;
    bool fingerprintSeen = false;
    bool rtcpMux = false;
    for (const QString &line : *lines) {
        if (line.startsWith(QLatin1String("m="))) {
            // A second media section of any kind fails here, as does a first one that is not
            // audio.
            if (audio || !audioMediaLine(fieldsAfter(line, 2))) {
                return false;
            }
            audio = true;
        } else if (line.startsWith(QLatin1String("a=candidate:"))) {
            // The whole line is passed on, because acceptsCandidate() strips "a=" itself and needs
            // "candidate:" in place.
            if (!acceptsCandidate(line)) {
                return false;
            }
        } else if (line.startsWith(QLatin1String("c="))) {
            if (!connectionLine(fieldsAfter(line, 2))) {
                return false;
            }
        } else if (line.startsWith(QLatin1String("a=rtcp:"))) {
            // The number is the length of the prefix, here 7 for "a=rtcp:", and must change with
            // it. "a=rtcp-mux" has no colon there and reaches its own branch.
            if (!rtcpLine(fieldsAfter(line, 7))) {
                return false;
            }
        } else if (line.startsWith(QLatin1String("a=remote-candidates:"))) {
            if (!remoteCandidatesLine(fieldsAfter(line, 20))) {
                return false;
            }
        } else if (line.startsWith(QLatin1String("a=fingerprint:"))) {
            if (!fingerprint(fieldsAfter(line, 14))) {
                return false;
            }
            // Several fingerprints may appear, but each must be well formed, since one bad line
            // has already returned false.
            fingerprintSeen = true;
        } else if (line == QLatin1String("a=rtcp-mux")) {
            rtcpMux = true;
        }
    }
    // The three facts may come in any order, at session or media level. A description without
    // candidates can pass, as they may be sent separately.
    return audio && fingerprintSeen && rtcpMux;
}

bool LocalMediaPolicy::acceptsOneWayAudioDescription(const QString &description, bool sending)
{
    if (!acceptsAudioDescription(description)) {
        return false;
    }
    // Dereferenced without a test because the call above returns false when the lines cannot be
    // read.
    const QStringList lines = *media::descriptionLines(description);
    bool media = false;
    bool direction = false;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("m="))) {
            // Port 0 marks a disabled section, which would carry no audio.
            if (line.split(QLatin1Char(' ')).value(1) == QLatin1String("0")) {
                return false;
            }
            media = true;
        } else if (directionLine(line)) {
            // Refuses a direction ahead of the media line, a second one, and any other than the
            // expected one. With `sending` true, "a=sendrecv" fails because audio could then also
            // flow back.
            if (!media || direction || line != QLatin1String(sending ? "a=sendonly" : "a=recvonly")) {
                return false;
            }
            direction = true;
        }
    }
    // This also proves a media line was seen, since a direction is accepted only after one.
    return direction;
}

} // namespace wendl
