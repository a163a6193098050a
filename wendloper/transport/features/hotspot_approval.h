#pragma once

// The user's consent to let a fast transfer change the computer's Wi-Fi: given with a gesture for
// one peer and one file, it lasts a day. A prompt for one request id is shown at most once in
// 120 s, and an answer that comes after its prompt was replaced approves nothing.

#include "core/async.h"
#include "core/protocol_clock.h"
#include "fastlane/fast_lane_backend.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class HotspotApproval {
public:
    static constexpr wendl::Micros kApprovalLifetime = std::chrono::seconds(86'400);
    static constexpr wendl::Micros kPromptLifetime = std::chrono::seconds(120);
    // Of approvals and of prompts each.
    static constexpr int kMaxEntries = 100;

    // Whether a prompt is possible now: the application has a window with the focus.
    using Allowed = std::function<bool()>;
    // Whether the attempt still wants the answer.
    using Current = std::function<bool()>;
    // Shows the hotspot network dialog and answers the user's choice; `cancelled` settles when
    // the attempt ends.
    using Ask = std::function<QCoro::Task<bool>(wendl::FastLanePreparation preparation, Current current,
                                                wendl::Future<void> cancelled)>;

    HotspotApproval(Allowed allowed, wendl::ProtocolNow now, Ask ask);
    ~HotspotApproval();
    HotspotApproval(const HotspotApproval &) = delete;
    HotspotApproval &operator=(const HotspotApproval &) = delete;

    // True when the Wi-Fi may be changed for this preparation. FastLaneDeferred when no prompt is
    // possible now; the ask's own failure.
    QCoro::Task<bool> approve(wendl::FastLanePreparation preparation, Current current,
                              wendl::Future<void> cancelled);
    // The consent given for the file no longer counts.
    void requireNewGesture(const QString &peerId, const QString &uniqueId);
    // Also forgets the file's prompts.
    void forgetFile(const QString &peerId, const QString &uniqueId);
    void revokePeer(const QString &peerId);
    // Every later approve answers false.
    void close();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendloper
