#pragma once

// The field test recorder: while the user runs a test, one row every 15 seconds with link, route,
// queue, battery and protocol counters, plus a row for every start, stop and measured private
// message delivery, all in memory, exported as CSV. No row holds a name, message, key or location.

#include "service/core/app_lifecycle.h"
#include "service/messaging/delivery_measurements.h"

#include "core/time_source.h"

#include <QProperty>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

namespace wendloper {

// One reading of the sampler: the router's figures, the battery and the transport's handshake and
// session counts.
struct TransportDiagnosticsSample {
    int slowLinks = 0; // Bluetooth links
    int fastLinks = 0; // local-network links
    int neighbours = 0;
    int relayedPeers = 0;
    int queued = 0;
    std::optional<int> batteryPercent;
    std::optional<bool> charging;
    std::optional<std::int64_t> maximumRouteHops;
    // Started mesh handshakes, a running total of the transport.
    std::int64_t meshHandshakeStarts = 0;
    std::int64_t meshNoiseSessions = 0;
};

class FieldDiagnosticsService final : public AppLifecycle, public DeliveryMeasurements {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged BINDABLE bindableRunning)
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged BINDABLE bindableRevision)

public:
    using Sampler = std::function<QCoro::Task<>()>;
    using Row = std::vector<std::optional<std::int64_t>>;

    static constexpr int kMaxRows = 2000;
    static constexpr int kMaxPendingDeliveries = 512;
    static constexpr int kMaxDeliveredIds = 512;
    static constexpr int kMaxLatencies = 512;
    static constexpr int kColumns = 19;
    static constexpr int kProtocolVersion = 4;
    static constexpr wendl::Micros kSampleInterval = std::chrono::seconds(15);
    static constexpr const char *kHeader =
        "elapsed_ms,event,sequence,delivery_ms,ble_tx_bytes,ble_rx_bytes,ble_tx_fragments,ble_rx_fragments,"
        "ble_links,fast_links,neighbours,relayed_peers,pending,battery_percent,charging,max_route_hops,"
        "protocol_version,mesh_handshake_starts,mesh_noise_sessions";

    // Its clock starts at construction; `time` must outlive the service.
    explicit FieldDiagnosticsService(wendl::TimeSource &time);
    ~FieldDiagnosticsService() override;

    void start();
    void stop();
    void clear();
    // Runs the sampler once while running and not already sampling; never fails.
    QCoro::Task<> sampleNow();
    void sample(const TransportDiagnosticsSample &reading);
    void blePacket(bool outgoing, int bytes);
    void beginDelivery(const QString &messageId) override;
    void completeDelivery(const QString &messageId) override;
    // Installed by the transport at the end of its initialisation; empty removes it.
    void setSampler(Sampler sampler) { sampler_ = std::move(sampler); }

    int rowCount() const { return int(rows_.size()); }
    std::optional<std::int64_t> medianMilliseconds() const;
    QString exportCsv() const;

    bool running() const { return running_.value(); }
    int revision() const { return revision_.value(); }
    QBindable<bool> bindableRunning() { return &running_; }
    QBindable<int> bindableRevision() { return &revision_; }
    std::int64_t bytesSent() const { return bytesSent_; }
    std::int64_t bytesReceived() const { return bytesReceived_; }
    std::int64_t deliveredCount() const { return deliveredCount_; }

    QCoro::Task<> onClose() override;

Q_SIGNALS:
    void runningChanged();
    void revisionChanged();

private:
    struct Pending {
        std::int64_t sequence = 0;
        std::int64_t start = 0;
    };
    struct Named {
        std::optional<std::int64_t> sequence;
        std::optional<std::int64_t> latency;
        std::optional<std::array<std::optional<std::int64_t>, 8>> values;
    };

    std::int64_t clock() const;
    void _add(const char *event, Named named = {});
    void bump() { revision_ = revision_.value() + 1; }

    wendl::TimeSource &time_;
    const wendl::Micros startedAt_;
    Sampler sampler_;
    bool sampling_ = false;
    std::unique_ptr<wendl::Timer> timer_;
    // Events of the rows, beside them: the rows hold integers only.
    std::deque<std::pair<const char *, Row>> rows_;
    tsl::ordered_map<QString, Pending> pending_;
    tsl::ordered_set<QString> delivered_;
    std::deque<std::int64_t> latencies_;
    std::int64_t testStart_ = 0;
    std::int64_t deliverySequence_ = 0;
    std::int64_t bytesSent_ = 0;
    std::int64_t bytesReceived_ = 0;
    std::int64_t packetsSent_ = 0;
    std::int64_t packetsReceived_ = 0;
    std::int64_t deliveredCount_ = 0;
    std::optional<std::int64_t> handshakeBaseline_;
    std::int64_t handshakeStarts_ = 0;
    std::int64_t sessionCount_ = 0;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(FieldDiagnosticsService, bool, running_, false,
                                         &FieldDiagnosticsService::runningChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(FieldDiagnosticsService, int, revision_, 0,
                                         &FieldDiagnosticsService::revisionChanged)
};

} // namespace wendloper
