#pragma once

// The lease that ties one native UWB operation to the negotiation that owns it: current while the
// negotiation holds and its search has time left, retired once for good.

#include "features/finding/finding_uwb.h"

#include "core/time_source.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

struct FindingUwbWorkFields {
    QString account;
    QString peer;
    QString key;
    QString id;
    QString grant;
    std::optional<QString> parentToken;
    std::int64_t revision = 0;
    std::int64_t optionRevision = 0;
    wendl::FindingUwbRole role = wendl::FindingUwbRole::seeker;
    wendl::FindingUwbFamily family = wendl::FindingUwbFamily::fira;
    std::function<bool()> liveGate;
    std::function<bool()> rangeGate;
    std::function<wendl::Micros()> searchRemaining;
    std::function<void()> onRelease;
};

class FindingUwbWork {
public:
    // The native operation bound to the work; compared by identity.
    using NativeUwb = std::shared_ptr<const void>;

    // ArgumentError "Invalid finding UWB owner" for a malformed account, key or peer, a negative
    // option revision, or a parent token that is not there exactly for the target role; then the
    // search control's FormatError for a malformed id, grant or revision.
    explicit FindingUwbWork(FindingUwbWorkFields fields);

    const FindingUwbWorkFields &fields() const { return fields_; }
    const QString &token() const { return token_; }
    bool retired() const { return retired_; }
    // Whether a native operation is bound.
    bool bound() const { return bound_; }

    bool current();
    bool canRange();
    wendl::Micros remaining();
    bool bindNative(NativeUwb native, std::function<void()> retireNative);
    // StateError "Foreign finding UWB owner" for another native operation; the binding stays.
    void release(const NativeUwb &native);
    // Once: runs onRelease, then retires the bound native operation; an onRelease error passes on
    // after that.
    void retire();

private:
    FindingUwbWorkFields fields_;
    QString token_;
    // Weak: the native operation holds the work it plays, and its owner and host hold it.
    std::weak_ptr<const void> native_;
    std::function<void()> retireNative_;
    bool bound_ = false;
    bool retired_ = false;
    bool rangedOnce_ = false;
};

} // namespace wendloper
