/*
 * Drives a page that either hosts an invitation and shows its QR, or reads one and joins it.
 * Actions pass through run, which admits one at a time, and the steps check after their waits
 * whether the page is still there and wanted; generation_ rises with each replacement, so older
 * steps drop their results. operation_, content_, qr_ and scan_ hold what is open, and
 * retireOperation releases the first three before something new starts. refresh turns the state
 * into view_ and signals it. Services must be attached before open, and closing goes through
 * closePage.
 */
#include "view/pages/app_invitation/app_invitation_page_model.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "media/image_picker.h"
#include "media/qr_image_scan.h"
#include "platform/app_sharing_content.h"
#include "platform/app_sharing_package.h"
#include "platform/asset_bundle.h"
#include "platform/file_picker.h"
#include "platform/clipboard.h"
#include "platform/installed_app_package.h"
#include "platform/offline_web_native.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "transport/features/app_invitation_operation.h"
#include "view/pages/pairing/pairing_card_model.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/common/app_sharing_view.h"
#include "view/widgets/toolkit_menu_labels.h"

#include "core/errors.h"
#include "lan/app_invitation.h"
#include "lan/app_invitation_text.h"

#include <QTimer>

namespace wendloper {

namespace {

constexpr std::chrono::milliseconds kCopiedMessage{2000};

// The text an invitation's QR encodes.
QString encoded(const std::shared_ptr<wendl::AppInvitationQr> &qr)
{
    // A null pointer or another kind of invitation gives an empty string.
    const auto *text = dynamic_cast<const wendl::AppInvitationText *>(qr.get());
    return text ? text->encode() : QString();
}

// Waits for the end of the future without passing its error on, so a detached close does not
// report a failure.
QCoro::Task<> settle(wendl::Future<void> future)
{
    co_await future.settled();
}

// What a page that has gone still holds is released without it.
QCoro::Task<> releaseOrphaned(std::shared_ptr<AppInvitationOperation> operation,
                              std::shared_ptr<AppSharingContent> content, std::shared_ptr<QrImageScan> scan)
{
    // Follows the order of retireOperation: the content is retired first, but closed only after
    // the operation that uses it.
    if (content) {
        content->retire();
    }
    if (operation) {
        const wendl::Future<void> closing = operation->close();
        co_await closing.settled();
    }
    if (content) {
        const wendl::Future<void> closing = content->close();
        co_await closing.settled();
    }
    if (scan) {
        QCoro::Task<> cancelling = scan->cancel();
        co_await std::move(cancelling);
    }
}

} // namespace

AppInvitationPageModel::AppInvitationPageModel(QObject *parent) : QObject(parent)
{
    // English texts stand in until attach, because title and the other getters use the pointer
    // without a check.
    parts_.texts = lookupAppLocalizations(u"en");
}

// The release gets its own shared pointers and touches no member, so it can go on after the page
// is destroyed. Observers go first, so that no change calls refresh on a dying object.
AppInvitationPageModel::~AppInvitationPageModel()
{
    observers_.clear();
    if (operation_ || content_ || scan_) {
        wendl::runDetached(releaseOrphaned(operation_, content_, scan_), QStringLiteral("app invitation release"));
    }
}

// Does nothing once a transport is attached. The parts are gathered in a local value, so an error
// on the way leaves the page as it was and a later call can try again.
void AppInvitationPageModel::begin()
{
    if (parts_.transport) {
        return;
    }
    try {
        AppServices &services = AppServiceContext::services(this);
        AppInvitationPageParts parts;
        // A registered invitation transport stands in for the transport service's own.
        parts.transport = services.contains<AppInvitationTransport>()
                              ? std::shared_ptr<AppInvitationTransport>(&services.read<AppInvitationTransport>(),
                                                                        [](AppInvitationTransport *) {})
                              : std::shared_ptr<AppInvitationTransport>(
                                    services.read<AppInvitationPorts>().transport());
        if (services.contains<FilePicker>()) {
            parts.images = std::make_shared<FileImagePicker>(services.read<FilePicker>());
        }
        if (services.contains<Clipboard>()) {
            parts.clipboard = std::shared_ptr<Clipboard>(&services.read<Clipboard>(), [](Clipboard *) {});
        } else {
            parts.clipboard = createSystemClipboard();
        }
        if (services.contains<AssetBundle>()) {
            parts.offlineWeb = std::make_shared<OfflineWebClient>(
                std::shared_ptr<AssetBundle>(&services.read<AssetBundle>(), [](AssetBundle *) {}));
        }
        parts.ui = services.contains<AppUi>() ? &services.read<AppUi>() : nullptr;
        parts.texts = AppLocalizations::of(this);
        // The language chosen in the app comes first, then Qt's default locale. Both the tag and
        // the direction come from this one locale: for Arabic, rightToLeft is true.
        const QLocale locale = parts.ui && parts.ui->locale() ? *parts.ui->locale() : QLocale();
        parts.languageTag = locale.bcp47Name();
        parts.rightToLeft = locale.textDirection() == Qt::RightToLeft;
        attach(std::move(parts));
    } catch (...) {
        qCCritical(lcPages).noquote() << "Failed to attach the app invitation page to its services:"
                                       << wendl::describeException(std::current_exception());
    }
}

// Works without a transport too: the page then shows its state, but open does nothing.
void AppInvitationPageModel::attach(AppInvitationPageParts parts)
{
    parts_ = std::move(parts);
    if (!parts_.texts) {
        parts_.texts = lookupAppLocalizations(u"en");
    }
    // Start: not reading, an empty field, nothing invalid.
    reading_ = false;
    text_.clear();
    invalid_ = false;
    if (parts_.transport) {
        // The callback holds a bare this, so observers_ must be cleared before the page goes, as
        // dispose and the destructor do.
        observers_ = parts_.transport->observe([this] { refresh(); });
    }
    refresh();
}

// Starts the first share, once. The flag is set only when a transport exists, so a call made too
// early does not use up the one chance.
void AppInvitationPageModel::open()
{
    if (opened_ || !parts_.transport) {
        return;
    }
    opened_ = true;
    if (wanted()) {
        share();
    }
}

void AppInvitationPageModel::dispose()
{
    if (!mounted_) {
        return;
    }
    // With this flag down, wanted is false and running steps stop at their next check.
    mounted_ = false;
    observers_.clear();
    wendl::runDetached(settle(closePage()), QStringLiteral("app invitation page disposal"));
}

// The page counts as wanted while it is on top, or while a dialog opened from one of its pairing
// cards is active. Without the second case, such a dialog would end the invitation it belongs to.
bool AppInvitationPageModel::wanted() const
{
    if (!mounted_ || closingFlag_) {
        return false;
    }
    if (topPage_) {
        return true;
    }
    return std::any_of(routes_.begin(), routes_.end(), [](const PairingRoute &route) { return route.isActive(); });
}

// No longer being on top can close the page, because refresh ends in followWanted.
void AppInvitationPageModel::setTopPage(bool top)
{
    if (top == topPage_) {
        return;
    }
    topPage_ = top;
    refresh();
}

void AppInvitationPageModel::followWanted()
{
    if (!mounted_ || closingFlag_ || wanted()) {
        return;
    }
    // After the frame: a page pushed over this one, not a dialog of its own cards.
    QTimer::singleShot(0, this, [this] {
        // Checked again, since a card's dialog may have registered its route in the meantime. As
        // this is the timer's context object, the call is dropped if the page is destroyed first.
        if (mounted_ && !closingFlag_ && !wanted()) {
            wendl::runDetached(settle(closePage()), QStringLiteral("app invitation page covered"));
        }
    });
}

// The transport gets this check to ask whether its caller still stands. alive comes first, because
// the other tests read members of a page that may be gone.
std::function<bool()> AppInvitationPageModel::parentCheck(std::int64_t generation)
{
    return [this, alive = alive_.watch(), generation] {
        return alive.alive() && wanted() && generation_ == generation;
    };
}

// Blank text and text in the wrong format both give null; refresh tells them apart where it picks
// the error.
std::shared_ptr<wendl::AppInvitationQr> AppInvitationPageModel::parsed() const
{
    const QString trimmed = text_.trimmed();
    if (trimmed.isEmpty()) {
        return nullptr;
    }
    try {
        return wendl::AppInvitationQr::parse(trimmed);
    } catch (const wendl::FormatError &) {
        return nullptr;
    }
}

// The operation must be current by its own word and by the transport's.
bool AppInvitationPageModel::live() const
{
    return operation_ && operation_->current() && parts_.transport && parts_.transport->hostCurrent(*operation_);
}

// Rebuilds the whole view from the state, so any step that changes a member calls this afterwards.
void AppInvitationPageModel::refresh()
{
    AppInvitationViewInputs in;
    in.reading = reading_;
    in.busy = busy_;
    in.parsed = parsed() != nullptr;
    in.offerClose = !reading_;
    in.browserClientPresent = content_ && content_->clientPresent();
    in.live = live();
    in.qr = qr_ != nullptr;
    std::shared_ptr<AppSharingPackage> package = content_ ? content_->package() : nullptr;
    in.package = package && package->current();
    // Kept in members because requestRows and contactName read them after the signal.
    requests_ = parts_.transport && operation_ ? parts_.transport->appInvitationRequests(operation_)
                                               : QList<PeerConnectionRequest>();
    contact_ = parts_.transport && operation_ ? parts_.transport->appInvitationContact(operation_) : std::nullopt;
    in.requests = int(requests_.size());
    in.contact = contact_.has_value();
    in.camera = parts_.images && parts_.images->supports(ImageSource::camera);
    in.gallery = parts_.images && parts_.images->supports(ImageSource::gallery);
    // Invalid input is shown before a failed connection. While reading, text that does not parse
    // is an error at once, but a blank field is not.
    if (invalid_ || (reading_ && !text_.trimmed().isEmpty() && !in.parsed)) {
        in.error = parts_.texts->appInviteInvalid();
    } else if (failed_) {
        in.error = parts_.texts->connectionFailed();
    }
    // Must be set before the signal, as the getters read view_.
    view_ = decideAppInvitationView(in);
    Q_EMIT changed();
    // A rebuild may find the page no longer wanted: a dialog of its cards closed over a covered page.
    followWanted();
}

QString AppInvitationPageModel::title() const
{
    return reading_ ? parts_.texts->appInviteRead() : parts_.texts->appInviteTitle();
}

// Empty while the view hides the QR, even if qr_ is still held.
QString AppInvitationPageModel::qrText() const
{
    return view_.qrShown ? encoded(qr_) : QString();
}

QString AppInvitationPageModel::copyLabel() const
{
    // A locale name that does not parse falls back to English.
    return ToolkitMenuLabels::of(AppLocale::parse(parts_.texts->localeName()).value_or(AppLocale(u"en"))).copy;
}

QString AppInvitationPageModel::readHint() const
{
    return parts_.texts->appInviteReadHint(parts_.texts->connectionJoin());
}

QVariantMap AppInvitationPageModel::package() const
{
    // The content is asked again, as its package may have gone since the last refresh; the map is
    // then empty.
    std::shared_ptr<AppSharingPackage> shown = view_.packageShown && content_ ? content_->package() : nullptr;
    return shown ? appSharingPackageDetails(*parts_.texts, *shown) : QVariantMap();
}

QString AppInvitationPageModel::progressLabel() const
{
    return view_.progressForJoin ? parts_.texts->connectionJoin() : parts_.texts->appInviteTitle();
}

QVariantList AppInvitationPageModel::requestRows() const
{
    return view_.block == AppInvitationBlock::pairing ? pairingCardRows(requests_) : QVariantList();
}

QString AppInvitationPageModel::contactName() const
{
    return contact_ ? contact_->name : QString();
}

// Setting the same text again ends here, so a field bound both ways comes to rest. An edit clears
// the invalid mark but leaves a failed connection shown until the next action.
void AppInvitationPageModel::editText(const QString &text)
{
    if (text == text_) {
        return;
    }
    text_ = text;
    invalid_ = false;
    Q_EMIT textChanged();
    refresh();
}

// An object that is no pairing card is ignored. Both callbacks check alive first, since the card
// may outlive this page.
void AppInvitationPageModel::attachCard(QObject *cardModel)
{
    auto *card = qobject_cast<PairingCardModel *>(cardModel);
    if (!card) {
        return;
    }
    card->setStillCurrent([this, alive = alive_.watch()] {
        return alive.alive() && wanted() && operation_ && operation_->current();
    });
    card->setRouteCallback([this, alive = alive_.watch()](PairingRoute route) {
        if (!alive.alive()) {
            return;
        }
        // Routes whose item is gone are dropped whenever a new one comes, which keeps the list
        // from growing.
        routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                                     [](const PairingRoute &held) { return !held.item; }),
                      routes_.end());
        routes_.push_back(std::move(route));
    });
}

