#pragma once

#include "core/time_source.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <span>

namespace wendl {

// One retained flag against one public post. Its proof of work is the smallest nonce for which
// SHA-256(label || post id || ":" || flagger mesh id || ":" || decimal nonce) begins with a zero
// byte, so every device finds and checks the same nonce.
struct AreaFlag {
    // Where the device's own flag and flags reloaded from storage come from; they count only
    // through the decisive flagger test.
    static inline const QString localSource = QStringLiteral("local");
    static inline const QString restoredSource = QStringLiteral("restored");

    // No nonce found within this time: the flag is not sent.
    static constexpr Micros proofTimeLimit{2'000'000};
    // Tries between two yields to the event loop.
    static constexpr std::int64_t triesPerYield = 1024;

    QString id;          // the flag message's own id (a token)
    QString flaggedPost; // the id of the flagged public post
    QString source;      // the link id it arrived through, localSource or restoredSource
    PeerProfile flagger; // as carried in the flag message; its id is the flagger's mesh id
    Timestamp localDeadline; // counts only strictly before this time

    // Whether the nonce's digest begins with a zero byte. Callers refuse a negative or
    // non-integer nonce first. Never throws.
    static bool validWork(const QString &postId, const QString &flaggerId, std::int64_t nonce);

    // The smallest valid nonce, trying 0, 1, 2, ... and yielding once to the event loop after
    // every triesPerYield unsuccessful tries. StateError "Flag proof unavailable" once
    // proofTimeLimit has passed on `time` before a try.
    static QCoro::Task<std::int64_t> mine(QString postId, QString flaggerId, TimeSource &time);
};

// Whether a public post is hidden by the flags against it: enough distinct eligible sources,
// each counted through a distinct flagger, or a single decisive flagger.
class AreaFlagPolicy {
public:
    constexpr AreaFlagPolicy(int minimumCount, double minimumShare)
        : minimumCount_(minimumCount), minimumShare_(minimumShare)
    {
    }

    // The rule the system uses: at least 3 sources and at least 0.3 of the eligible ones.
    static const AreaFlagPolicy standard;

    int minimumCount() const { return minimumCount_; }
    double minimumShare() const { return minimumShare_; }

    // Walks the flags in order; a flag counts only for this post and before its deadline. A
    // decisive flagger hides the post at once; otherwise a flag counts its flagger and its source
    // when the source is eligible and the flagger was not counted yet. Never throws.
    bool flagged(const QString &postId, std::span<const AreaFlag> flags, const QSet<QString> &eligibleSources,
                 Timestamp now, const std::function<bool(const PeerProfile &)> &decisiveFlagger) const;

private:
    int minimumCount_;
    double minimumShare_;
};

inline constexpr AreaFlagPolicy AreaFlagPolicy::standard{3, 0.3};

} // namespace wendl
