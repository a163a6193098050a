#pragma once

// An in-memory native finding engine on the runner's messenger: it answers the finding channel
// with confirming replies that echo the call's binding, keeps a journal of pending withdrawals and
// a clock that a test sets, logs every call and sends any callback on demand. Standard C++ only,
// so that a test program can host it like a runner does.

#include "app/host/host_channels.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendloper {

class FakeFindingEngine final : public host::HostMessenger {
public:
    static constexpr const char *channel = "wendloper_native/finding";

    struct Call {
        std::string method;
        host::ChannelValue arguments;
    };
    // A scripted answer to one method, given the call's arguments.
    using Script = std::function<host::ChannelReply(const host::ChannelValue &arguments)>;

    FakeFindingEngine();

    std::vector<std::string> nativeChannels() const override { return {channel}; }
    void callNative(const std::string &channel, const std::string &method, const host::ChannelValue &arguments,
                    const Reply &reply) override;
    void setApplicationSink(ApplicationSink sink) override { sink_ = std::move(sink); }

    // The calls received so far, oldest first, and their methods alone.
    const std::vector<Call> &calls() const { return calls_; }
    std::vector<std::string> methods() const;
    void clearCalls() { calls_.clear(); }
    // The "band" of every "prepareFeedback" and "updateFeedback" call, none where it had none.
    const std::vector<std::optional<std::int64_t>> &feedbackBands() const { return feedbackBands_; }

    // The state every "claim" and "state" reply reports (capabilities and journal flags), by key;
    // a null value removes the key.
    void setState(const std::string &key, host::ChannelValue value);
    // The engine clock; it may be set backwards.
    void setClockMs(std::int64_t clockMs) { setState("clockMs", clockMs); }
    // The pending withdrawals the replies list; "ackRevocation" of a listed record drops it.
    void addWithdrawal(host::ChannelMap record) { withdrawals_.push_back(std::move(record)); }
    const std::vector<host::ChannelValue> &withdrawals() const { return withdrawals_; }
    void setWithdrawals(std::vector<host::ChannelValue> records) { withdrawals_ = std::move(records); }

    // The reply to `method` from now on; a failure answer; not implemented at all.
    void script(const std::string &method, Script script) { scripts_[method] = std::move(script); }
    void fail(const std::string &method, std::string code, std::string message = {});
    void unscript(const std::string &method) { scripts_.erase(method); }
    void setImplemented(bool implemented) { implemented_ = implemented; }

    // The default confirmation of `method` for `arguments`: the arguments echoed, "version" 1 and
    // the method's acknowledgement key true; claim, state and journal replies add the state.
    host::ChannelValue confirmation(const std::string &method, const host::ChannelValue &arguments) const;
    // The acknowledgement key the bridge expects for `method`.
    static std::string acknowledgementKey(const std::string &method);

    // Told of every "soundRing", "fenceRing" and "closeRing" before it is answered (the engine's
    // loudspeaker; see FakeFindingRingTone).
    using RingSink = std::function<void(const std::string &method, const host::ChannelValue &arguments)>;
    void setRingSink(RingSink sink) { ringSink_ = std::move(sink); }
    // Told of every call as it arrives, before it is answered (the engine's log).
    using CallSink = std::function<void(const Call &call)>;
    void setCallSink(CallSink sink) { callSink_ = std::move(sink); }

    // Lost mode and the own location. The fix every confirmed "capturePoint" reply carries under
    // "fix" (its "closed" true and "requestSequence" 0), none without one.
    void setFix(std::optional<host::ChannelMap> fix) { fix_ = std::move(fix); }
    // Whether the lost indication shows: from a "prepareLost" until its "fenceLost" or "closeLost".
    bool lostShown() const { return lostShown_; }
    // The binding of the last "prepareLost" and "capturePoint" (host, account, purpose, id, token).
    host::ChannelMap lostBinding() const { return lostBinding_; }
    host::ChannelMap pointBinding() const { return pointBinding_; }
    // The engine's stop action and end of the lost indication, and its end of the location fix.
    void stopLost() { callbackRaw("lostStop", lostBinding_); }
    void endLost() { callbackRaw("lostEnded", lostBinding_); }
    void endPoint() { callbackRaw("pointEnded", pointBinding_); }

    // The bridge binding of the last "claim".
    host::ChannelMap binding() const;
    // Sends a callback to the application with the last claim's binding plus `extra`; `extra`
    // entries replace the binding's.
    void callback(const std::string &method, host::ChannelMap extra = {});
    // Sends a callback with exactly these arguments.
    void callbackRaw(const std::string &method, host::ChannelValue arguments);

    // In-memory UWB ranging. The engine reports UWB hardware (with the permission request) and its
    // option revision as state; "configureUwb" switches "uwbEnabled" and, while `accepted`, keeps
    // "canUwb" with it. "prepareUwb" answers with a local address and, for a seeker, channel 9,
    // preamble 10 and a fresh 16-byte key; "startUwb" confirms the latest lease; "renewUwb"
    // confirms; "requestUwbPermission" answers `granted`.
    void setUwbHardware(bool hardware, std::int64_t revision);
    void setUwbRevision(std::int64_t revision) { setState("uwbRevision", revision); }
    void setUwbAccepted(bool accepted) { uwbAccepted_ = accepted; }
    void setUwbPermission(bool granted) { uwbGranted_ = granted; }
    // The local address the next "prepareUwb" answers with (2 bytes).
    void setUwbAddress(std::vector<std::uint8_t> address) { uwbAddress_ = std::move(address); }
    // A "uwbReading" of the last prepared operation under its latest lease.
    void uwbReading(double meters, std::int64_t sampleNanos);
    // The binding of the last "prepareUwb", without its lease and offer fields.
    const host::ChannelMap &uwbBinding() const { return uwbBinding_; }

private:
    void noteLostAndPoint(const std::string &method, const host::ChannelValue &arguments);

    host::ChannelMap state_;
    std::vector<host::ChannelValue> withdrawals_;
    std::map<std::string, Script> scripts_;
    std::vector<Call> calls_;
    std::vector<std::optional<std::int64_t>> feedbackBands_;
    ApplicationSink sink_;
    std::optional<host::ChannelMap> claimed_;
    bool implemented_ = true;
    RingSink ringSink_;
    CallSink callSink_;
    std::optional<host::ChannelMap> fix_;
    host::ChannelMap lostBinding_;
    host::ChannelMap pointBinding_;
    bool lostShown_ = false;
    host::ChannelValue uwbReply(const std::string &method, const host::ChannelValue &arguments);
    host::ChannelMap uwbBinding_;
    std::int64_t uwbSequence_ = -1;
    std::vector<std::uint8_t> uwbAddress_{0x0a, 0x0b};
    bool uwbAccepted_ = true;
    bool uwbGranted_ = true;
    std::uint32_t uwbKeys_ = 0;
};

} // namespace wendloper