// Actions.

wendl::Future<void> AppInvitationPageModel::run(Action action)
{
    if (busy_ || !wanted()) {
        return wendl::Future<void>::ready();
    }
    busy_ = true;
    invalid_ = false;
    failed_ = false;
    refresh();
    wendl::Completer<void> done;
    // Stored before the steps start, because closeSteps waits on it to let a running action end.
    running_ = done.future();
    wendl::runDetached(runSteps(std::move(action), done), QStringLiteral("app invitation action"));
    return done.future();
}

QCoro::Task<> AppInvitationPageModel::runSteps(Action action, wendl::Completer<void> done)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = action();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // While the page is closing, busy_ stays set and the result is not shown; leaveSteps clears it
    // if the close fails.
    if (alive.alive() && mounted_ && !closingFlag_) {
        if (failure) {
            qCDebug(lcPages).noquote() << "App invitation action failed:" << wendl::describeException(failure);
            failed_ = true;
        }
        busy_ = false;
        refresh();
    }
    // Reached on every path, even when the page is gone; otherwise a close waiting on running_
    // would hang.
    done.complete();
}

wendl::Future<void> AppInvitationPageModel::share()
{
    return run([this] { return shareSteps(); });
}

wendl::Future<void> AppInvitationPageModel::read()
{
    return run([this] { return readSteps(); });
}

