/*
 * Keeps failures on the way between the moment runtime and the transport from reaching the caller:
 * a policy capture that is empty or throws becomes a check that answers false, and a lifetime that
 * cannot be sampled becomes zero time left.
 */
#include "service/moments/contact_moment_endpoint.h"

#include "mesh/mesh_received_lifetime.h"

namespace wendloper {

ContactMomentEndpoint::ContactMomentEndpoint(std::shared_ptr<SociableEndpoint> sociable, QString accountId,
                                             PolicyCapture capture, Receive receive, Synchronize synchronize,
                                             Resume resume)
    : sociable_(std::move(sociable)), accountId_(std::move(accountId)), capture_(std::move(capture)),
      receive_(std::move(receive)), synchronize_(std::move(synchronize)), resume_(std::move(resume))
{
}

MomentCheck ContactMomentEndpoint::capturePolicy() const
{
    try {
        MomentCheck captured = capture_ ? capture_() : MomentCheck();
        // An empty check is not handed on; it falls through to the constant refusal below.
        if (captured) {
            return captured;
        }
    } catch (...) {
    }
    return [] { return false; };
}

wendl::Micros ContactMomentReceipt::remaining() const
{
    if (!lifetime_) {
        return wendl::Micros(0);
    }
    try {
        const std::optional<std::pair<wendl::Timestamp, wendl::Micros>> sample = lifetime_->sample();
        // A negative rest counts as spent: a sample of -5 µs gives 0, one of 5 µs gives 5.
        if (!sample || sample->second < wendl::Micros(0)) {
            return wendl::Micros(0);
        }
        return sample->second;
    } catch (...) {
        return wendl::Micros(0);
    }
}

} // namespace wendloper
