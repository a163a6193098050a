#include "service/finding/finding_point_navigation.h"

namespace wendloper {

FindingPointNavigation::FindingPointNavigation(QString peer, QString reference)
    : peer_(std::move(peer)), reference_(std::move(reference))
{
}

bool FindingPointNavigation::follows(const QString &peer, const QString &reference) const
{
    return !retired_ && peer == peer_ && reference == reference_;
}

wendl::Future<void> FindingPointNavigation::close()
{
    if (!closing_ || closing_->hasError()) {
        retire();
        closed_ = true;
        closing_ = wendl::Future<void>::ready();
    }
    return *closing_;
}

} // namespace wendloper