wendl::Future<void> AppInvitationPageModel::join()
{
    return run([this] { return joinSteps(); });
}

wendl::Future<void> AppInvitationPageModel::copy()
{
    return run([this] { return copySteps(); });
}

// An unsupported source is turned away before run, so busy and error states stay untouched.
wendl::Future<void> AppInvitationPageModel::readImage(ImageSource source)
{
    if (!parts_.images || !parts_.images->supports(source)) {
        return wendl::Future<void>::ready();
    }
    return run([this, source] { return readImageSteps(source); });
}

void AppInvitationPageModel::tapCamera()
{
    readImage(ImageSource::camera);
}

void AppInvitationPageModel::tapGallery()
{
    readImage(ImageSource::gallery);
}

// Raises the generation first, so older steps fail their check while this one waits, then closes
// what was open. If the number goes from 4 to 5 here and a close makes it 6 during the wait, 5 no
// longer matches and the caller gets none and must stop.
QCoro::Task<std::optional<std::int64_t>> AppInvitationPageModel::replaceAction()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::int64_t generation = ++generation_;
    QCoro::Task<> retiring = retireOperation();
    co_await std::move(retiring);
    if (!alive.alive() || !wanted() || generation != generation_) {
        co_return std::nullopt;
    }
    co_return generation;
}

