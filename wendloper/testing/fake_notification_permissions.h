#pragma once

#include "service/shell/notification_permissions.h"

#include "core/async.h"
#include "core/errors.h"

#include <optional>

namespace wendloper {

// A platform with a notification permission dialog. The test sets the answers; a request can
// be held until answer() and made to fail.
class FakeNotificationPermissions final : public NotificationPermissions {
public:
    bool canRequestPermission() const override { return canRequest; }

    QCoro::Task<std::optional<bool>> permissionGranted() override
    {
        if (failQueries) {
            wendl::raise<wendl::StateError>("Notifications unavailable");
        }
        co_return granted;
    }

    QCoro::Task<std::optional<bool>> requestPermission() override
    {
        ++requests;
        if (failQueries) {
            wendl::raise<wendl::StateError>("Notifications unavailable");
        }
        if (holdRequests) {
            held_.emplace();
            const wendl::Future<std::optional<bool>> answer = held_->future();
            std::optional<bool> given = co_await answer;
            co_return given;
        }
        co_return requestAnswer;
    }

    QCoro::Task<> openPermissionSettings() override
    {
        ++settingsOpened;
        co_return;
    }

    // Completes the held request.
    void answer(std::optional<bool> given)
    {
        if (held_) {
            auto completer = *held_;
            held_.reset();
            completer.complete(given);
        }
    }
    bool requestHeld() const { return held_.has_value(); }

    bool canRequest = true;
    bool failQueries = false;
    bool holdRequests = false;
    // permissionGranted's answer.
    std::optional<bool> granted = false;
    // requestPermission's answer when not held.
    std::optional<bool> requestAnswer = true;
    int requests = 0;
    int settingsOpened = 0;

private:
    std::optional<wendl::Completer<std::optional<bool>>> held_;
};

} // namespace wendloper
