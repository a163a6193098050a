/*
 * Sets up the public push-to-talk page and drives the notice a user accepts for it. The notice
 * model reads the acknowledgement from the policy service and discoverability from the login
 * controller, and a pure function turns that state into texts and flags. Either service's change
 * emits `changed`, after which `view()` computes a fresh map. Accepting runs as a detached
 * coroutine that may outlive the model.
 */
#include "view/pages/talkie/public_talkie_page.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

std::shared_ptr<PublicTalkieController> PublicTalkiePage::_create(AppServices &services, std::function<bool()> wanted,
                                                                  QString label) const
{
    return createPublicTalkieController(services, std::move(wanted), std::move(label));
}

TalkiePageSetup PublicTalkiePage::setup(AppServices &services, const AppLocalizations &texts) const
{
    const PublicTalkiePage page = *this;
    const QString label = texts.voiceMessageLabel();
    TalkiePageSetup setup = talkiePageSetup<PublicTalkieController>(
        texts.talkieTitle(), [page, label](AppServices &registry, std::function<bool()> wanted) {
            return page._create(registry, std::move(wanted), label);
        });
    setup.publicScope = true;
    setup.notice = true;
    const std::shared_ptr<LoginController> login = services.readShared<LoginController>();
    const QString summary = texts.communityPublicSummary();
    const QString invisible = texts.areaInvisible();
    // Evaluated at each call, so the text follows the current discoverability; the strings are
    // captured by value because `texts` is only borrowed.
    setup.unavailableText = [login, summary, invisible] { return login->discoverable() ? summary : invisible; };
    setup.watchUnavailable = [login](std::function<void()> changed) {
        // The returned notifier holds the subscription: destroying it ends the callbacks.
        return login->bindableDiscoverable().addNotifier(std::move(changed));
    };
    return setup;
}

PublicTalkieIntroductionView decidePublicTalkieIntroduction(const PublicTalkieIntroduction &in,
                                                            const AppLocalizations &t)
{
    PublicTalkieIntroductionView view;
    view.summary = t.communityPublicSummary();
    view.tileTitle = t.areaPublicHint();
    view.tileBody = t.talkiePublicHint() + QStringLiteral("\n\n") + t.talkiePublicPrivacy();
    // Acknowledged or undiscoverable hides the button; saving only disables it. With acknowledged
    // false, discoverable true and saving true, it is shown but disabled.
    view.acceptShown = !in.acknowledged && in.discoverable;
    view.acceptEnabled = view.acceptShown && !in.saving;
    view.acceptLabel = t.communityAgree();
    view.errorText = in.noticeError.value_or(QString());
    return view;
}

PublicVoiceNotice::PublicVoiceNotice(QObject *parent) : QObject(parent) {}

PublicVoiceNotice::~PublicVoiceNotice()
{
    close();
}

void PublicVoiceNotice::begin()
{
    PageModel::attach(
        this, lcPages, "Failed to attach the public voice notice to its services:",
        [&](AppServices &services) {
            std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
            // Falls back to the English texts when none are found for this object.
            attach(services, texts ? texts : lookupAppLocalizations(u"en"));
        });
}

void PublicVoiceNotice::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    // A set `policy_` marks the model as attached, so a second call adds no duplicate observers; a
    // closed model cannot be attached again.
    if (policy_ || closed_) {
        return;
    }
    texts_ = std::move(texts);
    policy_ = services.readShared<CommunityPolicyService>();
    login_ = services.readShared<LoginController>();
    const auto redraw = [this] { Q_EMIT changed(); };
    observers_.push_back(policy_->bindablePublicNoticeAcknowledged().addNotifier(redraw));
    observers_.push_back(login_->bindableDiscoverable().addNotifier(redraw));
    Q_EMIT changed();
}

void PublicVoiceNotice::close()
{
    closed_ = true;
    // Destroying the notifiers unsubscribes them, so no redraw reaches this object through its
    // captured pointer.
    observers_.clear();
}

PublicTalkieIntroduction PublicVoiceNotice::introduction()
{
    PublicTalkieIntroduction in;
    in.acknowledged = policy_ && policy_->publicNoticeAcknowledged();
    in.discoverable = login_ && login_->discoverable();
    in.saving = saving_;
    in.onAccept = [this] { accept(); };
    in.noticeError = noticeError_;
    return in;
}

QVariantMap PublicVoiceNotice::view() const
{
    // Before attaching there are no texts, so the map is empty.
    if (!texts_) {
        return {};
    }
    // The cast is needed because `introduction()` is not const: its `onAccept` captures a mutable
    // `this`. Only its data is used here.
    const PublicTalkieIntroductionView v =
        decidePublicTalkieIntroduction(const_cast<PublicVoiceNotice *>(this)->introduction(), *texts_);
    return {
        {QStringLiteral("summary"), v.summary},
        {QStringLiteral("tileTitle"), v.tileTitle},
        {QStringLiteral("tileBody"), v.tileBody},
        {QStringLiteral("acceptShown"), v.acceptShown},
        {QStringLiteral("acceptEnabled"), v.acceptEnabled},
        {QStringLiteral("acceptLabel"), v.acceptLabel},
        {QStringLiteral("errorText"), v.errorText},
    };
}

void PublicVoiceNotice::accept()
{
    wendl::runDetached(_accept(), QStringLiteral("public notice acceptance"));
}

QCoro::Task<> PublicVoiceNotice::_accept()
{
    // A second tap during a save does nothing.
    if (saving_ || !policy_ || closed_) {
        co_return;
    }
    saving_ = true;
    noticeError_.reset();
    Q_EMIT changed();
    // The local copy keeps the service alive across the await, even if this model is destroyed
    // meanwhile.
    const std::shared_ptr<CommunityPolicyService> policy = policy_;
    const wendl::Liveness::Watch alive = alive_.watch();
    bool failed = false;
    try {
        co_await policy->acknowledgePublicNotice();
    } catch (...) {
        failed = true;
        qCInfo(lcPages).noquote() << "The public notice was not accepted:"
                                  << wendl::describeException(std::current_exception());
    }
    // Liveness is tested first because `closed_` is itself a member and must not be read after
    // destruction.
    if (!alive.alive() || closed_) {
        co_return;
    }
    if (failed) {
        // Set only on failure; the earlier reset has already removed the error of a previous
        // attempt.
        noticeError_ = texts_->error_generic();
    }
    saving_ = false;
    Q_EMIT changed();
}

} // namespace wendloper
