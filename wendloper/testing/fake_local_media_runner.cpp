/*
 * Plays the native end of the local-media channel: a handler set in the constructor passes each
 * call through answer to dispatch, which checks it and changes the one stored presentation. A
 * failed check throws Refused, which answer turns into a platform error. The normal order is
 * present, capture for a monitor, active, recording on and off, then release, and each step after
 * present must carry the token and account given there. No timer runs: expiry takes effect only
 * when a later call examines the presentation.
 */
#include "testing/fake_local_media_runner.h"

#include "core/async.h"
#include "platform/local_recording_indication.h"

#include <QRegularExpression>
#include <QVariantMap>

namespace wendloper {

namespace {

// Stays inside this file: require throws it and answer catches it. The error for an unknown method
// is a different type, so it passes that catch.
struct Refused {};

void require(bool condition)
{
    if (!condition) {
        throw Refused{};
    }
}

QString text(const QVariantMap &arguments, const char *key)
{
    // A missing key yields an invalid variant, so absent and mistyped entries are refused alike.
    // The type is checked before reading because toString would turn the number 5 into "5".
    const QVariant value = arguments.value(QLatin1String(key));
    require(value.typeId() == QMetaType::QString);
    return value.toString();
}

bool flag(const QVariantMap &arguments, const char *key)
{
    // The same strictness for booleans: 1 or "true" is refused, though toBool would convert
    // either.
    const QVariant value = arguments.value(QLatin1String(key));
    require(value.typeId() == QMetaType::Bool);
    return value.toBool();
}

bool isToken(const QString &token)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
    return pattern.match(token).hasMatch();
}

// 1 to 1024 UTF-8 bytes, at most 256 UTF-16 units, no NUL, something above U+0020.
bool shownText(const QString &value)
{
    if (value.isEmpty() || value.size() > 256 || value.toUtf8().size() > 1024 || value.contains(QChar(0))) {
        return false;
    }
    // One character above U+0020 is enough, so " a" passes while a text of spaces, tabs and line
    // breaks does not.
    for (const QChar c : value) {
        if (c.unicode() > 0x20) {
            return true;
        }
    }
    return false;
}

QString shownEntry(const QVariantMap &arguments, const char *key)
{
    const QString value = text(arguments, key);
    require(shownText(value));
    return value;
}

} // namespace

FakeLocalMediaRunner::FakeLocalMediaRunner(platform::InProcessPlatformChannels &channels, wendl::TimeSource &time)
    : channels_(channels), time_(time)
{
    // The handler holds a bare pointer to this object, and the destructor uses the channels again,
    // so the channels must outlive the runner.
    channels_.setNativeHandler(QString::fromLatin1(kChannel), [this](QString method, QVariant arguments) {
        return answer(std::move(method), std::move(arguments));
    });
}

FakeLocalMediaRunner::~FakeLocalMediaRunner()
{
    // Replaces the function that captured this object, which the channels could otherwise still
    // call after its destruction.
    channels_.setNativeHandler(QString::fromLatin1(kChannel), {});
}

QCoro::Task<QVariant> FakeLocalMediaRunner::answer(QString method, QVariant arguments)
{
    // Recorded before any check, so refused and unknown methods appear in the list too.
    calls.append(method);
    QVariant reply;
    try {
        reply = dispatch(method, arguments);
    } catch (const Refused &) {
        platform::raisePlatformError(QStringLiteral("UNAVAILABLE"), QStringLiteral("Local media unavailable"));
    }
    // The override replaces the reply only, after dispatch has changed the state: with "present"
    // mapped to false the caller reads false, yet the presentation is stored.
    if (replies.contains(method)) {
        reply = replies.value(method);
    }
    co_return reply;
}

