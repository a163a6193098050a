/*
 * Ends the lease through one path: a failed or throwing admission in current() calls release(),
 * which clears the admission and then disconnects the observed connections.
 */
#include "transport/bitchat/bitchat_sos_copy_lease.h"

#include <QObject>

namespace wendloper {

bool BitchatSosCopyLease::current()
{
    if (!live_) {
        return false;
    }
    bool admitted = false;
    try {
        admitted = admission_ && admission_();
    } catch (...) {
        admitted = false;
    }
    if (!admitted) {
        release();
    }
    return admitted;
}

void BitchatSosCopyLease::release()
{
    live_ = false;
    admission_ = nullptr;
    stopObserving();
}

void BitchatSosCopyLease::observe(QMetaObject::Connection connection)
{
    // Release has already emptied the list, so a late connection is cut here instead of staying
    // attached to an ended lease.
    if (!live_) {
        QObject::disconnect(connection);
        return;
    }
    observations_.push_back(std::move(connection));
}

void BitchatSosCopyLease::stopObserving()
{
    std::vector<QMetaObject::Connection> observations = std::move(observations_);
    observations_.clear();
    for (QMetaObject::Connection &connection : observations) {
        QObject::disconnect(connection);
    }
}

} // namespace wendloper
