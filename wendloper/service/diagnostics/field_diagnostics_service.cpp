#include "service/diagnostics/field_diagnostics_service.h"

#include "core/async.h"

#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace wendloper {

namespace {

constexpr std::int64_t kMaxTime = std::numeric_limits<std::int32_t>::max();

std::int64_t clampTime(std::int64_t value)
{
    return std::clamp<std::int64_t>(value, 0, kMaxTime);
}

std::optional<std::int64_t> optional(std::optional<int> value)
{
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

} // namespace

FieldDiagnosticsService::FieldDiagnosticsService(wendl::TimeSource &time) : time_(time), startedAt_(time.elapsed()) {}

FieldDiagnosticsService::~FieldDiagnosticsService() = default;

std::int64_t FieldDiagnosticsService::clock() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time_.elapsed() - startedAt_).count();
}

void FieldDiagnosticsService::_add(const char *event, Named named)
{
    if (rows_.size() >= std::size_t(kMaxRows)) {
        rows_.pop_front();
    }
    Row row;
    row.reserve(kColumns);
    row.push_back(clampTime(clock() - testStart_));
    row.push_back(std::nullopt); // the event, kept beside the row
    row.push_back(named.sequence);
    row.push_back(named.latency);
    row.insert(row.end(), {bytesSent_, bytesReceived_, packetsSent_, packetsReceived_});
    if (named.values) {
        row.insert(row.end(), named.values->begin(), named.values->end());
    } else {
        row.insert(row.end(), 8, std::nullopt);
    }
    row.insert(row.end(), {std::int64_t(kProtocolVersion), handshakeStarts_, sessionCount_});
    rows_.emplace_back(event, std::move(row));
    bump();
}

void FieldDiagnosticsService::start()
{
    if (closed() || running()) {
        return;
    }
    clear();
    testStart_ = clock();
    running_ = true;
    _add("start");
    wendl::runDetached(sampleNow(), QStringLiteral("Field test sample"));
    QPointer<FieldDiagnosticsService> self(this);
    timer_ = time_.periodic(kSampleInterval, [self] {
        if (self) {
            wendl::runDetached(self->sampleNow(), QStringLiteral("Field test sample"));
        }
    });
}

void FieldDiagnosticsService::stop()
{
    if (closed() || !running()) {
        return;
    }
    _add("stop");
    running_ = false;
    timer_.reset();
    pending_.clear();
    delivered_.clear();
    bump();
}

void FieldDiagnosticsService::clear()
{
    if (closed()) {
        return;
    }
    rows_.clear();
    pending_.clear();
    delivered_.clear();
    latencies_.clear();
    testStart_ = clock();
    bytesSent_ = bytesReceived_ = packetsSent_ = packetsReceived_ = 0;
    deliveredCount_ = 0;
    deliverySequence_ = 0;
    handshakeStarts_ = 0;
    sessionCount_ = 0;
    handshakeBaseline_.reset();
    bump();
}

QCoro::Task<> FieldDiagnosticsService::sampleNow()
{
    if (closed() || !running() || sampling_) {
        co_return;
    }
    sampling_ = true;
    QPointer<FieldDiagnosticsService> self(this);
    if (const Sampler sampler = sampler_) {
        try {
            co_await sampler();
        } catch (...) {
            // A failing sampler gives no row; the next tick tries again.
        }
    }
    if (self) {
        self->sampling_ = false;
    }
}

void FieldDiagnosticsService::sample(const TransportDiagnosticsSample &reading)
{
    if (closed() || !running()) {
        return;
    }
    if (!handshakeBaseline_) {
        handshakeBaseline_ = reading.meshHandshakeStarts;
    }
    handshakeStarts_ = clampTime(reading.meshHandshakeStarts - *handshakeBaseline_);
    sessionCount_ = reading.meshNoiseSessions;
    std::optional<std::int64_t> charging;
    if (reading.charging) {
        charging = *reading.charging ? 1 : 0;
    }
    Named named;
    named.values = std::array<std::optional<std::int64_t>, 8>{
        std::int64_t(reading.slowLinks), std::int64_t(reading.fastLinks), std::int64_t(reading.neighbours),
        std::int64_t(reading.relayedPeers), std::int64_t(reading.queued), optional(reading.batteryPercent),
        charging, reading.maximumRouteHops};
    _add("sample", named);
}

void FieldDiagnosticsService::blePacket(bool outgoing, int bytes)
{
    if (closed() || !running() || bytes <= 0) {
        return;
    }
    if (outgoing) {
        bytesSent_ += bytes;
        ++packetsSent_;
    } else {
        bytesReceived_ += bytes;
        ++packetsReceived_;
    }
}

void FieldDiagnosticsService::beginDelivery(const QString &messageId)
{
    if (closed() || !running() || delivered_.contains(messageId) || pending_.contains(messageId)) {
        return;
    }
    if (pending_.size() >= std::size_t(kMaxPendingDeliveries)) {
        pending_.erase(pending_.begin());
    }
    pending_.insert({messageId, Pending{++deliverySequence_, clock()}});
}

void FieldDiagnosticsService::completeDelivery(const QString &messageId)
{
    if (closed() || !running()) {
        return;
    }
    const auto found = pending_.find(messageId);
    if (found == pending_.end()) {
        return;
    }
    const Pending entry = found->second;
    pending_.erase(found);
    const std::int64_t latency = clampTime(clock() - entry.start);
    ++deliveredCount_;
    latencies_.push_back(latency);
    if (latencies_.size() > std::size_t(kMaxLatencies)) {
        latencies_.pop_front();
    }
    delivered_.insert(messageId);
    if (delivered_.size() > std::size_t(kMaxDeliveredIds)) {
        delivered_.erase(delivered_.begin());
    }
    Named named;
    named.sequence = entry.sequence;
    named.latency = latency;
    _add("delivered", named);
}

std::optional<std::int64_t> FieldDiagnosticsService::medianMilliseconds() const
{
    if (latencies_.empty()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> sorted(latencies_.begin(), latencies_.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n % 2 == 1) {
        return sorted[n / 2];
    }
    // The mean rounded half away from zero; latencies are never negative.
    const std::int64_t sum = sorted[n / 2 - 1] + sorted[n / 2];
    return (sum + 1) / 2;
}

QString FieldDiagnosticsService::exportCsv() const
{
    QStringList lines;
    lines.reserve(int(rows_.size()) + 1);
    lines.append(QString::fromLatin1(kHeader));
    for (const auto &[event, row] : rows_) {
        QStringList fields;
        fields.reserve(kColumns);
        for (int column = 0; column < kColumns; ++column) {
            if (column == 1) {
                fields.append(QString::fromLatin1(event));
            } else {
                fields.append(row[column] ? QString::number(*row[column]) : QString());
            }
        }
        lines.append(fields.join(QLatin1Char(',')));
    }
    return lines.join(QStringLiteral("\r\n"));
}

QCoro::Task<> FieldDiagnosticsService::onClose()
{
    if (closed()) {
        co_return;
    }
    stop();
    rows_.clear();
    latencies_.clear();
    sampler_ = {};
    timer_.reset();
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