QVariant FakeLocalMediaRunner::dispatch(const QString &method, const QVariant &arguments)
{
    if (method == QLatin1String("recordingCapabilities")) {
        return 2;
    }
    static const QStringList known{QStringLiteral("present"), QStringLiteral("capture"), QStringLiteral("active"),
                                   QStringLiteral("state"),   QStringLiteral("recording"), QStringLiteral("release")};
    // An unknown name is told apart from a refusal, and before its arguments are looked at.
    if (!known.contains(method)) {
        wendl::raise<platform::MissingChannelHandlerError>(QStringLiteral("Not implemented: ") + method);
    }
    require(arguments.typeId() == QMetaType::QVariantMap);
    const QVariantMap named = arguments.toMap();
    if (method == QLatin1String("present")) {
        // A second "present" is refused until the first is released. A missing normalMode is an
        // invalid variant, which does not equal true, so it is refused as well.
        require(!presentation_ && desktopAvailable && arguments.toMap().value(QStringLiteral("normalMode")) == true);
        // Filled as a local and stored only after the last check, so a refused "present" leaves
        // nothing behind.
        Presentation made;
        made.role = text(named, "role");
        require(made.role == QLatin1String("monitor") || made.role == QLatin1String("listener"));
        if (named.contains(QStringLiteral("rtl"))) {
            // The entry is optional and only its type matters here; the value is dropped.
            flag(named, "rtl");
        }
        made.token = text(named, "token");
        require(isToken(made.token));
        made.account = shownEntry(named, "account");
        for (const char *key : {"title", "body", "stop", "stopping"}) {
            made.texts.insert(QLatin1String(key), shownEntry(named, key));
        }
        made.presentedAtMs = time_.elapsed().count() / 1000;
        presentation_ = made;
        return true;
    }
    if (method == QLatin1String("release")) {
        // Releasing when nothing is shown succeeds without reading the token, so a repeated
        // release does no harm and uses up none of releaseFailures.
        if (!presentation_) {
            return {};
        }
        if (releaseFailures > 0) {
            --releaseFailures;
            throw Refused{};
        }
        // Release skips the validity check, so a retired or expired presentation can still be
        // taken down, but its recording mark has to be off first.
        Presentation &presentation = bound(named);
        require(!presentation.recordingToken);
        presentation_.reset();
        return {};
    }
    Presentation &presentation = bound(named);
    if (method == QLatin1String("state")) {
        return state(presentation);
    }
    if (method == QLatin1String("capture")) {
        // The validity check stands first because it has effects: an expired presentation is
        // retired and its stop sent even if a later condition would refuse the call anyway.
        require(sound(presentation) && presentation.role == QLatin1String("monitor") && !presentation.captured &&
                !presentation.active);
        presentation.captured = true;
        return true;
    }
    if (method == QLatin1String("active")) {
        // A listener may go straight from present to active, while a monitor must have captured
        // first.
        require(sound(presentation) && !presentation.active &&
                (presentation.role == QLatin1String("listener") || presentation.captured));
        presentation.active = true;
        return true;
    }
    // Only "recording" is left here. A name added to the known list without a branch of its own
    // above would end up in this call.
    return recording(presentation, named);
}

FakeLocalMediaRunner::Presentation &FakeLocalMediaRunner::bound(const QVariantMap &arguments)
{
    // Must come before the comparison, which dereferences the optional.
    require(presentation_.has_value());
    require(text(arguments, "token") == presentation_->token && text(arguments, "account") == presentation_->account);
    return *presentation_;
}

bool FakeLocalMediaRunner::valid(Presentation &presentation)
{
    // Age counts only until the presentation is active: at 19,999 ms it still holds, at 20,000 ms
    // it does not. Losing the desktop ends an active one too.
    const std::int64_t age = time_.elapsed().count() / 1000 - presentation.presentedAtMs;
    return !presentation.retired && desktopAvailable && (presentation.active || age <= kActiveWindowMs);
}

bool FakeLocalMediaRunner::sound(Presentation &presentation)
{
    if (valid(presentation)) {
        return true;
    }
    // Retirement is permanent: a presentation found invalid while the desktop was away stays
    // invalid after it returns.
    presentation.retired = true;
    sendStopFor(presentation);
    return false;
}

QVariant FakeLocalMediaRunner::state(Presentation &presentation)
{
    return sound(presentation);
}

