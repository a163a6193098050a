/*
 * Hosts one app invitation over the LAN: a listener serves its pages and downloads and hands each
 * incoming WebSocket to the transport to become a session. start() brings the listener up,
 * accept() runs one acceptJob() per socket, and the transport then calls back through claim(),
 * recordSession() and sessionClosed(). Permission to serve is asked again around each suspension,
 * and a negative answer is latched in ended_, so an ended host cannot come back. close() retires
 * the invitation and runs closeSteps() once, which ends by telling the transport to drop this
 * object.
 */
#include "lan/lan_invitation_host.h"

#include "core/errors.h"
#include "lan/app_invitation.h"
#include "lan/lan_log.h"
#include "lan/lan_transport_p.h"

#include <QWebSocket>

namespace wendl {

namespace {

// Asks before and after the loader runs, because the host may end or be destroyed while the loader
// is suspended. An answer that arrives too late is dropped, and a URL with a query is refused
// before the loader sees it.
QCoro::Task<std::optional<LanContent>> guardedContent(QPointer<LanInvitationHost> host, LanHost::Content content,
                                                      QUrl uri)
{
    if (!host || !host->httpCurrent() || uri.hasQuery() || !content) {
        co_return std::nullopt;
    }
    std::optional<LanContent> answer = co_await content(std::move(uri));
    if (!host || !host->httpCurrent()) {
        co_return std::nullopt;
    }
    co_return answer;
}

// Passes the loader's chunks on while the host stays HTTP-current.
class GuardedSource final : public LanByteSource {
public:
    GuardedSource(QPointer<LanInvitationHost> host, std::unique_ptr<LanByteSource> input)
        : host_(std::move(host)), input_(std::move(input))
    {
    }
    QCoro::Task<std::optional<QByteArray>> next() override
    {
        // The first check avoids reading from the loader for an ended host; the second keeps back
        // a chunk that was being read when sharing ended. Either raises StateError, so the
        // download breaks off instead of looking like a normal end of data, which is nullopt.
        check(host_);
        std::optional<QByteArray> chunk = co_await input_->next();
        check(host_);
        co_return chunk;
    }
    void cancel() override { input_->cancel(); }

