/*
 * Turns a Bitchat request and the state around it into what the view shows, and runs the user's
 * choice through the request's own callback. The setters and the application's lifecycle feed the
 * state, decided() reduces it to texts and button flags, and changed() makes QML read them again.
 * choose() starts runChoice(), which hands the callback a live check and records the result as
 * chosen, failed or stale. generation_ ties buttons and running choices to the moment they were
 * made: moveOn() advances it, and whatever holds the older number no longer counts. begin() or
 * attach() has to come first, and dispose() is final.
 */
#include "view/widgets/bitchat/bitchat_request_view.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "view/widgets/widgets_log.h"
#include "view/widgets/bitchat/bitchat_text_lines.h"
#include "view/widgets/nickname_text_helper.h"
#include "view/widgets/page_model.h"

namespace wendloper {

BitchatRequestShown decideBitchatRequest(const BitchatRequestInputs &in, const AppLocalizations &t)
{
    BitchatRequestShown shown;
    shown.title = t.notificationChatTitle(isolatedNickname(in.nickname));
    shown.subtitle = QStringLiteral("Bitchat · ") + t.unverifiedContact();
    // The order is the priority: a request that cannot be acted on shows the unavailable text even
    // when it is also chosen, busy or failed.
    if (!in.canAct) {
        shown.status = in.unavailableText;
    } else if (in.chosen) {
        shown.status = t.bitchatOkay();
    } else if (in.busy) {
        shown.status = t.socialProfileSaving();
    } else if (in.failed) {
        shown.status = t.error_generic();
    }
    shown.buttonsShown = !in.chosen;
    shown.buttonsEnabled = in.canAct && !in.busy && !in.chosen;
    return shown;
}

bool bitchatRequestButtonsStack(qreal labelWidths, qreal available)
{
    // Labels of 192 in a space of 320 just fit in a row (192 + 128 = 320); at 193 the buttons
    // stack.
    return labelWidths + 128 > available;
}

namespace {

// Answers true only while nothing closed it, it is not asked from inside itself, and the view's
// own check holds before and after the request's check.
struct LiveCheck {
    std::function<bool()> local;
    std::function<bool()> request;
    bool closed = false;
    bool asking = false;