QCoro::Task<> AppInvitationPageModel::shareSteps()
{
    QCoro::Task<std::optional<std::int64_t>> replacing = replaceAction();
    const std::optional<std::int64_t> generation = co_await std::move(replacing);
    if (!generation) {
        co_return;
    }
    reading_ = false;
    refresh();
    QCoro::Task<> opening = openShareHost(*generation);
    co_await std::move(opening);
}

// Texts, web client, content and transport are held in locals, so the steps after a wait do not
// need the page to reach them.
QCoro::Task<> AppInvitationPageModel::openShareHost(std::int64_t generation)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::shared_ptr<const AppLocalizations> texts = parts_.texts;
    const AppInvitationWebCopy copy = appInvitationWebCopy(*texts, parts_.languageTag, parts_.rightToLeft);
    const std::shared_ptr<OfflineWebClient> web = parts_.offlineWeb;
    bool present = false;
    if (web) {
        QCoro::Task<bool> asking = web->hasOfflineWebClient();
        present = co_await std::move(asking);
    }
    // Nothing has been opened yet, so there is nothing to release on this return.
    if (!alive.alive() || !wanted() || generation != generation_) {
        co_return;
    }
    // Without an asset bundle the loader answers every address with no content.
    OfflineWebLoader loader = web ? web->loader()
                                  : OfflineWebLoader([](QUrl) -> QCoro::Task<std::optional<wendl::LanContent>> {
                                        co_return std::nullopt;
                                    });
    // The callback holds its own pointer to the texts, as the content may ask for a copy after the
    // page has gone.
    const std::shared_ptr<AppSharingContent> content = AppSharingContent::create(
        copy, [texts](const AppSharingPackage &package) { return appSharingPackageCopy(*texts, package); },
        std::move(loader), present, [](std::function<bool()> liveness) {
            return InstalledAppPackage::create(nullptr, InstalledAppPackage::platformSupported, std::move(liveness));
        });
    // Stored before the operation opens, so a close during the wait finds the content and releases
    // it.
    content_ = content;
    const std::shared_ptr<AppInvitationTransport> transport = parts_.transport;
    QCoro::Task<std::shared_ptr<AppInvitationOperation>> opening = transport->openAppInvitation(
        content,
        [this, alive](std::shared_ptr<AppInvitationOperation> operation) {
            // The operation arrives through this callback and not only as the result, so it can be
            // closed while the opening is still under way.
            if (alive.alive()) {
                operation_ = std::move(operation);
            }
        },
        parentCheck(generation));
    const std::shared_ptr<AppInvitationOperation> operation = co_await std::move(opening);
    QCoro::Task<std::vector<std::shared_ptr<wendl::AppInvitationQr>>> asking = transport->addresses(operation);
    const std::vector<std::shared_ptr<wendl::AppInvitationQr>> addresses = co_await std::move(asking);
    // Only here is the result accepted; a page that has moved on falls through to the close at the
    // end.
    if (alive.alive() && wanted() && generation == generation_ && operation->current()) {
        if (addresses.empty()) {
            // The host is closed before the error is raised, or it would go on running with no QR
            // to show. runSteps then turns the error into failed_.
            QCoro::Task<> retiring = retireOperation();
            co_await std::move(retiring);
            wendl::raise<wendl::StateError>("Local network address unavailable");
        }
        qr_ = addresses.front();
        refresh();
        co_return;
    }
    // Closed through the local pointer, since operation_ may be empty or hold another operation by
    // now.
    const wendl::Future<void> closing = operation->close();
    co_await closing.settled();
}

