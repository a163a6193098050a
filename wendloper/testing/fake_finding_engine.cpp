/*
 * Answers the finding channel's calls in memory and sends callbacks the other way. callNative()
 * records a call, updates the remembered bindings, and replies before it returns: from a script if
 * the method has one, else with a confirmation built from the arguments and state_. What is
 * remembered feeds later steps: callback() carries the host and account of the last claim, and
 * uwbReading() the binding of the last prepareUwb, so those calls have to come first for a
 * callback to match.
 */
#include "testing/fake_finding_engine.h"

#include <algorithm>
#include <set>

namespace wendloper {

using host::ChannelList;
using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;

FakeFindingEngine::FakeFindingEngine()
{
    // Holds no "uwbHardware", so configureUwb reports "canUwb" as false until setUwbHardware()
    // adds it. The clock stands still unless a test moves it with setState().
    state_ = {{"ready", true},
              {"canFence", true},
              {"canSearch", true},
              {"canLost", true},
              {"canFeedback", true},
              {"canCapturePoint", true},
              {"canRevokeDurably", true},
              {"revocationStoreReady", true},
              {"clockMs", std::int64_t{1'000'000}}};
}

std::string FakeFindingEngine::acknowledgementKey(const std::string &method)
{
    if (method == "claim") {
        return "claimed";
    }
    if (method == "configureUwb") {
        return "configured";
    }
    if (method == "state" || method == "ackRevocation" || method == "retryRevocations") {
        return "observed";
    }
    if (method == "capturePoint") {
        return "captured";
    }
    const std::pair<const char *, const char *> verbs[]{
        {"prepare", "prepared"}, {"renew", "renewed"}, {"fence", "retired"}, {"close", "closed"},
        {"sound", "started"},    {"start", "started"},  {"request", "requested"}, {"update", "updated"}};
    // Tried after the exact names above. This is a prefix test: "prepareUwb" gives "prepared" and
    // "soundRing" gives "started", while a method matching no verb falls through to "accepted".
    for (const auto &[verb, key] : verbs) {
        if (method.rfind(verb, 0) == 0) {
            return key;
        }
    }
    return "accepted";
}

ChannelValue FakeFindingEngine::confirmation(const std::string &method, const ChannelValue &arguments) const
{
    ChannelMap reply;
    // The arguments are echoed, so the caller can match the reply to its request. Arguments that
    // are not a map give an empty start.
    if (const auto *map = arguments.as<ChannelMap>()) {
        reply = *map;
    }
    if (method == "claim" || method == "state" || method == "ackRevocation" || method == "retryRevocations") {
        // Laid over the echo, so the engine's state wins where both have a key.
        for (const auto &[key, value] : state_) {
            reply[key] = value;
        }
        reply["pendingRevocations"] = ChannelList(withdrawals_.begin(), withdrawals_.end());
    }
    if (method == "capturePoint") {
        reply["closed"] = true;
        reply["requestSequence"] = 0;
        if (fix_) {
            reply["fix"] = *fix_;
        }
    }
    // Set last, so neither an echoed argument nor a state entry can replace them.
    reply["version"] = 1;
    reply[acknowledgementKey(method)] = true;
    return reply;
}

void FakeFindingEngine::callNative(const std::string &channelName, const std::string &method,
                                   const ChannelValue &arguments, const Reply &reply)
{
    // Such a call leaves no trace: it is neither recorded nor passed to a sink.
    if (channelName != channel || !implemented_) {
        reply(ChannelReply::notImplemented());
        return;
    }
    calls_.push_back({method, arguments});
    if (callSink_) {
        // The sink gets a copy, so calls it makes in turn can grow calls_ without disturbing what
        // it is reading.
        const Call call = calls_.back();
        callSink_(call);
    }
    if (method == "claim") {
        // Built afresh, so a new claim replaces the old binding whole, and a key missing from the
        // arguments is missing here too.
        ChannelMap binding;
        for (const char *key : {"host", "account"}) {
            if (const ChannelValue *value = arguments.find(key)) {
                binding[key] = *value;
            }
        }
        claimed_ = binding;
    }
    if (method == "prepareFeedback" || method == "updateFeedback") {
        const ChannelValue *band = arguments.find("band");
        const std::int64_t *index = band ? band->as<std::int64_t>() : nullptr;
        // A missing or non-integer band is noted as nullopt, which keeps one entry per call.
        feedbackBands_.push_back(index ? std::optional<std::int64_t>(*index) : std::nullopt);
    }
    if (method == "ackRevocation") {
        // The record is the call's arguments without the bridge's "host".
        ChannelMap record;
        for (const char *key : {"account", "key", "grant", "revision"}) {
            if (const ChannelValue *value = arguments.find(key)) {
                record[key] = *value;
            }
        }
        // Removes only records equal in all their keys. This happens before the reply is built, so
        // its "pendingRevocations" no longer lists the acknowledged one.
        std::erase(withdrawals_, ChannelValue(record));
    }
    noteLostAndPoint(method, arguments);
    if (ringSink_ && (method == "soundRing" || method == "fenceRing" || method == "closeRing")) {
        ringSink_(method, arguments);
    }
    if (method == "prepareUwb" || method == "renewUwb") {
        if (const std::int64_t *sequence = arguments.find("sequence") ? arguments.find("sequence")->as<std::int64_t>()
                                                                        : nullptr) {
            // Preparing sets the sequence outright, renewing can only raise it: from 5, a renewal
            // with 3 leaves 5, but a preparation with 3 gives 3.
            uwbSequence_ = method == "prepareUwb" ? *sequence : std::max(uwbSequence_, *sequence);
        }
    }
    if (method == "prepareUwb") {
        uwbBinding_.clear();
        if (const auto *map = arguments.as<ChannelMap>()) {
            for (const auto &[key, value] : *map) {
                // Keys that belong to one lease or to the radio setup are left out; the rest
                // identifies the session and is repeated in each reading.
                static const std::set<std::string> lease{"sequence", "remainingMs", "deadlineMs", "peerAddress",
                                                         "sessionKey", "channel",     "preamble",   "preciseBody"};
                if (!lease.contains(key)) {
                    uwbBinding_[key] = value;
                }
            }
        }
    }
    // A script replaces only the reply: the records and bindings above are already updated. The
    // state change that uwbReply() makes for configureUwb is skipped, though.
    const auto scripted = scripts_.find(method);
    if (scripted != scripts_.end()) {
        // A copy: the script may replace itself.
        const Script script = scripted->second;
        reply(script(arguments));
        return;
    }
    if (method == "configureUwb" || method.find("Uwb") != std::string::npos) {
        reply(ChannelReply::success(uwbReply(method, arguments)));
        return;
    }
    reply(ChannelReply::success(confirmation(method, arguments)));
}

void FakeFindingEngine::noteLostAndPoint(const std::string &method, const ChannelValue &arguments)
{
    const auto bindingOf = [&arguments] {
        ChannelMap binding;
        for (const char *key : {"host", "account", "purpose", "id", "token"}) {
            if (const ChannelValue *value = arguments.find(key)) {
                binding[key] = *value;
            }
        }
        return binding;
    };
    if (method == "prepareLost") {
        lostBinding_ = bindingOf();
        lostShown_ = true;
    } else if (method == "fenceLost" || method == "closeLost") {
        // Only the shown flag falls; lostBinding_ stays readable after the fence or close.
        lostShown_ = false;
    } else if (method == "capturePoint") {
        pointBinding_ = bindingOf();
    }
}

void FakeFindingEngine::setUwbHardware(bool hardware, std::int64_t revision)
{
    setState("uwbHardware", hardware);
    setState("canRequestUwbPermission", hardware);
    // Hardware alone is not enough: "canUwb" also needs uwbAccepted_.
    setState("canUwb", hardware && uwbAccepted_);
    setState("uwbRevision", revision);
}

ChannelValue FakeFindingEngine::uwbReply(const std::string &method, const ChannelValue &arguments)
{
    ChannelValue out = confirmation(method, arguments);
    auto &reply = std::get<ChannelMap>(out.storage);
    const auto clock = state_.find("clockMs");
    if (method == "configureUwb") {
        const ChannelValue *wanted = arguments.find("enabled");
        const bool enabled = wanted && wanted->as<bool>() && *wanted->as<bool>();
        // state_ is changed first and then copied into the reply, so the answer and later "state"
        // calls agree.
        state_["uwbEnabled"] = enabled;
        const auto hardware = state_.find("uwbHardware");
        const bool present = hardware != state_.end() && hardware->second == ChannelValue(true);
        // With hardware present and uwbAccepted_ false, enabling gives false and disabling gives
        // true.
        state_["canUwb"] = present && (uwbAccepted_ || !enabled);
        for (const auto &[key, value] : state_) {
            reply[key] = value;
        }
    } else if (method == "prepareUwb") {
        reply["localAddress"] = host::ChannelBytes{uwbAddress_};
        if (clock != state_.end()) {
            reply["clockAtRequestMs"] = clock->second;
        }
        const ChannelValue *role = arguments.find("role");
        // Any role but "target", a missing one included, receives the channel, preamble and
        // session key.
        if (!role || *role != ChannelValue("target")) {
            reply["channel"] = std::int64_t{9};
            reply["preamble"] = std::int64_t{10};
            std::vector<std::uint8_t> key(16);
            ++uwbKeys_;
            for (std::size_t i = 0; i < key.size(); ++i) {
                // Predictable, yet different from one preparation to the next: with uwbKeys_ at 1
                // the bytes begin 132, 149, 166, and at 2 they begin 7, 24, 41, since 263 is cut
                // to 7.
                key[i] = static_cast<std::uint8_t>((uwbKeys_ * 131u + i * 17u + 1u) & 0xffu);
            }
            reply["sessionKey"] = host::ChannelBytes{std::move(key)};
        }
    } else if (method == "renewUwb") {
        if (clock != state_.end()) {
            reply["clockAtRequestMs"] = clock->second;
        }
    } else if (method == "startUwb") {
        // Replaces the echoed value with the sequence last prepared or renewed.
        reply["sequence"] = uwbSequence_;
    } else if (method == "requestUwbPermission") {
        reply["granted"] = uwbGranted_;
    }
    return out;
}

void FakeFindingEngine::uwbReading(double meters, std::int64_t sampleNanos)
{
    ChannelMap arguments = uwbBinding_;
    // Written over the stored binding, so these four keys win. The claim's binding is not added
    // here; host and account appear only if prepareUwb carried them.
    arguments["version"] = 1;
    arguments["sequence"] = uwbSequence_;
    arguments["sampleNanos"] = sampleNanos;
    arguments["distanceMeters"] = meters;
    callbackRaw("uwbReading", std::move(arguments));
}

std::vector<std::string> FakeFindingEngine::methods() const
{
    std::vector<std::string> out;
    for (const Call &call : calls_) {
        out.push_back(call.method);
    }
    return out;
}

void FakeFindingEngine::setState(const std::string &key, ChannelValue value)
{
    // Null removes the key instead of storing null, which lets a test act out a host that does not
    // report it. Without "clockMs", for example, UWB replies carry no "clockAtRequestMs".
    if (value.isNull()) {
        state_.erase(key);
    } else {
        state_[key] = std::move(value);
    }
}

void FakeFindingEngine::fail(const std::string &method, std::string code, std::string message)
{
    // The script owns its code and message and is not used up, so each later call fails alike
    // until the script is replaced.
    script(method, [code = std::move(code), message = std::move(message)](const ChannelValue &) {
        return ChannelReply::error(code, message);
    });
}

ChannelMap FakeFindingEngine::binding() const
{
    // Empty until the first claim.
    return claimed_.value_or(ChannelMap{});
}

void FakeFindingEngine::callback(const std::string &method, ChannelMap extra)
{
    ChannelMap arguments = binding();
    for (auto &[key, value] : extra) {
        // Extra values win over the claim's, so a test can send a callback bound to a different
        // account.
        arguments[key] = std::move(value);
    }
    callbackRaw(method, std::move(arguments));
}

void FakeFindingEngine::callbackRaw(const std::string &method, ChannelValue arguments)
{
    // Without a sink the callback is dropped silently.
    if (sink_) {
        sink_(channel, method, arguments);
    }
}

} // namespace wendloper
