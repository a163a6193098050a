#pragma once

// The Bitchat voice capture screen: records, reviews and sends one clip to the room or a private
// chat. Its logic is the registered BitchatVoiceCaptureController that the opener's factory makes;
// the page feeds it the page's foreground, words its state and closes once the clip was accepted.

#include "controller/bitchat_voice_capture_controller.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class ForegroundGate;

inline constexpr const char *kBitchatVoiceCapturePageUrl = "qrc:/Wendloper/qml/pages/bitchat/BitchatVoiceCapturePage.qml";

using BitchatVoiceCaptureFactory = std::function<std::shared_ptr<BitchatVoiceCaptureController>(AppServices &)>;

// What the opener hands the page as it is built.
class BitchatVoiceCaptureHandle : public QObject {
    Q_OBJECT

public:
    BitchatVoiceCaptureHandle(QString nickname, bool isPublic, QPointer<QObject> runtime,
                              BitchatVoiceCaptureFactory factory)
        : nickname(std::move(nickname)), isPublic(isPublic), runtime(std::move(runtime)), factory(std::move(factory))
    {
    }
    const QString nickname;
    const bool isPublic;
    // Notifies `changed()` when the Bitchat runtime changes; none: nothing to follow.
    const QPointer<QObject> runtime;
    const BitchatVoiceCaptureFactory factory;
};

enum class BitchatVoiceProblem { none, unavailable, busy, permission, shorter, generic };
enum class BitchatVoicePress { record, send, finish };

struct BitchatVoiceCaptureInputs {
    QString nickname;
    bool isPublic = false;
    bool hasController = false;
    BitchatVoiceCaptureState state = BitchatVoiceCaptureState::idle;
    bool prepared = false;
    wendl::Micros clipDuration{0};
    std::optional<wendl::Micros> maximum;
    wendl::Micros elapsed{0};
    bool busy = false;
    bool active = false;
    bool hasInput = false;
    bool hasError = false;
    bool microphoneError = false;
    bool tooLargeError = false;
    bool canRecord = false;
    bool canSend = false;
    bool cancelling = false;
    QString languageTag;
};

struct BitchatVoiceCaptureView {
    bool loading = true;
    QString title;
    QString nickname;
    QString areaNotice;
    QString status;
    QString timeText;
    bool progress = false;
    QString progressLabel;
    BitchatVoiceProblem problemKind = BitchatVoiceProblem::none;
    QString problem;
    QString primaryLabel;
    QString primaryIcon;
    bool primaryEnabled = false;
    BitchatVoicePress primaryPress = BitchatVoicePress::record;
    bool primaryExclusive = true;
    bool secondaryShown = false;
    QString secondaryLabel;
    bool secondaryEnabled = false;
};

BitchatVoiceCaptureView decideBitchatVoiceCapture(const BitchatVoiceCaptureInputs &inputs,
                                                  const AppLocalizations &texts);

// Opens the capture page when `canOpen` holds, after closing a capture controller an earlier page
// left in the registry; true when the clip was handed over.
QCoro::Task<bool> showBitchatVoiceCapture(QPointer<QObject> context, QString nickname, QPointer<QObject> runtime,
                                          BitchatVoiceCaptureFactory factory, std::function<bool()> canOpen,
                                          bool isPublic);

class BitchatVoiceCapturePage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatVoiceCapturePageModel)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    explicit BitchatVoiceCapturePage(QObject *parent = nullptr);
    ~BitchatVoiceCapturePage() override;

    // From QML, with the BitchatVoiceCaptureHandle the opener gave the page.
    Q_INVOKABLE void begin(QObject *handle);
    void attach(AppServices &services, const BitchatVoiceCaptureHandle &handle,
                std::shared_ptr<const AppLocalizations> texts);
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void focusChanged();
    // The buttons, with the foreground generation they were drawn in.
    Q_INVOKABLE void primary(int generation);
    Q_INVOKABLE void secondary(int generation);
    // The periodic rebuild while recording.
    void refresh();
    Q_INVOKABLE void dispose();

    QVariantMap view() const;
    BitchatVoiceCaptureView decided() const;
    int generation() const { return int(foregroundGeneration_); }
    bool foreground() const { return foreground_; }
    BitchatVoiceCaptureController *controller() const { return controller_.get(); }
    wendl::Future<void> removed() const { return removed_; }
    int rebuilds() const { return rebuilds_; }

Q_SIGNALS:
    void changed();
    // Once, a frame after the clip was accepted: the page closes with true.
    void closeRequested();

private Q_SLOTS:
    void runtimeChanged();

private:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;

    bool surface() const;
    void _sync();
    void _changed();
    void rebuild();
    Action makeAction();
    QCoro::Task<> runGesture(Action action, bool exclusive,
                             std::function<wendl::Future<void>(BitchatVoiceCaptureController &, Action)> operation);
    QCoro::Task<> runSecondary(Action action);

    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    QString nickname_;
    bool public_ = false;
    std::shared_ptr<BitchatVoiceCaptureController> controller_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    std::unique_ptr<wendl::Timer> refresh_;
    QMetaObject::Connection lifecycleSubscription_;
    QMetaObject::Connection runtimeSubscription_;
    QMetaObject::Connection controllerSubscription_;
    Action primaryAction_;
    std::vector<Action> gestures_;
    wendl::Future<void> removed_ = wendl::Future<void>::ready();
    bool routeCurrent_ = false;
    bool foreground_ = false;
    std::uint64_t foregroundGeneration_ = 0;
    bool popScheduled_ = false;
    bool prepared_ = false;
    bool closing_ = false;
    bool cancelling_ = false;
    bool disposed_ = false;
    int rebuilds_ = 0;
};

} // namespace wendloper