QCoro::Task<> AppInvitationPageModel::readSteps()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // Makes older steps stale; the number is not compared here, because wanted turns false when a
    // close starts.
    ++generation_;
    QCoro::Task<> retiring = retireOperation();
    co_await std::move(retiring);
    if (alive.alive() && wanted()) {
        reading_ = true;
        refresh();
    }
}

QCoro::Task<> AppInvitationPageModel::joinSteps()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // Parsed before anything is replaced, so text that is no invitation leaves the open operation
    // alone.
    const std::shared_ptr<wendl::AppInvitationQr> qr = parsed();
    if (!qr) {
        invalid_ = true;
        refresh();
        co_return;
    }
    QCoro::Task<std::optional<std::int64_t>> replacing = replaceAction();
    const std::optional<std::int64_t> generation = co_await std::move(replacing);
    if (!generation || !alive.alive()) {
        co_return;
    }
    // The joined operation reaches the page through the callback, so the returned pointer is not
    // used.
    QCoro::Task<std::shared_ptr<AppInvitationOperation>> joining = parts_.transport->joinAppInvitation(
        qr,
        [this, alive](std::shared_ptr<AppInvitationOperation> operation) {
            if (alive.alive()) {
                operation_ = std::move(operation);
            }
        },
        parentCheck(*generation));
    co_await std::move(joining);
}

