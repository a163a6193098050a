/*
 * Guards one native UWB operation with gates supplied by its owner. Queries can end the lease: a
 * gate that fails or throws in current() retires the work, and canRange() and remaining() go
 * through current() first. Retiring is final and tells the owner first, then the bound native
 * operation.
 */
#include "service/finding/finding_uwb_work.h"

#include "service/finding/finding_permission.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "features/finding/finding_control.h"
#include "features/social/social_profile_control.h"

namespace wendloper {

namespace {

bool isToken(const QString &text)
{
    if (text.size() != 24) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_')) {
            return false;
        }
    }
    return true;
}

// Upper bound for the time left: current() accepts 1 to 20'000'000 µs, so 0 and 20'000'001 both
// retire the work.
constexpr std::int64_t maxSearchMicros = 20'000'000;

} // namespace

FindingUwbWork::FindingUwbWork(FindingUwbWorkFields fields)
    : fields_(std::move(fields)), token_(wendl::SocialProfileControl::newToken())
{
    const bool target = fields_.role == wendl::FindingUwbRole::target;
    if (!wendl::isLowerHex(fields_.account, 64) || !wendl::isLowerHex(fields_.key, 64) ||
        !LocalFindingPermission::validPeer(fields_.peer) || fields_.optionRevision < 0 ||
        target != fields_.parentToken.has_value() || (fields_.parentToken && !isToken(*fields_.parentToken))) {
        wendl::raise<wendl::ArgumentError>("Invalid finding UWB owner");
    }
    wendl::FindingControl::Options options;
    options.grant = fields_.grant;
    // Built for its validation alone and then dropped; its constructor throws on a malformed id,
    // grant or revision.
    wendl::FindingControl(fields_.id, wendl::FindingMethod::search, fields_.revision, options);
}

bool FindingUwbWork::current()
{
    if (retired_) {
        return false;
    }
    bool holds = false;
    try {
        if (fields_.liveGate && fields_.liveGate() && fields_.searchRemaining) {
            const std::int64_t left = fields_.searchRemaining().count();
            holds = left >= 1 && left <= maxSearchMicros;
        }
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retire();
    }
    return holds;
}

bool FindingUwbWork::canRange()
{
    if (!current()) {
        return false;
    }
    bool open = false;
    try {
        open = fields_.rangeGate && fields_.rangeGate();
    } catch (...) {
        retire();
        return false;
    }
    // A closed gate before the first ranging just means not yet. Once it has been open, closing it
    // ends the work for good.
    if (!open && rangedOnce_) {
        retire();
    }
    if (open) {
        rangedOnce_ = true;
    }
    // The gate itself may have retired the work while it ran.
    return open && !retired_;
}

wendl::Micros FindingUwbWork::remaining()
{
    if (!current()) {
        return wendl::Micros(0);
    }
    try {
        return fields_.searchRemaining();
    } catch (...) {
        retire();
        return wendl::Micros(0);
    }
}

bool FindingUwbWork::bindNative(NativeUwb native, std::function<void()> retireNative)
{
    if (bound_ || !native || !current()) {
        return false;
    }
    native_ = native;
    bound_ = true;
    retireNative_ = std::move(retireNative);
    return true;
}

void FindingUwbWork::release(const NativeUwb &native)
{
    // An expired binding locks to null and so differs from any native passed in, which makes it
    // foreign too.
    if (!native || !bound_ || native != native_.lock()) {
        wendl::raise<wendl::StateError>("Foreign finding UWB owner");
    }
    // Must precede the clearing below, since retire() still needs retireNative_.
    retire();
    native_.reset();
    bound_ = false;
    retireNative_ = nullptr;
}

void FindingUwbWork::retire()
{
    if (retired_) {
        return;
    }
    // Set before the callbacks, so a nested retire() or current() returns at once.
    retired_ = true;
    std::exception_ptr failure;
    if (fields_.onRelease) {
        try {
            fields_.onRelease();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (retireNative_) {
        // Moved to a local so that a callback which calls release() cannot destroy the function
        // while it runs.
        const std::function<void()> retireNative = std::move(retireNative_);
        retireNative_ = nullptr;
        retireNative();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace wendloper
