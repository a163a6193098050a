/*
 * Shows one received wave and lets the user look at its photo, accept it, ignore it, or block and
 * report its sender. Gestures check generation and foreground, then start a detached coroutine.
 * Outside changes arrive through check(), which ends a running look or decision and closes the
 * page once the wave may no longer be shown. generation_ dates the gestures and photo looks,
 * token_ marks the running decision, busy_ keeps out a second one, and subject_ holds the page
 * open while a report is still owed. showSociableIncoming() builds the page and ties the model to
 * it.
 */
#include "view/pages/moments/sociable_incoming.h"

#include "view/pages/moments/sociable_incoming_view.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/popup_host.h"

#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/haptics.h"
#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/social/sociable_runtime.h"
#include "transport/sociable/wave_photo_channel.h"
#include "view/pages/moments/moments_ports.h"

#include "core/async.h"
#include "session/secure_session.h"

#include <QTimer>

namespace wendloper {

namespace {

// Answers false in two cases: the flag was freed with the model, or closePage() has set it to
// false while the object still exists.
bool live(const std::weak_ptr<bool> &alive)
{
    const std::shared_ptr<bool> held = alive.lock();
    return held && *held;
}

// Null when the request has no wave photo or one of another kind; showPhoto() then refuses and
// endChannel() has nothing to finish.
std::shared_ptr<WavePhotoChannel> channelOf(const PeerConnectionRequest &request)
{
    return std::dynamic_pointer_cast<WavePhotoChannel>(request.wavePhoto());
}

} // namespace

// Being current is not enough: the runtime must be the very instance the services hold now,
// compared by address. Once it is replaced, a page opened for the old one fails here and account()
// turns false. An exception counts as not owned.
bool sociableRuntimeOwned(const AppServices &services, const SociableRuntime *runtime)
{
    try {
        return runtime && runtime->current() && services.contains<SociableRuntime>() &&
               services.readShared<SociableRuntime>().get() == runtime;
    } catch (...) {
        return false;
    }
}

bool sociableIncomingAvailable(const AppServices &services, const SociableRuntime *runtime,
                               const PeerConnectionRequest &request)
{
    try {
        if (!sociableRuntimeOwned(services, runtime) || !runtime->band()) {
            return false;
        }
        if (!request.wave() || request.outgoing() || request.requiresCodeComparison()) {
            return false;
        }
        if (!services.contains<MomentsTransport>()) {
            return false;
        }
        MomentsTransport &transport = services.read<MomentsTransport>();
        // The page's copy of a request outlives its place in the pending list, so the identity is
        // looked up in the present list. Once it is gone from there, present() turns false and
        // check() can close the page. An empty list leaves `listed` false.
        bool listed = false;
        for (const PeerConnectionRequest &pending : transport.bindableConnectionRequests().value()) {
            listed = listed || pending.identity() == request.identity();
        }
        return listed && transport.communityPolicy().showsProfile(request.peerId()) &&
               !transport.blockList().isBlacklisted(request.peerId());
    } catch (...) {
        return false;
    }
}

SociableIncomingPageModel::SociableIncomingPageModel(Collaborators collaborators, QObject *parent)
    : QObject(parent), services_(collaborators.services), owner_(collaborators.runtime),
      request_(collaborators.request), hooks_(std::move(collaborators))
{
    if (owner_) {
        connect(&owner_->mode(), &SociableModeService::changed, this, &SociableIncomingPageModel::check);
    }
    if (hooks_.lifecycle) {
        connect(hooks_.lifecycle, &ApplicationState::resumedChanged, this, [this] {
            // present() does not look at the lifecycle, so check() alone would leave the photo and
            // a running decision in place when the application stops being resumed. retire() ends
            // both, while the page stays.
            if (!hooks_.lifecycle->resumed()) {
                retire();
            }
            check();
        });
    }
    if (services_.contains<MomentsTransport>()) {
        MomentsTransport &transport = services_.read<MomentsTransport>();
        // addNotifier() returns the object that keeps the callback registered. Dropping it would
        // end the notices at once, hence the list.
        observers_.push_back(transport.bindableConnectionRequests().addNotifier([this] { check(); }));
        connect(&transport.communityPolicy(), &CommunityPolicyService::hiddenContentIdsChanged, this,
                &SociableIncomingPageModel::check);
        connect(&transport.communityPolicy(), &CommunityPolicyService::mutedAuthorIdsChanged, this,
                &SociableIncomingPageModel::check);
        connect(&transport.blockList(), &BlacklistService::blacklistChanged, this, &SociableIncomingPageModel::check);
    }
    observers_.push_back(request_.bindablePhotoRevision().addNotifier([this] { check(); }));
    // Failure plays no part in present(), so reading the properties again is enough here.
    observers_.push_back(request_.bindableFailed().addNotifier([this] { Q_EMIT changed(); }));
}

SociableIncomingPageModel::~SociableIncomingPageModel()
{
    closePage();
}

QString SociableIncomingPageModel::title() const
{
    return hooks_.texts->sociableWaveReceived();
}

bool SociableIncomingPageModel::account() const
{
    return !disposed_ && sociableRuntimeOwned(services_, owner_.get());
}

bool SociableIncomingPageModel::present() const
{
    return account() && sociableIncomingAvailable(services_, owner_.get(), request_);
}

// A missing lifecycle or foreground gate counts as met, so those two collaborators are optional.
bool SociableIncomingPageModel::foreground() const
{
    const bool resumed = !hooks_.lifecycle || hooks_.lifecycle->resumed();
    const bool focused = !hooks_.foreground || hooks_.foreground->appHasForegroundFocus();
    return account() && route_.current() && resumed && focused;
}

void SociableIncomingPageModel::click() const
{
    if (hooks_.haptics) {
        try {
            hooks_.haptics->selectionClick();
        } catch (...) {
            // Feedback is a courtesy.
        }
    }
}

void SociableIncomingPageModel::check()
{
    if (disposed_) {
        return;
    }
    // The page stays open in two cases. With subject_ set, the block has made present() false but
    // the report may need a retry. With busy_ set, a decision is still running, and runDecide()
    // and runBlock() call check() again at their end.
    if (!present()) {
        retire();
        if (!subject_ && !busy_) {
            close();
        }
    }
    Q_EMIT changed();
}

QVariantMap SociableIncomingPageModel::look() const
{
    const bool shown = present();
    // The inputs are matched by position and are plain bools, so a swapped pair would compile
    // unnoticed. After a block whose report failed, present() is false, which makes the first and
    // fourth inputs false, while the last one is true.
    const SociableIncomingLook look = decideSociableIncoming(
        {shown && request_.wavePhotoAvailable(), photoLoading_, busy_, shown && !subject_, foreground(),
         !photoBytes().isEmpty(), subject_.has_value()});
    return {{QStringLiteral("showPhotoButton"), look.showPhotoButton},
            {QStringLiteral("showPhotoEnabled"), look.showPhotoEnabled},
            {QStringLiteral("photoShown"), look.photoShown},
            {QStringLiteral("waiting"), look.waiting},
            {QStringLiteral("decisionsShown"), look.decisionsShown},
            {QStringLiteral("decisionsEnabled"), look.decisionsEnabled},
            {QStringLiteral("retryShown"), look.retryShown},
            {QStringLiteral("retryEnabled"), look.retryEnabled},
            {QStringLiteral("blockLabel"), hooks_.texts->sociableBlockReport()}};
}

// The bytes are withheld as soon as the foreground is lost, even while photo_ is still held.
QByteArray SociableIncomingPageModel::photoBytes() const
{
    return photo_ && foreground() && present() ? photo_->bytes() : QByteArray();
}

// Clearing token_ stops a running accept, ignore or block at its next token check. QCoro tasks
// start at once, so generation_, photo_ and photoLoading_ have already changed when this returns;
// just the closing of the consultation may run on.
void SociableIncomingPageModel::retire()
{
    token_.reset();
    wendl::runDetached(retirePhoto(), QStringLiteral("Retire a wave photo look"));
}

QCoro::Task<> SociableIncomingPageModel::retirePhoto()
{
    // Makes earlier gestures and a look under way stale: when 3 becomes 4, showPhoto(3) returns at
    // once and a running look 3 drops its thumbnail.
    ++generation_;
    photo_.reset();
    photoLoading_ = false;
    // Taken out of the member before the await, so a second call during it finds nothing to close.
    const std::shared_ptr<WavePhotoConsultation> running = std::move(consultation_);
    consultation_.reset();
    if (running) {
        try {
            co_await running->close();
        } catch (...) {
            // A look that ends badly ends all the same.
        }
    }
}

QCoro::Task<> SociableIncomingPageModel::endChannel()
{
    if (const std::shared_ptr<WavePhotoChannel> channel = channelOf(request_)) {
        co_await channel->finish();
    }
    // Not retire(), which would clear token_: the decision that awaits this method would then
    // cancel itself.
    co_await retirePhoto();
}

void SociableIncomingPageModel::showPhoto(int generation)
{
    if (generation != generation_ || !present() || !foreground() || busy_ || photoLoading_ ||
        !request_.wavePhotoAvailable() || !channelOf(request_)) {
        return;
    }
    wendl::runDetached(runShow(generation), QStringLiteral("Look at a wave photo"));
}

QCoro::Task<> SociableIncomingPageModel::runShow(int generation)
{
    const std::weak_ptr<bool> alive = alive_;
    click();
    photoLoading_ = true;
    error_.reset();
    Q_EMIT changed();
    const QPointer<SociableIncomingPageModel> self = this;
    // The consultation is handed `valid` and could call it after the model is gone, so it tests a
    // QPointer first. `failedHere` uses the model directly and is called after a live() check.
    const auto valid = [self, generation] {
        return self && self->present() && self->foreground() && self->generation_ == generation;
    };
    const auto failedHere = [this, generation] {
        return present() && foreground() && generation_ == generation && !busy_;
    };
    std::shared_ptr<WavePhotoConsultation> consultation;
    bool failed = false;
    try {
        consultation = channelOf(request_)->open(valid);
        consultation_ = consultation;
        std::optional<wendl::ProfileThumbnail> thumbnail = co_await consultation->request(valid);
        // The answer can arrive after the page was left or a decision began; the thumbnail is then
        // dropped.
        if (live(alive) && present() && foreground() && generation_ == generation && !busy_) {
            photo_ = std::move(thumbnail);
        }
    } catch (...) {
        failed = true;
    }
    if (!live(alive)) {
        co_return;
    }
    if (failed && failedHere()) {
        error_ = hooks_.texts->attachmentUnavailable();
    }
    // Closed whether or not the photo came. If retirePhoto() ran during the request, this is a
    // second close() on the same consultation.
    if (consultation) {
        bool closeFailed = false;
        try {
            co_await consultation->close();
        } catch (...) {
            closeFailed = true;
        }
        if (!live(alive)) {
            co_return;
        }
        if (closeFailed && failedHere()) {
            error_ = hooks_.texts->attachmentUnavailable();
        }
        if (consultation_ == consultation) {
            consultation_.reset();
        }
    }
    // Say look 3 is running when the page is left: retirePhoto() raises the number to 4 and clears
    // the flag, and a new look 4 sets it again. When look 3 resumes, 4 differs from 3, so it
    // leaves the loading state of look 4 alone.
    if (generation_ == generation) {
        photoLoading_ = false;
    }
    Q_EMIT changed();
}

void SociableIncomingPageModel::accept(int generation)
{
    if (generation == generation_ && present() && foreground() && !busy_) {
        wendl::runDetached(runDecide(generation, true), QStringLiteral("Accept a wave"));
    }
}

void SociableIncomingPageModel::ignore(int generation)
{
    if (generation == generation_ && present() && foreground() && !busy_) {
        wendl::runDetached(runDecide(generation, false), QStringLiteral("Ignore a wave"));
    }
}

// The caller has already compared the generation, and endChannel() raises it, so it cannot date
// this run. From here on token_ tells whether the decision is still wanted.
QCoro::Task<> SociableIncomingPageModel::runDecide(int, bool accepting)
{
    const std::weak_ptr<bool> alive = alive_;
    // The value 0 means nothing. Each run allocates its own object and the pointers are compared,
    // so one run cannot be taken for another.
    const auto token = std::make_shared<const int>(0);
    token_ = token;
    click();
    // Set before the first suspension, so that another gesture meanwhile fails its busy_ test.
    busy_ = true;
    error_.reset();
    photo_.reset();
    photoLoading_ = false;
    Q_EMIT changed();
    try {
        co_await endChannel();
        if (live(alive) && present() && foreground() && token_ == token) {
            // The copy lives in the coroutine frame, so the awaited call keeps its request even if
            // the model is destroyed meanwhile.
            PeerConnectionRequest request = request_;
            if (accepting) {
                co_await request.accept();
            } else {
                co_await request.reject();
            }
            if (live(alive)) {
                // An answer can fail without throwing, so failed() is read too. On failure the
                // page stays and shows the error.
                if (request_.failed()) {
                    if (account()) {
                        error_ = hooks_.texts->error_generic();
                    }
                } else {
                    close();
                }
            }
        }
    } catch (...) {
        if (live(alive) && account()) {
            error_ = hooks_.texts->error_generic();
        }
    }
    if (!live(alive)) {
        co_return;
    }
    if (token_ == token) {
        token_.reset();
    }
    busy_ = false;
    // While busy_ was true, check() left the page open even if the wave had gone from the list;
    // this call catches up. After the close() above, closing_ turns a second close into a no-op.
    check();
}

void SociableIncomingPageModel::blockAndReport(int generation)
{
    if (generation == generation_ && present() && foreground() && !busy_) {
        wendl::runDetached(runBlock(generation), QStringLiteral("Block and report a wave"));
    }
}

// Works in two stages with the question between them. The first ends the photo channel and gives
// busy_ back before the dialog opens; the second takes a new token and does the blocking. If the
// user says no, the channel stays ended.
QCoro::Task<> SociableIncomingPageModel::runBlock(int)
{
    const std::weak_ptr<bool> alive = alive_;
    auto token = std::make_shared<const int>(0);
    token_ = token;
    busy_ = true;
    error_.reset();
    photo_.reset();
    photoLoading_ = false;
    Q_EMIT changed();
    bool mayAsk = false;
    try {
        co_await endChannel();
        mayAsk = live(alive) && present() && foreground() && token_ == token;
    } catch (...) {
        if (live(alive) && account()) {
            error_ = hooks_.texts->error_generic();
        }
    }
    if (!live(alive)) {
        co_return;
    }
    if (token_ == token) {
        token_.reset();
    }
    busy_ = false;
    Q_EMIT changed();
    // Listeners of changed() can run at once and alter the state, so presence and foreground are
    // asked again. Without a confirm hook nothing is blocked.
    if (!mayAsk || !present() || !foreground() || !hooks_.confirm) {
        co_return;
    }
    bool confirmed = false;
    try {
        // The dialog is remembered so that close() and closePage() can reject it if the wave goes
        // away while the question is open. An exception counts as a no.
        confirmed = co_await hooks_.confirm(request_.anonymous(), [this, alive](QObject *dialog) {
            if (live(alive)) {
                dialog_ = dialog;
            }
        });
    } catch (...) {
        confirmed = false;
    }
    if (!live(alive)) {
        co_return;
    }
    dialog_.clear();
    // Much can change while the dialog is open, and busy_ was false all that time, so a yes counts
    // only if the wave can still be decided on and no other decision is running.
    if (!confirmed || !present() || !foreground() || busy_) {
        Q_EMIT changed();
        co_return;
    }
    token = std::make_shared<const int>(0);
    token_ = token;
    busy_ = true;
    error_.reset();
    photo_.reset();
    photoLoading_ = false;
    Q_EMIT changed();
    try {
        co_await endChannel();
        if (live(alive) && present() && foreground() && token_ == token) {
            // The id and name come from the request; the age and gender are fillers. It is stored
            // before block(), because a blocked peer makes present() false and subject_ is what
            // then keeps the page open for a retry.
            wendl::PeerProfile subject;
            subject.id = request_.peerId();
            subject.name = request_.name();
            subject.age = 0;
            subject.gender = QStringLiteral("unspecified");
            subject.visible = true;
            subject_ = subject;
            click();
            PeerConnectionRequest request = request_;
            co_await request.block();
            if (live(alive) && account()) {
                // If the request failed but the peer is on the block list, the block holds and the
                // report goes ahead.
                const bool blocked = services_.read<MomentsTransport>().blockList().isBlacklisted(subject.id);
                if (request_.failed() && !blocked) {
                    error_ = hooks_.texts->error_generic();
                } else {
                    co_await reportLocal();
                }
            }
        }
    } catch (...) {
        if (live(alive) && account()) {
            error_ = hooks_.texts->error_generic();
        }
    }
    if (!live(alive)) {
        co_return;
    }
    if (token_ == token) {
        token_.reset();
    }
    busy_ = false;
    check();
}

QCoro::Task<> SociableIncomingPageModel::reportLocal()
{
    const std::weak_ptr<bool> alive = alive_;
    if (!subject_ || !account()) {
        co_return;
    }
    MomentsTransport &transport = services_.read<MomentsTransport>();
    const wendl::PeerProfile subject = *subject_;
    const QString contentId = CommunityPolicyService::profileContentId(subject.id);
    CommunityPolicyService *community = &transport.communityPolicy();
    bool failed = false;
    bool reported = false;
    try {
        // The block comes first, so a failed report leaves the peer blocked. The error text is
        // chosen by reading the list again, and subject_ stays set on failure, which is what
        // retryReport() needs.
        co_await transport.blockList().add(subject.id);
        if (!live(alive) || !account()) {
            co_return;
        }
        // Without accepted terms there is nothing to report to: the block stands alone.
        if (community->termsAccepted()) {
            co_await community->report(ReportedContent{contentId, QString(), subject}, QStringLiteral("profile"));
            reported = true;
        }
    } catch (...) {
        failed = true;
    }
    if (!live(alive) || !account()) {
        co_return;
    }
    if (failed) {
        error_ = transport.blockList().isBlacklisted(subject.id) ? hooks_.texts->sociableBlockedReportFailure()
                                                                 : hooks_.texts->error_generic();
        Q_EMIT changed();
        co_return;
    }
    subject_.reset();
    if (reported && hooks_.ui) {
        // The bar can outlast the page, so its action works on copies and touches nothing of the
        // model. The weak pointer keeps the bar from holding the runtime alive, and ownership is
        // checked when the action is pressed.
        const std::weak_ptr<SociableRuntime> weak = owner_;
        AppServices *services = &services_;
        const QPointer<AppUi> ui = hooks_.ui;
        ForegroundGate *gate = hooks_.foreground;
        const std::shared_ptr<const AppLocalizations> texts = hooks_.texts;
        SnackBar bar{QString(), texts->communityReportQueued()};
        bar.untilDismissed = true;
        bar.action = SnackBarAction{texts->communityShowAgain(), [=] {
                                        const std::shared_ptr<SociableRuntime> runtime = weak.lock();
                                        if (!sociableRuntimeOwned(*services, runtime.get()) ||
                                            (gate && !gate->appHasForegroundFocus())) {
                                            return;
                                        }
                                        // Without captures, on purpose: parameters are moved or
                                        // copied into the coroutine frame, while captures would
                                        // stay in the closure, which is gone once the action
                                        // returns.
                                        auto unhiding = [](CommunityPolicyService *community, QString id,
                                                           QPointer<AppUi> ui, AppServices *services,
                                                           std::weak_ptr<SociableRuntime> weak,
                                                           std::shared_ptr<const AppLocalizations> texts)
                                            -> QCoro::Task<> {
                                            try {
                                                co_await community->unhide(id);
                                            } catch (...) {
                                                const std::shared_ptr<SociableRuntime> held = weak.lock();
                                                if (ui && sociableRuntimeOwned(*services, held.get())) {
                                                    ui->show(SnackBar{QString(), texts->error_generic()});
                                                }
                                            }
                                        };
                                        wendl::runDetached(unhiding(community, contentId, ui, services, weak, texts),
                                                           QStringLiteral("Show a profile again"));
                                    }};
        hooks_.ui->show(bar);
    }
    close();
}

void SociableIncomingPageModel::retryReport(int generation)
{
    // present() is not asked, since it is false for a blocked peer; subject_ takes its place.
    if (generation == generation_ && foreground() && !busy_ && subject_) {
        wendl::runDetached(runRetry(), QStringLiteral("Store a wave report"));
    }
}

QCoro::Task<> SociableIncomingPageModel::runRetry()
{
    const std::weak_ptr<bool> alive = alive_;
    busy_ = true;
    error_.reset();
    Q_EMIT changed();
    // reportLocal() looks at no token, so retire() does not stop a retry; a closed page or a lost
    // account keeps it from going on to its next step.
    co_await reportLocal();
    if (live(alive)) {
        busy_ = false;
        Q_EMIT changed();
    }
}

void SociableIncomingPageModel::setRouteCurrent(bool current)
{
    if (route_.update(current)) {
        retire();
    }
    Q_EMIT changed();
}

void SociableIncomingPageModel::close()
{
    if (closing_) {
        return;
    }
    closing_ = true;
    retire();
    const std::function<void()> closing = hooks_.close;
    const std::weak_ptr<bool> alive = alive_;
    // Deferred because close() is called from coroutines that still use the model afterwards, as
    // runDecide() does when it resets busy_. With `this` as context, the timer is dropped if the
    // model is destroyed first.
    QTimer::singleShot(0, this, [this, closing, alive] {
        closeDialog();
        if (live(alive) && closing) {
            closing();
        }
    });
}

void SociableIncomingPageModel::closeDialog()
{
    const QPointer<QObject> dialog = dialog_;
    // Cleared before the call, so that a close re-entered from the dialog finds nothing left to
    // reject.
    dialog_.clear();
    if (dialog) {
        QMetaObject::invokeMethod(dialog.data(), "reject");
    }
}

// The destructor calls this as well, and disposed_ makes a repeat harmless.
void SociableIncomingPageModel::closePage()
{
    if (disposed_) {
        return;
    }
    retire();
    disposed_ = true;
    *alive_ = false;
    observers_.clear();
    const QPointer<QObject> dialog = dialog_;
    if (dialog) {
        // The dialog is the timer's context and the model is not used, since the model may be gone
        // by then.
        QTimer::singleShot(0, dialog.data(), [dialog] {
            if (dialog) {
                QMetaObject::invokeMethod(dialog.data(), "reject");
            }
        });
    }
}

QCoro::Task<> showSociableIncoming(QObject *context, AppServices &services, PeerConnectionRequest request,
                                   std::shared_ptr<SociableRuntime> runtime)
{
    if (!sociableIncomingAvailable(services, runtime.get(), request) || !services.contains<AppUi>()) {
        co_return;
    }
    std::shared_ptr<const AppLocalizations> texts;
    if (LocaleController *locale = context ? LocaleController::of(context) : nullptr) {
        texts = locale->catalogue();
    }
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    AppServices *registry = &services;
    AppUi *ui = &services.read<AppUi>();
    // Weak, so that the builder does not keep the runtime alive. If it is gone by the time the
    // page is built, the builder returns null.
    const std::weak_ptr<SociableRuntime> weak = runtime;
    const wendl::Future<QVariant> closed = ui->open([=](QObject *parent) -> QObject * {
        const std::shared_ptr<SociableRuntime> owner = weak.lock();
        if (!owner) {
            return nullptr;
        }
        // Two of the hooks need the page, which is built after the model that takes them. The
        // shared holder starts empty and is filled after the build. Its QPointer turns null with
        // the page, so a late close does nothing and a late question answers false.
        auto page = std::make_shared<QPointer<QObject>>();
        SociableIncomingPageModel::Collaborators collaborators{
            *registry,
            owner,
            request,
            texts,
            [page] {
                if (*page) {
                    QMetaObject::invokeMethod(page->data(), "close");
                }
            },
            [page, texts](bool anonymous, std::function<void(QObject *)> opened) -> QCoro::Task<bool> {
                if (!*page) {
                    co_return false;
                }
                QString text = texts->communityReportNotice();
                const QVariantMap properties{{QStringLiteral("title"), texts->sociableBlockReport()},
                                             {QStringLiteral("text"), text},
                                             {QStringLiteral("hint"),
                                              anonymous ? texts->anonymousBlockHint() : QString()}};
                QCoro::Task<QVariant> showing = showPopup(
                    page->data(), QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/moments/SociableBlockDialog.qml")),
                    properties, std::move(opened));
                const QVariant answer = co_await std::move(showing);
                // Just 1 is a yes. A dialog that ends without a value gives an invalid QVariant,
                // whose toInt() is 0, so it counts as a no.
                co_return answer.toInt() == 1;
            },
            registry->contains<ApplicationState>() ? &registry->read<ApplicationState>() : nullptr,
            registry->contains<ForegroundGate>() ? &registry->read<ForegroundGate>() : nullptr,
            registry->contains<Haptics>() ? registry->readShared<Haptics>() : nullptr,
            ui};
        auto *model = new SociableIncomingPageModel(std::move(collaborators));
        QObject *built = qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/moments/SociableIncomingPage.qml"),
                                        QStringLiteral("The incoming wave page"),
                                        {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}})(parent);
        // The model has no parent until the page exists, so a failed build has to delete it here;
        // afterwards the page owns it.
        if (!built) {
            delete model;
            return nullptr;
        }
        *page = built;
        model->setParent(built);
        return built;
    });
    co_await closed;
}

// The card is marked as a wave without a test, so the caller must pass a wave request. For a sent
// one, outgoing() is true, which gives `incoming` false and the sent text.
QVariantMap sociableRequestCard(const PeerConnectionRequest &request, const AppLocalizations &texts)
{
    const bool incoming = !request.outgoing();
    return {{QStringLiteral("wave"), true},
            {QStringLiteral("name"), request.name()},
            {QStringLiteral("status"), incoming ? texts.sociableWaveReceived() : texts.sociableWaveSent()},
            {QStringLiteral("incoming"), incoming}};
}

} // namespace wendloper
