#pragma once

#include "mesh/area/area_voice_control.h"
#include "mesh/area/area_voice_link.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace wendloper {

// What the transport hands to the area voice transfer: the controls that arrive for it, each with
// the neighbour link it came in on, and the one close at shutdown.
class AreaVoiceTransfer {
public:
    virtual ~AreaVoiceTransfer() = default;

    virtual QCoro::Task<> receive(wendl::AreaVoiceLink link, wendl::AreaVoiceControl control) = 0;
    // Closes the transfer once; later calls do nothing.
    virtual QCoro::Task<> close() = 0;
};

// The area voice service as the transport reaches it, attached once with the area board's attachVoice.
struct AreaVoiceEndpoint {
    using Step = std::function<QCoro::Task<>()>;

    // The current transfer, or none.
    std::function<std::shared_ptr<AreaVoiceTransfer>()> transfer;
    // Whether the user has area voice switched on.
    std::function<bool()> enabled;
    // Runs `step` inside the area voice history-erasure guard; completes with the step.
    std::function<QCoro::Task<>(Step step)> guardedRun;
};

} // namespace wendloper
