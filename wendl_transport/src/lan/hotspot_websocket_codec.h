#pragma once

// The two sides of RFC 6455 that the hotspot link speaks: the upgrade request, the check of the
// server's answer and the server's own answer, masked client frames, unmasked server frames and a
// bounded reader of either side's frames. Pure functions and state over bytes; the socket work is
// in HotspotWebSocketClient.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class QIODevice;

namespace wendl {

namespace hotspot_websocket {

// Every message on a hotspot link is one binary message of 1 to 65536 bytes.
inline constexpr qsizetype maxMessageBytes = 65536;
// The server's answer head must fit in this.
inline constexpr qsizetype maxAnswerHeadBytes = 8 * 1024;

// Frame opcodes (RFC 6455, 5.2).
inline constexpr std::uint8_t opContinuation = 0x0;
inline constexpr std::uint8_t opText = 0x1;
inline constexpr std::uint8_t opBinary = 0x2;
inline constexpr std::uint8_t opClose = 0x8;
inline constexpr std::uint8_t opPing = 0x9;
inline constexpr std::uint8_t opPong = 0xA;

// The GET that asks `host` (with its port) to upgrade `path`; `key` is the 16 random bytes.
QByteArray upgradeRequest(const QString &hostAndPort, const QString &path, QByteArrayView key);
// base64(SHA-1(base64(key) + the RFC 6455 GUID)).
QByteArray acceptFor(QByteArrayView key);

// One masked client frame (FIN set) with `opcode`, masked a word at a time with `mask`.
QByteArray clientFrame(std::uint8_t opcode, QByteArrayView payload, std::array<std::uint8_t, 4> mask);
// One unmasked server frame (FIN set) with `opcode`, and the header alone of one.
QByteArray serverFrame(std::uint8_t opcode, QByteArrayView payload);
QByteArray serverFrameHeader(std::uint8_t opcode, qsizetype size);
// The server's 101 answer to an upgrade that carried `key` (its base64 text as sent).
QByteArray upgradeAnswer(QByteArrayView key);
// Whether a close frame may carry `code` (RFC 6455, 7.4): those defined for use in one (1000 to
// 1003, 1007 to 1014) and those of libraries and applications (3000 to 4999); never 1005, 1006,
// 1015, the reserved ones or codes outside 1000 to 4999.
bool sendableCloseCode(int code);
// The payload that answers a received close's `payload`: none for none, the same code for one a
// close may carry, and 1002 for anything else (a lone byte or a code no close may carry).
QByteArray closeAnswer(QByteArrayView payload);

// XORs `size` bytes of `in` with `mask` into `out` (which may be `in`), eight bytes at a time.
void applyMask(const std::uint8_t *in, std::uint8_t *out, qsizetype size, std::array<std::uint8_t, 4> mask);

// The masks of a client's frames: four unpredictable bytes for each, drawn from the system's
// random source a block at a time.
class MaskSource {
public:
    std::array<std::uint8_t, 4> next();

private:
    std::array<std::uint8_t, 1024> block_{};
    std::size_t used_ = sizeof(block_);
};

// Writes one frame (FIN set) to `device`: a client's masked with the next of `masks`, a server's
// (no masks) as its header and then the payload as it is, with no frame built around it.
void writeFrame(QIODevice &device, MaskSource *masks, std::uint8_t opcode, const QByteArray &payload);

} // namespace hotspot_websocket

// Reads the server's answer to the upgrade request.
class HotspotUpgradeAnswer {
public:
    enum class Status { needMore, accepted, refused };

    // `key` is the one the request carried.
    explicit HotspotUpgradeAnswer(QByteArray key);

    // Feeds the next bytes. Once accepted, `rest` holds the bytes after the head (frames already
    // sent); once refused or accepted, later bytes are ignored.
    Status feed(QByteArrayView bytes);
    Status status() const { return status_; }
    QByteArray takeRest() { return std::exchange(rest_, {}); }

private:
    Status check(QByteArrayView head) const;

    QByteArray key_;
    QByteArray buffer_;
    QByteArray rest_;
    Status status_ = Status::needMore;
};

// Reads the other side's frames: binary messages (fragments joined) of 1 to 65536 bytes, pings,
// pongs and a close. A client reads the server's frames, which are unmasked; a server reads the
// client's, which must be masked and are unmasked as they are read. A text message, a frame
// masked the wrong way, a malformed frame, a reserved bit or opcode, or a message out of bounds
// ends the reader with `failed`. Other bounds (the LAN link's) may pass texts and empty
// messages on and tell an oversized message apart.
class HotspotFrameReader {
public:
    enum class Kind { message, text, ping, close, oversized, failed };
    enum class Sender { server, client };
    struct Event {
        Kind kind;
        QByteArray payload; // a text's UTF-8 bytes as sent, unchecked
    };
    struct Bounds {
        qsizetype maxMessageBytes = hotspot_websocket::maxMessageBytes;
        bool texts = false;         // a text message is an event, not a failure
        bool emptyMessages = false; // a message of no bytes is an event, not a failure
        bool oversized = false;     // a message over the bound ends the reader with `oversized`
    };

    explicit HotspotFrameReader(Sender sender = Sender::server);
    HotspotFrameReader(Sender sender, Bounds bounds) : sender_(sender), bounds_(bounds) {}

    // A new message bound; messages already begun are held to it from their next frame.
    void setMaxMessageBytes(qsizetype bytes) { bounds_.maxMessageBytes = bytes; }

    // Feeds the next bytes and gives the events they complete, in order. Nothing after a close or
    // a failure.
    std::vector<Event> feed(QByteArrayView bytes);
    bool isFinished() const { return finished_; }

private:
    // Reads the frames of `input` from `at` on, adding their events, until a frame is incomplete
    // or the reader finished; `at` is left at the first byte not read.
    void readFrames(QByteArrayView input, qsizetype &at, std::vector<Event> &events);
    std::optional<Event> nextFrame(QByteArrayView input, qsizetype &at);
    Event fail();

    Sender sender_;
    Bounds bounds_;
    // At most one incomplete frame, kept until the bytes that complete it arrive.
    QByteArray buffer_;
    QByteArray message_;
    bool inMessage_ = false;
    bool text_ = false; // the message being read is a text
    bool finished_ = false;
};

} // namespace wendl
