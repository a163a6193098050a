#pragma once

#include "model/sos_record_fields.h"

#include "core/json.h"
#include "core/timestamp.h"
#include "safety/shared_location.h"

#include <QString>

#include <optional>

namespace wendloper {

// A position update waiting to be handed to the contact recipients of a batch. Immutable.
class SosBatchPoint {
public:
    static constexpr int version = 1;
    static constexpr std::size_t maxTokens = 1'000;
    static constexpr const char *kInvalidIntent = "Invalid SOS point intent";
    static constexpr const char *kInvalidBindings = "Invalid SOS point bindings";

    struct Fields {
        QString id;
        QString text;
        wendl::Timestamp created;
        wendl::SharedLocation location{0, 0};
        // Contact job id → 64 lowercase hexadecimal characters: its update message's id.
        sosfields::TextMap tokens;
        sosfields::IdSet admitted;
        sosfields::IdSet unavailable;
    };

    explicit SosBatchPoint(Fields fields) : f_(std::move(fields)) {}

    const QString &id() const { return f_.id; }
    const QString &text() const { return f_.text; }
    wendl::Timestamp created() const { return f_.created; }
    const wendl::SharedLocation &location() const { return f_.location; }
    const sosfields::TextMap &tokens() const { return f_.tokens; }
    const sosfields::IdSet &admitted() const { return f_.admitted; }
    const sosfields::IdSet &unavailable() const { return f_.unavailable; }

    // Every job of `tokens` is admitted or unavailable.
    bool done() const;

    struct Changes {
        std::optional<sosfields::TextMap> tokens;
        std::optional<sosfields::IdSet> admitted;
        std::optional<sosfields::IdSet> unavailable;
    };
    SosBatchPoint copy(Changes changes) const;

    // FormatError "Invalid SOS point intent" or "Invalid SOS point bindings".
    static SosBatchPoint parse(const wendl::Json &value);
    // "version", "id", "created", "text", "location", "tokens", "admitted", "unavailable".
    wendl::Json toJson() const;

private:
    Fields f_;
};

} // namespace wendloper
