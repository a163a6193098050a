#pragma once

#include "controller/talkie_controller.h"

#include <QByteArray>
#include <QProperty>

namespace wendloper {

class AppServices;

// What the group talkie needs of the group media service: posting a clip, reading a group's clip
// back, the stream of clips that became playable, whether group media runs, and the name in a
// member's group profile.
class GroupTalkieMedia {
public:
    virtual ~GroupTalkieMedia() = default;

    virtual bool available() const = 0;
    // Follows `available`, so that the talkie's gates are asked again when it changes.
    virtual QBindable<bool> bindableAvailable() = 0;
    // GroupAdmissionCancelled when the post is no longer admitted.
    virtual QCoro::Task<> post(QString groupId, QString fileName, QByteArray bytes, std::function<bool()> stillWanted,
                               QString text, bool ptt) = 0;
    virtual QCoro::Task<std::optional<Message>> readTalkie(QString groupId, QString id) = 0;
    virtual QMetaObject::Connection readyTalkies(QObject *context, std::function<void(const Message &)> handler) = 0;
    // None when the member has no profile in the group.
    virtual std::optional<QString> memberName(const QString &groupId, const QString &memberId) const = 0;
};

class GroupTalkieController final : public TalkieController {
    Q_OBJECT

public:
    GroupTalkieController(QString accountId, QString groupId, TalkieInputs inputs);
};

// The group talkie of the group over the registry's services. ArgumentError naming groupId for a
// bad group id.
std::shared_ptr<GroupTalkieController> createGroupTalkieController(AppServices &services, QString groupId,
                                                                   std::function<bool()> wanted, QString label);

} // namespace wendloper
