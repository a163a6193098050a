// The helper's two exports over an in-test system: argument checks, the adapter walk, the wait for
// the connected profile and its late completion, the apartment's balance, the network list's
// truth table and the error mapping. Also the parameterized IIDs, recomputed from their signatures.

#include "runtime_iids.h"
#include "wifi_helper.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace wendl_wifi;

namespace {

// Runs connection() and publicNetwork() against FakeOs, whose fields decide what each system call
// answers. A test sets those fields, makes one call and compares the code, the output and the
// counters FakeOs kept. The counters show whether initialize and uninitialize were paired and
// whether every object handed out was released. The last test stands apart and recomputes three
// interface ids from their signatures.
const AdapterId kWanted{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
// Differs from kWanted in the first byte only, so a match has to compare that byte as well.
const AdapterId kOther{0x11, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};

// A real, waitable event that stays set once set. A set() that comes before wait() is therefore
// not lost, which matters because FakeOperation mostly completes before anyone waits.
class RealEvent final : public Event {
public:
    void set() override
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        signal_.notify_all();
    }
    bool wait(std::uint32_t milliseconds) override
    {
        std::unique_lock lock(mutex_);
        // True if the event was set, false if the time ran out. The predicate keeps an early
        // wake-up from passing for a signal.
        return signal_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool set_ = false;
};

// `now`, `error` and `canceled` call the handler inside whenDone(); `late` stores it for the test
// to call.
enum class Delivery { now, late, error, canceled };

// What the matched adapter's connected profile does.
struct Connected {
    // The defaults describe the good case, a WLAN profile delivered at once, so a failure case
    // changes only what it is about.
    Delivery delivery = Delivery::now;
    bool present = true;
    bool wlan = true;
    std::u16string name = u"Café-49";
    std::u16string ssid = u"Café-49";
    Hresult errorCode = eFail;
};

// One entry of the profile list. By default it belongs to the wanted adapter; `hasAdapter` false
// makes it an entry without one.
struct Listed {
    bool hasAdapter = true;
    AdapterId id = kWanted;
};

// One network connection: the adapter it runs over, whether it is up, and its category.
struct Link {
    AdapterId id = kWanted;
    bool connected = true;
    std::int32_t category = categoryPublic;
};

// The system under the helper. Every object it hands out counts itself while alive.
struct FakeOs final : Os {
    // Each result is what the matching call returns. All succeed unless a test changes one.
    Hresult initResult = sOk;
    Hresult factoryResult = sOk;
    Hresult profilesResult = sOk;
    Hresult nextResult = sOk; // the network list's Next, once a connection was fetched
    // The inner braces make one default entry, not an empty list, so an unchanged FakeOs has a
    // matching adapter.
    std::vector<Listed> listed{{}};
    Connected connected;
    std::vector<Link> links;

    int initialized = 0;
    int uninitialized = 0;
    bool pinned = false;
    // Copied from `pinned` at the moment the handler is registered, so it tells the order of the
    // two calls, which `pinned` alone could not.
    bool pinnedBeforeHandler = false;
    bool cancelled = false;
    // Shared with the objects it counts, so one that outlives FakeOs still has a valid counter to
    // lower. Zero after a call means that everything handed out was released.
    std::shared_ptr<int> live = std::make_shared<int>(0);
    std::function<void(AsyncStatus)> lateHandler;

    struct Counted {
        explicit Counted(std::shared_ptr<int> counter) : counter_(std::move(counter)) { ++*counter_; }
        ~Counted() { --*counter_; }
        std::shared_ptr<int> counter_;
    };

    struct FakeProfile final : Profile, Counted {
        FakeProfile(FakeOs &os) : Counted(os.live), os_(os) {}
        // The comma stores the answer in the out parameter and then returns sOk. The other
        // one-line overrides work the same way.
        Hresult isWlan(bool &wlan) override { return wlan = os_.connected.wlan, sOk; }
        Hresult name(std::u16string &name) override { return name = os_.connected.name, sOk; }
        Hresult ssid(std::u16string &ssid) override { return ssid = os_.connected.ssid, sOk; }
        FakeOs &os_;
    };
    struct FakeOperation final : ProfileOperation, Counted {
        FakeOperation(FakeOs &os) : Counted(os.live), os_(os) {}
        Hresult whenDone(std::function<void(AsyncStatus)> handler) override
        {
            // Pinning has to come first: a handler may run after the call has returned, and its
            // code must still be loaded then.
            os_.pinnedBeforeHandler = os_.pinned;
            // Three of the four cases run the handler before whenDone() returns, so the caller
            // must have its event and record ready before registering.
            switch (os_.connected.delivery) {
            case Delivery::now: handler(AsyncStatus::completed); break;
            case Delivery::error: handler(AsyncStatus::error); break;
            case Delivery::canceled: handler(AsyncStatus::canceled); break;
            case Delivery::late: os_.lateHandler = std::move(handler); break;
            }
            return sOk;
        }
        Hresult cancel() override { return os_.cancelled = true, sOk; }
        Hresult errorCode(Hresult &code) override { return code = os_.connected.errorCode, sOk; }
        Hresult result(std::unique_ptr<Profile> &profile) override
        {
            // With no profile this still reports success and leaves the pointer null, so the
            // caller has to check the pointer as well as the result.
            if (os_.connected.present) {
                profile = std::make_unique<FakeProfile>(os_);
            }
            return sOk;
        }
        FakeOs &os_;
    };
    struct FakeAdapter final : Adapter, Counted {
        FakeAdapter(FakeOs &os, AdapterId id) : Counted(os.live), os_(os), id_(id) {}
        Hresult id(AdapterId &id) override { return id = id_, sOk; }
        Hresult connectedProfile(std::unique_ptr<ProfileOperation> &operation) override
        {
            operation = std::make_unique<FakeOperation>(os_);
            return sOk;
        }
        FakeOs &os_;
        AdapterId id_;
    };
    struct FakeListed final : ListedProfile, Counted {
        FakeListed(FakeOs &os, Listed entry) : Counted(os.live), os_(os), entry_(entry) {}
        Hresult adapter(std::unique_ptr<Adapter> &adapter) override
        {
            // As with a missing profile: success with a null adapter, which the walk has to skip.
            if (entry_.hasAdapter) {
                adapter = std::make_unique<FakeAdapter>(os_, entry_.id);
            }
            return sOk;
        }
        FakeOs &os_;
        Listed entry_;
    };
    struct FakeList final : ProfileList, Counted {
        FakeList(FakeOs &os) : Counted(os.live), os_(os) {}
        Hresult size(std::uint32_t &size) override { return size = std::uint32_t(os_.listed.size()), sOk; }
        Hresult at(std::uint32_t index, std::unique_ptr<ListedProfile> &profile) override
        {
            // The checked at() throws for an index beyond the list, so a walk that went past
            // size() would fail the test.
            profile = std::make_unique<FakeListed>(os_, os_.listed.at(index));
            return sOk;
        }
        FakeOs &os_;
    };
    struct FakeConnection final : NetworkConnection, Counted {
        FakeConnection(FakeOs &os, Link link) : Counted(os.live), link_(link) {}
        Hresult adapterId(AdapterId &id) override { return id = link_.id, sOk; }
        Hresult isConnected(bool &connected) override { return connected = link_.connected, sOk; }
        Hresult category(std::int32_t &category) override { return category = link_.category, sOk; }
        Link link_;
    };
    struct FakeEnumeration final : ConnectionEnumeration, Counted {
        FakeEnumeration(FakeOs &os) : Counted(os.live), os_(os) {}
        Hresult next(std::unique_ptr<NetworkConnection> &connection, std::uint32_t &fetched) override
        {
            // Applies from the second call on. With two links, the first call hands out link 0 and
            // the second returns the failure, so an error arises in the middle of the walk.
            if (index_ > 0 && failed(os_.nextResult)) {
                return os_.nextResult;
            }
            // The end of the list is sFalse with nothing fetched. That is not a failure code, so
            // the caller must tell it from an error.
            if (index_ == os_.links.size()) {
                fetched = 0;
                return sFalse;
            }
            connection = std::make_unique<FakeConnection>(os_, os_.links[index_++]);
            fetched = 1;
            return sOk;
        }
        FakeOs &os_;
        std::size_t index_ = 0;
    };

    Hresult initialize() override
    {
        // Failed attempts are counted too, so a test with a failing initResult looks at
        // `uninitialized` alone.
        ++initialized;
        return initResult;
    }
    void uninitialize() override { ++uninitialized; }
    Hresult networkInformation() override { return factoryResult; }
    Hresult connectionProfiles(std::unique_ptr<ProfileList> &list) override
    {
        if (failed(profilesResult)) {
            return profilesResult;
        }
        list = std::make_unique<FakeList>(*this);
        return sOk;
    }
    Hresult createEvent(std::unique_ptr<Event> &event) override
    {
        event = std::make_unique<RealEvent>();
        return sOk;
    }
    Hresult pinLibrary() override { return pinned = true, sOk; }
    Hresult networkConnections(std::unique_ptr<ConnectionEnumeration> &connections) override
    {
        connections = std::make_unique<FakeEnumeration>(*this);
        return sOk;
    }
};

struct Buffers {
    // Filled with 'x' so that an untouched buffer can be told from one that was written, and a
    // missing terminator is seen.
    explicit Buffers(std::uint32_t profileUnits = minProfileCapacity, std::uint32_t ssidUnits = minSsidCapacity)
        : profile(profileUnits, u'x'), ssid(ssidUnits, u'x')
    {
    }
    std::u16string profile;
    std::u16string ssid;
};

std::uint32_t callConnection(FakeOs &os, Buffers &buffers, std::uint32_t timeoutMs = 15000)
{
    // Passes the real sizes as capacities, so a test chooses the capacity through the size of its
    // Buffers.
    return connection(os, kWanted.data(), timeoutMs, buffers.profile.data(), std::uint32_t(buffers.profile.size()),
                      buffers.ssid.data(), std::uint32_t(buffers.ssid.size()));
}

TEST(WifiHelperConnection, RefusesBadArgumentsWithoutTouchingTheBuffers)
{
    struct Case {
        const char *name;
        bool nullAdapter, nullProfile, nullSsid;
        std::uint32_t profileCapacity, ssidCapacity, timeoutMs;
    };
    // Each case has one bad argument and keeps the others valid, so the refusal can come only from
    // that one. 255 and 32 are one unit short of the 256 and 33 used elsewhere.
    const Case cases[] = {
        {"profile capacity 255", false, false, false, 255, 33, 15000},
        {"ssid capacity 32", false, false, false, 256, 32, 15000},
        {"time-out 0", false, false, false, 256, 33, 0},
        {"no adapter id", true, false, false, 256, 33, 15000},
        {"no profile buffer", false, true, false, 256, 33, 15000},
        {"no ssid buffer", false, false, true, 256, 33, 15000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeOs os;
        // The buffers keep their full size whatever capacity the case claims, so the whole of each
        // can be compared afterwards.
        Buffers buffers(256, 33);
        EXPECT_EQ(connection(os, c.nullAdapter ? nullptr : kWanted.data(), c.timeoutMs,
                             c.nullProfile ? nullptr : buffers.profile.data(), c.profileCapacity,
                             c.nullSsid ? nullptr : buffers.ssid.data(), c.ssidCapacity),
                  invalidParameter);
        EXPECT_EQ(buffers.profile, std::u16string(256, u'x'));
        EXPECT_EQ(buffers.ssid, std::u16string(33, u'x'));
        // Arguments are checked before the system is touched, so there is nothing to undo.
        EXPECT_EQ(os.initialized, 0);
    }
}

TEST(WifiHelperConnection, AnswersTheConnectedWlanProfileOfTheFirstMatchingAdapter)
{
    FakeOs os;
    // The walk has to pass an entry without an adapter and one of another adapter, and stop at the
    // third. The fourth matches too but must not be needed.
    os.listed = {{false, {}}, {true, kOther}, {true, kWanted}, {true, kWanted}};
    // The longest values that fit: 255 units and the terminator fill the 256 of the profile
    // buffer, and 32 and the terminator fill the 33 of the SSID buffer.
    os.connected.name = std::u16string(255, u'p');
    os.connected.ssid = std::u16string(32, u's');
    Buffers buffers;
    ASSERT_EQ(callConnection(os, buffers), success);
    EXPECT_EQ(buffers.profile.substr(0, 255), std::u16string(255, u'p'));
    EXPECT_EQ(buffers.profile[255], u'\0');
    EXPECT_EQ(buffers.ssid.substr(0, 32), std::u16string(32, u's'));
    EXPECT_EQ(buffers.ssid[32], u'\0');
    EXPECT_TRUE(os.pinnedBeforeHandler);
    EXPECT_EQ(os.initialized, 1);
    EXPECT_EQ(os.uninitialized, 1);
    // The profile, operation, adapters and list entries made during the call have all been
    // destroyed by the time it returns.
    EXPECT_EQ(*os.live, 0);
}

TEST(WifiHelperConnection, FailuresLeaveTwoEmptyStringsAndABalancedApartment)
{
    struct Case {
        const char *name;
        std::function<void(FakeOs &)> setUp;
        std::uint32_t code;
    };
    // The lengths are one past the longest that fit: a 256-unit name and a 33-unit SSID are
    // refused as invalid data, not cut short. Empty ones are refused with the same code.
    const Case cases[] = {
        {"no matching adapter", [](FakeOs &os) { os.listed = {{false, {}}, {true, kOther}}; }, notFound},
        {"no profiles at all", [](FakeOs &os) { os.listed.clear(); }, notFound},
        {"an Ethernet profile", [](FakeOs &os) { os.connected.wlan = false; }, notConnected},
        {"no connected profile", [](FakeOs &os) { os.connected.present = false; }, notConnected},
        {"a 256-unit name", [](FakeOs &os) { os.connected.name = std::u16string(256, u'p'); }, invalidData},
        {"an empty name", [](FakeOs &os) { os.connected.name.clear(); }, invalidData},
        {"a 33-unit SSID", [](FakeOs &os) { os.connected.ssid = std::u16string(33, u's'); }, invalidData},
        {"an empty SSID", [](FakeOs &os) { os.connected.ssid.clear(); }, invalidData},
        {"a cancelled operation", [](FakeOs &os) { os.connected.delivery = Delivery::canceled; }, timeout},
        {"an operation failed with access denied",
         [](FakeOs &os) {
             // Both fields are needed: the delivery makes the operation fail, and the error code
             // then decides what the failure is mapped to.
             os.connected.delivery = Delivery::error;
             os.connected.errorCode = eAccessDenied;
         },
         accessDenied},
        {"an operation failed otherwise",
         [](FakeOs &os) {
             os.connected.delivery = Delivery::error;
             // Any code but access denied would do here; this one shows that an error without a
             // mapping of its own becomes notSupported.
             os.connected.errorCode = eOutOfMemory;
         },
         notSupported},
        {"the profile list denied", [](FakeOs &os) { os.profilesResult = eAccessDenied; }, accessDenied},
        {"the profile list failing", [](FakeOs &os) { os.profilesResult = eFail; }, notSupported},
        // The factory lookup is never mapped to access denied.
        {"no factory (denied)", [](FakeOs &os) { os.factoryResult = eAccessDenied; }, notSupported},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeOs os;
        c.setUp(os);
        Buffers buffers;
        EXPECT_EQ(callConnection(os, buffers), c.code);
        // The 'x' in front has been replaced, so a caller that ignores the code reads an empty
        // string and not what the buffer held before.
        EXPECT_EQ(buffers.profile[0], u'\0');
        EXPECT_EQ(buffers.ssid[0], u'\0');
        // These failures all come after a successful initialize, so each must still be matched by
        // exactly one uninitialize.
        EXPECT_EQ(os.initialized, 1);
        EXPECT_EQ(os.uninitialized, 1);
        EXPECT_EQ(*os.live, 0);
    }
}

TEST(WifiHelperConnection, FromASingleThreadedApartmentFailsWithoutUninitialising)
{
    FakeOs os;
    // The thread already belongs to the other kind of apartment, so initialize fails and adds
    // nothing that would need undoing.
    os.initResult = rpcChangedMode;
    Buffers buffers;
    EXPECT_EQ(callConnection(os, buffers), notSupported);
    // Only a successful initialize may be matched. An extra uninitialize would undo one that
    // belongs to the caller.
    EXPECT_EQ(os.uninitialized, 0);

    FakeOs denied;
    denied.initResult = eAccessDenied;
    // The other export follows the same rule, here with a denied initialize. The temporary integer
    // lives until the end of the statement, so the pointer stays valid for the call.
    EXPECT_EQ(publicNetwork(denied, kWanted.data(), std::make_unique<std::int32_t>().get()), accessDenied);
    EXPECT_EQ(denied.uninitialized, 0);
}

TEST(WifiHelperConnection, AProfileDeliveredAfterTheTimeOutCancelsAndItsLateCompletionIsHarmless)
{
    FakeOs os;
    os.connected.delivery = Delivery::late;
    Buffers buffers;
    // The handler is only stored, so nothing sets the event and the wait ends after 1 ms.
    EXPECT_EQ(callConnection(os, buffers, 1), timeout);
    EXPECT_TRUE(os.cancelled);
    EXPECT_EQ(buffers.profile[0], u'\0');
    EXPECT_EQ(os.uninitialized, 1);
    // Stored by the fake, so it has outlived the call that registered it; calling an empty
    // function below would throw.
    ASSERT_TRUE(os.lateHandler);
    // The handler still holds the shared record: completing it on another thread writes only there.
    std::thread late([handler = std::move(os.lateHandler)] { handler(AsyncStatus::completed); });
    // Joined while `os` is still alive, since the operation refers to it. Destroying a thread that
    // has not been joined would also end the program.
    late.join();
}

TEST(WifiHelperPublicNetwork, FollowsTheTruthTableOfConnectedConnections)
{
    // The table expects 0 for either of these: what matters is whether a connection is public, not
    // which other category it has.
    const std::int32_t privateCategory = 1;
    const std::int32_t domainCategory = 2;
    struct Case {
        const char *name;
        std::vector<Link> links;
        std::uint32_t code;
        std::int32_t flag;
    };
    // The flag is 1 only if the adapter has a connected connection and all of its connected ones
    // are public. In the fifth case the first link is down and the second belongs to another
    // adapter, so only the public third one counts and the flag is 1. With no link left to count
    // the answer is notFound.
    const Case cases[] = {
        {"public then private", {{kWanted, true, categoryPublic}, {kWanted, true, privateCategory}}, success, 0},
        {"private then public", {{kWanted, true, privateCategory}, {kWanted, true, categoryPublic}}, success, 0},
        {"domain", {{kWanted, true, domainCategory}}, success, 0},
        {"public only", {{kWanted, true, categoryPublic}, {kWanted, true, categoryPublic}}, success, 1},
        {"public, with a private one disconnected or elsewhere",
         {{kWanted, false, privateCategory}, {kOther, true, privateCategory}, {kWanted, true, categoryPublic}},
         success,
         1},
        {"nothing connected", {{kWanted, false, categoryPublic}, {kOther, true, categoryPublic}}, notFound, 0},
        {"no connections", {}, notFound, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeOs os;
        os.links = c.links;
        // Neither 0 nor 1, so the check below proves that the flag was written, also in the
        // notFound cases.
        std::int32_t flag = 7;
        EXPECT_EQ(publicNetwork(os, kWanted.data(), &flag), c.code);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(os.initialized, 1);
        EXPECT_EQ(os.uninitialized, 1);
        EXPECT_EQ(*os.live, 0);
    }
}

TEST(WifiHelperPublicNetwork, MapsFailuresAndRefusesNullPointers)
{
    std::int32_t flag = 7;
    FakeOs os;
    EXPECT_EQ(publicNetwork(os, nullptr, &flag), invalidParameter);
    EXPECT_EQ(publicNetwork(os, kWanted.data(), nullptr), invalidParameter);
    // Refused arguments leave the flag alone, unlike the failures below, which set it to 0.
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(os.initialized, 0);

    for (const auto &[failure, code] : {std::pair{eAccessDenied, accessDenied}, std::pair{eFail, notSupported}}) {
        FakeOs failing;
        // The first link is handed out and belongs to another adapter; the next call fails before
        // the wanted one is reached. The error has to be reported and not taken for the end of the
        // list.
        failing.links = {{kOther, true, categoryPublic}, {kWanted, true, categoryPublic}};
        failing.nextResult = failure;
        EXPECT_EQ(publicNetwork(failing, kWanted.data(), &flag), code);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(failing.uninitialized, 1);
        EXPECT_EQ(*failing.live, 0);
    }
}

// Turns the helper's plain id into a QUuid, so that it can be compared with a computed one. The
// last eight bytes are passed one by one in stored order.
QUuid uuidOf(const iids::Iid &iid)
{
    const auto &d = iid.data4;
    return QUuid(iid.data1, iid.data2, iid.data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

// A published example is checked first, with an ASSERT, so that a mismatch further down points at
// the ids or their signatures and not at the way the hash is computed.
TEST(WifiHelperIids, AreTheNameBasedUuidsOfTheirSignatures)
{
    // RFC 9562, appendix A.4: the DNS namespace and "www.example.com".
    ASSERT_EQ(QUuid::createUuidV5(QUuid(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8")),
                                  QByteArray("www.example.com")),
              QUuid(QStringLiteral("2ed6657d-e927-568b-95e1-2665a8aea6a2")));

    // The namespace is hashed in front of the name, so all three ids depend on it.
    const QUuid runtimeNamespace(QStringLiteral("11f47ad5-7b73-42c0-abae-878b1e16adee"));
    // The signature of the type argument: the class name followed by the id of its default
    // interface. All three interfaces take this same argument.
    const QByteArray profile("rc(Windows.Networking.Connectivity.ConnectionProfile;{71ba143c-598e-49d0-84eb-8febaedcc195})");
    const auto signature = [&](const char *generic) {
        // Puts the generic interface's id in front of the argument, as in
        // pinterface({id};rc(...)). The text is hashed as it stands, so a changed brace, semicolon
        // or letter case gives another id.
        return QByteArray("pinterface({") + generic + "};" + profile + ")";
    };
    EXPECT_EQ(uuidOf(iids::connectionProfileVectorView),
              QUuid::createUuidV5(runtimeNamespace, signature("bbe1fa4c-b0e3-4583-baef-1f1b2e483e56")));
    // Only the generic id differs from the check above, which is enough to give an unrelated
    // result.
    EXPECT_EQ(uuidOf(iids::connectionProfileOperation),
              QUuid::createUuidV5(runtimeNamespace, signature("9fc2b0bb-e446-44e2-aa61-9cab8f636af2")));
    EXPECT_EQ(uuidOf(iids::connectionProfileCompletedHandler),
              QUuid::createUuidV5(runtimeNamespace, signature("fcdcf02c-e5d8-4478-915a-4d90b74b83a5")));
}

} // namespace
