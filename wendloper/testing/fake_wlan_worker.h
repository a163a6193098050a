#pragma once

// The real WLAN worker thread over an in-memory WLAN that is on its saved network "Home".

#include "platform/windows_wlan_worker.h"
#include "testing/fake_windows_wlan_api.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace wendloper {

inline QCoro::Task<std::unique_ptr<WindowsWlanClient>> fakeWlanWorker()
{
    std::unique_ptr<WindowsWlanWorker> worker = co_await WindowsWlanWorker::spawn([] {
        auto api = std::make_unique<FakeWindowsWlanApi>();
        api->current = FakeWindowsWlanApi::saved(QStringLiteral("Home"));
        return std::unique_ptr<WindowsWlanApi>(std::move(api));
    });
    std::unique_ptr<WindowsWlanClient> client = std::move(worker);
    co_return client;
}

} // namespace wendloper
