// A contact's profile page on two whole nodes of the mesh lab that met over a LAN session: each
// lists the other as offering a profile once their sessions exchanged it, and opens it from that
// entry; a PNG in light, dark, Arabic and dark Arabic, read right to left in Arabic.
#include "view/pages/profile/social_peer_profile.h"
#include "view/pages/profile/social_peer_profile_page_model.h"

#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/social/social_profile_runtime.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "core/async.h"
#include "features/social/social_profile.h"

#include <gtest/gtest.h>

#include <optional>

namespace wendloper {
namespace {

using namespace std::chrono_literals;

// The nodes are added English first, then Arabic, and `en` and `ar` pick them by that order. The
// helpers save a profile, wait for the peer's entry and fetch the page's model; the last two can
// come back empty or null, so the test checks their result before using it.
class PeerProfileScreens : public test::MeshScreenLab {
public:
    static constexpr int en = test::a;
    static constexpr int ar = test::b;

    void SetUp() override
    {
        for (const char16_t *locale : {u"en", u"ar"}) {
            TestNode &added = addWithScreen(false, locale);
            // An adult who accepted the terms may communicate, so a profile may be opened.
            ASSERT_EQ(finish(added.ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
            ASSERT_EQ(finish(added.policy().agree()), std::nullopt);
            added.application.setResumed(true);
        }
    }

    // `finish` gives back an error or nothing, so a value fails the assertion. A failed ASSERT
    // leaves just this helper: the failure is recorded, but the test body carries on with its next
    // line.
    void saveProfile(int at, const QString &about, QChar letter)
    {
        auto action = std::make_shared<SocialProfileAction>([] { return true; });
        wendl::SocialProfile profile(
            {.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::teal, QString(letter)),
             .about = about,
             .availability = wendl::ProfileAvailability::available,
             .aboutVisibility = wendl::ProfileVisibility::contacts,
             .availabilityVisibility = wendl::ProfileVisibility::everyone,
             .photoVisibility = wendl::ProfileVisibility::contacts});
        // The action and the profile are taken by value, so they live in the coroutine's frame
        // until the save ends; the service is a reference into the node, which outlives the call.
        // The saved record is dropped, which leaves `finish` a plain task to drive.
        auto saving = [](SocialProfileService &local, SocialProfileActionPtr action,
                         wendl::SocialProfile profile) -> QCoro::Task<> {
            QCoro::Task<LocalSocialProfileRecord> writing =
                local.save(action, std::nullopt, std::nullopt, std::move(profile), std::nullopt);
            co_await std::move(writing);
        };
        ASSERT_FALSE(finish(saving(node(at).socialProfile().local(), action, std::move(profile))));
    }

    // The other node as `at`'s device list shows it, once it is listed as offering a profile.
    std::optional<Device> listedWithProfile(int at)
    {
        const QString id = node(at == en ? ar : en).contactIdOfSelf();
        std::optional<Device> found;
        runUntil([&] {
            // The list is read afresh on each poll, so an entry that gains the profile flag later
            // is still found. With no match in 30 seconds the result stays empty.
            for (const Device &device : node(at).devices().bindableDisplayedDevices().value()) {
                if (device.id == id && device.supportsSocialProfile) {
                    found = device;
                }
            }
            return found.has_value();
        }, 30s);
        return found;
    }

    SocialPeerProfilePageModel *pageModel(int at)
    {
        // Null both when no such page is on screen and when its `model` property holds an object
        // of another type.
        QQuickItem *page = screen(at).item("socialPeerProfilePage");
        return page ? qobject_cast<SocialPeerProfilePageModel *>(page->property("model").value<QObject *>()) : nullptr;
    }
};

TEST_F(PeerProfileScreens, AContactListedWithAProfileOpensItsPageInLightDarkAndArabic)
{
    // Both profiles are saved before the nodes join, so each side already has one to offer when
    // the session starts.
    saveProfile(en, QStringLiteral("Tea and maps, mostly by the lake"), u'E');
    saveProfile(ar, QStringLiteral("أحب الشاي والخرائط"), u'ع');
    ASSERT_TRUE(joinOverLan(ar, en));

    // The slots are indexed by `en` and `ar`, so these have to be 0 and 1. The futures are kept
    // beyond the first loop because they are checked only once the pages are closed.
    std::optional<wendl::Future<void>> pages[2];
    for (int at : {en, ar}) {
        const std::optional<Device> peer = listedWithProfile(at);
        ASSERT_TRUE(peer) << "the contact is not listed as offering a profile";
        pages[at] = wendl::share(showSocialPeerProfile(screen(at).item("navigator"), node(at).services(), *peer));
        ASSERT_TRUE(pushedOnTop(at)) << "the profile page did not open";
        SocialPeerProfilePageModel *model = pageModel(at);
        ASSERT_NE(model, nullptr);
        // The end of loading is not enough by itself, as it says nothing about a profile having
        // arrived; the error text is printed if the wait runs out.
        ASSERT_TRUE(runUntil([&] { return !model->loading() && model->profile().has_value(); }, 30s))
            << model->errorText().toStdString();
        EXPECT_TRUE(model->errorText().isEmpty()) << model->errorText().toStdString();
    }
    // The texts are crossed: the English node shows what the Arabic one saved, and the other way
    // round, so a page showing its own node's profile fails here.
    EXPECT_EQ(pageModel(en)->display().value(QStringLiteral("about")).toString(), QStringLiteral("أحب الشاي والخرائط"));
    EXPECT_EQ(pageModel(ar)->display().value(QStringLiteral("about")).toString(),
              QStringLiteral("Tea and maps, mostly by the lake"));

    for (int at : {en, ar}) {
        test::grabPageModes(*screen(at).window, *screen(at).engine, QStringLiteral("peer_profile"),
                            at == en ? QStringLiteral("en") : QStringLiteral("ar"));
        QMetaObject::invokeMethod(screen(at).item("socialPeerProfilePage"), "close");
        // The future returned by opening the page becomes ready when the page is closed, so this
        // wait proves that the caller of the page gets control back.
        ASSERT_TRUE(runUntil([&] { return pages[at]->isReady(); }));
    }
    for (int at : {en, ar}) {
        for (const AppError &error : node(at).errors().recentErrors()) {
            ADD_FAILURE() << "node " << at << ": " << error.message.toStdString();
        }
    }
}

} // namespace
} // namespace wendloper
