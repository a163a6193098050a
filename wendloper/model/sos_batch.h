#pragma once

#include "model/pending_sos.h"
#include "model/sos_batch_closure.h"
#include "model/sos_batch_point.h"
#include "model/sos_record_fields.h"

#include "core/json.h"
#include "core/timestamp.h"
#include "safety/shared_location.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wendloper {

// One SOS: its jobs, one per recipient, and the progress of every hand-over. Immutable.
class SosBatch {
public:
    static constexpr std::size_t maxJobs = 1'000;
    static constexpr qsizetype maxReferenceLength = 128;
    static constexpr qsizetype maxAliasLength = 128;
    static constexpr qsizetype maxPublicTextBytes = 2'048;
    static constexpr const char *kInvalid = "Invalid SOS batch";
    static constexpr const char *kInvalidClosureTargets = "Invalid SOS closure targets";
    static constexpr const char *kInvalidPointTargets = "Invalid SOS point targets";

    struct Fields {
        QString id;
        QString text;
        QString authorName;
        wendl::Timestamp created;
        std::vector<PendingSos> jobs;
        // Job id → the reference under which its recipient knows this SOS.
        sosfields::TextMap references;
        std::optional<QString> publicId;
        std::optional<QString> alias;
        std::optional<wendl::SharedLocation> location;
        sosfields::IdSet admitted;
        sosfields::IdSet failed;
        bool publicAdmitted = false;
        bool publicFailed = false;
        std::optional<SosBatchClosure> closure;
        std::optional<SosBatchPoint> pointUpdate;
    };

    explicit SosBatch(Fields fields);

    const QString &id() const { return f_.id; }
    const QString &text() const { return f_.text; }
    const QString &authorName() const { return f_.authorName; }
    wendl::Timestamp created() const { return f_.created; }
    const std::vector<PendingSos> &jobs() const { return recipients_->jobs; }
    const sosfields::TextMap &references() const { return recipients_->references; }
    const std::optional<QString> &publicId() const { return f_.publicId; }
    const std::optional<QString> &alias() const { return f_.alias; }
    const std::optional<wendl::SharedLocation> &location() const { return f_.location; }
    const sosfields::IdSet &admitted() const { return f_.admitted; }
    const sosfields::IdSet &failed() const { return f_.failed; }
    bool publicAdmitted() const { return f_.publicAdmitted; }
    bool publicFailed() const { return f_.publicFailed; }
    const std::optional<SosBatchClosure> &closure() const { return f_.closure; }
    const std::optional<SosBatchPoint> &pointUpdate() const { return f_.pointUpdate; }

    // The fields `copy` may replace; the rest never change. A closure once set stays;
    // clearPointUpdate wins over a given pointUpdate.
    struct Changes {
        std::optional<std::vector<PendingSos>> jobs;
        std::optional<sosfields::TextMap> references;
        std::optional<sosfields::IdSet> admitted;
        std::optional<sosfields::IdSet> failed;
        std::optional<bool> publicAdmitted;
        std::optional<bool> publicFailed;
        std::optional<SosBatchClosure> closure;
        std::optional<SosBatchPoint> pointUpdate;
        bool clearPointUpdate = false;
    };
    SosBatch copy() const { return *this; }
    SosBatch copy(Changes changes) const;

    // Whether the value is a text token (^[A-Za-z0-9_-]{24}$).
    static bool token(const wendl::Json &value);

    // FormatError "Invalid SOS batch", "Invalid SOS closure targets", "Invalid SOS point targets",
    // or the error of a job, closure or point that does not parse.
    static SosBatch parse(const wendl::Json &map);
    wendl::Json toJson() const;
    // The JSON text of `toJson`, written without rebuilding the jobs and references: copies of
    // one batch share them and their text.
    QByteArray toText() const;

private:
    // The jobs and references, which hand-overs never change: shared between copies, with
    // their JSON text written once.
    struct Recipients {
        std::vector<PendingSos> jobs;
        sosfields::TextMap references;
        mutable std::once_flag written;
        mutable QByteArray text;
    };
    const QByteArray &recipientsText() const;

    // Every field but the jobs and references, which are empty here.
    Fields f_;
    std::shared_ptr<const Recipients> recipients_;
};

} // namespace wendloper
