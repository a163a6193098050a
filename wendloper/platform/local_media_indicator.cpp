/*
 * Drives one local media purpose through the runner's channel: present, beforeCapture for a
 * monitor, active, then recording marks. Each of these steps checks ownership and the caller's
 * currency before its call and again after the reply, since a stop or a replacement can happen
 * during the wait. requestStop bars further steps and runs the stop callback;
 * releaseAfterMediaStopped gives up the owner's slot. A recording mark must be hidden before that
 * release, which is otherwise refused.
 */
#include "platform/local_media_indicator.h"

#include "platform/local_media_indicators.h"

#include "codec/inventory_ids.h"

#include <QVariantMap>

namespace wendloper {

namespace {

// An empty callback or one that throws counts as no longer current.
bool holds(const MediaCurrency &current)
{
    try {
        return current && current();
    } catch (...) {
        return false;
    }
}

// Only the boolean true counts as the runner's confirmation.
bool confirmed(const QVariant &reply)
{
    return reply.typeId() == QMetaType::Bool && reply.toBool();
}

// Tests the type first because toLongLong would also convert the text "2" or a double; only a true
// integer 2 passes.
bool isTwo(const QVariant &reply)
{
    switch (reply.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return reply.toLongLong() == 2;
    default:
        return false;
    }
}

[[noreturn]] void refuse(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

} // namespace

LocalMediaIndicator::LocalMediaIndicator(LocalMediaIndicators &owner, wendl::Liveness::Watch ownerAlive,
                                         QString token, QString account, bool monitor, StopCallback onStop)
    : owner_(owner), ownerAlive_(std::move(ownerAlive)), token_(std::move(token)), account_(std::move(account)),
      monitor_(monitor), onStop_(std::move(onStop))
{
}

bool LocalMediaIndicator::isCurrentOfOwner() const
{
    // The owner is held by plain reference, so the watch must be asked before owner_ is touched.
    // Comparing the pointer ends this indicator's standing as soon as the owner holds another one.
    return ownerAlive_.alive() && owner_.current_.get() == this;
}

bool LocalMediaIndicator::owns() const
{
    // Stricter than isCurrentOfOwner, since a requested stop ends it too. hideRecording and
    // runRelease use the weaker test so that they still work after a stop.
    return isCurrentOfOwner() && !stopRequested_ && !owner_.disposed_;
}

QVariantMap LocalMediaIndicator::binding() const
{
    return {{QStringLiteral("token"), token_}, {QStringLiteral("account"), account_}};
}

void LocalMediaIndicator::retireIndication()
{
    // The indication is retired but not dropped here, so holders of the shared pointer see it end.
    if (indication_) {
        indication_->retire();
    }
}

bool LocalMediaIndicator::markHolds(const QString &recordingToken, MonitorRecordingKind kind) const
{
    // With no mark held any token may start one. A held mark admits only the same token and kind,
    // so another recording must wait for hideRecording.
    return !recordingToken_ || (*recordingToken_ == recordingToken && recordingKind_ == kind);
}

QCoro::Task<> LocalMediaIndicator::present(LocalMediaPresentation presentation, MediaCurrency current)
{
    const auto self = shared_from_this();
    if (!owns() || presented_ || !presentation.normalMode || !holds(current) || (presentation.camera && !monitor_)) {
        refuse("Local media indicator unavailable");
    }
    // Set before the call, so a second present is refused while the first still waits. It stays
    // set if the reply fails, because the runner may have shown something that runRelease must
    // then take back.
    presented_ = true;
    QVariantMap arguments = binding();
    arguments.insert(QStringLiteral("role"), monitor_ ? QStringLiteral("monitor") : QStringLiteral("listener"));
    arguments.insert(QStringLiteral("normalMode"), presentation.normalMode);
    arguments.insert(QStringLiteral("title"), presentation.title);
    arguments.insert(QStringLiteral("body"), presentation.body);
    arguments.insert(QStringLiteral("stop"), presentation.stop);
    arguments.insert(QStringLiteral("stopping"), presentation.stopping);
    arguments.insert(QStringLiteral("rtl"), presentation.rtl);
    arguments.insert(QStringLiteral("camera"), presentation.camera && monitor_);
    const QVariant reply = co_await owner_.channel_.invokeMethod(QStringLiteral("present"), arguments);
    // A refusal here leaves shown_ false, which bars every later step that needs it.
    if (!confirmed(reply) || !owns() || !holds(current)) {
        refuse("Local media presentation retired");
    }
    shown_ = true;
}

QCoro::Task<> LocalMediaIndicator::beforeCapture(MediaCurrency current)
{
    const auto self = shared_from_this();
    if (!monitor_ || !shown_ || !owns() || !holds(current)) {
        refuse("Local microphone purpose unavailable");
    }
    // Success sets no flag, so active can't tell whether this step ran; the caller must keep the
    // order.
    const QVariant reply = co_await owner_.channel_.invokeMethod(QStringLiteral("capture"), binding());
    if (!confirmed(reply) || !owns() || !holds(current)) {
        refuse("Local microphone purpose retired");
    }
}

QCoro::Task<> LocalMediaIndicator::active(MediaCurrency current)
{
    const auto self = shared_from_this();
    if (!shown_ || !owns() || !holds(current)) {
        refuse("Local media purpose unavailable");
    }
    const QVariant reply = co_await owner_.channel_.invokeMethod(QStringLiteral("active"), binding());
    if (!confirmed(reply) || !owns() || !holds(current)) {
        refuse("Local media purpose retired");
    }
    // showRecording needs this flag, so no recording can be marked before the runner has confirmed
    // the active state.
    active_ = true;
}

QCoro::Task<bool> LocalMediaIndicator::refresh()
{
    const auto self = shared_from_this();
    if (!shown_ || !owns()) {
        co_return false;
    }
    const QVariant reply = co_await owner_.channel_.invokeMethod(QStringLiteral("state"), binding());
    // An unconfirmed state stops the media: while still owning, this waits for the stop callback
    // to end and then gives false. If ownership was lost during the call, no stop is requested
    // from here.
    if (!confirmed(reply)) {
        if (owns()) {
            wendl::Future<void> stopping = requestStop();
            co_await stopping;
        }
        co_return false;
    }
    co_return owns();
}

QCoro::Task<> LocalMediaIndicator::showRecording(QString body, MediaCurrency current, MonitorRecordingKind kind,
                                                 QString recordingToken)
{
    const auto self = shared_from_this();
    // Tested before the first call and again after the capability query, as another recording may
    // take the mark during that wait.
    const auto standing = [this, &current, &recordingToken, kind] {
        return active_ && shown_ && owns() && holds(current) && markHolds(recordingToken, kind);
    };
    if (!standing()) {
        refuse("Recording indicator unavailable");
    }
    // Both ids as a record request of the monitor signal carries them.
    wendl::InventoryIds::pack({token_, recordingToken});
    // Only audioVideo asks for the capability and sends recordingKind; another kind goes out
    // without that field.
    const bool typed = kind == MonitorRecordingKind::audioVideo;
    if (typed) {
        const QVariant capabilities =
            co_await owner_.channel_.invokeMethod(QStringLiteral("recordingCapabilities"), QVariant());
        if (!isTwo(capabilities) || !standing()) {
            refuse("Typed recording indication unavailable");
        }
    }
    // Recorded before the call: if the reply fails or isn't confirmed, the mark still counts as
    // held. runRelease then refuses until hideRecording has cleared it with this token.
    recordingKind_ = kind;
    recordingToken_ = recordingToken;
    QVariantMap arguments = binding();
    arguments.insert(QStringLiteral("recordingToken"), recordingToken);
    if (typed) {
        arguments.insert(QStringLiteral("recordingKind"), QStringLiteral("audioVideo"));
    }
    arguments.insert(QStringLiteral("body"), body);
    arguments.insert(QStringLiteral("on"), true);
    const QVariant reply = co_await owner_.channel_.invokeMethod(QStringLiteral("recording"), arguments);
    // The token is compared again because hideRecording may have cleared it while the reply was
    // pending.
    if (!confirmed(reply) || !owns() || !holds(current) || recordingToken_ != recordingToken) {
        refuse("Recording indicator not confirmed");
    }
    // A repeated call for the same mark sends the new body but keeps the existing indication, so
    // its holders aren't cut off.
    if (!indication_) {
        // The indicator owns the indication, so a strong pointer in its callback would keep both
        // alive. The callback judges the state at the moment it is asked.
        const std::weak_ptr<LocalMediaIndicator> weak = self;
        indication_ = std::make_shared<LocalRecordingIndication>(token_, account_, recordingToken, kind,
                                                                 [weak, recordingToken] {
                                                                     const auto indicator = weak.lock();
                                                                     return indicator && indicator->owns() &&
                                                                            indicator->active_ && indicator->shown_ &&
                                                                            indicator->recordingToken_ == recordingToken;
                                                                 });
    }
}

QCoro::Task<> LocalMediaIndicator::hideRecording(QString recordingToken)
{
    const auto self = shared_from_this();
    // Another token returns quietly, so a late hide can't remove a newer recording's mark. The
    // weaker ownership test lets a mark be hidden after a stop was requested.
    if (!isCurrentOfOwner() || recordingToken_ != recordingToken) {
        co_return;
    }
    QVariantMap arguments = binding();
    arguments.insert(QStringLiteral("recordingToken"), recordingToken);
    if (recordingKind_ == MonitorRecordingKind::audioVideo) {
        arguments.insert(QStringLiteral("recordingKind"), QStringLiteral("audioVideo"));
    }
    arguments.insert(QStringLiteral("on"), false);
    const QVariant reply = co_await owner_.channel_.invokeMethod(QStringLiteral("recording"), arguments);
    // Without confirmation the token is kept, so the hide can be tried again and the release stays
    // barred.
    if (!confirmed(reply)) {
        refuse("Recording indicator release uncertain");
    }
    // Another hide may have cleared the mark during the wait, and a new recording may hold it now.
    if (recordingToken_ == recordingToken) {
        retireIndication();
        indication_.reset();
        recordingToken_.reset();
    }
}

std::shared_ptr<LocalRecordingIndication> LocalMediaIndicator::recordingIndication() const
{
    // A retired indication is withheld even while the object still exists.
    if (!indication_ || !indication_->current()) {
        return nullptr;
    }
    return indication_;
}

wendl::Future<void> LocalMediaIndicator::requestStop()
{
    // Takes effect at once, before the callback runs, so steps waiting for a reply fail their next
    // ownership check.
    stopRequested_ = true;
    retireIndication();
    if (stopDone_) {
        return wendl::Future<void>::ready();
    }
    return stopping_.run([self = shared_from_this()] { return self->runStop(); });
}

QCoro::Task<> LocalMediaIndicator::runStop()
{
    if (onStop_) {
        QCoro::Task<> stopping = onStop_();
        co_await std::move(stopping);
    }
    // Reached only when the callback ended without an exception; after a failure a later
    // requestStop goes through stopping_ again.
    stopDone_ = true;
}

wendl::Future<void> LocalMediaIndicator::releaseAfterMediaStopped()
{
    // Bars further steps like requestStop but doesn't run onStop_; the caller must have stopped
    // the media already.
    stopRequested_ = true;
    retireIndication();
    return releasing_.run([self = shared_from_this()] { return self->runRelease(); });
}

QCoro::Task<> LocalMediaIndicator::runRelease()
{
    // An indicator that was replaced, or whose owner is gone, has nothing to release and succeeds
    // silently.
    if (!isCurrentOfOwner()) {
        co_return;
    }
    if (recordingToken_) {
        refuse("Recording still owned");
    }
    if (presented_) {
        const QVariant ignored = co_await owner_.channel_.invokeMethod(QStringLiteral("release"), binding());
        Q_UNUSED(ignored);
        // Cleared only after the call has returned, so a release that threw is sent again on the
        // next attempt.
        presented_ = false;
    }
    // The owner may have gone or taken another indicator during the wait, and that one must not be
    // dropped.
    if (isCurrentOfOwner()) {
        owner_.current_.reset();
    }
}

} // namespace wendloper
