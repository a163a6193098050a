#pragma once

// What the fuzz targets of the chat screens share: reading one message from a payload or an
// envelope map, and the check that aborts the run.

#include "model/application_envelope.h"
#include "model/message.h"

#include "fuzz_json.h"

#include <optional>

namespace wendl::fuzz {

// A message payload, or an envelope map holding one; none for anything the reader refuses.
inline std::optional<wendloper::Message> readMessage(const Json &value)
{
    try {
        if (value.is_object() && value.contains("payload")) {
            const wendloper::ApplicationEnvelope envelope = wendloper::ApplicationEnvelope::fromMap(value);
            return wendloper::Message::fromJson(envelope.payload());
        }
        return wendloper::Message::fromJson(value);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

} // namespace wendl::fuzz