    static void check(const QPointer<LanInvitationHost> &host)
    {
        if (!host || !host->httpCurrent()) {
            raise<StateError>("Local sharing ended");
        }
    }

private:
    QPointer<LanInvitationHost> host_;
    std::unique_ptr<LanByteSource> input_;
};

// Like guardedContent, but the answer is only a length and a way to open the body. The guard
// therefore has to travel with the body: open is wrapped here and each chunk is checked by
// GuardedSource.
QCoro::Task<std::optional<LanStreamContent>> guardedStream(QPointer<LanInvitationHost> host,
                                                           LanHost::StreamContent stream, QUrl uri)
{
    if (!host || !host->httpCurrent() || uri.hasQuery() || !stream) {
        co_return std::nullopt;
    }
    std::optional<LanStreamContent> answer = co_await stream(std::move(uri));
    if (!answer || !host || !host->httpCurrent()) {
        co_return std::nullopt;
    }
    LanStreamContent guarded;
    guarded.length = answer->length;
    // Opening can happen well after the answer was given, so the host is checked again here. The
    // lambda holds a QPointer and does not keep the host alive.
    guarded.open = [host, open = answer->open]() -> std::unique_ptr<LanByteSource> {
        GuardedSource::check(host);
        std::unique_ptr<LanByteSource> input = open ? open() : nullptr;
        // No source is refused by the host as a download without a single input owner.
        return input ? std::make_unique<GuardedSource>(host, std::move(input)) : nullptr;
    };
    co_return guarded;
}

} // namespace

LanInvitationHost::LanInvitationHost(std::weak_ptr<LanTransport::State> transport,
                                     std::shared_ptr<AppInvitation> invitation, LanTransport::Owner owner,
                                     LanTransport::CurrentOverride current, LanHost::Content content,
                                     LanHost::StreamContent streamContent, std::optional<QSet<QString>> bindAddresses)
    : transport_(std::move(transport)), invitation_(std::move(invitation)), owner_(std::move(owner)),
      current_(std::move(current)), content_(std::move(content)), streamContent_(std::move(streamContent)),
      bindAddresses_(std::move(bindAddresses))
{
}

// start() keeps its own copy of this flag, so after its await it can tell that the object is gone
// without touching a member.
LanInvitationHost::~LanInvitationHost()
{
    *alive_ = false;
}

// False once the transport state is destroyed, as the weak pointer then locks to null.
bool LanInvitationHost::transportAllows() const
{
    auto transport = transport_.lock();
    return transport && transport->canHostInvitation(owner_);
}

// Decides once and for all: the first failed check sets ended_, and later calls return false
// without asking again. current_ and live() are outside calls that may lead back here; evaluating_
// answers such a nested call with false but does not latch it, so the outer evaluation still
// decides.
bool LanInvitationHost::httpCurrent()
{
    if (ended_ || evaluating_) {
        return false;
    }
    evaluating_ = true;
    try {
        if (closing_ || !transportAllows()) {
            ended_ = true;
        } else {
            // The override has three answers. True keeps the host serving even if the addition
            // window has closed, false ends it, and nullopt falls back to the ordinary rule:
            // window open and invitation live. Without an override the ordinary rule applies.
            std::optional<bool> answer = current_ ? current_() : std::nullopt;
            if (!answer) {
                auto transport = transport_.lock();
                if (!transport || !transport->setup.inPersonAdditionActive()) {
                    ended_ = true;
                } else {
                    answer = invitation_->live();
                }
            }
            // The calls above may themselves have closed the host or changed the transport, so
            // both are looked at again before the answer counts as yes.
            if (!ended_ && (answer != true || closing_ || !transportAllows())) {
                ended_ = true;
            }
        }
    } catch (...) {
        // A callback that throws counts as a no, and that too is final.
        ended_ = true;
    }
    evaluating_ = false;
    return !ended_;
}

// Stricter than httpCurrent() and not latched by its own two extra conditions. With an override
// answering true and the window closed, httpCurrent() is true and current() is false: pages are
// still served, but no new socket is admitted.
bool LanInvitationHost::current()
{
    auto transport = transport_.lock();
    return httpCurrent() && transport && transport->setup.inPersonAdditionActive() && invitation_->live();
}

std::optional<quint16> LanInvitationHost::port() const
{
    return listener_ ? std::optional<quint16>(listener_->port()) : std::nullopt;
}

// Settles started_ on success and on failure, because closeSteps() waits for it before it looks at
// listener_.
QCoro::Task<> LanInvitationHost::start()
{
    std::exception_ptr error;
    try {
        if (!current()) {
            raise<StateError>("Local invitation ended");
        }
        auto transport = transport_.lock();
        QPointer<LanInvitationHost> self(this);
        LanHost::Options options;
        options.path = QStringLiteral("/wendl/v1/") + invitation_->token();
        options.bindAddresses = bindAddresses_;
        options.interfaceAddresses = transport->setup.interfaceAddresses;
        options.remoteAddress = transport->setup.remoteAddress;
        // The callbacks hold a QPointer and a copy of the loader, so a request that outlives this
        // host finds a null pointer rather than a dangling one.
        options.content = [self, content = content_](QUrl uri) { return guardedContent(self, content, std::move(uri)); };
        options.streamContent = [self, stream = streamContent_](QUrl uri) {
            return guardedStream(self, stream, std::move(uri));
        };
        LanHost::Accept accept = [self](QWebSocket *socket, QString source) {
            if (!self) {
                socket->deleteLater();
                return;
            }
            self->accept(socket, std::move(source));
        };
        std::shared_ptr<bool> alive = alive_;
        std::unique_ptr<LanHost> started = co_await LanHost::start(std::move(accept), std::move(options),
                                                                   *transport->setup.time);
        // The host was destroyed during the await. No member may be used now, not even started_;
        // the new listener is dropped with the local that owns it.
        if (!*alive) {
            co_return;
        }
        // Stored before the check below, so that if sharing ended during the start, close() still
        // finds the listener and closes it.
        listener_ = std::move(started);
        if (!httpCurrent()) {
            raise<StateError>("Local sharing ended");
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        started_.fail(error);
        std::rethrow_exception(error);
    }
    started_.complete();
}

// The channel is listed before its job is created, so a close() that comes during admission can
// reach the socket. The job is kept in accepts_ until it settles, which lets closeSteps() wait for
// admissions under way.
void LanInvitationHost::accept(QWebSocket *socket, QString source)
{
    auto channel = std::make_shared<Channel>();
    auto link = std::make_unique<LanSocketLink>(socket);
    channel->link = link.get();
    channels_.push_back(channel);
    Future<void> job = share(acceptJob(channel, std::move(link), std::move(source)));
    accepts_.push_back(job);
    QPointer<LanInvitationHost> self(this);
    job.onSettled([self, job] {
        if (self) {
            std::erase_if(self->accepts_, [&](const Future<void> &entry) { return entry.isReady(); });
        }
    });
}

QCoro::Task<> LanInvitationHost::acceptJob(std::shared_ptr<Channel> channel, std::unique_ptr<LanSocketLink> link,
                                           QString source)
{
    QPointer<LanInvitationHost> self(this);
    auto transport = transport_.lock();
    auto forget = [self, channel] {
        if (self) {
            std::erase(self->channels_, channel);
        }
    };
    // Time may have passed since the listener accepted the socket, and one claimed session is
    // enough: a socket arriving after the claim is closed without starting a handshake.
    if (!transport || !current() || !invitation_->live() || invitation_->claimed()) {
        link->closeSocket();
        forget();
        co_return;
    }
    LanTransport::Attach attach;
    attach.source = std::move(source);
    attach.invitationHost = this;
    std::exception_ptr error;
    try {
        co_await transport->attach(std::move(link), std::move(attach));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Closing the channel covers both cases: a session that was already recorded is closed as
        // a session, otherwise the bare socket is closed if it still exists. The refusal is only
        // logged, so it does not fail the job.
        Future<void> closed = channel->close();
        co_await closed.settled();
        forget();
        qCDebug(lanLog).noquote() << "LAN invitation socket refused:" << describeException(error);
    }
}

// The first call fixes the future and later calls return the same one. A socket without a session
// has nothing to wait for, so its future is ready at once.
Future<void> LanInvitationHost::Channel::close()
{
    if (!closing) {
        if (session) {
            closing = session->close(QStringLiteral("Invitation ended"));
        } else {
            if (link) {
                link->closeSocket();
            }
            closing = Future<void>::ready();
        }
    }
    return *closing;
}

// The flags are set and the invitation retired before closeSteps() begins, so requests and
// admissions already suspended find the host ended when they resume.
Future<void> LanInvitationHost::close()
{
    if (!closed_future_) {
        closing_ = true;
        ended_ = true;
        invitation_->retire();
        closed_future_ = share(closeSteps());
    }
    return *closed_future_;
}

QCoro::Task<> LanInvitationHost::closeSteps()
{
    QPointer<LanInvitationHost> self(this);
    std::vector<std::shared_ptr<Channel>> closing;
    for (const auto &channel : channels_) {
        // A session that has connected and was not declined outlives its invitation. This holds
        // only for a host without a temporary owner; with one, every channel is closed.
        const bool keep = !owner_ && channel->session && channel->session->state() == SessionState::connected &&
                          !channel->session->declined();
        if (!keep) {
            closing.push_back(channel);
        }
    }
    Future<void> started = started_.future();
    // A start still under way could otherwise store a listener after the close had looked for one.
    // Only settling matters here, so a failed start does not stop the close.
    co_await started.settled();
    if (!self) {
        co_return;
    }
    std::vector<std::function<QCoro::Task<>()>> actions;
    actions.push_back([self]() -> QCoro::Task<> {
        if (self && self->listener_) {
            Future<void> closed = self->listener_->close();
            co_await closed;
        }
    });
    for (const auto &channel : closing) {
        actions.push_back([channel]() -> QCoro::Task<> { return toTask(channel->close()); });
    }
    actions.push_back([self]() -> QCoro::Task<> {
        // Takes one job at a time and reads the list anew after each await, since jobs erase
        // themselves from accepts_ as they settle.
        while (self && !self->accepts_.empty()) {
            Future<void> next = self->accepts_.front();
            co_await next.settled();
            if (self) {
                std::erase_if(self->accepts_, [](const Future<void> &entry) { return entry.isReady(); });
            }
        }
    });
    co_await closeAll(std::move(actions));
    if (!self) {
        co_return;
    }
    channels_.clear();
    claims_.clear();
    closed_ = true;
    // Comes last because the transport gives up this object here. It uses deleteLater, so this
    // coroutine can still return through a live object.
    if (auto transport = transport_.lock()) {
        transport->invitationClosed(this);
    }
}

SecureSession *LanInvitationHost::claimedSession() const
{
    return claims_.empty() ? nullptr : const_cast<SecureSession *>(claims_.begin()->first);
}

bool LanInvitationHost::ownsSession(const SecureSession *session) const
{
    return std::any_of(channels_.begin(), channels_.end(),
                       [session](const auto &channel) { return channel->session == session; });
}

// The invitation decides whether the claim is granted. The claim object is kept per session, so
// claimCurrent() can ask it later and sessionClosed() can drop it.
bool LanInvitationHost::claim(SecureSession &session)
{
    std::shared_ptr<AppInvitationClaim> claimed = invitation_->claim(session, invitation_->token());
    if (!claimed) {
        return false;
    }
    claims_[&session] = std::move(claimed);
    return true;
}

bool LanInvitationHost::claimCurrent(const SecureSession *session) const
{
    const auto it = claims_.find(session);
    return it != claims_.end() && it->second->current();
}

// Links the session to the channel accept() made for its socket. From then on Channel::close()
// closes the session instead of the bare socket.
void LanInvitationHost::recordSession(LanSocketLink *link, SecureSession *session)
{
    for (const auto &channel : channels_) {
        if (channel->link == link) {
            channel->session = session;
        }
    }
}

void LanInvitationHost::sessionClosed(SecureSession *session)
{
    claims_.erase(session);
    // Iterates over a copy, because the loop erases from channels_ and closing a channel may lead
    // back into this host.
    for (const auto &channel : std::vector<std::shared_ptr<Channel>>(channels_)) {
        if (channel->session == session) {
            channel->close();
            std::erase(channels_, channel);
        }
    }
}

} // namespace wendl

namespace wendl {

// Gives an empty list, not an error, when there is nothing to show. The conditions are tested
// again after the await, as the invitation may have been claimed or ended meanwhile.
QCoro::Task<std::vector<std::shared_ptr<AppInvitationQr>>> LanInvitationHost::addresses()
{
    std::vector<std::shared_ptr<AppInvitationQr>> out;
    QPointer<LanInvitationHost> self(this);
    if (!listener_ || !current() || invitation_->claimed()) {
        co_return out;
    }
    const QStringList sockets = co_await listener_->addresses();
    if (!self || !current() || invitation_->claimed()) {
        co_return out;
    }
    for (const QString &socket : sockets) {
        const QUrl url(socket);
        QUrl origin;
        origin.setScheme(QStringLiteral("http"));
        origin.setHost(url.host());
        origin.setPort(url.port());
        out.push_back(invitation_->qrAt(origin));
    }
    co_return out;
}

} // namespace wendl
