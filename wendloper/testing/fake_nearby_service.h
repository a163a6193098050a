#pragma once

// The nearby-connections facility in memory: what was sent to and disconnected from each
// endpoint, the connection requests with their handlers, and the accepted endpoints with their
// payload handlers. Each operation may be told to fail.

#include "service/messaging/nearby_connection_service.h"

#include "core/async.h"
#include "core/errors.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace wendloper {

class FakeNearbyService final : public NearbyConnectionService {
public:
    struct Request {
        QString endpointName;
        QString endpointId;
        NearbyConnectionHandlers handlers;
    };

    QCoro::Task<> sendBytesPayload(QString endpointId, QByteArray bytes) override
    {
        if (sendError) {
            throw wendl::StateError(*sendError);
        }
        sent.emplace_back(endpointId, bytes);
        if (onSend) {
            co_await onSend(std::move(endpointId), std::move(bytes));
        }
    }

    QCoro::Task<> disconnectFromEndpoint(QString endpointId) override
    {
        disconnected.push_back(endpointId);
        if (disconnectError) {
            throw wendl::StateError(*disconnectError);
        }
        co_return;
    }

    QCoro::Task<> requestConnection(QString endpointName, QString endpointId,
                                    NearbyConnectionHandlers handlers) override
    {
        requests.push_back(Request{std::move(endpointName), std::move(endpointId), std::move(handlers)});
        if (requestAnswer) {
            const wendl::Future<void> answer = requestAnswer->future();
            co_await answer;
        }
        if (requestError) {
            throw wendl::StateError(*requestError);
        }
    }

    QCoro::Task<> acceptConnection(QString endpointId, NearbyPayloadHandlers handlers) override
    {
        if (acceptError) {
            throw wendl::StateError(*acceptError);
        }
        accepted.emplace_back(std::move(endpointId), std::move(handlers));
        co_return;
    }

    QCoro::Task<> rejectConnection(QString endpointId) override
    {
        rejected.push_back(std::move(endpointId));
        co_return;
    }

    bool linkAuthenticated(const QString &endpointId) const override
    {
        return authenticated.contains(endpointId);
    }

    // The payloads sent to one endpoint, in order.
    std::vector<QByteArray> sentTo(const QString &endpointId) const
    {
        std::vector<QByteArray> payloads;
        for (const auto &[endpoint, bytes] : sent) {
            if (endpoint == endpointId) {
                payloads.push_back(bytes);
            }
        }
        return payloads;
    }

    std::vector<std::pair<QString, QByteArray>> sent;
    // Runs after each recorded send: a link to the other side.
    std::function<QCoro::Task<>(QString endpointId, QByteArray bytes)> onSend;
    // Endpoints whose link counts as authenticated.
    std::set<QString> authenticated;
    std::vector<QString> disconnected;
    std::vector<Request> requests;
    std::vector<std::pair<QString, NearbyPayloadHandlers>> accepted;
    std::vector<QString> rejected;
    std::optional<QString> acceptError;
    std::optional<QString> sendError;
    std::optional<QString> disconnectError;
    std::optional<QString> requestError;
    // When set, requests wait for it.
    std::optional<wendl::Completer<void>> requestAnswer;
};

} // namespace wendloper
