/*
 * Drives the community page: accepting the terms, writing to the contact address, and listing
 * hidden contents and muted authors so they can be shown again. attach() binds the policy's lists
 * to local properties and collects the other services as optional sources; a change in either
 * leads to rebuild(), which refills the rows and starts an asynchronous lookup of hidden private
 * messages. The actions are coroutines started detached from QML. After each wait they check that
 * the model still exists before touching it. Undoing an entry does not edit the rows here; they
 * follow the policy's lists.
 */
#include "view/pages/safety/community.h"

#include "view/pages/settings/legal_documents.h"
#include "view/widgets/page_model.h"

#include "view/pages/root/pages_log.h"

#include "controller/app_service_context.h"
#include "controller/devices_controller.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/url_launcher.h"
#include "service/account/community_policy_service.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository.h"
#include "service/shell/app_ui.h"
#include "service/shell/shell_ports.h"
#include "view/pages/safety/safety_ports.h"

#include "core/async.h"
#include "core/errors.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QVariantMap>

namespace wendloper {
namespace {

// Separates profiles from other hidden ids. It must match what
// CommunityPolicyService::profileContentId puts in front of a device id, or hidden profiles would
// be looked up as messages instead.
const QString kProfilePrefix = QStringLiteral("profile:");

QVariantList toVariant(const std::vector<HiddenContentRow> &rows)
{
    QVariantList list;
    for (const HiddenContentRow &row : rows) {
        list.append(QVariantMap{{QStringLiteral("id"), row.id},
                                {QStringLiteral("name"), row.name},
                                {QStringLiteral("text"), row.text}});
    }
    return list;
}

} // namespace

std::vector<HiddenContentRow> hiddenContentRows(const QStringList &hiddenIds, const QList<Device> &devices,
                                                const QList<wendl::AreaPost> &areaPosts, const QString &unknownName)
{
    std::vector<HiddenContentRow> rows;
    for (const QString &id : hiddenIds) {
        if (!id.startsWith(kProfilePrefix)) {
            continue;
        }
        // The row starts with the fallback name and keeps it when no device matches, so a hidden
        // profile can still be unhidden after its device is gone from the lists.
        HiddenContentRow row{id, unknownName, QString()};
        for (const Device &device : devices) {
            // The full content id is built for each device and compared, so the format of profile
            // ids stays with the policy service. The first match wins.
            if (CommunityPolicyService::profileContentId(device.id) == id) {
                row.name = device.username;
                break;
            }
        }
        rows.push_back(row);
    }
    // The loop below runs over the posts, not the ids, to keep the transport's order; the set
    // spares a search of the id list for each post.
    const QSet<QString> hidden(hiddenIds.begin(), hiddenIds.end());
    for (const wendl::AreaPost &post : areaPosts) {
        if (hidden.contains(post.id())) {
            rows.push_back({post.id(), post.profile().name, post.text()});
        }
    }
    return rows;
}

// Ids of area posts pass as well, since nothing in an id tells them from messages here. The lookup
// may therefore return fewer messages than ids.
std::vector<QString> hiddenMessageIds(const QStringList &hiddenIds)
{
    std::vector<QString> ids;
    for (const QString &id : hiddenIds) {
        if (!id.startsWith(kProfilePrefix)) {
            ids.push_back(id);
        }
    }
    return ids;
}

HiddenContentRow hiddenMessageRow(const Message &message, const QString &fileLabel)
{
    // A missing text and an empty one are treated alike, so a message with an empty text still
    // falls through to its file name.
    QString text = message.message.value_or(QString());
    if (text.isEmpty()) {
        text = message.fileName.value_or(QString());
    }
    if (text.isEmpty()) {
        text = fileLabel;
    }
    return {message.uniqueId, message.fromDisplayName, text};
}

std::optional<QString> communityAuthorName(const QString &authorId, const QList<wendl::AreaPost> &areaPosts,
                                           const std::function<QString(const wendl::PeerProfile &)> &areaAuthorId)
{
    for (const wendl::AreaPost &post : areaPosts) {
        // The direct id is tested first, so the alias is resolved just for posts that do not match
        // by id, and an absent resolver is skipped.
        if (post.profile().id == authorId || (areaAuthorId && areaAuthorId(post.profile()) == authorId)) {
            return post.profile().name;
        }
    }
    return std::nullopt;
}

QUrl communityMailUri(const QString &address)
{
    // The @ stays readable while other reserved characters are escaped: a ? becomes %3F and cannot
    // begin the header fields of the mail link. The bytes are already encoded, hence fromEncoded.
    return QUrl::fromEncoded(QByteArrayLiteral("mailto:") + QUrl::toPercentEncoding(address, "@"), QUrl::StrictMode);
}

// The English catalogue stands in until setTexts is called, because rebuild() uses texts_ without
// a null check.
CommunityPageModel::CommunityPageModel(QObject *parent)
    : QObject(parent), texts_(lookupAppLocalizations(AppLocale(u"en")))
{
}

CommunityPageModel::~CommunityPageModel() = default;

void CommunityPageModel::componentComplete()
{
    LocaleController::followCatalogue(this, [this](auto texts) { setTexts(std::move(texts)); });
    // No exception may leave QML's construction; a page without its policy accepts nothing.
    PageModel::attach(this, lcPages, "Failed to attach the community page to its services:",
                      [&](AppServices &services) { attach(services); });
}

// The policy is required and checked before any binding is made; the other services are optional
// and leave their feature empty when absent.
void CommunityPageModel::attach(AppServices &services)
{
    policy_ = services.readShared<CommunityPolicyService>();
    if (!policy_) {
        wendl::raise<wendl::StateError>("No community policy is registered");
    }
    // Dropping the old notifiers unsubscribes them, so attaching again does not report each change
    // twice.
    notifiers_.clear();
    auto changedNow = [this] { Q_EMIT changed(); };
    auto rebuildNow = [this] { rebuild(); };
    if (services.contains<ProfileGate>()) {
        profile_ = services.readShared<ProfileGate>();
        // The binding reads the gate's bindable property, so it is evaluated again when that
        // changes. The captured shared pointer keeps the gate alive as long as the binding. The
        // properties below follow the same pattern.
        profileIncomplete_.setBinding([gate = profile_] { return !gate->bindableUserInfoComplete().value(); });
        notifiers_.push_back(profileIncomplete_.addNotifier(changedNow));
    }
    if (services.contains<ContactRestriction>()) {
        restriction_ = services.readShared<ContactRestriction>();
        restricted_.setBinding([access = restriction_] { return access->bindableRestricted().value(); });
        notifiers_.push_back(restricted_.addNotifier(changedNow));
    }
    // Both lists feed rows that are built ahead of time, so their notifiers call rebuild(); the
    // two flags above are read directly by getters and need just the changed signal.
    hiddenIds_.setBinding([policy = policy_] { return policy->bindableHiddenContentIds().value(); });
    mutedIds_.setBinding([policy = policy_] { return policy->bindableMutedAuthorIds().value(); });
    notifiers_.push_back(hiddenIds_.addNotifier(rebuildNow));
    notifiers_.push_back(mutedIds_.addNotifier(rebuildNow));
    if (services.contains<AppUi>()) {
        ui_ = services.readShared<AppUi>();
    }
    if (services.contains<UrlLauncher>()) {
        launcher_ = services.readShared<UrlLauncher>();
    }

    CommunitySources sources;
    if (services.contains<DevicesController>()) {
        std::shared_ptr<DevicesController> devices = services.readShared<DevicesController>();
        // Discovered devices come first, so their user name wins over that of a conversation
        // partner with the same id.
        sources.devices = [devices] { return devices->devices() + devices->conversationPartners(); };
        notifiers_.push_back(devices->bindableDevices().addNotifier(rebuildNow));
        notifiers_.push_back(devices->bindableConversationPartners().addNotifier(rebuildNow));
    }
    if (services.contains<SafetyPagesTransport>()) {
        std::shared_ptr<SafetyPagesTransport> transport = services.readShared<SafetyPagesTransport>();
        sources.areaPosts = [transport] { return transport->visibleAreaPosts(); };
        sources.areaAuthorId = [transport](const wendl::PeerProfile &author) {
            return transport->areaAuthorId(author);
        };
        notifiers_.push_back(transport->bindableGroups().addNotifier(rebuildNow));
    }
    if (services.contains<MessageRepository>()) {
        std::shared_ptr<MessageRepository> repository = services.readShared<MessageRepository>();
        sources.messagesByIds = [repository](std::vector<QString> ids) {
            return repository->getPrivateMessagesByIds(std::move(ids));
        };
    }
    // Comes last because it runs the first rebuild: addNotifier does not call back for the current
    // value, and the lists need the bindings and sources in place.
    setSources(std::move(sources));
}

void CommunityPageModel::setTexts(std::shared_ptr<const AppLocalizations> texts)
{
    // Fallback names and file labels are copied into the rows, so a new catalogue needs a rebuild
    // to reach them. The catalogue must not be null.
    texts_ = std::move(texts);
    rebuild();
}

void CommunityPageModel::setSources(CommunitySources sources)
{
    sources_ = std::move(sources);
    // A new message source answers for the whole list again.
    lookupKey_ = QString();
    rebuild();
}

void CommunityPageModel::setLauncher(UrlLauncher *launcher)
{
    // Null clears the launcher, and the next contact() then creates the system one.
    launcher_ = launcher ? unowned(*launcher) : nullptr;
}

void CommunityPageModel::setAcceptanceRequired(bool required)
{
    if (acceptanceRequired_ != required) {
        acceptanceRequired_ = required;
        Q_EMIT changed();
    }
}

QString CommunityPageModel::contactAddress() const
{
    return QStringLiteral(WENDL_CONTACT_EMAIL);
}

QVariantList CommunityPageModel::hiddenRows() const
{
    return toVariant(rows_);
}

QVariantList CommunityPageModel::messageRows() const
{
    return toVariant(messages_);
}

QVariantList CommunityPageModel::mutedRows() const
{
    return toVariant(muted_);
}

void CommunityPageModel::rebuild()
{
    const QStringList hidden = hiddenIds_.value();
    const QList<Device> devices = sources_.devices ? sources_.devices() : QList<Device>();
    const QList<wendl::AreaPost> posts = sources_.areaPosts ? sources_.areaPosts() : QList<wendl::AreaPost>();
    // With nothing hidden the matching is skipped altogether.
    rows_ = hidden.isEmpty() ? std::vector<HiddenContentRow>()
                             : hiddenContentRows(hidden, devices, posts, texts_->communityReport());
    muted_.clear();
    for (const QString &authorId : mutedIds_.value()) {
        const std::optional<QString> name = communityAuthorName(authorId, posts, sources_.areaAuthorId);
        // The row's id is the author id that startUnmute expects back. An author without a visible
        // post gets the catalogue's mute label as name.
        muted_.push_back({authorId, name.value_or(texts_->communityMute()), QString()});
    }
    // Runs before the signal, so messages cleared for a changed list disappear together with the
    // rebuilt rows.
    lookUpMessages();
    Q_EMIT changed();
}

void CommunityPageModel::lookUpMessages()
{
    const QStringList hidden = hiddenIds_.value();
    const QString key = hidden.join(QLatin1Char('|'));
    // With an unchanged list the old messages stay visible while they are loaded again, so a
    // rebuild caused by a device change does not blank them.
    if (key != lookupKey_) {
        // The result of another hidden list is never shown while this one is looked up.
        lookupKey_ = key;
        messages_.clear();
        messagesFailed_ = false;
    }
    std::vector<QString> ids = hiddenMessageIds(hidden);
    if (ids.empty() || !sources_.messagesByIds) {
        messages_.clear();
        return;
    }
    // The lambda captures nothing on purpose: the coroutine outlives this function and the closure
    // with it, while parameters are copied or moved into the coroutine's own frame.
    auto lookup = [](QPointer<CommunityPageModel> self, QString key,
                     QCoro::Task<std::vector<Message>> loading) -> QCoro::Task<> {
        // Stays empty when loading failed, which keeps a failure apart from a successful lookup
        // that found no messages.
        std::optional<std::vector<Message>> found;
        try {
            found = co_await std::move(loading);
        } catch (...) {
            qCWarning(lcPages).noquote() << "Hidden private messages could not be loaded:"
                                         << wendl::describeException(std::current_exception());
        }
        // Drops late results. If "a|b" is being loaded and b is unhidden, lookupKey_ becomes "a",
        // and the answer for "a|b" no longer matches.
        if (!self || self->lookupKey_ != key) {
            co_return;
        }
        self->messages_.clear();
        self->messagesFailed_ = !found;
        if (found) {
            for (const Message &message : *found) {
                self->messages_.push_back(hiddenMessageRow(message, self->texts_->fileLabel()));
            }
        }
        Q_EMIT self->changed();
    };
    wendl::runDetached(lookup(this, key, sources_.messagesByIds(std::move(ids))),
                       QStringLiteral("hidden private messages"));
}

void CommunityPageModel::showError()
{
    // Without a UI service the failure is left to the log entry written by the caller.
    if (ui_) {
        ui_->message(QString(), texts_->error_generic());
    }
}

QCoro::Task<> CommunityPageModel::agree()
{
    // The busy flag keeps a second tap from starting another acceptance while the first is
    // pending.
    if (busy_ || !policy_) {
        co_return;
    }
    // The page may be closed during the wait. The guarded pointer tells whether the model is still
    // there, and the local shared pointer keeps the policy alive for the call.
    QPointer<CommunityPageModel> self(this);
    std::shared_ptr<CommunityPolicyService> policy = policy_;
    busy_ = true;
    Q_EMIT changed();
    bool failed = false;
    try {
        QCoro::Task<> agreeing = policy->agree();
        co_await std::move(agreeing);
    } catch (...) {
        qCWarning(lcPages).noquote() << "The community terms could not be accepted:"
                                     << wendl::describeException(std::current_exception());
        // The failure is just noted here, because showing it needs the model, whose existence is
        // checked first below.
        failed = true;
    }
    if (!self) {
        co_return;
    }
    if (failed) {
        self->showError();
    }
    self->busy_ = false;
    Q_EMIT self->changed();
}

QCoro::Task<> CommunityPageModel::contact()
{
    QPointer<CommunityPageModel> self(this);
    std::shared_ptr<UrlLauncher> launcher = launcher_;
    // The system launcher is created on first use and kept for later calls. This runs before the
    // first suspension, so members can still be used directly.
    if (!launcher) {
        launcher = std::shared_ptr<UrlLauncher>(createSystemUrlLauncher());
        launcher_ = launcher;
    }
    bool failed = false;
    try {
        const bool opened = co_await launcher->launch(communityMailUri(contactAddress()));
        if (!opened) {
            // Raised to be caught just below, so a refused link and a throwing launcher take the
            // same way: a log entry, then the generic error.
            wendl::raise<wendl::StateError>("No mail application");
        }
    } catch (...) {
        qCWarning(lcPages).noquote() << "The contact link could not be opened:"
                                     << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (self && failed) {
        self->showError();
    }
}

// Needs an attached policy, which startUnhide checks beforehand. The id is taken by value so that
// it lives in the coroutine's frame, not with the caller.
QCoro::Task<> CommunityPageModel::unhide(QString contentId)
{
    QPointer<CommunityPageModel> self(this);
    std::shared_ptr<CommunityPolicyService> policy = policy_;
    bool failed = false;
    try {
        QCoro::Task<> unhiding = policy->unhide(contentId);
        co_await std::move(unhiding);
    } catch (...) {
        qCWarning(lcPages).noquote() << "Hidden content could not be shown again:"
                                     << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (self && failed) {
        self->showError();
    }
}

QCoro::Task<> CommunityPageModel::unmute(QString authorId)
{
    QPointer<CommunityPageModel> self(this);
    std::shared_ptr<CommunityPolicyService> policy = policy_;
    bool failed = false;
    try {
        // Muting with false lifts the mute. As in unhide(), the policy must be set before the
        // call.
        QCoro::Task<> unmuting = policy->mute(authorId, false);
        co_await std::move(unmuting);
    } catch (...) {
        qCWarning(lcPages).noquote() << "An author could not be shown again:"
                                     << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (self && failed) {
        self->showError();
    }
}

void CommunityPageModel::startAgree()
{
    // No policy check is needed here, since agree() returns at once without one.
    wendl::runDetached(agree(), QStringLiteral("community terms"));
}

void CommunityPageModel::startContact()
{
    wendl::runDetached(contact(), QStringLiteral("contact link"));
}

void CommunityPageModel::startUnhide(const QString &contentId)
{
    if (policy_) {
        wendl::runDetached(unhide(contentId), QStringLiteral("show content again"));
    }
}

void CommunityPageModel::startUnmute(const QString &authorId)
{
    if (policy_) {
        wendl::runDetached(unmute(authorId), QStringLiteral("show author again"));
    }
}

void CommunityPageModel::openLegalDocuments()
{
    if (ui_) {
        // The qualified name is required: inside the class the plain name finds this member, which
        // hides the free function.
        wendloper::openLegalDocuments(*ui_, QStringLiteral("terms"));
    }
}

} // namespace wendloper
