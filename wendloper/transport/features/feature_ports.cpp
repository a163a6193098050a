/*
 * Keeps one type-erased receiver per feature kind, together with a count of the packets dropped
 * while the slot was empty. A receiver enters through attachAny and leaves through takeAny, which
 * the detach callback uses too. The count sits in the slot, not with the receiver, so it carries
 * on across attach and detach.
 */
#include "transport/features/feature_ports.h"

#include "service/core/logging_service.h"

#include <utility>

namespace wendloper {

namespace {

// Serves both directions: featureKindFromName compares against these strings, so changing one also
// changes which name is accepted.
const char *nameOf(FeatureKind kind)
{
    switch (kind) {
    case FeatureKind::contactMoments:
        return "contactMoments";
    case FeatureKind::socialProfile:
        return "socialProfile";
    case FeatureKind::areaVoice:
        return "areaVoice";
    case FeatureKind::groupMedia:
        return "groupMedia";
    case FeatureKind::babyMonitor:
        return "babyMonitor";
    case FeatureKind::finding:
        return "finding";
    }
    return "unknown";
}

} // namespace

QString featureKindName(FeatureKind kind)
{
    return QString::fromLatin1(nameOf(kind));
}

std::optional<FeatureKind> featureKindFromName(QStringView name)
{
    for (const FeatureKind kind : kFeatureKinds) {
        if (name == QLatin1String(nameOf(kind))) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<FeaturePorts::Detach> FeaturePorts::attachAny(FeatureKind kind, std::shared_ptr<void> receiver,
                                                            Dispose onDetach)
{
    Slot &held = slot(kind);
    // A refused attach leaves the slot untouched and never runs the new onDetach.
    if (!receiver || held.receiver) {
        return std::nullopt;
    }
    const std::weak_ptr<void> made = receiver;
    held.receiver = std::move(receiver);
    held.onDetach = std::move(onDetach);
    // Holds only weak references, so a kept detach extends no lifetime. Comparing receivers makes
    // an old detach return false once the slot holds another one.
    return Detach([weak = weak_from_this(), kind, made] {
        const std::shared_ptr<FeaturePorts> ports = weak.lock();
        const std::shared_ptr<void> receiver = made.lock();
        if (!ports || !receiver || ports->slot(kind).receiver != receiver) {
            return false;
        }
        ports->takeAny(kind);
        return true;
    });
}

std::shared_ptr<void> FeaturePorts::takeAny(FeatureKind kind)
{
    Slot &held = slot(kind);
    // The slot is emptied before dispose runs, so dispose already sees it free, while the local
    // keeps the receiver alive until then.
    std::shared_ptr<void> receiver = std::exchange(held.receiver, nullptr);
    if (const Dispose dispose = std::exchange(held.onDetach, nullptr)) {
        dispose();
    }
    return receiver;
}

void FeaturePorts::dropUnattached(FeatureKind kind, const Logger &log)
{
    if (slot(kind).unattached++ == 0) {
        log.debug(QStringLiteral("Dropped a %1 packet: no receiver attached (later ones are only counted)")
                      .arg(featureKindName(kind)));
    }
}

} // namespace wendloper
