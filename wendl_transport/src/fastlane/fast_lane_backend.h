#pragma once

// The contract between the fast-lane coordinator and a medium backend: the preparation of one
// attempt, the lane a backend prepares, the raw link it yields and the failures it may raise.

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "fastlane/fast_lane_capabilities.h"
#include "session/session_incoming.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// The attempt cannot go on now (no window in the foreground, say); ask again later.
class FastLaneDeferred final : public WendlError {
public:
    FastLaneDeferred() : WendlError(QStringLiteral("Fast lane deferred")) {}
    const char *typeName() const noexcept override { return "FastLaneDeferred"; }
};

// The user must approve a network change or grant a permission first.
class FastLaneApprovalRequired final : public WendlError {
public:
    explicit FastLaneApprovalRequired(QString message = QStringLiteral("Fast lane approval required"))
        : WendlError(std::move(message))
    {
    }
    const char *typeName() const noexcept override { return "FastLaneApprovalRequired"; }
};

// The medium's connection to the peer failed, or its temporary network was lost.
class FastLaneConnectionException final : public WendlError {
public:
    explicit FastLaneConnectionException(QString message = QStringLiteral("Fast lane connection failed"))
        : WendlError(std::move(message))
    {
    }
    const char *typeName() const noexcept override { return "FastLaneConnectionException"; }
};

// A raw, unauthenticated byte link to the peer.
class FastLaneLink {
public:
    virtual ~FastLaneLink() = default;
    virtual SessionIncoming &incoming() = 0;
    virtual QCoro::Task<> write(QByteArray bytes) = 0;
    virtual QCoro::Task<> close() = 0;
};

// The peer's parameter maps as they arrive, until the attempt ends.
class FastLaneParameterUpdates : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // Ignored once closed.
    void publish(const Json &parameters);
    // Idempotent.
    void close();
    bool isClosed() const { return closed_; }

Q_SIGNALS:
    void updated(const wendl::Json &parameters);
    void finished();

private:
    bool closed_ = false;
};

// One attempt as the coordinator hands it to a backend.
struct FastLanePreparation {
    QString token;
    FastLaneMedium medium = FastLaneMedium::hotspot;
    FastLaneRole physicalRole = FastLaneRole::connector;
    bool mayPrompt = false;
    bool mayChangeNetwork = false;
    std::optional<QString> networkPromptId;
    QString peerId;
    QString fingerprint;
    std::optional<QString> uniqueId;
    std::optional<QString> fileHash;
    std::optional<qint64> fileSize;
    // The offer's parameters and those received from the peer so far.
    Json parameters = Json::object();
    std::shared_ptr<FastLaneParameterUpdates> parameterUpdates;
    // True while the backend switches the device's Wi-Fi network for this attempt.
    std::function<void(bool changing)> reportNetworkChange;
    // Sends the map to the peer ("fastParameters").
    std::function<QCoro::Task<>(Json parameters)> publishParameters;
};

// A lane a backend prepared: its link once the medium reaches the peer.
class PreparedFastLane {
public:
    virtual ~PreparedFastLane() = default;
    // Fails with the backend's failure kinds.
    virtual Future<std::shared_ptr<FastLaneLink>> connection() = 0;
    // Sent to the peer with "fastReady" when not empty.
    virtual Json parameters() const = 0;
    virtual QCoro::Task<> close() = 0;
};

class FastLaneBackend {
public:
    virtual ~FastLaneBackend() = default;
    virtual QCoro::Task<FastLaneCapabilities> capabilities() = 0;
    virtual QCoro::Task<std::shared_ptr<PreparedFastLane>> prepare(FastLanePreparation preparation) = 0;
    virtual QCoro::Task<> cancel(QString token) = 0;
    virtual QCoro::Task<> close() = 0;
    // Whether createOfferParameters means anything for this backend.
    virtual bool offersParameters() const { return false; }
    virtual QCoro::Task<Json> createOfferParameters(FastLaneMedium) { co_return Json::object(); }
};

} // namespace wendl