QCoro::Task<> AppInvitationPageModel::readImageSteps(ImageSource source)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<std::optional<std::int64_t>> replacing = replaceAction();
    const std::optional<std::int64_t> replaced = co_await std::move(replacing);
    if (!replaced || !alive.alive()) {
        co_return;
    }
    const std::int64_t generation = *replaced;
    const std::shared_ptr<ImagePicker> images = parts_.images;
    QCoro::Task<std::shared_ptr<ScanFile>> picking = images->pick(source);
    const std::shared_ptr<ScanFile> file = co_await std::move(picking);
    // No picked file ends the action quietly, without an error.
    if (!file || !alive.alive() || !wanted() || generation != generation_) {
        co_return;
    }
    const std::shared_ptr<QrImageScan> scan = scanQrImage(file);
    // Kept in a member so that cancelScan can reach it when the page closes.
    scan_ = scan;
    std::exception_ptr failure;
    bool unusable = false;
    try {
        const wendl::Future<std::optional<QString>> reading = scan->result();
        const std::optional<QString> found = co_await reading;
        if (alive.alive() && wanted() && generation == generation_) {
            if (!found) {
                wendl::raise<wendl::FormatError>("No invitation QR");
            }
            (void)wendl::AppInvitationQr::parse(*found);
            // Set only after the parse above has passed, so a QR that is no invitation does not
            // replace the text in the field.
            text_ = *found;
            Q_EMIT textChanged();
        }
    } catch (const wendl::FormatError &) {
        // Covers both an image without a QR and a QR that is no invitation; the user sees invalid
        // input, not a failed connection.
        unusable = true;
    } catch (...) {
        // Held until the scan is cancelled, as co_await cannot stand in a catch block.
        failure = std::current_exception();
    }
    // Cancelled in every case: a late or replaced scan lets its reader and decode go.
    QCoro::Task<> cancelling = scan->cancel();
    co_await std::move(cancelling);
    if (!alive.alive()) {
        co_return;
    }
    // scan_ may hold a newer scan by now, which must stay reachable.
    if (scan_ == scan) {
        scan_.reset();
    }
    if (unusable && mounted_ && !closingFlag_ && generation == generation_) {
        invalid_ = true;
    }
    refresh();
    // Thrown on only after the cleanup; runSteps then sets failed_.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> AppInvitationPageModel::copySteps()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // The pointer is kept to notice a replacement: the note is not shown if another operation has
    // taken its place.
    const std::shared_ptr<AppInvitationOperation> operation = operation_;
    if (!qr_ || !operation || !live() || !parts_.clipboard) {
        co_return;
    }
    parts_.clipboard->setText(encoded(qr_));
    if (!alive.alive() || !mounted_ || !wanted() || operation_ != operation || !operation->current()) {
        co_return;
    }
    try {
        if (parts_.images) {
            QCoro::Task<> ticking = parts_.images->selectionFeedback();
            co_await std::move(ticking);
        }
    } catch (...) {
        // a missing tick changes nothing
    }
    if (alive.alive() && parts_.ui) {
        SnackBar message;
        message.text = parts_.texts->appInviteCopied();
        message.duration = kCopiedMessage;
        parts_.ui->show(message);
    }
}

