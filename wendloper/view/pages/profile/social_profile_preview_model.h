/*
 * Declares a QML-facing model that takes its draft and collaborators once, in Inputs, and works
 * out what it shows on each read. After construction only the audience and the photo choice are
 * set from outside, and one changed() signal covers both, along with everything computed from
 * them.
 */
#pragma once

// "What others see": the draft, unsaved edits included, projected for everyone or for contacts.

#include "service/social/profile_availability_deadline.h"

#include "core/protocol_clock.h"
#include "features/social/profile_thumbnail.h"
#include "features/social/social_profile.h"

#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class LoginController;
class PublicProfilePhotoRuntime;
class SocialProfileFeature;

class SocialProfilePreviewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool everyone READ everyone NOTIFY changed)
    Q_PROPERTY(QVariantMap display READ display NOTIFY changed)
    Q_PROPERTY(QByteArray photoBytes READ photoBytes NOTIFY changed)

public:
    struct Inputs {
        std::shared_ptr<SocialProfileFeature> runtime;
        // Held by reference, so the login controller must outlive the model.
        LoginController &login;
        std::shared_ptr<const AppLocalizations> texts;
        wendl::ProtocolNow clock;
        wendl::SocialProfile draft;
        bool publicChoiceCurrent = false;
        std::optional<wendl::ProfileThumbnail> photo;
        std::optional<ProfileAvailabilityDeadline> deadline;
    };

    explicit SocialProfilePreviewModel(Inputs inputs, QObject *parent = nullptr);

    QString title() const;
    bool everyone() const { return everyone_; }
    bool photoShown() const { return photoShown_; }
    QVariantMap display() const;
    QByteArray photoBytes() const;
    wendl::SocialProfileProjection projection() const;

    Q_INVOKABLE void setEveryone(bool everyone);
    Q_INVOKABLE void showPhoto();

Q_SIGNALS:
    void changed();

private:
    bool adultPublicPhotoApproved() const;

    // Must stay declared before public_, whose initialiser reads inputs_.runtime: members are
    // initialised in declaration order.
    Inputs inputs_;
    std::shared_ptr<PublicProfilePhotoRuntime> public_;
    // Only compared with the current scope; null when there were no public photos to read it from.
    std::shared_ptr<const void> publicScope_;
    bool everyone_ = true;
    bool photoShown_ = false;
    QTimer expiry_;
};

} // namespace wendloper
