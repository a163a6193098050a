#pragma once

// The public voice clip screen: what fetching a public clip reveals, and fetching it from nearby
// holders to save it as a file. Its logic is the registered PublicVoicePreviewController; the
// page builds and registers it, tells it whether the screen is in the foreground and on top, and
// removes it when it goes.

#include "controller/public_voice_preview_controller.h"

#include "core/async.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class ForegroundGate;

inline constexpr const char *kPublicVoiceFileName = "Wendloper-voice.m4a";
inline constexpr const char *kPublicVoicePageUrl = "qrc:/Wendloper/qml/pages/area/PublicVoicePreviewPage.qml";

// Carries a post into the page as it is built.
class AreaPostHandle : public QObject {
    Q_OBJECT

public:
    explicit AreaPostHandle(wendl::AreaPost post) : post(std::move(post)) {}
    const wendl::AreaPost post;
};

struct PublicVoicePreviewInputs {
    QString authorName;
    bool hasController = false;
    bool fetching = false;
    bool saving = false;
    bool saved = false;
    bool failed = false;
    bool canStart = false;
    bool running = false;
};

struct PublicVoicePreviewView {
    QString appTitle;
    QString authorName;
    QString hint;
    bool fetching = false;
    QString waitingText;
    QString savedText;
    QString errorText;
    QString saveLabel;
    bool saveEnabled = false;
    bool cancelShown = false;
    bool cancelEnabled = false;
    QString cancelLabel;
    QString privacy;
};

PublicVoicePreviewView decidePublicVoicePreview(const PublicVoicePreviewInputs &inputs, const AppLocalizations &texts);

// Opens the clip page of `post`: nothing without the area voice service or while the post's voice
// may not be used; an open clip page's controller is closed before the new page is pushed.
QCoro::Task<> showPublicVoicePreview(QPointer<QObject> context, wendl::AreaPost post);

class PublicVoicePreviewPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(PublicVoicePreviewPageModel)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

public:
    explicit PublicVoicePreviewPage(QObject *parent = nullptr);
    ~PublicVoicePreviewPage() override;

    // From QML, with the AreaPostHandle the opener gave the page.
    Q_INVOKABLE void begin(QObject *postHandle);
    void attach(AppServices &services, wendl::AreaPost post, std::shared_ptr<const AppLocalizations> texts);
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void focusChanged();
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void dispose();

    QVariantMap view() const;
    PublicVoicePreviewView decided() const;
    PublicVoicePreviewController *controller() const { return controller_.get(); }
    wendl::Future<void> removed() const { return removed_; }

Q_SIGNALS:
    void changed();

private:
    void _sync();

    AppServices *services_ = nullptr;
    std::optional<wendl::AreaPost> post_;
    std::shared_ptr<const AppLocalizations> texts_;
    std::shared_ptr<PublicVoicePreviewController> controller_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    QMetaObject::Connection lifecycleSubscription_;
    QMetaObject::Connection controllerSubscription_;
    wendl::Future<void> removed_ = wendl::Future<void>::ready();
    bool foreground_ = true;
    bool visible_ = false;
    bool disposed_ = false;
    bool broken_ = false;
};

} // namespace wendloper