QVariant FakeLocalMediaRunner::recording(Presentation &presentation, const QVariantMap &arguments)
{
    const QString token = text(arguments, "recordingToken");
    require(isToken(token));
    QString kind = QStringLiteral("audio");
    if (arguments.contains(QStringLiteral("recordingKind"))) {
        kind = text(arguments, "recordingKind");
    }
    require(kind == QLatin1String("audio") || kind == QLatin1String("audioVideo"));
    // The kind is fixed while a mark is set, for switching off as well: an "off" without
    // recordingKind counts as "audio" and is refused against an "audioVideo" mark.
    if (presentation.recordingToken) {
        require(presentation.recordingKind == kind);
    }
    if (flag(arguments, "on")) {
        const QString body = shownEntry(arguments, "body");
        require(sound(presentation) && presentation.active);
        // Repeating "on" with the same token is accepted and replaces the body; another token has
        // to wait until the mark is off.
        require(!presentation.recordingToken || *presentation.recordingToken == token);
        presentation.recordingToken = token;
        presentation.recordingKind = kind;
        presentation.recordingBody = body;
        return true;
    }
    // Switching off without a mark succeeds whatever token is given. This path does not check
    // validity, so a retired presentation can still clear its mark and then be released.
    if (!presentation.recordingToken) {
        return true;
    }
    require(*presentation.recordingToken == token);
    presentation.recordingToken.reset();
    return true;
}

std::shared_ptr<RecordingPermissionLookup> FakeLocalMediaRunner::recordingPermission()
{
    // The lookup reads the state at each question through a bare pointer, so it must not be used
    // after the runner is gone. It asks valid rather than sound, so a question never retires the
    // presentation or sends a stop.
    return std::make_shared<RecordingPermissionLookup>(
        [this](const LocalRecordingIndication &indication, MonitorRecordingKind kind) {
            if (!presentation_) {
                return false;
            }
            Presentation &shown = *presentation_;
            const QString kindName =
                kind == MonitorRecordingKind::audioVideo ? QStringLiteral("audioVideo") : QStringLiteral("audio");
            return shown.role == QLatin1String("listener") && shown.active && valid(shown) && !shown.stopSent &&
                   shown.token == indication.localMediaToken() && shown.account == indication.localMediaAccount() &&
                   shown.recordingToken == indication.localRecordingToken() && shown.recordingKind == kindName;
        });
}

void FakeLocalMediaRunner::sendStopFor(Presentation &presentation)
{
    if (presentation.stopSent) {
        return;
    }
    // Set before the call starts, so anything that call leads to cannot send a second stop for
    // this binding.
    presentation.stopSent = true;
    ++stopsSent;
    // The binding is copied, and the coroutine takes it and the channels as parameters, which live
    // in its frame. Lambda captures would die with the temporary closure, and the presentation may
    // be released while the call is still waiting.
    QVariantMap binding{{QStringLiteral("token"), presentation.token},
                        {QStringLiteral("account"), presentation.account}};
    // The application's reply is not used; the call runs on by itself.
    wendl::runDetached(
        [](platform::InProcessPlatformChannels *channels, QVariantMap binding) -> QCoro::Task<> {
            QCoro::Task<QVariant> call = channels->callApplication(QString::fromLatin1(kChannel),
                                                                   QStringLiteral("stop"), binding);
            co_await std::move(call);
        }(&channels_, binding),
        QStringLiteral("runner stop"));
}

QCoro::Task<> FakeLocalMediaRunner::pressStop()
{
    if (!presentation_) {
        co_return;
    }
    // Retires the presentation even when its stop has already gone out; only the sending is
    // skipped then.
    presentation_->retired = true;
    if (presentation_->stopSent) {
        co_return;
    }
    presentation_->stopSent = true;
    ++stopsSent;
    // The token and account are passed by value, so a release during the wait cannot take them
    // away.
    QCoro::Task<> sending = sendStop(presentation_->token, presentation_->account);
    co_await std::move(sending);
}

QCoro::Task<> FakeLocalMediaRunner::sendStop(QString token, QString account)
{
    // Leaves the presentation, its stopSent flag and stopsSent alone, so a stop for a foreign
    // binding does not use up the real one.
    QCoro::Task<QVariant> call =
        channels_.callApplication(QString::fromLatin1(kChannel), QStringLiteral("stop"),
                                  QVariantMap{{QStringLiteral("token"), token}, {QStringLiteral("account"), account}});
    co_await std::move(call);
}

} // namespace wendloper
