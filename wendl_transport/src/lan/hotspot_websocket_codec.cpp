/*
 * Builds and parses the bytes of a WebSocket handshake and its frames, without owning a socket.
 * The raw key sent by upgradeRequest() is kept by HotspotUpgradeAnswer, which collects the
 * answer's head, checks it against acceptFor() and keeps the bytes after it. Outgoing frames share
 * frameHeader(), and only a client's are masked. Incoming bytes go from feed() through
 * readFrames() to nextFrame(); buffer_ carries an incomplete frame and message_ the fragments
 * joined so far from one call to the next. Once finished_ is set, the reader gives no more events.
 */
#include "lan/hotspot_websocket_codec.h"

#include "crypto/random.h"

#include <QCryptographicHash>
#include <QIODevice>
#include <QList>

#include <algorithm>
#include <cstring>
#include <utility>

namespace wendl {

namespace {

using hotspot_websocket::opBinary;
using hotspot_websocket::opClose;
using hotspot_websocket::opContinuation;
using hotspot_websocket::opPing;
using hotspot_websocket::opPong;
using hotspot_websocket::opText;
constexpr qsizetype maxControlPayload = 125; // RFC 6455, 5.5

// RFC 6455 fixes this text for all WebSocket peers; with any other value the two sides' accept
// values would not match.
constexpr QByteArrayView webSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

QByteArray lower(QByteArrayView bytes)
{
    return bytes.toByteArray().toLower();
}

// The comma-separated tokens of a header value, trimmed and lower-case.
QList<QByteArray> tokensOf(QByteArrayView value)
{
    // Connection is a list, so "keep-alive, Upgrade" has to give "keep-alive" and "upgrade" for
    // the check to find the token.
    QList<QByteArray> tokens;
    for (const QByteArray &token : lower(value).split(',')) {
        tokens.push_back(token.trimmed());
    }
    return tokens;
}

} // namespace

namespace hotspot_websocket {

QByteArray upgradeRequest(const QString &hostAndPort, const QString &path, QByteArrayView key)
{
    return "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: " + hostAndPort.toUtf8() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key.toByteArray().toBase64() +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

QByteArray acceptFor(QByteArrayView key)
{
    // The hash covers the base64 text of the key, not its raw bytes, because that text is what the
    // server sees. A 20-byte SHA-1 digest gives 28 characters.
    return QCryptographicHash::hash(key.toByteArray().toBase64() + webSocketGuid.toByteArray(),
                                    QCryptographicHash::Sha1)
        .toBase64();
}

namespace {

// The header of a frame with FIN set, `opcode` and `size` payload bytes (the mask bit when
// masked), with room for `capacity` bytes in all.
QByteArray frameHeader(std::uint8_t opcode, quint64 size, bool masked, qsizetype capacity)
{
    QByteArray frame;
    frame.reserve(capacity);
    frame.append(char(0x80 | opcode));
    const char maskBit = masked ? char(0x80) : char(0);
    // The shortest length form is chosen, as RFC 6455 requires. A size of 125 fits the second
    // byte; 300 gives 126, then 0x01 0x2C; 65536 gives 127, then eight bytes, most significant
    // first.
    if (size < 126) {
        frame.append(char(maskBit | char(size)));
    } else if (size <= 0xFFFF) {
        frame.append(char(maskBit | 126));
        frame.append(char(size >> 8));
        frame.append(char(size & 0xFF));
    } else {
        frame.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(char((size >> shift) & 0xFF));
        }
    }
    return frame;
}

} // namespace

void applyMask(const std::uint8_t *in, std::uint8_t *out, qsizetype size, std::array<std::uint8_t, 4> mask)
{
    // Eight bytes at a time with the mask repeated; the rest byte by byte.
    std::uint8_t doubled[8];
    for (int i = 0; i < 8; ++i) {
        doubled[i] = mask[i % 4];
    }
    // The mask word is loaded with memcpy just like the data, so the result is the same on either
    // byte order and neither buffer has to be aligned.
    std::uint64_t word;
    std::memcpy(&word, doubled, 8);
    qsizetype i = 0;
    // Each chunk is read whole before it is written back to the same offset, which is what lets
    // `in` and `out` be the same buffer.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, in + i, 8);
        chunk ^= word;
        std::memcpy(out + i, &chunk, 8);
    }
    // The word loop stops at a multiple of eight, so the mask is again at its first byte. For 11
    // bytes, one word is done and bytes 8, 9 and 10 take mask[0], mask[1] and mask[2].
    for (; i < size; ++i) {
        out[i] = in[i] ^ mask[i % 4];
    }
}

QByteArray clientFrame(std::uint8_t opcode, QByteArrayView payload, std::array<std::uint8_t, 4> mask)
{
    // 14 is the largest header: two bytes, eight of extended length and four of mask. Reserving it
    // up front avoids a second allocation when the payload is added.
    QByteArray frame = frameHeader(opcode, quint64(payload.size()), true, payload.size() + 14);
    frame.append(reinterpret_cast<const char *>(mask.data()), 4);
    const qsizetype start = frame.size();
    frame.resize(start + payload.size());
    // Masked straight into the frame, so the caller's payload stays unchanged.
    applyMask(reinterpret_cast<const std::uint8_t *>(payload.data()),
              reinterpret_cast<std::uint8_t *>(frame.data() + start), payload.size(), mask);
    return frame;
}

QByteArray serverFrameHeader(std::uint8_t opcode, qsizetype size)
{
    return frameHeader(opcode, quint64(size), false, 10);
}

QByteArray serverFrame(std::uint8_t opcode, QByteArrayView payload)
{
    QByteArray frame = frameHeader(opcode, quint64(payload.size()), false, payload.size() + 10);
    frame.append(payload.data(), payload.size());
    return frame;
}

std::array<std::uint8_t, 4> MaskSource::next()
{
    std::array<std::uint8_t, 4> mask{};
    // used_ starts at the block's size, so the first call fills it. One fill of 1024 bytes serves
    // 256 masks, and the index moves on after each so that no bytes are handed out twice.
    if (used_ + mask.size() > block_.size()) {
        crypto::fillRandom(block_.data(), block_.size());
        used_ = 0;
    }
    std::copy_n(block_.begin() + used_, mask.size(), mask.begin());
    used_ += mask.size();
    return mask;
}

void writeFrame(QIODevice &device, MaskSource *masks, std::uint8_t opcode, const QByteArray &payload)
{
    if (masks) {
        device.write(clientFrame(opcode, payload, masks->next()));
        return;
    }
    // Header and payload are two writes that form one frame, so nothing else may be written to the
    // device between them.
    device.write(serverFrameHeader(opcode, payload.size()));
    device.write(payload);
}

bool sendableCloseCode(int code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

QByteArray closeAnswer(QByteArrayView payload)
{
    if (payload.isEmpty()) {
        return {};
    }
    // The casts to unsigned matter where char is signed: 0xE8 would otherwise turn negative and
    // spoil the code. 0x03 0xE8 gives 1000. A lone byte gives 0, which is not sendable and so is
    // answered with 1002.
    const int code = payload.size() < 2 ? 0 : (int(std::uint8_t(payload[0])) << 8) | int(std::uint8_t(payload[1]));
    if (sendableCloseCode(code)) {
        // Only the code is echoed; any reason text after it is left out.
        return payload.first(2).toByteArray();
    }
    return QByteArray("\x03\xea", 2);
}

QByteArray upgradeAnswer(QByteArrayView key)
{
    // Here the key is already base64 text taken from the request, so it is not encoded again as
    // acceptFor() does with raw bytes.
    const QByteArray accept =
        QCryptographicHash::hash(key.toByteArray() + webSocketGuid.toByteArray(), QCryptographicHash::Sha1).toBase64();
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

} // namespace hotspot_websocket

HotspotUpgradeAnswer::HotspotUpgradeAnswer(QByteArray key) : key_(std::move(key)) {}

HotspotUpgradeAnswer::Status HotspotUpgradeAnswer::feed(QByteArrayView bytes)
{
    if (status_ != Status::needMore) {
        return status_;
    }
    // The blank line that ends the head may be split between two calls, so the search steps back
    // three bytes. If 100 bytes are held and end in "\r\n\r", it starts at 97 and finds the end as
    // soon as "\n" arrives.
    const qsizetype searchFrom = std::max<qsizetype>(0, buffer_.size() - 3);
    buffer_.append(bytes.data(), bytes.size());
    const qsizetype end = buffer_.indexOf("\r\n\r\n", searchFrom);
    if (end < 0) {
        // Without this limit, a peer that never ends its head would make the buffer grow without
        // end.
        if (buffer_.size() > hotspot_websocket::maxAnswerHeadBytes) {
            status_ = Status::refused;
            buffer_.clear();
        }
        return status_;
    }
    const qsizetype headLength = end + 4;
    // Checked again because an overlong head can arrive complete in one call, without passing the
    // check above.
    if (headLength > hotspot_websocket::maxAnswerHeadBytes) {
        status_ = Status::refused;
    } else {
        status_ = check(QByteArrayView(buffer_).first(end));
        if (status_ == Status::accepted) {
            // The server may send frames right behind its answer. They are kept here for
            // takeRest(), since the buffer is cleared below.
            rest_ = buffer_.mid(headLength);
        }
    }
    buffer_.clear();
    return status_;
}

HotspotUpgradeAnswer::Status HotspotUpgradeAnswer::check(QByteArrayView head) const
{
    // Lines end in CRLF; the head given holds no final CRLF.
    QList<QByteArray> lines;
    for (qsizetype start = 0;;) {
        const qsizetype end = head.indexOf(QByteArrayView("\r\n"), start);
        lines.push_back(head.sliced(start, (end < 0 ? head.size() : end) - start).toByteArray());
        if (end < 0) {
            break;
        }
        start = end + 2;
    }
    // "HTTP/1.1 101" and a reason phrase.
    const QByteArray &status = lines.front();
    // The prefix is 12 characters long, so a longer line needs a space next: "HTTP/1.1 101" alone
    // passes, while "HTTP/1.1 1012" is refused.
    if (!status.startsWith("HTTP/1.1 101") || (status.size() > 12 && status.at(12) != ' ')) {
        return Status::refused;
    }
    bool upgrade = false;
    bool connection = false;
    int accepts = 0;
    bool acceptMatches = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (line.contains('\r') || line.contains('\n')) {
            return Status::refused; // a bare CR or LF
        }
        const qsizetype colon = line.indexOf(':');
        // A line with no colon or with nothing before it is not a header. This also refuses a
        // folded continuation line that has no colon.
        if (colon <= 0 || line.contains('\0')) {
            return Status::refused;
        }
        const QByteArray name = lower(QByteArrayView(line).first(colon)).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name.contains(' ') || name.contains('\t')) {
            return Status::refused;
        }
        if (name == "upgrade") {
            upgrade = lower(value) == "websocket";
        } else if (name == "connection") {
            connection = tokensOf(value).contains("upgrade");
        } else if (name == "sec-websocket-accept") {
            ++accepts;
            // Compared exactly, since case matters in base64. The count above makes a repeated
            // accept header fail even when its value is right.
            acceptMatches = value == hotspot_websocket::acceptFor(key_);
        } else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
            return Status::refused; // none was asked for
        }
    }
    return upgrade && connection && accepts == 1 && acceptMatches ? Status::accepted : Status::refused;
}

