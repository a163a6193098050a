/*
 * Bundles the outcome of one SOS into a value whose parts are moved in at construction and only
 * read afterwards through const accessors.
 */
#pragma once

#include "model/pending_sos.h"

#include "core/timestamp.h"

#include <QString>

#include <optional>
#include <vector>

namespace wendloper {

// The summary of one SOS that the screens show while it is fresh. Immutable.
class SosDispatchFeedback {
public:
    SosDispatchFeedback(std::vector<PendingSos> jobs, QString batchId, std::optional<QString> publicId,
                        bool partialFailure, wendl::Timestamp created)
        : jobs_(std::move(jobs)), batchId_(std::move(batchId)), publicId_(std::move(publicId)),
          partialFailure_(partialFailure), created_(created)
    {
    }

    // The references returned by the accessors stay valid only as long as this object lives, so
    // copy what must outlast it.
    const std::vector<PendingSos> &jobs() const { return jobs_; }
    const QString &batchId() const { return batchId_; }
    // May hold no value; test it before dereferencing.
    const std::optional<QString> &publicId() const { return publicId_; }
    bool partialFailure() const { return partialFailure_; }
    wendl::Timestamp created() const { return created_; }

private:
    std::vector<PendingSos> jobs_;
    QString batchId_;
    std::optional<QString> publicId_;
    bool partialFailure_ = false;
    wendl::Timestamp created_;
};

} // namespace wendloper
