/*
 * Answers a peer's profile query with the local profile, at most once per query. accept() checks
 * the query, remembers its key, asks the source for the profile and starts runAnswer(), which
 * sends the reply a step later. The two share an Answer, whose current() is tested again before
 * the reply is built, before it is sent and through the test handed to the send. Closing makes
 * that test false for answers under way and then waits for them to settle.
 */
#include "service/social/social_profile_responder.h"

#include "service/social/social_profile_requests.h"

#include "core/errors.h"

#include <vector>

namespace wendloper {

using wendl::ProfileSurface;
using wendl::ReceivedSocialProfileControl;
using wendl::SocialProfileControl;
using wendl::SocialProfileMethod;
using wendl::Timestamp;

// One accepted query on its way to a reply; once dropped, dropped for good.
struct SocialProfileResponder::Answer {
    std::weak_ptr<SocialProfileResponder> owner;
    SocialProfileLinkPtr link;
    QString token;
    Timestamp accepted;
    std::optional<SocialProfileSource> source;
    bool dropped = false;

    bool current()
    {
        if (dropped) {
            return false;
        }
        const std::shared_ptr<SocialProfileResponder> responder = owner.lock();
        bool holds = false;
        try {
            // The window is open at its end: a query accepted at 5 s can be answered until just
            // before 25 s. A test that throws counts as false, and the result is latched below, so
            // an answer that failed once is never sent later.
            holds = responder && !responder->closed_ &&
                    responder->now_() < accepted.plusMicros(answerWindow.count()) && link->current() && source &&
                    socialTestHolds(source->allowed) && source->allowed;
        } catch (...) {
            holds = false;
        }
        dropped = !holds;
        return holds;
    }
};

// now_ is declared before admission_, so it takes its copy of the clock before the argument is
// moved from.
SocialProfileResponder::SocialProfileResponder(wendl::ProtocolNow now) : now_(now), admission_(std::move(now)) {}

bool SocialProfileResponder::accept(SocialProfileLinkPtr link, const ReceivedSocialProfileControl &control,
                                    const SourceFor &source)
{
    if (closed_ || !link || control.method() != SocialProfileMethod::query || control.surface() != link->surface() ||
        link->surface() == ProfileSurface::publicAnnouncement || !link->current()) {
        return false;
    }
    const Timestamp now = now_();
    // Entries leave once their time is reached: a query taken at 5 s is stored with 25 s, so the
    // same key is refused at 24 s and may be taken again at 25 s.
    std::erase_if(answered_, [now](const auto &entry) { return !(entry.second > now); });
    const Key key{link->peer(), int(link->surface()), control.id()};
    if (answered_.contains(key)) {
        return false;
    }
    if (int(answers_.size()) >= maxInFlight || !admission_.claim(socialAdmissionKey(link->surface(), link->peer()))) {
        return false;
    }
    // Recorded only after the limits let the query in, so a throttled query leaves no trace and
    // may be repeated. It is recorded before the source is asked, so a repeat is refused even if
    // the source had nothing to give.
    answered_.emplace(key, now.plusMicros(answerWindow.count()));
    auto answer = std::make_shared<Answer>();
    answer->owner = weak_from_this();
    answer->link = std::move(link);
    answer->token = control.id();
    answer->accepted = now;
    try {
        // An empty or throwing source does not refuse the query: accept() still returns true, but
        // current() is false without a source and no reply goes out.
        answer->source = source ? source() : std::nullopt;
    } catch (...) {
        answer->source.reset();
    }
    const std::uint64_t id = nextAnswer_++;
    answers_.emplace(id, wendl::share(runAnswer(id, std::move(answer))));
    return true;
}

QCoro::Task<> SocialProfileResponder::runAnswer(std::uint64_t id, std::shared_ptr<Answer> answer)
{
    const std::weak_ptr<SocialProfileResponder> weak = weak_from_this();
    // A step of its own, so the in-flight entry exists before the answer can end.
    co_await socialNextStep();
    try {
        if (answer->current()) {
            const SocialProfileSource &source = *answer->source;
            if (source.projection.surface != answer->link->surface()) {
                wendl::raise<wendl::StateError>("Profile source surface mismatch");
            }
            const std::shared_ptr<SocialProfileResponder> responder = weak.lock();
            // Time already spent is taken off the availability: 60 s with 2 s elapsed is sent as
            // 58 s, and nothing is sent when none is left. A clock that ran backwards, or a
            // responder that is gone, gives a negative value and also stops the reply.
            const wendl::Micros elapsed(responder ? (responder->now_().micros() - answer->accepted.micros()) : -1);
            std::optional<wendl::Micros> remaining;
            bool send = elapsed.count() >= 0;
            if (send && source.remainingAvailability) {
                remaining = *source.remainingAvailability - elapsed;
                send = remaining->count() > 0;
            }
            if (send) {
                SocialProfileControl reply = SocialProfileControl::reply(answer->token, source.projection, remaining);
                if (answer->current()) {
                    QCoro::Task<> sending = answer->link->send(std::move(reply), [answer] { return answer->current(); });
                    co_await std::move(sending);
                }
            }
        }
    } catch (...) {
        // Refusals never reach the asker, whose request times out.
    }
    if (const std::shared_ptr<SocialProfileResponder> responder = weak.lock()) {
        responder->answers_.erase(id);
    }
}

wendl::Future<void> SocialProfileResponder::close()
{
    if (!closing_) {
        closed_ = true;
        // The memory of answered keys has no further use, because accept() refuses everything once
        // closed_ is set.
        answered_.clear();
        wendl::Completer<void> done;
        closing_ = done.future();
        runClose(std::move(done));
    }
    return *closing_;
}

QCoro::Task<> SocialProfileResponder::runClose(wendl::Completer<void> done)
{
    // Copied first, as runAnswer() erases its entry from answers_ while this coroutine waits.
    std::vector<wendl::Future<void>> answers;
    for (const auto &[id, answer] : answers_) {
        answers.push_back(answer);
    }
    for (const wendl::Future<void> &answer : answers) {
        co_await answer.settled();
    }
    done.complete();
}

} // namespace wendloper
