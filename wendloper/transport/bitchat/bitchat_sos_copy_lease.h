#pragma once

// The Bitchat runtime's hold on one SOS post it may copy into the Bitchat public channel. Current
// while its admission holds; the first failed admission or the release ends it for good.

#include <QMetaObject>

#include <functional>
#include <vector>

namespace wendloper {

class BitchatSosCopyLease {
public:
    explicit BitchatSosCopyLease(std::function<bool()> admission) : admission_(std::move(admission)) {}
    BitchatSosCopyLease(const BitchatSosCopyLease &) = delete;
    BitchatSosCopyLease &operator=(const BitchatSosCopyLease &) = delete;
    ~BitchatSosCopyLease() { release(); }

    // Re-checks the admission; a failure of the check counts as false.
    bool current();
    void release();
    // The lists whose changes re-check the admission; disconnected on release.
    void observe(QMetaObject::Connection connection);

private:
    void stopObserving();

    std::function<bool()> admission_;
    std::vector<QMetaObject::Connection> observations_;
    bool live_ = true;
};

} // namespace wendloper
