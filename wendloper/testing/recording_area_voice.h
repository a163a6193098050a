#pragma once

// An area voice endpoint for tests: its transfer records every control the transport hands it
// and every close; its enabled check is a property the transport's effect follows; its guarded
// run counts its runs. The recorder must outlive the endpoints it makes.

#include "transport/features/area_voice_endpoint.h"

#include <QProperty>

#include <memory>
#include <utility>
#include <vector>

namespace wendloper {

class RecordingAreaVoiceTransfer final : public AreaVoiceTransfer {
public:
    struct Received {
        wendl::AreaVoiceLink link;
        wendl::AreaVoiceControl control;
    };

    QCoro::Task<> receive(wendl::AreaVoiceLink link, wendl::AreaVoiceControl control) override
    {
        received.push_back(Received{std::move(link), std::move(control)});
        co_return;
    }
    QCoro::Task<> close() override
    {
        ++closes;
        co_return;
    }

    std::vector<Received> received;
    int closes = 0;
};

struct RecordingAreaVoice {
    std::shared_ptr<RecordingAreaVoiceTransfer> transfer = std::make_shared<RecordingAreaVoiceTransfer>();
    QProperty<bool> enabled{true};
    int guardedRuns = 0;

    std::shared_ptr<AreaVoiceEndpoint> endpoint()
    {
        auto record = std::make_shared<AreaVoiceEndpoint>();
        record->transfer = [this] { return std::static_pointer_cast<AreaVoiceTransfer>(transfer); };
        record->enabled = [this] { return enabled.value(); };
        record->guardedRun = [this](AreaVoiceEndpoint::Step step) -> QCoro::Task<> {
            ++guardedRuns;
            co_await step();
        };
        return record;
    }
};

} // namespace wendloper
