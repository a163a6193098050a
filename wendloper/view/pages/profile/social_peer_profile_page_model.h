#pragma once

// Another person's profile: what their announcement carried at once, then the profile they
// project for this device, asked over a contact's private link or a stranger's public link, the
// photo on request, and start conversation, block and report. Every retire (route covered,
// lifecycle left, the peer hidden, the link gone) moves the generation on and drops what runs.

#include "view/widgets/social/social_profile_labels.h"
#include "view/widgets/social/social_screen_gate.h"

#include "model/device.h"
#include "service/social/profile_photo_network.h"
#include "service/social/social_profile_link.h"
#include "service/social/social_profile_requests.h"

#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "features/social/profile_thumbnail.h"
#include "features/social/social_profile_wire.h"

#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class ApplicationState;
class ForegroundGate;
class PublicProfilePhotoRuntime;
class SociableRuntime;
class SocialProfileFeature;
class ProfileTransport;

class SocialPeerProfilePageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QVariantMap display READ display NOTIFY changed)
    Q_PROPERTY(QByteArray photoBytes READ photoBytes NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(bool chatShown READ chatShown CONSTANT)
    Q_PROPERTY(bool actionsEnabled READ actionsEnabled NOTIFY changed)
    Q_PROPERTY(bool waveShown READ waveShown NOTIFY changed)
    Q_PROPERTY(QVariantMap waveLook READ waveLook NOTIFY changed)

public:
    struct Collaborators {
        std::shared_ptr<SocialProfileFeature> runtime;
        ProfileTransport &transport;
        Device peer;
        std::shared_ptr<const AppLocalizations> texts;
        // Whether the peer supports social profiles now.
        std::function<bool()> supports;
        // The entry test and the community policy for the peer.
        std::function<bool()> visible;
        // Start conversation; none: no button.
        std::function<void()> onChat;
        // Closes the page.
        std::function<void()> close;
        // Asks the block question (title, text); true to block.
        std::function<QCoro::Task<bool>(QString title, QString text)> confirm;
        std::function<void(const QString &peerId)> block;
        // Opens the report dialog for the content id.
        std::function<void(const QString &contentId, bool anonymous)> report;
        // Shows a short error notice.
        std::function<void(const QString &text)> notice;
        ApplicationState *lifecycle = nullptr;
        ForegroundGate *foreground = nullptr;
        // The registered sociable runtime when it hangs off `runtime`; none otherwise.
        std::shared_ptr<SociableRuntime> sociable;
        // Runs the timer that ends a shown availability; none: the page notices at its next rebuild.
        wendl::TimeSource *timers = nullptr;
    };

    explicit SocialPeerProfilePageModel(Collaborators collaborators, QObject *parent = nullptr);
    ~SocialPeerProfilePageModel() override;

    // Loads once the first frame is up.
    void start();

    QString title() const;
    bool loading() const { return loading_; }
    QVariantMap display() const;
    QByteArray photoBytes() const;
    QString errorText() const { return error_.value_or(QString()); }
    bool retryShown() const;
    bool retryEnabled() const;
    bool chatShown() const { return bool(onChat_); }
    bool actionsEnabled() const { return current(); }
    int generation() const { return generation_; }
    bool photoLoading() const { return photoLoading_; }
    bool photoOffered() const;
    const std::optional<wendl::ReceivedSocialProfile> &profile() const { return profile_; }

    bool waveShown() const { return waveOwner() != nullptr; }
    QVariantMap waveLook() const;
    bool sendingWave() const { return sending_; }

    Q_INVOKABLE void sendWave();
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void showPhoto();
    Q_INVOKABLE void startConversation();
    Q_INVOKABLE void blockPeer();
    Q_INVOKABLE void reportPeer();
    Q_INVOKABLE void closePage();
    // Something the visible check reads changed: a hidden peer or a retired link drops what is held.
    void check();

Q_SIGNALS:
    void changed();

private:
    bool current() const;
    bool canView() const;
    bool shown() const;
    bool photoPermitted();
    void retire(bool defer = false);
    void publicPhotoChanged();
    QCoro::Task<> load();
    QCoro::Task<> pullPhoto(int generation);
    QCoro::Task<> runBlock();
    SociableRuntime *waveOwner() const;
    QCoro::Task<> runWave(int generation);

    std::shared_ptr<SocialProfileFeature> runtime_;
    std::shared_ptr<PublicProfilePhotoRuntime> public_;
    ProfileTransport &transport_;
    Device peer_;
    std::shared_ptr<const AppLocalizations> texts_;
    SocialProfileLabels labels_;
    Collaborators hooks_;
    std::function<void()> onChat_;
    SocialScreenGate *gate_;
    ForegroundGate *foreground_;
    bool closed_ = false;
    int generation_ = 0;
    bool loading_ = false;
    SocialProfileRequestPtr request_;
    SocialProfileLinkPtr link_;
    std::optional<wendl::ReceivedSocialProfile> profile_;
    std::optional<wendl::Timestamp> availabilityEnd_;
    std::unique_ptr<wendl::Timer> availabilityTimer_;
    std::shared_ptr<const void> publicScope_;
    bool photoDenied_ = false;
    std::optional<wendl::ProfileThumbnail> photo_;
    ProfilePhotoDownloadPtr download_;
    bool photoLoading_ = false;
    std::optional<QString> error_;
    std::shared_ptr<SociableRuntime> sociable_;
    SocialProfileActionPtr waveAction_;
    bool sending_ = false;
    QMetaObject::Connection publicListener_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
