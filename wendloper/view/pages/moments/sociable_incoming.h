#pragma once

// "Hello received": who waved, a look at their photo, and accept, ignore or block and report,
// each acting on the transport's pending request only while the page is in the foreground. Also
// the conversation list's card of a sent or received wave.

#include "transport/ports/peer_connection_request.h"
#include "view/widgets/social/screen_route_state.h"

#include "features/social/profile_thumbnail.h"
#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QPropertyNotifier>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class ApplicationState;
class ForegroundGate;
class Haptics;
class SociableRuntime;
class WavePhotoConsultation;

// True when the runtime is current and the registry's sociable runtime; any error gives false.
bool sociableRuntimeOwned(const AppServices &services, const SociableRuntime *runtime);
// Whether the request can be shown as a received wave: the owned runtime with an age band, an
// incoming wave that needs no verification, still pending at the transport, from a peer the
// community shows and the user has not blocked.
bool sociableIncomingAvailable(const AppServices &services, const SociableRuntime *runtime,
                               const PeerConnectionRequest &request);

class SociableIncomingPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    Q_PROPERTY(QVariantMap look READ look NOTIFY changed)
    Q_PROPERTY(QByteArray photoBytes READ photoBytes NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    struct Collaborators {
        AppServices &services;
        std::shared_ptr<SociableRuntime> runtime;
        PeerConnectionRequest request;
        std::shared_ptr<const AppLocalizations> texts;
        // Removes the page's route; runs once.
        std::function<void()> close;
        // Asks "Block and report" (anonymous: with the hint); gives the dialog to `opened`.
        std::function<QCoro::Task<bool>(bool anonymous, std::function<void(QObject *)> opened)> confirm;
        ApplicationState *lifecycle = nullptr;
        ForegroundGate *foreground = nullptr;
        std::shared_ptr<Haptics> haptics;
        AppUi *ui = nullptr;
    };

    explicit SociableIncomingPageModel(Collaborators collaborators, QObject *parent = nullptr);
    ~SociableIncomingPageModel() override;

    QString title() const;
    QString displayName() const { return request_.name(); }
    QVariantMap look() const;
    QByteArray photoBytes() const;
    QString errorText() const { return error_.value_or(QString()); }
    int generation() const { return generation_; }
    bool busy() const { return busy_; }
    bool photoLoading() const { return photoLoading_; }
    bool present() const;
    bool foreground() const;
    bool closing() const { return closing_; }
    bool reportPending() const { return subject_.has_value(); }

    Q_INVOKABLE void showPhoto(int generation);
    Q_INVOKABLE void accept(int generation);
    Q_INVOKABLE void ignore(int generation);
    Q_INVOKABLE void blockAndReport(int generation);
    Q_INVOKABLE void retryReport(int generation);
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void closePage();

Q_SIGNALS:
    void changed();

private:
    bool account() const;
    void check();
    void click() const;
    void retire();
    QCoro::Task<> retirePhoto();
    QCoro::Task<> endChannel();
    QCoro::Task<> runShow(int generation);
    QCoro::Task<> runDecide(int generation, bool accepting);
    QCoro::Task<> runBlock(int generation);
    QCoro::Task<> reportLocal();
    QCoro::Task<> runRetry();
    void close();
    void closeDialog();

    AppServices &services_;
    std::shared_ptr<SociableRuntime> owner_;
    PeerConnectionRequest request_;
    Collaborators hooks_;
    std::vector<QPropertyNotifier> observers_;
    ScreenRouteState route_;
    bool busy_ = false;
    bool photoLoading_ = false;
    bool closing_ = false;
    bool disposed_ = false;
    int generation_ = 0;
    std::shared_ptr<const int> token_;
    std::optional<QString> error_;
    std::optional<wendl::ProfileThumbnail> photo_;
    std::shared_ptr<WavePhotoConsultation> consultation_;
    std::optional<wendl::PeerProfile> subject_;
    QPointer<QObject> dialog_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Pushes the page when the request is available; completes when it is gone.
QCoro::Task<> showSociableIncoming(QObject *context, AppServices &services, PeerConnectionRequest request,
                                   std::shared_ptr<SociableRuntime> runtime);

// A sent or received wave in the conversation list: "Hello sent" does nothing on tap, "Hello
// received" opens the incoming page.
QVariantMap sociableRequestCard(const PeerConnectionRequest &request, const AppLocalizations &texts);

} // namespace wendloper
