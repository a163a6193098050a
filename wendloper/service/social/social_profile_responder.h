#pragma once

// The answering side of the profile exchange: one reply per accepted query, sent over the link the
// query came on within 20 s of its arrival, while the local profile may still be published.

#include "service/social/social_profile_link.h"
#include "service/social/social_profile_service.h"

#include "core/protocol_clock.h"
#include "session/noise_session_policy.h"

#include <map>
#include <memory>
#include <optional>
#include <tuple>

namespace wendloper {

// Made with std::make_shared. Limits: 30 answers in flight, one answer per (peer, surface, token)
// within 20 s, and the admission window (30 in 60 s, 10 per surface and peer).
class SocialProfileResponder : public std::enable_shared_from_this<SocialProfileResponder> {
public:
    using SourceFor = std::function<std::optional<SocialProfileSource>()>;

    static constexpr int maxInFlight = 30;
    static constexpr wendl::Micros answerWindow = std::chrono::seconds(20);

    explicit SocialProfileResponder(wendl::ProtocolNow now);
    SocialProfileResponder(const SocialProfileResponder &) = delete;
    SocialProfileResponder &operator=(const SocialProfileResponder &) = delete;

    // True when the query was taken on; the source is asked once, at once.
    bool accept(SocialProfileLinkPtr link, const wendl::ReceivedSocialProfileControl &control,
                const SourceFor &source);
    // The same completion on every call; never fails.
    wendl::Future<void> close();

    bool isClosed() const { return closed_; }
    int inFlight() const { return int(answers_.size()); }

private:
    struct Answer;
    using Key = std::tuple<QString, int, QString>;

    QCoro::Task<> runAnswer(std::uint64_t id, std::shared_ptr<Answer> answer);
    QCoro::Task<> runClose(wendl::Completer<void> done);

    wendl::ProtocolNow now_;
    wendl::NoiseSessionPolicy admission_;
    std::map<Key, wendl::Timestamp> answered_;
    std::map<std::uint64_t, wendl::Future<void>> answers_;
    std::uint64_t nextAnswer_ = 0;
    bool closed_ = false;
    std::optional<wendl::Future<void>> closing_;
};

using SocialProfileResponderPtr = std::shared_ptr<SocialProfileResponder>;

} // namespace wendloper
