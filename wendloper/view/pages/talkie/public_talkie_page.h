#pragma once

// The public area's push-to-talk screen and its notice: voice clips in "Around me" are public,
// which the user accepts once before publishing.

#include "controller/public_talkie_controller.h"
#include "view/pages/talkie/talkie_page.h"

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPropertyNotifier>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <vector>

namespace wendloper {

class CommunityPolicyService;
class LoginController;

struct PublicTalkiePage {
    // Recording is unavailable: the public summary while discoverable, else how to leave
    // invisible mode.
    TalkiePageSetup setup(AppServices &services, const AppLocalizations &texts) const;
    std::shared_ptr<PublicTalkieController> _create(AppServices &services, std::function<bool()> wanted,
                                                    QString label) const;
};

// The notice's content.
struct PublicTalkieIntroduction {
    bool acknowledged = false;
    bool discoverable = false;
    bool saving = false;
    std::function<void()> onAccept;
    std::optional<QString> noticeError;
};

struct PublicTalkieIntroductionView {
    QString summary;
    QString tileTitle;
    QString tileBody;
    bool acceptShown = false;
    bool acceptEnabled = false;
    QString acceptLabel;
    QString errorText;
};

PublicTalkieIntroductionView decidePublicTalkieIntroduction(const PublicTalkieIntroduction &introduction,
                                                            const AppLocalizations &texts);

// The public voice notice under the public talkie screen's title.
class PublicVoiceNotice : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(PublicVoiceNoticeModel)
    // Every field of PublicTalkieIntroductionView by its name.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

public:
    explicit PublicVoiceNotice(QObject *parent = nullptr);
    ~PublicVoiceNotice() override;

    Q_INVOKABLE void begin();
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);
    Q_INVOKABLE void accept();
    Q_INVOKABLE void close();

    QVariantMap view() const;
    PublicTalkieIntroduction introduction();
    bool saving() const { return saving_; }

    QCoro::Task<> _accept();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<CommunityPolicyService> policy_;
    std::shared_ptr<LoginController> login_;
    std::shared_ptr<const AppLocalizations> texts_;
    std::vector<QPropertyNotifier> observers_;
    bool saving_ = false;
    bool closed_ = false;
    std::optional<QString> noticeError_;
    wendl::Liveness alive_;
};

} // namespace wendloper
