// Arbitrary text through the private message envelope reader and, for a message type, the
// message reader of its payload. Readers may only fail with a format error; whatever they accept
// is written and read back to the same envelope and the same message.
#include "model/application_envelope.h"
#include "model/message.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void readMessage(const wendl::Json &payload)
{
    std::optional<wendloper::Message> message;
    try {
        message = wendloper::Message::fromJson(payload);
    } catch (const wendl::FormatError &) {
        return;
    }
    const wendl::Json written = message->toJson();
    const wendloper::Message back = wendloper::Message::fromJson(written);
    require(back == *message);
    require(back.uniqueId == message->uniqueId);
    require(back.toJson() == written);
    // The log form never carries the body: another body of the same length logs the same.
    if (message->message) {
        wendloper::Message other = *message;
        other.message = QString(message->message->size(), QLatin1Char('x'));
        require(other.toString() == message->toString());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    std::optional<wendloper::ApplicationEnvelope> envelope;
    try {
        envelope = wendloper::ApplicationEnvelope::fromMap(wendl::json::parse(wendl::utf8::decode(bytes)));
    } catch (const wendl::FormatError &) {
        return 0;
    }
    const wendloper::ApplicationEnvelope back =
        wendloper::ApplicationEnvelope::fromMap(wendl::json::parse(envelope->toJson()));
    require(back.type() == envelope->type());
    require(back.map() == envelope->map());
    const wendloper::ApplicationType type = envelope->type();
    if (envelope->payload().is_object() &&
        (type == wendloper::ApplicationType::chat || type == wendloper::ApplicationType::text ||
         type == wendloper::ApplicationType::file)) {
        readMessage(envelope->payload());
        try {
            const wendloper::Message incoming = wendloper::Message::incoming(envelope->payload());
            require(!incoming.sent && !incoming.id && !incoming.filePath);
        } catch (const wendl::FormatError &) {
        }
    }
    return 0;
}
