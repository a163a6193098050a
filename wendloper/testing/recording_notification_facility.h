#pragma once

// A notifications facility that records what it is asked and answers as a test sets it up.

#include "platform/notification_facility.h"

#include "core/async.h"
#include "core/errors.h"

#include <QStringList>

#include <optional>
#include <vector>

namespace wendloper {

class RecordingNotificationFacility final : public NotificationFacility {
public:
    // The answer of the next initialisations: a value, or none to leave them unanswered until
    // answerInitialization().
    std::optional<bool> initializeAnswer = true;

    // Initialisations still unanswered end unavailable.
    ~RecordingNotificationFacility() override { answerInitialization(false); }
    bool failShows = false;
    std::optional<QString> launch;

    std::vector<NotificationFacilitySettings> initializations;
    std::vector<NotificationToast> shown;
    std::vector<int> cancelled;
    int disposals = 0;

    QCoro::Task<bool> initialize(NotificationFacilitySettings settings, NotificationTapHandler onTap) override
    {
        initializations.push_back(settings);
        onTap_ = std::move(onTap);
        if (initializeAnswer) {
            co_return *initializeAnswer;
        }
        wendl::Completer<bool> held;
        held_.push_back(held);
        const wendl::Future<bool> answer = held.future();
        co_return co_await answer;
    }
    // Answers the initialisations left unanswered.
    void answerInitialization(bool value)
    {
        std::vector<wendl::Completer<bool>> held = std::move(held_);
        held_.clear();
        for (wendl::Completer<bool> &completer : held) {
            completer.complete(value);
        }
    }
    QCoro::Task<> show(NotificationToast toast) override
    {
        if (failShows) {
            wendl::raise<wendl::StateError>("Toast refused");
        }
        shown.push_back(std::move(toast));
        co_return;
    }
    QCoro::Task<> cancel(int id) override
    {
        cancelled.push_back(id);
        co_return;
    }
    QCoro::Task<std::optional<QString>> launchPayload() override { co_return launch; }
    void stopCallbacks() override { onTap_ = {}; }
    void dispose() override
    {
        ++disposals;
        stopCallbacks();
    }

    // A click on a toast, as the system reports it.
    void tap(const std::optional<QString> &payload)
    {
        if (onTap_) {
            NotificationTapHandler handler = onTap_;
            handler(payload);
        }
    }
    bool listening() const { return static_cast<bool>(onTap_); }

private:
    NotificationTapHandler onTap_;
    std::vector<wendl::Completer<bool>> held_;
};

} // namespace wendloper