namespace {

// The bytes the frame at the front of `bytes` needs in all: its header's while that is incomplete,
// then header and payload; only the header for a length over `bound` (the reader refuses it).
qsizetype frameBytes(QByteArrayView bytes, qsizetype bound)
{
    if (bytes.size() < 2) {
        return 2;
    }
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    const quint64 length7 = data[1] & 0x7F;
    const qsizetype lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    // A set mask bit adds four bytes. A masked frame of 300 bytes thus asks for 2 bytes, then 2 +
    // 2 + 4 = 8, then 308.
    const qsizetype header = 2 + lengthBytes + ((data[1] & 0x80) ? 4 : 0);
    if (bytes.size() < header) {
        return header;
    }
    quint64 length = length7;
    if (lengthBytes > 0) {
        length = 0;
        for (qsizetype i = 2; i < 2 + lengthBytes; ++i) {
            length = (length << 8) | data[i];
        }
    }
    // The bound is checked before the cast, so an enormous length never reaches the signed sum.
    return length > quint64(bound) ? header : header + qsizetype(length);
}

} // namespace

HotspotFrameReader::HotspotFrameReader(Sender sender) : sender_(sender) {}

std::vector<HotspotFrameReader::Event> HotspotFrameReader::feed(QByteArrayView bytes)
{
    std::vector<Event> events;
    // A frame begun earlier takes only the bytes that complete it; whole frames are then read in
    // place, and only an incomplete last one is kept.
    // Its header is checked at each step, as it would be with all the bytes at once.
    while (!finished_ && !buffer_.isEmpty() && !bytes.isEmpty()) {
        // Takes just what the current step lacks: the first two bytes, then the rest of the
        // header, then the payload. Bytes of the next frame stay in `bytes` and can be read in
        // place below.
        const qsizetype take = std::min(std::max<qsizetype>(frameBytes(buffer_, bounds_.maxMessageBytes) - buffer_.size(), 0), bytes.size());
        buffer_.append(bytes.data(), take);
        bytes = bytes.sliced(take);
        qsizetype at = 0;
        readFrames(buffer_, at, events);
        // While the frame is incomplete `at` stays 0 and nothing is removed. Once it is read whole
        // the buffer empties, which ends the loop.
        buffer_.remove(0, at);
        if (!finished_ && take == 0 && at == 0) {
            // A frame that takes no more bytes and still reads as incomplete never ends.
            events.push_back(fail());
            finished_ = true;
        }
    }
    if (!finished_ && buffer_.isEmpty() && !bytes.isEmpty()) {
        qsizetype at = 0;
        readFrames(bytes, at, events);
        if (!finished_) {
            // A real copy, because the caller's bytes need only last for this call.
            buffer_ = bytes.sliced(at).toByteArray();
        }
    }
    if (finished_) {
        buffer_.clear();
        message_.clear();
    }
    return events;
}

