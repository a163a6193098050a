// "I'm safe" over whole nodes and the real group engine: A sends its status to two chosen groups,
// one of which cannot take it at first; the members of each group receive it once, the group that
// refused is taken by the 30 s retry, and a member out of reach gets it when it comes back.
#include "wendloper/transport/hub/mesh_lab.h"

#include "service/safety/safety_status_service.h"
#include "service/storage/feature_store.h"

#include "support/async_test_support.h"

#include "core/json.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using namespace std::chrono_literals;

class SafetyStatusLab : public MeshLab {
public:
    void SetUp() override
    {
        addLine(3);
        ASSERT_TRUE(meshPair(a, b));
        ASSERT_TRUE(meshPair(a, c));
    }
    void TearDown() override
    {
        if (service) {
            finish(service->onClose());
            service.reset();
        }
    }

    // A's group of `members`, accepted by each of them and joined by all at its settled epoch.
    QString group(const QString &name, const std::vector<int> &members)
    {
        QList<wendl::PeerProfile> invitees;
        for (const wendl::PeerProfile &contact : node(a).service().groupLinks().groupContacts()) {
            for (const int member : members) {
                if (contact.id == node(member).contactIdOfSelf()) {
                    invitees.append(contact);
                }
            }
        }
        EXPECT_EQ(invitees.size(), qsizetype(members.size()));
        wendl::Future<PrivateGroup> created = wendl::share(node(a).service().groupLinks().createGroup(name, invitees));
        EXPECT_TRUE(runUntil([&] { return created.isReady(); }));
        if (!created.isReady() || created.hasError()) {
            return {};
        }
        const QString id = created.result().id;
        EXPECT_TRUE(runUntil([&] {
            return std::all_of(members.begin(), members.end(),
                               [&](int at) { return node(at).service().safety().groupById(id).has_value(); });
        }, 60s));
        for (const int at : members) {
            EXPECT_EQ(finish(node(at).service().groupLinks().decideGroup(id, true)), std::nullopt);
        }
        EXPECT_TRUE(runUntil([&] {
            const std::optional<SafetyGroup> held = node(a).service().safety().groupById(id);
            if (!held || held->joined.size() != qsizetype(members.size() + 1)) {
                return false;
            }
            return std::all_of(members.begin(), members.end(), [&](int at) {
                const std::optional<SafetyGroup> there = node(at).service().safety().groupById(id);
                return there && there->joined.size() == held->joined.size() && there->epoch == held->epoch;
            });
        }, 60s));
        return id;
    }

    // The safety posts by A that `at` holds in the group.
    int statusPosts(int at, const QString &groupId, const QString &text)
    {
        const std::optional<SafetyGroup> held = node(at).service().safety().groupById(groupId);
        if (!held) {
            return 0;
        }
        const QString author = node(a).service().localGroupMemberId();
        return int(std::count_if(held->messages.begin(), held->messages.end(), [&](const wendl::Json &message) {
            return wendl::json::isTrue(message, "safety") && wendl::json::textField(message, "author") == author &&
                   wendl::json::textField(message, "text") == text;
        }));
    }

    void open()
    {
        service = std::make_shared<SafetyStatusService>(*node(a).setup.preferences,
                                                        std::make_shared<FeatureStore>(node(a).database()),
                                                        node(a).service().safety(), &time);
        service->onInit();
        ASSERT_EQ(finish(wendl::toTask(service->ready())), std::nullopt);
    }

    std::shared_ptr<SafetyStatusService> service;
};

TEST_F(SafetyStatusLab, EachMemberOfTheChosenGroupsGetsItOnceAndARefusingGroupIsRetried)
{
    const QString crew = group(QStringLiteral("Crew"), {b, c});
    const QString pair = group(QStringLiteral("Pair"), {b});
    ASSERT_FALSE(crew.isEmpty() || pair.isEmpty());
    open();
    ASSERT_EQ(service->availableGroups().size(), 2);
    ASSERT_EQ(finish(service->select({crew, pair})), std::nullopt);

    // C is out of reach while A sends; and once the first group has taken the status, A's
    // contacts become restricted, so the group engine refuses the second one for now.
    hub->disconnect(hubLinkId(b, c));
    const QString text = QStringLiteral("I'm safe");
    bool restricted = false;
    const auto restrictAfterFirst = node(a).service().bindableGroups().addNotifier([&] {
        if (!restricted && statusPosts(a, crew, text) + statusPosts(a, pair, text) == 1) {
            restricted = true;
            wendl::runDetached(node(a).contactAccess.setRestricted(true), QStringLiteral("restrict"));
        }
    });
    std::optional<int> taken;
    ASSERT_EQ(finish([](SafetyStatusService &safety, QString text, std::optional<int> &out) -> QCoro::Task<> {
                  out = co_await safety.send(text);
              }(*service, text, taken)),
              std::nullopt);
    ASSERT_EQ(taken, 1);
    ASSERT_TRUE(restricted);
    EXPECT_TRUE(service->pending());
    EXPECT_EQ(statusPosts(a, crew, text) + statusPosts(a, pair, text), 1);
    EXPECT_EQ(service->notice(), nullptr) << "a refusal only delays";

    // Free again: the next 30 s pass posts into the other group, and nothing twice.
    ASSERT_EQ(finish(node(a).contactAccess.setRestricted(false)), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !service->pending(); }, SafetyStatusService::kRetryInterval + 5s));
    EXPECT_EQ(statusPosts(a, crew, text), 1);
    EXPECT_EQ(statusPosts(a, pair, text), 1);
    EXPECT_EQ(service->notice(), nullptr);
    ASSERT_TRUE(runUntil([&] { return statusPosts(b, crew, text) == 1 && statusPosts(b, pair, text) == 1; }, 60s));

    // C comes back within reach and receives it from the group engine, once.
    hubLink(b, c);
    ASSERT_TRUE(runUntil([&] { return statusPosts(c, crew, text) == 1; }, 120s));
    pump(SafetyStatusService::kRetryInterval * 2);
    for (const int at : {a, b, c}) {
        EXPECT_EQ(statusPosts(at, crew, text), 1) << at;
    }
    EXPECT_EQ(statusPosts(b, pair, text), 1);
    EXPECT_EQ(statusPosts(c, pair, text), 0);
}

} // namespace
} // namespace wendloper::test
