#pragma once

#include "model/sos_record_fields.h"

#include "core/json.h"
#include "core/timestamp.h"
#include "mesh/area/author_update.h"

#include <QString>

#include <optional>

namespace wendloper {

// The end of an SOS (resolved or false alarm) with the progress of its hand-overs. Immutable.
class SosBatchClosure {
public:
    static constexpr qsizetype maxTextBytes = 2'048;
    static constexpr const char *kInvalid = "Invalid SOS closure";

    struct Fields {
        wendl::AuthorUpdateStatus status = wendl::AuthorUpdateStatus::resolved;
        QString text;
        wendl::Timestamp created;
        // Job id → id of the update message that carries the end.
        sosfields::TextMap tokens;
        std::optional<QString> publicId;
        sosfields::IdSet admitted;
        sosfields::IdSet unavailable;
        bool publicAdmitted = false;
        bool publicUnavailable = false;
    };

    explicit SosBatchClosure(Fields fields) : f_(std::move(fields)) {}

    wendl::AuthorUpdateStatus status() const { return f_.status; }
    const QString &text() const { return f_.text; }
    wendl::Timestamp created() const { return f_.created; }
    const sosfields::TextMap &tokens() const { return f_.tokens; }
    const std::optional<QString> &publicId() const { return f_.publicId; }
    const sosfields::IdSet &admitted() const { return f_.admitted; }
    const sosfields::IdSet &unavailable() const { return f_.unavailable; }
    bool publicAdmitted() const { return f_.publicAdmitted; }
    bool publicUnavailable() const { return f_.publicUnavailable; }
    const Fields &fields() const { return f_; }

    // FormatError "Invalid SOS closure".
    static SosBatchClosure parse(const wendl::Json &map);
    wendl::Json toJson() const;

private:
    Fields f_;
};

} // namespace wendloper
