/*
 * Writes and reads TLV announcements and splits outgoing text into numbered parts that fit a byte
 * bound. A local announcement is checked, serialised and then read back by the same parser that
 * handles received payloads, so both kinds take their fields from the bytes they keep; a flag
 * records which kind may be encoded. The text planner works in whole grapheme clusters and repeats
 * its split until the room set aside for the suffix suits the number of parts.
 */
#include "bitchat/bitchat_announcement.h"

#include "core/errors.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "features/social/grapheme_clusters.h"

#include <vector>

namespace wendl {

namespace {

constexpr std::uint8_t kNicknameTag = 0x01;
constexpr std::uint8_t kNoiseKeyTag = 0x02;
constexpr std::uint8_t kSigningKeyTag = 0x03;
constexpr std::uint8_t kRecognitionTag = 0xA1;
// A tagged announcement stays below this many bytes.
constexpr qsizetype kTaggedPayloadLimit = 100;

[[noreturn]] void invalidLocal()
{
    raise<FormatError>("Invalid local Bitchat announcement");
}

// The length goes into one byte, so a value must not exceed 255 bytes; local() bounds its values
// before calling this.
void appendEntry(QByteArray &out, std::uint8_t tag, QByteArrayView value)
{
    out.append(char(tag));
    out.append(char(value.size()));
    out.append(value);
}

// CR LF counts as a space because both units are; a space with a combining mark does not.
bool isSpaceCluster(QStringView cluster)
{
    for (QChar c : cluster) {
        if (!c.isSpace()) {
            return false;
        }
    }
    return !cluster.isEmpty();
}

QString suffix(qsizetype index, qsizetype count)
{
    return QStringLiteral(" (%1/%2)").arg(index).arg(count);
}

} // namespace

BitchatAnnouncement BitchatAnnouncement::local(const QString &nickname, QByteArrayView noisePublicKey,
                                               const std::optional<QByteArray> &recognitionTag,
                                               QByteArrayView signingPublicKey)
{
    const auto length = utf8::encodedLength(nickname);
    const qsizetype limit = recognitionTag ? maxTaggedNicknameBytes : maxNicknameBytes;
    if (!length || *length < 1 || qsizetype(*length) > limit) {
        invalidLocal();
    }
    if ((recognitionTag && recognitionTag->size() != tagBytes) || noisePublicKey.size() != keyBytes ||
        signingPublicKey.size() != keyBytes) {
        invalidLocal();
    }
    QByteArray out;
    appendEntry(out, kNicknameTag, utf8::encode(nickname));
    appendEntry(out, kNoiseKeyTag, noisePublicKey);
    appendEntry(out, kSigningKeyTag, signingPublicKey);
    if (recognitionTag) {
        appendEntry(out, kRecognitionTag, *recognitionTag);
    }
    // The longest tagged form just keeps its tag: 21 bytes for the nickname entry, 34 for each key
    // and 10 for the tag make 99, one below the limit. With a larger maxTaggedNicknameBytes,
    // parse() could drop the tag without an error.
    auto parsed = parse(std::move(out), true);
    if (!parsed) {
        invalidLocal();
    }
    return std::move(*parsed);
}

std::optional<BitchatAnnouncement> BitchatAnnouncement::tryDecode(QByteArrayView payload)
{
    if (payload.size() > maxPayloadBytes) {
        return std::nullopt;
    }
    return parse(payload.toByteArray(), false);
}

// Gives none if a value runs past the end or a required field is missing or wrong-sized; a single
// leftover byte is ignored. Key sizes are checked after the loop, so the last of several entries
// for a key decides.
std::optional<BitchatAnnouncement> BitchatAnnouncement::parse(QByteArray bytes, bool local)
{
    std::optional<QString> nickname;
    std::optional<QByteArray> noiseKey;
    std::optional<QByteArray> signingKey;
    std::optional<QByteArray> tag;
    int tagEntries = 0;
    const char *p = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype pos = 0;
    while (size - pos >= 2) {
        const std::uint8_t type = std::uint8_t(p[pos]);
        const qsizetype length = std::uint8_t(p[pos + 1]);
        pos += 2;
        if (size - pos < length) {
            return std::nullopt;
        }
        const QByteArrayView value(p + pos, length);
        pos += length;
        switch (type) {
        case kNicknameTag:
            if (utf8::isValid(reinterpret_cast<const std::uint8_t *>(value.data()), std::size_t(length))) {
                nickname = utf8::decode(value);
            } else {
                // A malformed nickname also clears a valid one from an earlier entry.
                nickname.reset();
            }
            break;
        case kNoiseKeyTag:
            noiseKey = value.toByteArray();
            break;
        case kSigningKeyTag:
            signingKey = value.toByteArray();
            break;
        case kRecognitionTag:
            ++tagEntries;
            // The tag survives only if it is the sole entry of its type; a repeat clears it,
            // whatever its length.
            tag = tagEntries == 1 && length == tagBytes ? std::optional<QByteArray>(value.toByteArray()) : std::nullopt;
            break;
        default:
            break;
        }
    }
    if (!nickname || !noiseKey || noiseKey->size() != keyBytes || !signingKey || signingKey->size() != keyBytes) {
        return std::nullopt;
    }
    // Breaking the tag's limits costs only the tag; the announcement itself stays valid.
    if (size >= kTaggedPayloadLimit || qsizetype(*utf8::encodedLength(*nickname)) > maxTaggedNicknameBytes) {
        tag.reset();
    }
    BitchatAnnouncement announcement;
    announcement.nickname_ = std::move(*nickname);
    announcement.bytes_ = std::move(bytes);
    announcement.noisePublicKey_ = std::move(*noiseKey);
    announcement.signingPublicKey_ = std::move(*signingKey);
    announcement.recognitionTag_ = std::move(tag);
    announcement.local_ = local;
    return announcement;
}

QByteArray BitchatAnnouncement::encode() const
{
    if (!local_) {
        raise<StateError>("A received Bitchat announcement cannot encode");
    }
    return bytes_;
}

QByteArray BitchatAnnouncement::peerId() const
{
    return crypto::sha256(noisePublicKey_).first(8);
}

bool BitchatAnnouncement::matchesPeerId(QByteArrayView id) const
{
    return id.size() == 8 && id == QByteArrayView(peerId());
}

BitchatTextPlan BitchatTextPlan::prepare(const QString &text, qsizetype bound)
{
    if (text.size() > maxInputUnits) {
        raise<FormatError>("Bitchat preview input too long");
    }
    const auto length = utf8::encodedLength(text);
    if (!length || qsizetype(*length) > maxInputUnits) {
        raise<FormatError>("Invalid Bitchat preview text");
    }
    // Text that fits, empty text included, stays one part without a suffix.
    if (qsizetype(*length) <= bound) {
        return BitchatTextPlan(text, bound, {BitchatTextPart{text}});
    }

    struct Cluster {
        qsizetype start;
        qsizetype end;
        qsizetype bytes;
        bool space;
    };
    std::vector<Cluster> clusters;
    {
        GraphemeClusters walk(text);
        qsizetype start = 0;
        for (qsizetype end = walk.next(); end >= 0; end = walk.next()) {
            const QStringView cluster = QStringView(text).sliced(start, end - start);
            clusters.push_back({start, end, qsizetype(*utf8::encodedLength(cluster)), isSpaceCluster(cluster)});
            start = end;
        }
    }

    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (qsizetype assumed = 2;;) {
        // The last part has the longest suffix, so it sets the budget for every part: with a bound
        // of 99 and 2 assumed parts, " (2/2)" takes 6 bytes and leaves 93; with 10 parts, "
        // (10/10)" leaves 91.
        const qsizetype budget = bound - qsizetype(utf8::encode(suffix(assumed, assumed)).size());
        if (budget < 1) {
            raise<FormatError>("Bitchat preview suffix too long");
        }
        parts.clear();
        std::size_t i = 0;
        while (i < clusters.size()) {
            const std::size_t first = i;
            qsizetype sum = 0;
            std::optional<std::size_t> afterSpace;
            while (i < clusters.size() && sum + clusters[i].bytes <= budget) {
                sum += clusters[i].bytes;
                if (clusters[i].space) {
                    afterSpace = i + 1;
                }
                ++i;
            }
            if (i == first) {
                raise<FormatError>("Bitchat text grapheme too long");
            }
            // Backs up to just after the last space, which stays at the end of this part. With a
            // budget of 5, "ab cdef" first takes "ab cd", then gives back "cd" and yields "ab "
            // and "cdef". The final part needs no such cut.
            if (i < clusters.size() && afterSpace) {
                i = *afterSpace;
            }
            parts.emplace_back(first, i);
        }
        // A smaller count than assumed still fits, as its suffixes are no longer. A larger one may
        // need a wider suffix, so the split starts again; the assumed count only grows, so the
        // loop ends in a split or an error.
        if (qsizetype(parts.size()) <= assumed) {
            break;
        }
        assumed = qsizetype(parts.size());
    }

    QList<BitchatTextPart> planned;
    planned.reserve(qsizetype(parts.size()));
    const qsizetype count = qsizetype(parts.size());
    for (qsizetype index = 0; index < count; ++index) {
        const auto [first, last] = parts[std::size_t(index)];
        const qsizetype start = clusters[first].start;
        const qsizetype end = clusters[last - 1].end;
        planned.append(BitchatTextPart{text.mid(start, end - start) + suffix(index + 1, count)});
    }
    return BitchatTextPlan(text, bound, std::move(planned));
}

} // namespace wendl
