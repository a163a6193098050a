/*
 * Plays a Wi-Fi interface in memory. Each port call passes through enter(), which logs it and
 * throws the scripted failure, if one applies. The connect calls only store a pending connection;
 * later connection() reads count down and then move it into `current`, which is also what
 * localAddress() looks at. A call parked on the gate stays suspended until the destructor resumes
 * it with an error.
 */
#include "testing/fake_windows_wlan_api.h"

#include "platform/windows_hotspot_session.h"

#include <QThread>

namespace wendloper {

// Calls that wait until the fake goes; they then fail.
struct FakeWindowsWlanApi::Gate {
    bool open = true;
    std::vector<std::coroutine_handle<>> waiting;

    // Suspends unconditionally and throws on resumption, so code after the co_await never runs. It
    // shares ownership of the gate, which therefore outlives the fake if a suspended call still
    // refers to it.
    struct Awaiter {
        std::shared_ptr<Gate> gate;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiting.push_back(handle); }
        void await_resume() const { wendl::raise<wendl::StateError>("Wi-Fi access gone"); }
    };
};

FakeWindowsWlanApi::FakeWindowsWlanApi() : gate_(std::make_shared<Gate>()) {}

FakeWindowsWlanApi::~FakeWindowsWlanApi()
{
    // Taken out of the gate first, so the loop walks a list that resumed code cannot change.
    const auto waiting = std::move(gate_->waiting);
    gate_->waiting.clear();
    for (std::coroutine_handle<> handle : waiting) {
        handle.resume();
    }
}

WindowsWlanConnection FakeWindowsWlanApi::saved(const QString &profileName)
{
    return WindowsWlanConnection{profileName, profileName, true, false};
}

void FakeWindowsWlanApi::enter(const QString &call)
{
    // Logged before the checks, so calls that throw are in the list as well.
    calls << call;
    if (closed && call != QLatin1String("close")) {
        throw WindowsWlanFailure(wlan_code::closed);
    }
    // A prefix match: "connectProfile Home" fails that one profile, while "connect" hits
    // connectTemporary, connectProfile and connection. The empty test is needed because every
    // string starts with the empty one.
    if (!failingCall.isEmpty() && call.startsWith(failingCall)) {
        throw WindowsWlanFailure(failureCode);
    }
}

QCoro::Task<QStringList> FakeWindowsWlanApi::interfaces()
{
    enter(QStringLiteral("interfaces"));
    if (endThreadOnInterfaces) {
        // exit() only asks the event loop to end; the suspension below returns control to it so
        // that it can.
        QThread::currentThread()->exit();
        co_await Gate::Awaiter{gate_};
    }
    // A copy, because co_return may move from a non-const lvalue and would leave the member empty
    // for the next call.
    QStringList ids = interfaceIds;
    co_return ids;
}

QCoro::Task<std::optional<WindowsWlanConnection>> FakeWindowsWlanApi::connection(QString interfaceId)
{
    enter(QStringLiteral("connection"));
    Q_UNUSED(interfaceId);
    ++connectionReads;
    // With joinAfterReads = 2, the first read lowers the count to 1, the second to 0, and the
    // third lands the connection. A negative count matches neither branch, so the connection stays
    // pending.
    if (pending_) {
        if (pendingReads_ == 0) {
            current = pending_;
            pending_.reset();
        } else if (pendingReads_ > 0) {
            --pendingReads_;
        }
    }
    // Runs after a landing but before `current` is copied, so the hook can still change what this
    // very read answers.
    if (onConnectionRead) {
        onConnectionRead(connectionReads);
    }
    std::optional<WindowsWlanConnection> now = current;
    co_return now;
}

QCoro::Task<std::optional<WindowsWlanAddress>> FakeWindowsWlanApi::localAddress(QString interfaceId)
{
    enter(QStringLiteral("localAddress"));
    Q_UNUSED(interfaceId);
    std::optional<WindowsWlanAddress> address;
    if (current && current->temporary) {
        address = hotspotAddress;
    }
    co_return address;
}

QCoro::Task<> FakeWindowsWlanApi::connectTemporary(QString interfaceId, QString token,
                                                   wendl::HotspotParameters parameters)
{
    enter(QStringLiteral("connectTemporary"));
    Q_UNUSED(interfaceId);
    // The profile text is built as the real access builds it, so a bad token fails the same way.
    temporaryWindowsWlanProfile(token, parameters);
    // Set only after the profile text was built, so a bad token leaves any earlier pending
    // connection in place. `current` is untouched until the landing.
    pending_ = WindowsWlanConnection{WindowsHotspotSession::profileName(token), parameters.ssid(), true, true};
    pendingReads_ = joinAfterReads;
    co_return;
}

QCoro::Task<> FakeWindowsWlanApi::connectProfile(QString interfaceId, QString profileName)
{
    enter(QStringLiteral("connectProfile ") + profileName);
    Q_UNUSED(interfaceId);
    checkWlanProfileName(profileName);
    pending_ = saved(profileName);
    pendingReads_ = restoreAfterReads;
    co_return;
}

QCoro::Task<> FakeWindowsWlanApi::disconnect(QString interfaceId)
{
    enter(QStringLiteral("disconnect"));
    Q_UNUSED(interfaceId);
    current.reset();
    // Dropped too, or a later read would land a connection begun before the disconnect.
    pending_.reset();
    co_return;
}

QCoro::Task<std::optional<bool>> FakeWindowsWlanApi::readWindowsPublicNetwork(QString interfaceId)
{
    enter(QStringLiteral("readWindowsPublicNetwork"));
    Q_UNUSED(interfaceId);
    // Needs at least one scripted answer. The pair is copied, so it survives the pop; two answers
    // A and B read as A, B, B.
    const auto [code, value] = publicAnswers.front();
    if (publicAnswers.size() > 1) {
        publicAnswers.pop_front();
    }
    co_return windowsPublicNetworkAnswer(code, value);
}

QCoro::Task<> FakeWindowsWlanApi::close()
{
    enter(QStringLiteral("close"));
    // Reached only if enter() did not throw: a scripted failure of "close" leaves the fake open.
    // Closing again is allowed.
    closed = true;
    co_return;
}

} // namespace wendloper
