#pragma once

#include "core/json.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace wendl {

// What a monitor signal does; the value is its wire index. Append only, never renumber: a peer
// ignores an index it does not know.
enum class BabyMonitorMethod : std::uint8_t {
    join = 0,
    ready = 1,
    offer = 2,
    answer = 3,
    candidate = 4,
    heartbeat = 5,
    stop = 6,
    recordRequest = 7,
    recordAck = 8,
    recordStop = 9,
    noise = 10,
    capabilities = 11,
    video = 12,
};
inline constexpr int babyMonitorMethodCount = 13;

// The named arguments of the BabyMonitorSignal constructor; absent fields are left unset.
struct BabyMonitorSignalOptions {
    std::optional<QString> challenge = {};
    std::int64_t mediaLine = 0;
    bool mediaVideo = false;
    std::optional<QString> mid = {};
    std::optional<QString> recording = {};
    std::optional<bool> reply = {};
    // An integer or a boolean, as the method wants it.
    std::optional<Json> state = {};
    std::optional<QString> text = {};
};

// The one message of the baby monitor protocol, immutable and valid once built. Its wire map is
// {"kind": "babyMonitor", "version": 1, "packedIds", "method", "sequence"} followed by "state",
// "text", "note" (the mid), "ack" (the reply), "mediaLine" and "mediaVideo" when they are set,
// and it encodes in at most 8164 bytes of the binary map form.
class BabyMonitorSignal {
public:
    using Options = BabyMonitorSignalOptions;

    static constexpr std::int64_t maxSequence = 4294967295;
    static constexpr std::int64_t maxCapabilities = 4294967295;
    static constexpr qsizetype maxEncodedBytes = 8164;
    static constexpr qsizetype maxMidLength = 256;

    // FormatError at the first rule broken: "Invalid inventory ID", "Invalid monitor sequence",
    // "Invalid recording purpose", "Invalid monitor challenge", the method's own rule ("Invalid
    // monitor audio description", "Invalid monitor candidate", "Invalid video control", "Invalid
    // monitor delivery", "Invalid monitor battery", "Invalid recording acknowledgement", "Invalid
    // local media capabilities", "Unexpected monitor state"), "Unexpected monitor media binding",
    // "Unexpected monitor media ID", "Unexpected monitor text", "Unexpected monitor media state",
    // "Oversized monitor signal".
    BabyMonitorSignal(BabyMonitorMethod method, std::int64_t sequence, QString session, Options options = {});

    BabyMonitorMethod method() const { return method_; }
    std::int64_t sequence() const { return sequence_; }
    const QString &session() const { return session_; }
    int mediaLine() const { return int(mediaLine_); }
    bool mediaVideo() const { return mediaVideo_; }
    const std::optional<QString> &recording() const { return recording_; }
    const std::optional<QString> &challenge() const { return challenge_; }
    const std::optional<QString> &text() const { return text_; }
    const std::optional<QString> &mid() const { return mid_; }
    const std::optional<bool> &reply() const { return reply_; }
    const std::optional<Json> &state() const { return state_; }

    Json toJson() const;
    // None for a value that is no map, of another kind or version, or of a method index from 13
    // up. FormatError "Invalid monitor method" for a method that is no integer or below 0, the
    // unpacking's "Invalid packed inventory" and "Invalid packed inventory length", "Invalid
    // monitor signal" for another count of ids or a field of the wrong type, and every error of
    // the constructor.
    static std::optional<BabyMonitorSignal> parse(const Json &value);

    friend bool operator==(const BabyMonitorSignal &, const BabyMonitorSignal &) = default;

private:
    BabyMonitorMethod method_;
    std::int64_t sequence_;
    QString session_;
    std::int64_t mediaLine_;
    bool mediaVideo_;
    std::optional<QString> recording_;
    std::optional<QString> challenge_;
    std::optional<QString> text_;
    std::optional<QString> mid_;
    std::optional<bool> reply_;
    std::optional<Json> state_;
    QString packedIds_;
};

} // namespace wendl
