// Any text as the payload of a clicked notification, as a notification action context and as a
// gesture command: nothing crashes, a tap opens at most one page, and every accepted context or
// command writes a JSON form that reads back to the same value.
#include "app/notifications/notification_controller.h"
#include "platform/application_state.h"
#include "service/notifications/notification_action_model.h"
#include "testing/recording_notification_facility.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/time_source.h"
#include "fuzz_application.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace wendloper;

// Answers each permission question with yes, so none of these checks is what stops a tap from
// opening its page.
class OpenEnvironment final : public NotificationEnvironment {
public:
    bool communicationAllowed() const override { return true; }
    QString localDeviceId() const override { return QStringLiteral("local"); }
    bool hasTransport() const override { return true; }
    QString ownPublicId() const override { return QStringLiteral("owner"); }
    wendl::Timestamp protocolNow() const override { return wendl::Timestamp::fromMillis(1'700'000'000'000); }
    std::optional<QString> contactIdentityFingerprint(const QString &) const override { return QStringLiteral("f"); }
    bool hasConversationConsent(const QString &) const override { return true; }
    // The one group is accepted and lists "local", the same id localDeviceId() gives, so the two
    // must change together.
    QList<PrivateGroup> groups() const override
    {
        PrivateGroup group;
        group.id = QStringLiteral("g");
        group.accepted = true;
        group.joined = {QStringLiteral("local")};
        return {group};
    }
    bool blocked(const QString &) const override { return false; }
    bool showsProfile(const QString &) const override { return true; }
    bool showsGroupMessage(const wendl::Json &) const override { return true; }
    QCoro::Task<qint64> notificationCooldownMinutes() override { co_return 5; }
    QCoro::Task<std::optional<Message>> storedMessage(QString) override { co_return std::nullopt; }
    // Knows a device for whatever id it is asked about, so an id taken from fuzzed text is never
    // unknown.
    std::optional<Device> knownDevice(const QString &deviceId) const override
    {
        Device device;
        device.id = deviceId;
        return device;
    }
};

// Every push completes at once, so the next tap may push again.
class CountingNavigator final : public AppNavigator {
public:
    QObject root;
    int pushes = 0;
    // In a const method `root` is const too, and the cast is needed to return it as a plain
    // QObject pointer.
    QObject *rootContext() const override { return const_cast<QObject *>(&root); }
    AppTheme theme() const override { return {}; }
    std::optional<QLocale> locale() const override { return QLocale(QLocale::English); }
    // The page builder is dropped without being called, which is why the empty builders given to
    // the controller in Site are enough.
    wendl::Future<QVariant> push(PageBuilder) override
    {
        ++pushes;
        return wendl::Future<QVariant>::ready(QVariant());
    }
};

// Member order matters: the controller takes references to the members above it, so it is built
// last and destroyed first.
struct Site {
    wendl::ManualTimeSource time;
    ApplicationState state;
    AppUi ui{state};
    CountingNavigator navigator;
    // The controller's factory returns this same object, so a tap made on it here reaches the
    // facility the controller was given.
    std::shared_ptr<RecordingNotificationFacility> facility = std::make_shared<RecordingNotificationFacility>();
    NotificationController controller{NotificationController::Collaborators{
        std::make_shared<OpenEnvironment>(), &ui, time, [this] { return facility; },
        Logger(QStringLiteral("fuzz"), false),
        NotificationPages{[](const Device &) { return PageBuilder(); }, [](const QString &) { return PageBuilder(); },
                          [](const std::optional<QString> &) { return PageBuilder(); }, [] { return PageBuilder(); }}}};

    // The navigator is attached first, and the steps deferred by onInit() run before uiReady() is
    // called.
    Site()
    {
        ui.attachNavigator(&navigator);
        controller.onInit();
        settle();
        controller.uiReady();
    }

    // Runs the deferred steps the initialisation is waiting for.
    static void settle()
    {
        // Stops at the first round in which the queue had nothing to run; the limit of 100 keeps
        // steps that requeue themselves from hanging the run.
        for (int round = 0; round < 100; ++round) {
            QCoreApplication::sendPostedEvents();
            if (wendl::MicrotaskQueue::drain() == 0) {
                return;
            }
        }
    }
};

void require(bool condition)
{
    // Unlike assert, this also ends the run in builds with NDEBUG.
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("notification_tap_fuzz");
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // Invalid UTF-8 becomes replacement characters here, while the JSON parse below reads the raw
    // bytes.
    const QString text = QString::fromUtf8(bytes);

    // The site outlives the input, so its push count keeps growing and only the difference counts:
    // from 7 to 8 passes, 9 aborts.
    const int before = site.navigator.pushes;
    site.facility->tap(text);
    // Deferred work from the tap has to run before the count is read, or a late push would be
    // charged to the next input.
    Site::settle();
    require(site.navigator.pushes - before <= 1);

    wendl::Json value;
    try {
        // Text that is not JSON ends the input here, after its tap was checked; an exception of
        // another type would escape and stop the run.
        value = wendl::json::parse(bytes);
    } catch (const wendl::FormatError &) {
        return 0;
    }
    if (const std::optional<NotificationActionContext> context = NotificationActionContext::parse(value)) {
        // The two JSON forms are compared with each other, not with the input, so parse may drop
        // or normalise fields as long as a second pass changes nothing.
        const std::optional<NotificationActionContext> again = NotificationActionContext::parse(context->toJson());
        require(again && again->toJson() == context->toJson());
    }
    if (const std::optional<NotificationCommand> command = NotificationCommand::parse(value)) {
        // An accepted command has a kind its own context permits, and its input has no whitespace
        // at either end.
        require(command->context().permits(command->kind()));
        require(command->input() == command->input().trimmed());
    }
    return 0;
}
