#pragma once

// The "My profile" page: the own social profile edited field by field on a local draft, each
// field's audience, the photo, a preview of what others see, and Save. The page never writes
// storage itself: Save hands the draft to the profile service, or to the public photo owner when
// the "Everyone" photo feature is installed. Every gesture acts through the screen gate.

#include "view/widgets/social/social_profile_display.h"
#include "view/widgets/social/social_profile_labels.h"
#include "view/widgets/social/social_profile_sheets.h"
#include "view/widgets/social/social_screen_gate.h"

#include "service/social/social_profile_feature.h"

#include "core/async.h"
#include "core/protocol_clock.h"
#include "features/social/profile_thumbnail.h"
#include "features/social/social_profile.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>

#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class ApplicationState;
class FilePicker;
class ForegroundGate;
class LoginController;
class PublicProfilePhotoRuntime;
class SocialProfileSheet;

class SocialProfilePageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY changed)
    Q_PROPERTY(bool disabled READ disabled NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool stale READ stale NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString loadFailure READ loadFailure NOTIFY changed)
    Q_PROPERTY(QString failurePanel READ failurePanel NOTIFY changed)
    Q_PROPERTY(bool publicFailurePanel READ publicFailurePanel NOTIFY changed)
    Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
    Q_PROPERTY(int avatarColor READ avatarColor NOTIFY changed)
    Q_PROPERTY(QString avatarSymbol READ avatarSymbol NOTIFY changed)
    Q_PROPERTY(QVariantList fields READ fields NOTIFY changed)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY changed)
    Q_PROPERTY(QObject *sheet READ sheet NOTIFY sheetChanged)
    Q_PROPERTY(QObject *preview READ preview NOTIFY previewChanged)

public:
    struct Collaborators {
        std::shared_ptr<SocialProfileFeature> runtime;
        LoginController &login;
        std::shared_ptr<const AppLocalizations> texts;
        // Where deadlines start: the transport's protocol clock.
        wendl::ProtocolNow clock;
        LocalWallClock wall;
        // Answers the runtime the registry holds now; none: always the page's.
        std::function<SocialProfileFeature *()> registryRuntime;
        ApplicationState *lifecycle = nullptr;
        // Focus checks and the wait for focus after the picker; none: always focused.
        ForegroundGate *foreground = nullptr;
        FilePicker *picker = nullptr;
        // The sociable features are installed (the photo menu's hint).
        bool sociableInstalled = false;
    };

    static constexpr wendl::Micros kForegroundReturnLimit = std::chrono::seconds(20);

    explicit SocialProfilePageModel(Collaborators collaborators, QObject *parent = nullptr);
    ~SocialProfilePageModel() override;

    // Starts loading; the host calls it once it holds the page.
    void start();

    QString title() const;
    bool loading() const { return loading_; }
    bool hasDraft() const { return draft_.has_value(); }
    bool disabled() const;
    bool saving() const { return saving_; }
    bool stale() const { return stale_; }
    bool choosingPhoto() const { return choosingPhoto_; }
    bool edited() const { return edited_; }
    bool publicChoice() const { return publicChoice_; }
    QString message() const { return message_.value_or(QString()); }
    // The text of the load failure view; empty while a draft or the first load is there.
    QString loadFailure() const;
    // "Error updating profile" for the stale panel, the public photo failure text otherwise.
    QString failurePanel() const;
    bool publicFailurePanel() const;
    QString nickname() const;
    int avatarColor() const;
    QString avatarSymbol() const;
    QVariantList fields() const;
    QString saveLabel() const;
    QObject *sheet() const;
    QObject *preview() const;
    const std::optional<wendl::SocialProfile> &draft() const { return draft_; }
    const std::optional<wendl::ProfileThumbnail> &photo() const { return photo_; }
    const std::optional<ProfileAvailabilityDeadline> &deadline() const { return deadline_; }
    SocialScreenGate &gate() { return *gate_; }

    // The page's route became or stopped being the top one.
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void edit(const QString &field);
    Q_INVOKABLE void visibility(const QString &field);
    Q_INVOKABLE void openPreview();
    Q_INVOKABLE void closePreview();
    Q_INVOKABLE void save();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void retryPublic();
    Q_INVOKABLE void closePage();

Q_SIGNALS:
    void changed();
    void sheetChanged();
    void previewChanged();

private:
    bool mounted() const { return !closed_; }
    bool pageCurrent() const;
    bool publicCurrent() const;
    bool publicOffered() const;
    bool publicAllowed() const;
    bool publicChoiceCurrent() const;
    std::optional<std::int64_t> age() const;
    bool restricted() const;
    wendl::ProfileVisibility storedVisibility(wendl::SocialProfileField field) const;
    wendl::ProfileVisibility displayedVisibility(wendl::SocialProfileField field) const;
    QString summary(wendl::SocialProfileField field) const;
    bool mayEdit() const;
    void reload();
    void rebuild() { Q_EMIT changed(); }
    SocialProfileActionPtr action();
    void retireAction(const SocialProfileActionPtr &action);
    void showSheet(SocialProfileSheet *sheet);
    void sheetClosed();
    void takeVisibility(wendl::SocialProfileField field, wendl::ProfileVisibility visibility);
    void photoMenu();
    void localChanged();
    void publicChanged();
    QCoro::Task<> load(bool retrying);
    QCoro::Task<> preparePublic();
    QCoro::Task<> choosePhoto();
    QCoro::Task<> runSave();
    QCoro::Task<> runRetryPublic();

    std::shared_ptr<SocialProfileFeature> runtime_;
    std::shared_ptr<PublicProfilePhotoRuntime> public_;
    LoginController &login_;
    std::shared_ptr<const AppLocalizations> texts_;
    SocialProfileLabels labels_;
    wendl::ProtocolNow clock_;
    LocalWallClock wall_;
    std::function<SocialProfileFeature *()> registryRuntime_;
    ForegroundGate *foreground_;
    FilePicker *picker_;
    bool sociableInstalled_;
    SocialScreenGate *gate_;

    std::optional<wendl::SocialProfile> draft_;
    std::optional<wendl::ProfileThumbnail> photo_;
    std::optional<ProfileAvailabilityDeadline> deadline_;
    SocialProfileService::Epoch seenEpoch_;
    bool loading_ = true;
    bool saving_ = false;
    bool choosingPhoto_ = false;
    bool stale_ = false;
    bool edited_ = false;
    bool photoAudienceTouched_ = false;
    bool publicReady_ = false;
    bool publicChoice_ = false;
    std::shared_ptr<const void> publicChoiceScope_;
    std::optional<QString> message_;
    bool closed_ = false;
    std::optional<wendl::Completer<void>> pickerCancel_;
    QPointer<SocialProfileSheet> sheet_;
    QPointer<QObject> preview_;
    QMetaObject::Connection localListener_;
    QMetaObject::Connection publicListener_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
