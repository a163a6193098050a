#pragma once

// The device list as a test reads it: the entries, how often the list was replaced and the shown
// list rebuilt.

#include "transport/ports/transport_ports.h"

#include <QList>

namespace wendloper {

class FakeDevicesController final : public TransportDeviceList {
public:
    QCoro::Task<> refreshDiscovery() override
    {
        ++discoveryRefreshes;
        co_return;
    }
    bool isClosed() const override { return closed; }
    QList<Device> devices() const override { return list; }
    void setDevices(QList<Device> devices) override
    {
        list = std::move(devices);
        ++notifications;
    }
    void _updateDisplayedList() override { ++rebuilds; }

    const Device *find(const QString &id) const
    {
        for (const Device &device : list) {
            if (device.id == id) {
                return &device;
            }
        }
        return nullptr;
    }

    QList<Device> list;
    bool closed = false;
    int notifications = 0;
    int rebuilds = 0;
    int discoveryRefreshes = 0;
};

} // namespace wendloper