void HotspotFrameReader::readFrames(QByteArrayView input, qsizetype &at, std::vector<Event> &events)
{
    while (!finished_) {
        std::optional<Event> event = nextFrame(input, at);
        if (!event) {
            return;
        }
        // Events read before the one that ends the stream stay in the list ahead of it, so
        // messages that arrived intact are still delivered.
        if (event->kind == Kind::close || event->kind == Kind::oversized || event->kind == Kind::failed) {
            finished_ = true;
        }
        events.push_back(std::move(*event));
    }
}

HotspotFrameReader::Event HotspotFrameReader::fail()
{
    // Only builds the event; the callers set finished_.
    return Event{Kind::failed, {}};
}

std::optional<HotspotFrameReader::Event> HotspotFrameReader::nextFrame(QByteArrayView input, qsizetype &at)
{
    // `at` moves only once a whole frame is there, so an incomplete one is parsed again from its
    // first byte on the next call. The loop goes on past frames that give no event by themselves:
    // pongs and fragments that are not the last.
    const bool masked = sender_ == Sender::client;
    for (;;) {
        const qsizetype available = input.size() - at;
        if (available < 2) {
            return std::nullopt;
        }
        const auto *data = reinterpret_cast<const std::uint8_t *>(input.data() + at);
        const bool fin = data[0] & 0x80;
        const std::uint8_t opcode = data[0] & 0x0F;
        // A reserved bit (no extension was agreed), or a frame masked the wrong way: a client's
        // frames are masked, a server's never.
        if ((data[0] & 0x70) != 0 || bool(data[1] & 0x80) != masked) {
            return fail();
        }
        quint64 length = data[1] & 0x7F;
        qsizetype header = 2;
        if (length == 126) {
            if (available < 4) {
                return std::nullopt;
            }
            length = (quint64(data[2]) << 8) | data[3];
            header = 4;
        } else if (length == 127) {
            if (available < 10) {
                return std::nullopt;
            }
            if (data[2] & 0x80) {
                return fail(); // the most significant bit of a 64-bit length must be 0
            }
            length = 0;
            for (int i = 2; i < 10; ++i) {
                length = (length << 8) | data[i];
            }
            header = 10;
        }
        const bool control = opcode >= 0x8;
        // Control frames may come between the fragments of a message, so they must be whole and
        // short. They leave message_ and inMessage_ untouched.
        if (control && (!fin || length > quint64(maxControlPayload))) {
            return fail();
        }
        // Compared as what is left of the bound: the sum could wrap.
        const quint64 bound = quint64(std::max<qsizetype>(bounds_.maxMessageBytes, 0));
        // With a bound of 65536 and 60000 bytes joined, 5536 are left, so a fragment of 6000 is
        // refused. The first test covers a bound lowered by setMaxMessageBytes() below what is
        // already held, where the subtraction would wrap.
        if (!control && (quint64(message_.size()) > bound || length > bound - quint64(message_.size()))) {
            // Refused before its payload is buffered.
            return bounds_.oversized ? Event{Kind::oversized, {}} : fail();
        }
        std::array<std::uint8_t, 4> mask{};
        if (masked) {
            if (available < header + 4) {
                return std::nullopt;
            }
            std::memcpy(mask.data(), data + header, 4);
            header += 4;
        }
        // The checks above ensure that `available` is at least `header`, so the difference is not
        // negative when cast.
        if (quint64(available - header) < length) {
            return std::nullopt;
        }
        const auto *body = data + header;
        at += header + qsizetype(length);
        // The payload as sent: copied out, and unmasked in the same pass.
        const auto take = [&](QByteArray &into) {
            // Appends to what `into` already holds, which is how the fragments of a message are
            // joined.
            const qsizetype start = into.size();
            into.resize(start + qsizetype(length));
            auto *out = reinterpret_cast<std::uint8_t *>(into.data() + start);
            if (masked) {
                hotspot_websocket::applyMask(body, out, qsizetype(length), mask);
            } else if (length > 0) {
                std::memcpy(out, body, std::size_t(length));
            }
        };
        switch (opcode) {
        case opPing:
        case opClose: {
            QByteArray payload;
            take(payload);
            return Event{opcode == opPing ? Kind::ping : Kind::close, std::move(payload)};
        }
        case opPong:
            // A pong needs no answer and gives no event, so reading goes on with the next frame.
            continue;
        case opText:
            if (!bounds_.texts) {
                return fail();
            }
            [[fallthrough]];
        case opBinary:
        case opContinuation:
            if ((opcode != opContinuation) == inMessage_) {
                return fail(); // a new message inside one, or a continuation outside any
            }
            // Continuation frames carry opcode 0, so the kind is remembered from the first
            // fragment for the event made at the last one.
            if (opcode != opContinuation) {
                text_ = opcode == opText;
            }
            inMessage_ = !fin;
            take(message_);
            if (!fin) {
                continue;
            }
            // Tested on the joined message, so an empty fragment is allowed as long as another one
            // brings bytes.
            if (message_.isEmpty() && !bounds_.emptyMessages) {
                return fail();
            }
            // Taking the bytes out leaves message_ empty, so the next message is measured against
            // the full bound again.
            return Event{text_ ? Kind::text : Kind::message, std::exchange(message_, {})};
        default:
            return fail();
        }
    }
}

} // namespace wendl
