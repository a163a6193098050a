/*
 * Carries out Wi-Fi queries and requests, the direct ones through system_ and the slow ones
 * through helper_ on a pool thread. client() opens the WLAN handle on first use, and interfaces()
 * fills the table in which guidOf looks up ids, so most requests need a listing first. Result
 * codes go through checkWlanCode, except where ERROR_INVALID_STATE merely means not connected.
 * After close the table is empty and client() throws the closed failure.
 */
#include "platform/native_windows_wlan_api.h"

#include "lan/hotspot_parameters.h"

#include <QFuture>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

namespace wendloper {
namespace {

constexpr std::uint32_t kStateConnected = 1;        // wlan_interface_state_connected
constexpr std::uint32_t kStateDisconnected = 4;     // wlan_interface_state_disconnected
constexpr std::uint32_t kErrorInvalidState = 5023;  // ERROR_INVALID_STATE
// Given to the helper's connection call; publicNetwork takes no time-out.
constexpr std::uint32_t kHelperTimeoutMs = 15000;

// Helper calls get threads that end with them: one that blocks for its whole time-out holds up no
// pool that other work shares.
QThreadPool &helperThreads()
{
    // Never deleted: the destructor of a QThreadPool waits for its threads, so a blocked helper
    // call would hold up the end of the program. Beyond 64 running calls, further ones queue.
    static QThreadPool *pool = [] {
        auto *threads = new QThreadPool;
        threads->setExpiryTimeout(0);
        threads->setMaxThreadCount(64);
        return threads;
    }();
    return *pool;
}

// A library that is missing, or lacks the export, is the system's failure, raised as it is.
void checkHelperLoad(const native::HelperCall &call)
{
    // Callers run this before they look at call.code, which belongs to a call that really took
    // place.
    switch (call.load) {
    case native::HelperCall::Load::called:
        return;
    case native::HelperCall::Load::noLibrary:
        wendl::raise<wendl::UnsupportedError>("Wi-Fi helper library unavailable");
    case native::HelperCall::Load::noExport:
        wendl::raise<wendl::UnsupportedError>("Wi-Fi helper export unavailable");
    }
}

QString fromUtf16(const std::u16string &text)
{
    return QString::fromStdU16String(text);
}

} // namespace

NativeWindowsWlanApi::NativeWindowsWlanApi(std::unique_ptr<native::WlanSystem> system,
                                           std::shared_ptr<native::WifiHelper> helper)
    : system_(std::move(system)), helper_(std::move(helper))
{
}

NativeWindowsWlanApi::~NativeWindowsWlanApi()
{
    // The result is dropped because a destructor has nobody to report it to. After a successful
    // close() the handle is empty and is not closed twice.
    if (handle_) {
        system_->closeHandle(*handle_);
    }
}

std::uint64_t NativeWindowsWlanApi::client()
{
    if (closed_) {
        throw WindowsWlanFailure(wlan_code::closed);
    }
    if (!handle_) {
        std::uint64_t handle = 0;
        // handle_ is set only after this check, so a failed open leaves it empty and the next
        // request tries again.
        checkWlanCode(system_->openHandle(handle));
        handle_ = handle;
    }
    return *handle_;
}

// The reference points into the hash, which interfaces() and close() change. Code that waits has
// to copy the GUID or look it up again afterwards, as connection does.
const WlanGuid &NativeWindowsWlanApi::guidOf(const QString &interfaceId) const
{
    const auto it = interfaceTable_.constFind(interfaceId);
    if (it == interfaceTable_.cend()) {
        throw WindowsWlanFailure(wlan_code::unknownInterface);
    }
    return *it;
}

std::uint32_t NativeWindowsWlanApi::state(const WlanGuid &guid)
{
    std::uint32_t size = 0;
    std::uint32_t value = 0;
    const std::uint32_t code = system_->interfaceState(client(), guid, size, value);
    // The system gives this code for an interface that is not in a state to answer, which counts
    // here as disconnected and not as a failure.
    if (code == kErrorInvalidState) {
        return kStateDisconnected;
    }
    checkWlanCode(code);
    // The value is used only if the system reports exactly four bytes for it.
    if (size != sizeof(std::uint32_t)) {
        throw WindowsWlanFailure(wlan_code::invalidState);
    }
    return value;
}

QSet<QString> NativeWindowsWlanApi::savedProfiles(const WlanGuid &guid)
{
    std::vector<std::u16string> names;
    checkWlanCode(system_->profileNames(client(), guid, names));
    QSet<QString> saved;
    for (const auto &name : names) {
        saved.insert(fromUtf16(name));
    }
    return saved;
}

QCoro::Task<QStringList> NativeWindowsWlanApi::interfaces()
{
    std::vector<native::GuidBytes> guids;
    checkWlanCode(system_->enumInterfaces(client(), guids));
    QStringList ids;
    for (const auto &guid : guids) {
        const QString id = wlanInterfaceId(guid);
        // Ids are added and never removed before close(), so one from an earlier listing still
        // resolves after its interface has vanished; the system call then reports the problem.
        if (!interfaceTable_.contains(id)) {
            interfaceTable_.insert(id, guid);
        }
        ids << id;
    }
    co_return ids;
}

QCoro::Task<std::optional<WindowsWlanConnection>> NativeWindowsWlanApi::connection(QString interfaceId)
{
    // Called for its check alone: close() empties the table, so without this a closed object would
    // report an unknown interface instead of closed.
    client();
    const WlanGuid guid = guidOf(interfaceId);
    if (state(guid) != kStateConnected) {
        co_return std::nullopt;
    }
    const auto [profileName, ssid] = co_await readWindowsWifiConnection(interfaceId);
    // Requests may have run meanwhile, a close among them.
    const WlanGuid again = guidOf(interfaceId);
    // The helper may have taken up to 15 s, so the names it returned count only if the interface
    // is still connected now.
    if (state(again) != kStateConnected) {
        co_return std::nullopt;
    }
    // The last field marks a temporary profile, derived from its absence: a connected profile
    // whose name is not among the saved ones gives true.
    WindowsWlanConnection current{profileName, ssid, true, !savedProfiles(again).contains(profileName)};
    co_return current;
}

QCoro::Task<std::optional<WindowsWlanAddress>> NativeWindowsWlanApi::localAddress(QString interfaceId)
{
    // Needs no WLAN handle, so client() is not called; on a closed object the emptied table makes
    // this throw the unknown interface failure.
    const WlanGuid guid = guidOf(interfaceId);
    std::uint32_t index = 0;
    checkWlanCode(system_->interfaceIndex(guid, index));
    std::vector<native::Ipv4Entry> entries;
    checkWlanCode(system_->ipv4Addresses(index, entries));
    for (const auto &entry : entries) {
        const QString address = QStringLiteral("%1.%2.%3.%4")
                                    .arg(entry.address[0])
                                    .arg(entry.address[1])
                                    .arg(entry.address[2])
                                    .arg(entry.address[3]);
        if (wendl::HotspotParameters::isHotspotAddress(address)) {
            WindowsWlanAddress found{address, int(entry.prefixLength)};
            co_return found;
        }
    }
    co_return std::nullopt;
}

// The profile argument has two meanings, told apart by the flag: connectTemporary passes a whole
// profile built from its parameters, connectProfile the name of a stored one.
void NativeWindowsWlanApi::connectWith(const QString &interfaceId, bool temporaryProfile, const QString &profile)
{
    const std::uint64_t handle = client();
    const WlanGuid guid = guidOf(interfaceId);
    checkWlanCode(system_->connect(handle, guid, temporaryProfile, profile.toStdU16String()));
}

QCoro::Task<> NativeWindowsWlanApi::connectTemporary(QString interfaceId, QString token,
                                                     wendl::HotspotParameters parameters)
{
    connectWith(interfaceId, true, temporaryWindowsWlanProfile(token, parameters));
    co_return;
}

QCoro::Task<> NativeWindowsWlanApi::connectProfile(QString interfaceId, QString profileName)
{
    checkWlanProfileName(profileName);
    connectWith(interfaceId, false, profileName);
    co_return;
}

QCoro::Task<> NativeWindowsWlanApi::disconnect(QString interfaceId)
{
    const std::uint64_t handle = client();
    const std::uint32_t code = system_->disconnect(handle, guidOf(interfaceId));
    // An interface that is already disconnected counts as success, so the request can be repeated.
    if (code != kErrorInvalidState) {
        checkWlanCode(code);
    }
    co_return;
}

QCoro::Task<> NativeWindowsWlanApi::close()
{
    if (closed_) {
        co_return;
    }
    if (handle_) {
        // If this throws, the handle and closed_ stay as they were, and close can be called again.
        checkWlanCode(system_->closeHandle(*handle_));
    }
    handle_.reset();
    closed_ = true;
    interfaceTable_.clear();
}

QCoro::Task<std::pair<QString, QString>> NativeWindowsWlanApi::readWindowsWifiConnection(QString interfaceId)
{
    // The GUID is parsed from the id itself and not looked up, so this works without a previous
    // listing.
    const std::optional<WlanGuid> guid = wlanGuidOf(interfaceId);
    if (!guid) {
        throw WindowsWlanFailure(wlan_code::unknownInterface);
    }
    struct Answer {
        native::HelperCall call;
        std::u16string profileName;
        std::u16string ssid;
    };
    // The thread gets its own share of the helper and a copy of the GUID, and touches no member.
    // The helper thus outlives this object if it is destroyed while the call still blocks.
    QFuture<Answer> work = QtConcurrent::run(&helperThreads(), [helper = helper_, guid = *guid] {
        Answer answer;
        answer.call = helper->connection(guid, kHelperTimeoutMs, answer.profileName, answer.ssid);
        return answer;
    });
    const Answer answer = co_await std::move(work);
    checkHelperLoad(answer.call);
    checkWlanCode(answer.call.code);
    std::pair<QString, QString> result{fromUtf16(answer.profileName), fromUtf16(answer.ssid)};
    co_return result;
}

QCoro::Task<std::optional<bool>> NativeWindowsWlanApi::readWindowsPublicNetwork(QString interfaceId)
{
    const std::optional<WlanGuid> guid = wlanGuidOf(interfaceId);
    if (!guid) {
        throw WindowsWlanFailure(wlan_code::unknownInterface);
    }
    struct Answer {
        native::HelperCall call;
        std::int32_t value = 0;
    };
    QFuture<Answer> work = QtConcurrent::run(&helperThreads(), [helper = helper_, guid = *guid] {
        Answer answer;
        answer.call = helper->publicNetwork(guid, answer.value);
        return answer;
    });
    const Answer answer = co_await std::move(work);
    checkHelperLoad(answer.call);
    // The code is not passed to checkWlanCode here: it is interpreted together with the value,
    // which can also end in no answer.
    co_return windowsPublicNetworkAnswer(answer.call.code, answer.value);
}

} // namespace wendloper