// Takes down whatever is shared: content retired, QR hidden, operation closed, content closed.
// Locals hold the objects, and the members are cleared only if they still point to them, so
// something newer is kept.
QCoro::Task<> AppInvitationPageModel::retireOperation()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const std::shared_ptr<AppInvitationOperation> operation = operation_;
    const std::shared_ptr<AppSharingContent> content = content_;
    if (content) {
        content->retire();
    }
    // The QR goes before the waits, so the page does not show an invitation that is closing.
    if (qr_) {
        qr_.reset();
        refresh();
    }
    if (operation) {
        const wendl::Future<void> closing = operation->close();
        // Awaited directly, so an error ends the method here with operation_ and content_ still
        // set, and a later call can try to close them again.
        co_await closing;
    }
    if (content) {
        const wendl::Future<void> closing = content->close();
        co_await closing;
    }
    if (!alive.alive()) {
        co_return;
    }
    if (operation_ == operation) {
        operation_.reset();
    }
    if (content_ == content) {
        content_.reset();
    }
}

// Leaves scan_ set; readImageSteps clears it once its own cancel is done.
QCoro::Task<> AppInvitationPageModel::cancelScan()
{
    if (const std::shared_ptr<QrImageScan> scan = scan_) {
        QCoro::Task<> cancelling = scan->cancel();
        co_await std::move(cancelling);
    }
}

// Callers during one close share the same future. The flag and the new generation come before the
// steps, so running actions are already stale when the closing starts.
wendl::Future<void> AppInvitationPageModel::closePage()
{
    if (!closing_) {
        closingFlag_ = true;
        ++generation_;
        closing_ = wendl::share(closeSteps());
    }
    return *closing_;
}

// Goes through all steps even if one fails and reports the first error at the end. The page may be
// destroyed during any wait, so alive is checked before members are used again.
QCoro::Task<> AppInvitationPageModel::closeSteps()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    std::exception_ptr first;
    // Each call is a coroutine that refers to first through this lambda, so both must stay in this
    // frame until the task has been awaited.
    const auto step = [&first](QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    };
    for (int round = 0; round < 2; ++round) {
        if (!alive.alive()) {
            co_return;
        }
        QCoro::Task<> retiring = step(retireOperation());
        co_await std::move(retiring);
        if (!alive.alive()) {
            co_return;
        }
        QCoro::Task<> cancelling = step(cancelScan());
        co_await std::move(cancelling);
        // Waits for the action only in round 0, after its operation was closed and its scan
        // cancelled, so it has reason to end soon. Round 1 then takes down what it left.
        if (round == 0 && alive.alive() && running_) {
            // An action that was running may have opened something meanwhile: the second round.
            const wendl::Future<void> running = *running_;
            co_await running.settled();
        }
    }
    if (!alive.alive()) {
        co_return;
    }
    if (first) {
        // Forgets the failed attempt, so the next closePage starts a new one instead of returning
        // the old error.
        closing_.reset();
        std::rethrow_exception(first);
    }
}

// A second call while leaving returns a ready future at once, so it does not tell when the page
// has closed.
wendl::Future<void> AppInvitationPageModel::leave()
{
    if (leaving_) {
        return wendl::Future<void>::ready();
    }
    leaving_ = true;
    return wendl::share(leaveSteps());
}

QCoro::Task<> AppInvitationPageModel::leaveSteps()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const wendl::Future<void> closing = closePage();
    co_await closing.settled();
    // dispose may have run during the wait; asking for a pop would then concern a page already
    // taken away.
    if (!alive.alive() || !mounted_) {
        co_return;
    }
    if (!closing.hasError()) {
        // Set and shown before the pop is requested, so listeners find the final state.
        left_ = true;
        refresh();
        Q_EMIT popRequested();
        co_return;
    }
    qCDebug(lcPages).noquote() << "The app invitation page could not close:"
                                << wendl::describeException(closing.error());
    // Brings the page back into use after a failed close. Without clearing closingFlag_, wanted
    // would stay false and run would refuse every action; busy_ is cleared here because runSteps
    // skips it during a close.
    busy_ = false;
    failed_ = true;
    closingFlag_ = false;
    leaving_ = false;
    refresh();
}

} // namespace wendloper
