#pragma once

#include "controller/talkie_controller.h"

#include "mesh/area/public_area.h"

namespace wendloper {

class AppServices;
class AreaVoiceListeningScope;

// A public voice post presented as a received push-to-talk message; nothing is stored.
Message publicTalkieMessage(const wendl::AreaPost &post);

// The public area's talkie: it announces to the public floor, never fills it, and never plays;
// its listening scope follows whether it may hear.
class PublicTalkieController final : public TalkieController {
    Q_OBJECT

public:
    PublicTalkieController(QString accountId, std::shared_ptr<AreaVoiceListeningScope> listening, TalkieInputs inputs);

    AreaVoiceListeningScope &listening() const { return *listening_; }

    void onInit() override;
    QCoro::Task<> onClose() override;

private:
    void _syncListener();

    std::shared_ptr<AreaVoiceListeningScope> listening_;
    QMetaObject::Connection sync_;
};

// The public talkie's inputs over the registry's services: only usable, unflagged posts are read,
// heard and named, and every flagged post's id is hidden.
TalkieInputs publicTalkieInputs(AppServices &services, std::function<bool()> wanted, QString label);

// StateError "Public voice listener unavailable" when no scope can be opened.
std::shared_ptr<PublicTalkieController> createPublicTalkieController(AppServices &services,
                                                                     std::function<bool()> wanted, QString label);

} // namespace wendloper
