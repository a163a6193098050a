#pragma once

// What the message bubble needs of features built elsewhere. Each is looked up in the registry and
// may be absent; the action it serves is then not offered.

#include "service/account/community_policy_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace wendloper {

// The SOS sender's batches as the bubble reads them; registered only beside the SOS sender.
class SosEnding {
public:
    virtual ~SosEnding() = default;
    // The id of the SOS batch whose references include `uniqueId`, else none.
    virtual std::optional<QString> batchForReference(const QString &uniqueId) const = 0;
    // The end-of-SOS dialog for the batch over `context`'s window; completes when it closes.
    virtual QCoro::Task<> showSosEnd(QObject *context, QString batchId) = 0;
};

// The community report dialog, which lives in a later screen folder; the application installs it.
class ContentReporting {
public:
    virtual ~ContentReporting() = default;
    // `anonymousAuthor`: the author is known only by a public alias.
    virtual QCoro::Task<> showContentReport(QObject *context, ReportedContent content, QString kind,
                                            QString authorId, bool anonymousAuthor = false) = 0;
};

} // namespace wendloper
