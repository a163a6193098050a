/*
 * Carries one report from the opened dialog to the stored result. showContentReport opens the
 * popup and passes the item to the model inside it through setReport, while componentComplete
 * connects that model to the policy, the UI and the area flag. startSubmit then runs submit
 * detached, which works on copies of the fields because the dialog and its model may be gone
 * before the policy answers. busy_ spans that whole run: it blocks a second submit and freezes the
 * hide choice. Every visible change goes out through the single changed signal.
 */
#include "view/pages/safety/content_report.h"

#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"
#include "view/widgets/popup_host.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/safety/safety_ports.h"

#include "core/async.h"
#include "core/errors.h"

#include <QPointer>

namespace wendloper {
namespace {

const QUrl kReportDialogUrl(QStringLiteral("qrc:/Wendloper/qml/pages/safety/ReportDialog.qml"));

} // namespace

// Starts with the English texts so that notice() and submit() have a catalogue to read before
// componentComplete supplies another.
ContentReportModel::ContentReportModel(QObject *parent)
    : QObject(parent), texts_(lookupAppLocalizations(AppLocale(u"en")))
{
}

ContentReportModel::~ContentReportModel() = default;

void ContentReportModel::componentComplete()
{
    LocaleController::followCatalogue(this, [this](auto texts) { setTexts(std::move(texts)); });
    PageModel::attach(this, lcPages, "Failed to attach the report dialog to its services:",
                      [&](AppServices &services) { attach(services); });
}

void ContentReportModel::attach(AppServices &services)
{
    // The policy is the one service the dialog can't do without, so it is checked first. The
    // others are optional: without a UI no message appears, and without a flag the area step is
    // skipped. An absent one leaves its member untouched, so a value from setUi or setFlag stays.
    policy_ = services.readShared<CommunityPolicyService>();
    if (!policy_) {
        wendl::raise<wendl::StateError>("No community policy is registered");
    }
    if (services.contains<AppUi>()) {
        ui_ = services.readShared<AppUi>();
    }
    if (services.contains<SafetyPagesTransport>()) {
        std::shared_ptr<SafetyPagesTransport> transport = services.readShared<SafetyPagesTransport>();
        // The closure shares ownership of the transport, which therefore outlives even the copy of
        // flag_ that submit takes.
        flag_ = [transport](QString postId) { return transport->flagArea(std::move(postId)); };
    }
}

void ContentReportModel::setTexts(std::shared_ptr<const AppLocalizations> texts)
{
    texts_ = std::move(texts);
    Q_EMIT changed();
}

void ContentReportModel::setReport(ReportedContent content, QString kind, QString authorId, bool anonymousAuthor)
{
    // One signal after all four assignments keeps a binding from reading the new kind beside the
    // old content.
    content_ = std::move(content);
    kind_ = std::move(kind);
    authorId_ = std::move(authorId);
    anonymousAuthor_ = anonymousAuthor;
    Q_EMIT changed();
}

QString ContentReportModel::notice() const
{
    // Only "area" gets the public notice; "private", "group" and "profile" share the other one.
    return kind_ == QLatin1String("area") ? texts_->communityPublicReportNotice() : texts_->communityReportNotice();
}

void ContentReportModel::setHideAuthor(bool hide)
{
    // An unchanged value emits nothing, so a binding that writes back what it read settles at
    // once.
    if (!busy_ && hideAuthor_ != hide) {
        hideAuthor_ = hide;
        Q_EMIT changed();
    }
}

QCoro::Task<> ContentReportModel::submit()
{
    if (busy_ || !policy_) {
        co_return;
    }
    // Set before the first co_await, so a second tap during the wait returns at the check above.
    busy_ = true;
    Q_EMIT changed();
    QPointer<ContentReportModel> self(this);
    std::shared_ptr<CommunityPolicyService> policy = policy_;
    const ReportedContent content = content_;
    const QString kind = kind_;
    // An empty optional asks the policy to mute nobody. With hiding on and the author id "a7" it
    // holds "a7".
    const std::optional<QString> muteAuthorId = hideAuthor_ ? std::optional<QString>(authorId_) : std::nullopt;
    const Flag flag = flag_;
    bool failed = false;
    try {
        QCoro::Task<> reporting = policy->report(content, kind, muteAuthorId);
        co_await std::move(reporting);
    } catch (...) {
        qCWarning(lcPages).noquote() << "A report could not be stored:"
                                     << wendl::describeException(std::current_exception());
        // Only recorded here, since the code below must still check self and clear busy_.
        failed = true;
    }
    // Stands before the self check on purpose: a stored area report is flagged even if the dialog
    // has closed meanwhile.
    if (!failed && kind == QLatin1String("area") && flag) {
        // The flag only helps others nearby; the content is hidden here either way.
        auto flagging = [](Flag flag, QString postId) -> QCoro::Task<> {
            try {
                co_await flag(postId);
            } catch (...) {
                qCDebug(lcPages).noquote() << "The area flag was not sent:"
                                           << wendl::describeException(std::current_exception());
            }
        };
        // Both values are passed as parameters because a coroutine keeps those in its own frame;
        // captures would be lost with the closure once submit ends.
        wendl::runDetached(flagging(flag, content.id), QStringLiteral("area flag"));
    }
    // With the model gone the report stays stored, but neither the snack bar nor an error is
    // shown.
    if (!self) {
        co_return;
    }
    if (failed) {
        if (self->ui_) {
            self->ui_->message(QString(), self->texts_->error_generic());
        }
    } else {
        self->showStored();
        Q_EMIT self->closeRequested();
    }
    // Checked again because a handler of closeRequested may have destroyed the model.
    if (self) {
        self->busy_ = false;
        Q_EMIT self->changed();
    }
}

void ContentReportModel::showStored()
{
    if (!ui_) {
        return;
    }
    // The snack bar outlasts the dialog, so its action captures no model, only the id and a weak
    // reference. If the service is gone by the time of the tap, the action does nothing.
    std::weak_ptr<CommunityPolicyService> policy = policy_;
    const QString contentId = content_.id;
    SnackBar snackBar;
    snackBar.text = texts_->communityReportQueued();
    snackBar.untilDismissed = true;
    // Showing the content again leaves a muted author muted.
    snackBar.action = SnackBarAction{texts_->communityShowAgain(), [policy, contentId] {
                                         std::shared_ptr<CommunityPolicyService> service = policy.lock();
                                         if (!service) {
                                             return;
                                         }
                                         auto unhiding = [](std::shared_ptr<CommunityPolicyService> service,
                                                            QString contentId) -> QCoro::Task<> {
                                             try {
                                                 co_await service->unhide(contentId);
                                             } catch (...) {
                                                 qCDebug(lcPages).noquote()
                                                     << "Reported content could not be shown again:"
                                                     << wendl::describeException(std::current_exception());
                                             }
                                         };
                                         wendl::runDetached(unhiding(service, contentId),
                                                            QStringLiteral("show reported content again"));
                                     }};
    ui_->show(snackBar);
}

void ContentReportModel::startSubmit()
{
    wendl::runDetached(submit(), QStringLiteral("content report"));
}

QCoro::Task<> showContentReport(QObject *context, ReportedContent content, QString kind, QString authorId,
                                bool anonymousAuthor)
{
    auto prepare = [content = std::move(content), kind = std::move(kind), authorId = std::move(authorId),
                    anonymousAuthor](QObject *popup) {
        // A popup without this model in its object tree simply receives no report.
        if (auto *model = popup->findChild<ContentReportModel *>()) {
            model->setReport(content, kind, authorId, anonymousAuthor);
        }
    };
    co_await showPopup(context, kReportDialogUrl, {}, std::move(prepare));
}

} // namespace wendloper
