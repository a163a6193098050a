#pragma once

// The group media service as the group screens use it: posting a file, the presentation of one
// attachment, stopping a transfer and marking a received file read, with its availability and a
// revision that moves whenever a presentation may have changed. The application registers it
// beside the group media service; while nothing is registered the screens offer no file posts
// and no push-to-talk, and their tiles show no presentation.

#include "view/pages/groups/group_screen_decisions.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AttachmentFile;

class GroupMediaScreens {
public:
    virtual ~GroupMediaScreens() = default;

    virtual QBindable<bool> bindableAvailable() = 0;
    virtual QBindable<std::int64_t> bindableRevision() = 0;
    // Posts the file (its name becomes the post's text); `permitted` says whether the page still
    // wants the post. The message reference. FastRouteRequiredException, ImagePreparationException
    // and the service's own errors.
    virtual QCoro::Task<QString> post(QString groupId, std::shared_ptr<AttachmentFile> file,
                                      std::function<bool()> permitted) = 0;
    // None when the service holds nothing for the message.
    virtual QCoro::Task<std::optional<GroupFilePresentation>> presentation(QString groupId, QString messageId) = 0;
    // The author stops the transfer for every recipient, a recipient for itself.
    virtual QCoro::Task<> stopFile(QString groupId, QString messageId) = 0;
    virtual QCoro::Task<> markRead(QString groupId, QString messageId) = 0;
};

} // namespace wendloper
