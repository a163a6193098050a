#pragma once

// The hotspot network dialog for tests: answers each request with `answer`, or holds it until the
// test answers (`held`), and records every request.

#include "transport/ports/hotspot_network_dialog.h"

#include <optional>
#include <vector>

namespace wendloper {

class FakeHotspotNetworkDialog final : public HotspotNetworkDialog {
public:
    QCoro::Task<bool> show(HotspotNetworkDialogRequest request) override
    {
        requests.push_back(request);
        if (hold) {
            held.emplace_back();
            const wendl::Future<bool> answered = held.back().future();
            co_return co_await answered;
        }
        co_return answer;
    }

    bool answer = true;
    bool hold = false;
    std::vector<wendl::Completer<bool>> held;
    std::vector<HotspotNetworkDialogRequest> requests;
};

} // namespace wendloper