    bool ask()
    {
        // A call from inside the check closes it for good, so the outer call, which looks at
        // closed again at its end, answers false as well.
        if (closed || asking) {
            closed = true;
            return false;
        }
        asking = true;
        bool holds = false;
        try {
            // The request's check is foreign code that may change the view, hence the second look
            // at the local conditions. An exception counts as a no.
            holds = local() && request() && local();
        } catch (...) {
            holds = false;
        }
        asking = false;
        if (!holds || closed) {
            closed = true;
            return false;
        }
        return true;
    }
};

} // namespace

BitchatRequestViewModel::BitchatRequestViewModel(QObject *parent) : QObject(parent) {}

BitchatRequestViewModel::~BitchatRequestViewModel()
{
    dispose();
}

void BitchatRequestViewModel::begin()
{
    if (mounted_ || disposed_) {
        return;
    }
    PageModel::attach(this, lcWidgets, "Failed to attach the Bitchat request view to its services:",
                      [&](AppServices &services) {
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          attach(services.contains<ApplicationState>() ? services.readShared<ApplicationState>() : nullptr,
                                 texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

void BitchatRequestViewModel::attach(std::shared_ptr<ApplicationState> lifecycle,
                                     std::shared_ptr<const AppLocalizations> texts)
{
    if (mounted_ || disposed_) {
        return;
    }
    mounted_ = true;
    texts_ = std::move(texts);
    lifecycle_ = std::move(lifecycle);
    if (lifecycle_) {
        lifecycleSubscription_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] {
            // Leaving the foreground ends a running choice for good: coming back does not restore
            // the old generation.
            if (!lifecycle_->resumed()) {
                moveOn();
            }
            Q_EMIT changed();
        });
    }
    Q_EMIT changed();
}

void BitchatRequestViewModel::dispose()
{
    if (disposed_) {
        return;
    }
    disposed_ = true;
    mounted_ = false;
    moveOn();
    disconnect(lifecycleSubscription_);
    lifecycle_.reset();
}

void BitchatRequestViewModel::moveOn()
{
    ++generation_;
}

bool BitchatRequestViewModel::surfaceCurrent() const
{
    // route_ is a QPointer and turns null when the route is destroyed, which also ends the
    // surface. Without a lifecycle the application counts as resumed.
    return mounted_ && routeCurrent_ && routeKnown_ && route_ && (!lifecycle_ || lifecycle_->resumed());
}

bool BitchatRequestViewModel::canAct() const
{
    return mayAct_ && !stale_ && surfaceCurrent();
}

void BitchatRequestViewModel::setRoute(QObject *route, bool current)
{
    if (disposed_) {
        return;
    }
    // The first route given does not advance the generation; another route, or the loss of the
    // current place, does.
    const bool changedRoute = routeKnown_ && route_ != route;
    if (changedRoute || (routeCurrent_ && !current)) {
        moveOn();
    }
    route_ = route;
    routeKnown_ = route != nullptr;
    routeCurrent_ = current;
    Q_EMIT changed();
}

void BitchatRequestViewModel::setRequest(QObject *request)
{
    auto *given = qobject_cast<BitchatRequestHandle *>(request);
    Request next = given ? given->request : nullptr;
    // A new handle around the same request keeps the progress and the result; only another request
    // resets them.
    if (next == request_) {
        handle_ = request;
        return;
    }
    handle_ = request;
    request_ = std::move(next);
    moveOn();
    failed_ = false;
    stale_ = false;
    job_.reset();
    chosen_.reset();
    Q_EMIT changed();
}

void BitchatRequestViewModel::setUnavailableText(const QString &text)
{
    if (text != unavailableText_) {
        unavailableText_ = text;
        Q_EMIT changed();
    }
}

void BitchatRequestViewModel::setMayAct(bool mayAct)
{
    // Done even when mayAct_ is already false. A choice that was running stays invalid if
    // permission returns later.
    if (!mayAct) {
        moveOn();
    }
    if (mayAct != mayAct_) {
        mayAct_ = mayAct;
        Q_EMIT changed();
    }
}

void BitchatRequestViewModel::setBusy(bool busy)
{
    // The generation stays, so a busy parent blocks new choices but does not end the running one.
    if (busy != busy_) {
        busy_ = busy;
        Q_EMIT changed();
    }
}

BitchatRequestShown BitchatRequestViewModel::decided() const
{
    BitchatRequestInputs in;
    if (request_) {
        in.nickname = request_->nickname;
        in.body = request_->body;
    }
    in.unavailableText = unavailableText_;
    in.canAct = canAct();
    in.busy = job_.has_value() || busy_;
    in.failed = failed_;
    in.chosen = chosen_.has_value();
    return decideBitchatRequest(in, texts_ ? *texts_ : *lookupAppLocalizations(u"en"));
}

QVariantMap BitchatRequestViewModel::view() const
{
    const BitchatRequestShown shown = decided();
    const QString body = request_ ? request_->body : QString();
    return {
        {QStringLiteral("title"), shown.title},
        {QStringLiteral("subtitle"), shown.subtitle},
        {QStringLiteral("body"), body},
        {QStringLiteral("lines"), bitchatTextLinesForQml(body)},
        {QStringLiteral("status"), shown.status},
        {QStringLiteral("buttonsShown"), shown.buttonsShown},
        {QStringLiteral("buttonsEnabled"), shown.buttonsEnabled},
    };
}

void BitchatRequestViewModel::choose(int choice, int generation)
{
    // The number comes from QML as a plain int, so anything outside 0 to 2 is dropped before the
    // cast to the enum.
    if (choice < int(BitchatRequestChoice::accept) || choice > int(BitchatRequestChoice::block)) {
        return;
    }
    // Buttons built at generation 3 do nothing once it is 4. The surface is not tested here: the
    // first live check in runChoice() does that and marks the request stale.
    if (!mounted_ || std::uint64_t(generation) != generation_ || !request_ || job_ || chosen_ || stale_ || busy_ ||
        !mayAct_) {
        return;
    }
    wendl::runDetached(runChoice(BitchatRequestChoice(choice), request_, generation_),
                       QStringLiteral("Bitchat request choice"));
}

QCoro::Task<> BitchatRequestViewModel::runChoice(BitchatRequestChoice choice, Request request, std::uint64_t generation)
{
    // The view may be destroyed while the callback is awaited, so after the co_await members are
    // reached only through self.
    QPointer<BitchatRequestViewModel> self(this);
    const std::uint64_t token = ++lastJob_;
    job_ = token;
    auto live = std::make_shared<LiveCheck>();
    live->local = [self, generation, request] {
        return self && self->surfaceCurrent() && self->generation_ == generation && self->request_ == request &&
               self->mayAct_ && !self->stale_;
    };
    live->request = [request] { return !request->check || request->check(); };
    const std::function<bool()> liveCheck = [live] { return live->ask(); };
    // Whether the answer still belongs to this view.
    const auto ours = [&] { return self && self->mounted_ && self->request_ == request && self->generation_ == generation; };

    if (!liveCheck()) {
        stale_ = true;
        Q_EMIT changed();
    } else {
        failed_ = false;
        Q_EMIT changed();
        bool applied = false;
        bool threw = false;
        try {
            // A request without a callback leaves applied false and ends as failed, which allows
            // another try.
            if (request->choose) {
                applied = co_await request->choose(choice, liveCheck);
            }
        } catch (...) {
            threw = true;
        }
        // If the request or the generation changed meanwhile, the result belongs to a state that
        // is gone and is not recorded.
        if (ours()) {
            // The check stays closed after one failure, so a choice during which it failed ends as
            // stale even if the callback reports success.
            if (!liveCheck()) {
                self->stale_ = true;
            } else if (applied && !threw) {
                self->chosen_ = choice;
            } else {
                self->failed_ = true;
            }
            Q_EMIT self->changed();
        }
    }
    // Copies of the check that the callback may have kept answer false from here on.
    live->closed = true;
    // After a new request, job 2 may be running when job 1 ends; the token keeps job 1 from
    // clearing it. The generation is not compared, so a choice that was moved past still gives up
    // its busy state.
    if (self && self->mounted_ && self->job_ == token) {
        self->job_.reset();
        Q_EMIT self->changed();
    }
}

} // namespace wendloper
