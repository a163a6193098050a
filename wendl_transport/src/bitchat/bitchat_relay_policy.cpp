/*
 * Decides how a Bitchat frame is relayed and, separately, whether it is authentic enough for that.
 * decide() works from the frame, the degree and the local id alone and yields a TTL with a delay
 * window. verify() is a coroutine that applies the rule for the frame's type, up to key reads and
 * a signature check, and returns null on refusal. What it returns on success can still lapse, so
 * current() has to be asked again at the time of use. Board frames take their own path, where the
 * signature sits inside the payload.
 */
#include "bitchat/bitchat_relay_policy.h"

#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_wire_integers_p.h"
#include "core/errors.h"
#include "crypto/crypto.h"

#include <algorithm>
#include <array>
#include <limits>

namespace wendl {

namespace {

constexpr int kAnnouncementType = 1;
constexpr int kMessageType = 2;
constexpr int kNoiseHandshakeType = 16;
constexpr int kNoiseEncryptedType = 17;
constexpr int kFragmentType = 32;
constexpr int kNeverRelayedType = 33;
constexpr int kFileType = 34;
constexpr int kBoardType = 35;
constexpr int kEphemeralType = 41;
constexpr int kTunnelType = 160;

struct DelayWindow {
    int minimum;
    int maximum;
};

// The types whose frame signature verify() checks. Fragments and board frames have their own
// branches before this is asked, and other types pass on the purpose alone.
bool signedType(int type)
{
    return type == kAnnouncementType || type == kMessageType || type == 3 || type == kFileType
           || type == kEphemeralType;
}

} // namespace

// --- decision --------------------------------------------------------------------------------------

std::optional<QByteArray> BitchatRelayDecision::bytes() const
{
    if (!relay_) {
        return std::nullopt;
    }
    return frame_.relayBytes(ttl_);
}

BitchatRelayDecision BitchatRelayPolicy::decide(int degree, const BitchatFrame &frame, QByteArrayView localPeerId)
{
    if (degree < 0 || localPeerId.size() != BitchatFrame::idBytes) {
        raise<FormatError>("Invalid original Bitchat relay context");
    }
    const int type = frame.type();
    // Clamped first, so a frame with a larger TTL is treated as if it had arrived with maxTtl.
    const int ttl = std::min(frame.ttl(), maxTtl);
    const bool broadcast = frame.isBroadcast();
    const auto keep = [&] { return BitchatRelayDecision(frame, false, ttl, 0, 0); };
    const auto relay = [&](int newTtl, DelayWindow window) {
        return BitchatRelayDecision(frame, true, newTtl, window.minimum, window.maximum);
    };

    // A TTL of 1 would go out as 0, so it ends here; the branches below can then subtract 1 and
    // still send at least 1. The recipient is read only when the frame is not a broadcast.
    if (type == kNeverRelayedType || type == kTunnelType || ttl <= 1 || frame.sender() == localPeerId
        || (!broadcast && *frame.recipient() == localPeerId)) {
        return keep();
    }
    // Tested before the broadcast and degree rules, so a handshake gets the same window at any
    // degree.
    if (type == kNoiseHandshakeType) {
        return relay(ttl - 1, {10, 35});
    }
    // Fragments with a recipient leave here and keep their full remaining TTL; the next branch
    // therefore sees broadcast fragments only.
    if (!broadcast && (type == kNoiseEncryptedType || type == kFragmentType)) {
        return relay(ttl - 1, {20, 60});
    }
    if (type == kFragmentType || type == kEphemeralType) {
        // TTL 7 goes out as 6 at degree 3, but as min(7, 5) - 1 = 4 at degree 6.
        return relay(std::min(ttl, degree < 6 ? 7 : 5) - 1, {8, 25});
    }
    // From here on the degree decides: more neighbours mean a tighter TTL cap and later delay
    // windows.
    if (degree <= 2) {
        return relay(ttl - 1, {10, 40});
    }
    if (degree <= 5) {
        // At degree 4 a message with TTL 7 goes out as min(7, 6) - 1 = 5, an announcement as 6.
        return relay(std::min(ttl, type == kAnnouncementType ? 7 : 6) - 1, {60, 150});
    }
    if (degree <= 9) {
        return relay(std::min(ttl, 5) - 1, {80, 180});
    }
    return relay(std::min(ttl, 5) - 1, {100, 220});
}

// --- authentication --------------------------------------------------------------------------------

bool BitchatRelayAuthentication::current()
{
    // A failed check is final: later calls return here without asking it again, even if it would
    // hold by then.
    if (retired_) {
        return false;
    }
    bool ok = false;
    try {
        ok = check_ && check_();
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        retired_ = true;
    }
    return !retired_;
}

bool BitchatRelayAuthenticationPolicy::_equal(QByteArrayView a, QByteArrayView b)
{
    // The size test must come first, because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

QCoro::Task<BitchatRelayAuthenticationPtr>
BitchatRelayAuthenticationPolicy::verify(BitchatGuard purpose, BitchatPublicKeyLookup lookup, BitchatFrame frame,
                                         BitchatPublicKeyLookup privateRead, std::int64_t now)
{
    // Both lambdas refer to the coroutine's own parameter, which lives in its frame and so
    // survives each co_await.
    const auto holds = [&purpose] { return askBitchatGuard(purpose); };
    const auto byPurpose = [&purpose] { return std::make_shared<BitchatRelayAuthentication>(purpose); };
    if (!holds()) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    int type = frame.type();
    if (type == kFragmentType) {
        const auto fragment = BitchatFragment::tryDecode(frame);
        // Fragments within fragments are refused, and so are the two inner types decide() keeps
        // back; otherwise splitting such a frame would get it relayed.
        if (!fragment || fragment->innerType() == kFragmentType || fragment->innerType() == kNeverRelayedType
            || fragment->innerType() == kTunnelType) {
            co_return BitchatRelayAuthenticationPtr{};
        }
        // The frame inside cannot be checked before reassembly; its receivers check it.
        co_return byPurpose();
    }
    if (type == kBoardType) {
        const auto payload = BitchatPayload::tryDecode(frame);
        if (!payload) {
            co_return BitchatRelayAuthenticationPtr{};
        }
        // The author's signature in the payload counts here, not the one on the frame. The purpose
        // is asked again because it may have fallen during the wait.
        const bool valid = co_await _verifyBoard(*payload);
        if (!valid || !holds()) {
            co_return BitchatRelayAuthenticationPtr{};
        }
        co_return byPurpose();
    }
    if (!signedType(type)) {
        co_return byPurpose();
    }

    const auto signature = frame.signature();
    if (!signature || now < 0) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    // Both sides fit in 64 bits signed for any time before the year 292 million; a larger frame
    // time is simply far in the future.
    const std::uint64_t stamp = frame.timestampMilliseconds();
    if (stamp > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    // Cannot overflow: stamp is at most the signed 64-bit maximum and now is not negative, so the
    // lowest result is minus that maximum.
    const std::int64_t delta = std::int64_t(stamp) - now;
    if (delta > maxClockSkewMilliseconds || delta < -maxClockSkewMilliseconds) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    // This type must be a broadcast and has an age limit of its own for the past; for the future
    // the clock skew limit above is the one that applies.
    if (type == kEphemeralType && (!frame.isBroadcast() || delta < -maxType41AgeMilliseconds)) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    const QByteArray sender = frame.sender().toByteArray();
    std::optional<BitchatAnnouncement> announcement;
    if (type == kAnnouncementType) {
        if (const auto payload = BitchatPayload::tryDecode(frame)) {
            announcement = BitchatAnnouncement::tryDecode(*payload);
        }
        if (!announcement || !announcement->matchesPeerId(sender)) {
            co_return BitchatRelayAuthenticationPtr{};
        }
    }

    // A missing reader, an exception and a null result all end the same way, in refusal.
    BitchatPublicKeyReadPtr privateKeys;
    try {
        privateKeys = privateRead ? co_await privateRead(sender) : nullptr;
    } catch (...) {
        privateKeys = nullptr;
    }
    // The purpose is asked on both sides of the read's own check, so one that falls during that
    // call is still noticed.
    if (!privateKeys || !holds() || !privateKeys->current() || !holds()) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    BitchatPublicKeyReadPtr looked;
    try {
        looked = lookup ? co_await lookup(sender) : nullptr;
    } catch (...) {
        looked = nullptr;
    }
    // Dereferences looked, so it may be called only after the null test in the next line.
    const auto stillHolds = [&] { return holds() && privateKeys->current() && holds() && looked->current(); };
    if (!looked || !stillHolds()) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    QByteArray verificationKey;
    // A valid lookup may hold no keys. An announcement can then still be checked with the key it
    // brings, while any other signed frame ends with an empty verificationKey and is refused.
    if (const BitchatPublicKeysPtr &keys = looked->keys()) {
        if (!keys->matchesPeer(sender)) {
            co_return BitchatRelayAuthenticationPtr{};
        }
        // For a peer with known keys an announcement must repeat both of them; a valid signature
        // by a new key is not enough to replace them.
        if (announcement
            && (!_equal(announcement->noisePublicKey(), keys->noiseKey())
                || !_equal(announcement->signingPublicKey(), keys->signingKey()))) {
            co_return BitchatRelayAuthenticationPtr{};
        }
        verificationKey = keys->signingKey();
    }
    if (announcement) {
        verificationKey = announcement->signingPublicKey();
    }
    if (verificationKey.isEmpty()) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    const bool verified = co_await BitchatSigning::verify(frame, verificationKey);
    if (!verified || !stillHolds()) {
        co_return BitchatRelayAuthenticationPtr{};
    }
    // Captures copies, because the coroutine's frame may be gone when the check runs. The lookup
    // is left out on purpose of the condition: only the purpose and the private read can end the
    // result later.
    co_return std::make_shared<BitchatRelayAuthentication>([purpose, privateKeys] {
        return askBitchatGuard(purpose) && privateKeys->current() && askBitchatGuard(purpose);
    });
}

// --- board records ---------------------------------------------------------------------------------

namespace {

constexpr int kBoardTags = 12;
constexpr std::uint8_t kPostKind = 1;
constexpr std::uint8_t kDeletionKind = 2;
constexpr QByteArrayView kLocationAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
constexpr QByteArrayView kPostLabel = "bitchat-board-v1";
constexpr QByteArrayView kDeletionLabel = "bitchat-board-del-v1";

// A fixed length (exact) or an upper bound per tag; -1 for none.
struct TagRule {
    int exact;
    int maximum;
};
constexpr std::array<TagRule, kBoardTags> kTagRules{{
    {-1, -1},  // 0: kept, never used
    {1, -1},   // kind
    {16, -1},  // record identifier
    {-1, 12},  // location cell
    {-1, 512}, // text
    {32, -1},  // author key
    {-1, 64},  // nickname
    {-1, -1},  // creation time, checked when used
    {-1, -1},  // expiry time, checked when used
    {1, -1},   // one signed byte
    {64, -1},  // signature
    {-1, -1},  // deletion value, checked when used
}};

using BoardItems = std::array<std::optional<QByteArrayView>, kBoardTags>;

// Splits the payload into records of one tag byte, two length bytes (high byte first) and the
// value. The items are views, so the payload must outlive them. A repeated tag overwrites the
// earlier value, and each occurrence has to meet the rule.
std::optional<BoardItems> parseBoard(QByteArrayView payload)
{
    BoardItems items;
    qsizetype at = 0;
    // One or two bytes left at the end cannot form a record header and are ignored.
    while (payload.size() - at >= 3) {
        const int tag = std::uint8_t(payload[at]);
        // For the bytes 1, 0, 1, 2 the tag is 1, the length 1 and the value the single byte 2, a
        // deletion; `at` goes from 0 to 3 to 4.
        const qsizetype length = qsizetype(bitchat_wire::readBig(payload.data() + at + 1, 2));
        at += 3;
        if (length > payload.size() - at) {
            return std::nullopt;
        }
        const QByteArrayView value = payload.sliced(at, length);
        at += length;
        // Unknown tags are skipped, not refused; `at` has already moved past the value, so the
        // next record is read from the right place.
        if (tag >= kBoardTags) {
            continue;
        }
        const TagRule rule = kTagRules[std::size_t(tag)];
        if ((rule.exact >= 0 && length != rule.exact) || (rule.maximum >= 0 && length > rule.maximum)) {
            return std::nullopt;
        }
        items[std::size_t(tag)] = value;
    }
    return items;
}

void appendLengthPrefixed(QByteArray &out, QByteArrayView value)
{
    // A length of 300 becomes the bytes 1 and 44. Two bytes are enough, since the values come from
    // records with 16-bit lengths.
    out.append(char(value.size() >> 8));
    out.append(char(value.size() & 0xFF));
    out.append(value);
}

// Rebuilds the bytes the author signed, or none if a field breaks a rule. Items 2 and 5 are
// dereferenced without a test here, so the caller must have checked them.
std::optional<QByteArray> postMessage(const BoardItems &items)
{
    const auto &cell = items[3];
    const auto &text = items[4];
    const auto &nickname = items[6];
    const auto &created = items[7];
    const auto &expires = items[8];
    // Cell and nickname must be present but may be empty; the text may not.
    if (!cell || !text || text->isEmpty() || !nickname || !items[9] || !created || created->size() != 8 || !expires
        || expires->size() != 8) {
        return std::nullopt;
    }
    const std::uint64_t start = bitchat_wire::readBig(created->data(), 8);
    const std::uint64_t end = bitchat_wire::readBig(expires->data(), 8);
    // The order matters: once end is greater than start, the unsigned difference cannot wrap.
    if (end <= start || end - start > BitchatRelayAuthenticationPolicy::maxBoardLifetimeMilliseconds) {
        return std::nullopt;
    }
    // The alphabet is ASCII, so any other byte (any part of a longer UTF-8 sequence) is outside it.
    for (char c : *cell) {
        if (!kLocationAlphabet.contains(c)) {
            return std::nullopt;
        }
    }
    if (!text->isValidUtf8() || !nickname->isValidUtf8()) {
        return std::nullopt;
    }
    QByteArray message;
    // The label, led by its length (16 here, 20 for deletions), keeps a signature for one kind
    // from fitting the other. Fields of variable length get a prefix, those of fixed size go in
    // bare, so the field borders are unambiguous.
    message.append(char(kPostLabel.size()));
    message.append(kPostLabel);
    message.append(*items[2]);
    appendLengthPrefixed(message, *cell);
    appendLengthPrefixed(message, *text);
    message.append(*items[5]);
    appendLengthPrefixed(message, *nickname);
    message.append(*created);
    message.append(*expires);
    message.append(*items[9]);
    return message;
}

std::optional<QByteArray> deletionMessage(const BoardItems &items)
{
    // parseBoard() sets no length for this tag, so the 8 bytes are enforced here.
    if (!items[11] || items[11]->size() != 8) {
        return std::nullopt;
    }
    QByteArray message;
    message.append(char(kDeletionLabel.size()));
    message.append(kDeletionLabel);
    message.append(*items[2]);
    message.append(*items[11]);
    return message;
}

} // namespace

bool BitchatRelayAuthenticationPolicy::_verifyBoardNow(QByteArrayView payload)
{
    try {
        const auto items = parseBoard(payload);
        // Identifier, author key, signature and kind are needed by both kinds. The tag rule makes
        // a present kind exactly one byte, so reading index 0 below is in range.
        if (!items || !(*items)[2] || !(*items)[5] || !(*items)[10] || !(*items)[1]) {
            return false;
        }
        const std::uint8_t kind = std::uint8_t((*(*items)[1])[0]);
        std::optional<QByteArray> message;
        if (kind == kPostKind) {
            message = postMessage(*items);
        } else if (kind == kDeletionKind) {
            message = deletionMessage(*items);
        }
        // For any other kind the message stays empty and the result is false.
        return message && crypto::ed25519Verify(*(*items)[5], *message, *(*items)[10]);
    } catch (...) {
        return false;
    }
}

// Takes the payload by value, so the bytes the parsed views point into belong to the coroutine.
QCoro::Task<bool> BitchatRelayAuthenticationPolicy::_verifyBoard(QByteArray payload)
{
    co_return _verifyBoardNow(payload);
}

} // namespace wendl
