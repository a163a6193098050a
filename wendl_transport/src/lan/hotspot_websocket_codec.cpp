#include "lan/hotspot_websocket_codec.h"

#include <QCryptographicHash>
#include <QList>

#include <cstring>
#include <utility>

namespace wendl {

namespace {

constexpr std::uint8_t opContinuation = 0x0;
constexpr std::uint8_t opText = 0x1;
constexpr std::uint8_t opBinary = 0x2;
constexpr std::uint8_t opClose = 0x8;
constexpr std::uint8_t opPing = 0x9;
constexpr std::uint8_t opPong = 0xA;
constexpr qsizetype maxControlPayload = 125; // RFC 6455, 5.5

constexpr QByteArrayView webSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

QByteArray lower(QByteArrayView bytes)
{
    return bytes.toByteArray().toLower();
}

// The comma-separated tokens of a header value, trimmed and lower-case.
QList<QByteArray> tokensOf(QByteArrayView value)
{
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
    return QCryptographicHash::hash(key.toByteArray().toBase64() + webSocketGuid.toByteArray(),
                                    QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray clientFrame(std::uint8_t opcode, QByteArrayView payload, std::array<std::uint8_t, 4> mask)
{
    QByteArray frame;
    frame.reserve(payload.size() + 14);
    frame.append(char(0x80 | opcode));
    const auto size = quint64(payload.size());
    if (size < 126) {
        frame.append(char(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        frame.append(char(size >> 8));
        frame.append(char(size & 0xFF));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(char((size >> shift) & 0xFF));
        }
    }
    frame.append(reinterpret_cast<const char *>(mask.data()), 4);
    const qsizetype start = frame.size();
    frame.append(payload.data(), payload.size());
    auto *out = reinterpret_cast<std::uint8_t *>(frame.data() + start);
    // Eight bytes at a time with the mask repeated; the rest byte by byte.
    std::uint8_t doubled[8];
    for (int i = 0; i < 8; ++i) {
        doubled[i] = mask[i % 4];
    }
    std::uint64_t word;
    std::memcpy(&word, doubled, 8);
    qsizetype i = 0;
    for (; i + 8 <= payload.size(); i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, out + i, 8);
        chunk ^= word;
        std::memcpy(out + i, &chunk, 8);
    }
    for (; i < payload.size(); ++i) {
        out[i] ^= mask[i % 4];
    }
    return frame;
}

} // namespace hotspot_websocket

HotspotUpgradeAnswer::HotspotUpgradeAnswer(QByteArray key) : key_(std::move(key)) {}

HotspotUpgradeAnswer::Status HotspotUpgradeAnswer::feed(QByteArrayView bytes)
{
    if (status_ != Status::needMore) {
        return status_;
    }
    const qsizetype searchFrom = std::max<qsizetype>(0, buffer_.size() - 3);
    buffer_.append(bytes.data(), bytes.size());
    const qsizetype end = buffer_.indexOf("\r\n\r\n", searchFrom);
    if (end < 0) {
        if (buffer_.size() > hotspot_websocket::maxAnswerHeadBytes) {
            status_ = Status::refused;
            buffer_.clear();
        }
        return status_;
    }
    const qsizetype headLength = end + 4;
    if (headLength > hotspot_websocket::maxAnswerHeadBytes) {
        status_ = Status::refused;
    } else {
        status_ = check(QByteArrayView(buffer_).first(end));
        if (status_ == Status::accepted) {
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
            acceptMatches = value == hotspot_websocket::acceptFor(key_);
        } else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
            return Status::refused; // none was asked for
        }
    }
    return upgrade && connection && accepts == 1 && acceptMatches ? Status::accepted : Status::refused;
}

std::vector<HotspotFrameReader::Event> HotspotFrameReader::feed(QByteArrayView bytes)
{
    std::vector<Event> events;
    if (finished_) {
        return events;
    }
    buffer_.append(bytes.data(), bytes.size());
    while (!finished_) {
        std::optional<Event> event = nextFrame();
        if (!event) {
            break;
        }
        if (event->kind == Kind::close || event->kind == Kind::failed) {
            finished_ = true;
            buffer_.clear();
            message_.clear();
        }
        events.push_back(std::move(*event));
    }
    return events;
}

HotspotFrameReader::Event HotspotFrameReader::fail()
{
    return Event{Kind::failed, {}};
}

std::optional<HotspotFrameReader::Event> HotspotFrameReader::nextFrame()
{
    for (;;) {
        if (buffer_.size() < 2) {
            return std::nullopt;
        }
        const auto *data = reinterpret_cast<const std::uint8_t *>(buffer_.constData());
        const bool fin = data[0] & 0x80;
        const std::uint8_t opcode = data[0] & 0x0F;
        if ((data[0] & 0x70) != 0 || (data[1] & 0x80) != 0) {
            return fail(); // a reserved bit (no extension was agreed), or a masked server frame
        }
        quint64 length = data[1] & 0x7F;
        qsizetype header = 2;
        if (length == 126) {
            if (buffer_.size() < 4) {
                return std::nullopt;
            }
            length = (quint64(data[2]) << 8) | data[3];
            header = 4;
        } else if (length == 127) {
            if (buffer_.size() < 10) {
                return std::nullopt;
            }
            length = 0;
            for (int i = 2; i < 10; ++i) {
                length = (length << 8) | data[i];
            }
            header = 10;
        }
        const bool control = opcode >= 0x8;
        if (control && (!fin || length > quint64(maxControlPayload))) {
            return fail();
        }
        if (!control && quint64(message_.size()) + length > quint64(hotspot_websocket::maxMessageBytes)) {
            return fail(); // refused before its payload is buffered
        }
        if (quint64(buffer_.size() - header) < length) {
            return std::nullopt;
        }
        QByteArray payload = buffer_.mid(header, qsizetype(length));
        buffer_.remove(0, header + qsizetype(length));
        switch (opcode) {
        case opPing:
            return Event{Kind::ping, std::move(payload)};
        case opPong:
            continue;
        case opClose:
            return Event{Kind::close, std::move(payload)};
        case opBinary:
        case opContinuation:
            if ((opcode == opBinary) == inMessage_) {
                return fail(); // a new message inside one, or a continuation outside any
            }
            inMessage_ = !fin;
            message_.append(payload);
            if (!fin) {
                continue;
            }
            if (message_.isEmpty()) {
                return fail();
            }
            return Event{Kind::message, std::exchange(message_, {})};
        case opText:
        default:
            return fail();
        }
    }
}

} // namespace wendl
