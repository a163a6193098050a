// The peer profile page over two whole nodes: B opens A's profile over the private link of a
// LAN session, pulls the photo over the photo link, and the page drops its work when covered,
// when the peer is hidden or when it cannot ask; block, report and start conversation act once.
#include "view/pages/profile/social_peer_profile_page_model.h"
#include "view/pages/profile/profile_ports.h"

#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/hub/transport_service.h"
#include "transport/social/social_links.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "features/social/social_profile.h"
#include "support/async_test_support.h"
#include "support/profile_photos.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::a;
using test::b;
using wendl::ProfileVisibility;

// Node b is the viewer and node a the owner of the profile. The page runs on b's services, while
// the tests act on a directly to prepare what b should see.
class PeerPageLab : public test::MeshLab {
protected:
    void SetUp() override
    {
        add();
        add();
        for (const int at : {a, b}) {
            // Both nodes start as adults, which the public photo needs; the photo test later
            // replaces b's date with one that makes it seventeen. A nullopt result means the date
            // was accepted.
            ASSERT_EQ(finish(node(at).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
        }
    }
    // The page holds plain pointers to b's application and to the lab's time, so it is dropped
    // while both still exist.
    void TearDown() override { page.reset(); }

    // The status is a length of time, not a moment: the deadline is counted from a's protocol
    // clock at the time of this call. Without it the availability has no deadline.
    void saveProfileOfA(std::optional<wendl::ProfileThumbnail> photo = {}, std::optional<wendl::Micros> status = {})
    {
        std::optional<ProfileAvailabilityDeadline> deadline;
        if (status) {
            deadline = ProfileAvailabilityDeadline::starting(node(a).service().protocolNow(), *status);
        }
        // The action's check stays true, so nothing on the caller's side cancels the save.
        auto action = std::make_shared<SocialProfileAction>([] { return true; });
        wendl::SocialProfile profile({.about = QStringLiteral("Tea and maps"),
                                      .availability = wendl::ProfileAvailability::available,
                                      .aboutVisibility = ProfileVisibility::contacts,
                                      .photoVisibility = ProfileVisibility::contacts});
        // A coroutine keeps its parameters in its own frame, so action, profile, photo and
        // deadline are passed by value and not captured. The service is a reference and must
        // outlive the save.
        auto saving = [](SocialProfileService &local, SocialProfileActionPtr action, wendl::SocialProfile profile,
                         std::optional<wendl::ProfileThumbnail> photo,
                         std::optional<ProfileAvailabilityDeadline> deadline) -> QCoro::Task<> {
            QCoro::Task<LocalSocialProfileRecord> writing =
                local.save(action, deadline, std::move(photo), std::move(profile), std::nullopt);
            co_await std::move(writing);
        };
        ASSERT_FALSE(finish(saving(node(a).socialProfile().local(), action, profile, std::move(photo), deadline)));
        pump(1s);
    }

    // Replaces the page of an earlier call, so a model reference returned before is dangling after
    // the next open().
    SocialPeerProfilePageModel &open(Device peer, bool withChat = false)
    {
        // These are filled by position and must follow the order of the struct. The callbacks read
        // supports, visible and confirmBlock when called, so tests can change them while the page
        // is open.
        SocialPeerProfilePageModel::Collaborators collaborators{
            node(b).services().readShared<SocialProfileRuntime>(),
            node(b).services().read<ProfileTransport>(),
            std::move(peer),
            lookupAppLocalizations(u"en"),
            [this] { return supports; },
            [this] { return visible; },
            withChat ? std::function<void()>([this] { ++chats; }) : std::function<void()>(),
            [this] { ++closes; },
            [this](QString title, QString text) -> QCoro::Task<bool> {
                // The question is recorded before the answer is given, so a refused block leaves
                // its text in asked as well.
                asked << title + QLatin1Char('|') + text;
                co_return confirmBlock;
            },
            [this](const QString &id) { blocked << id; },
            [this](const QString &id, bool anonymous) { reported << id + (anonymous ? QStringLiteral(" anonymous") : QString()); },
            [this](const QString &text) { notices << text; },
            &node(b).application,
            nullptr,
            sociable,
            &time};
        page = std::make_unique<SocialPeerProfilePageModel>(std::move(collaborators));
        page->start();
        pump(100ms);
        return *page;
    }

    // Carries the id under which a is known to its contacts. The tests with strangers use a public
    // id of a instead.
    Device contactA()
    {
        Device peer;
        peer.id = node(a).contactIdOfSelf();
        peer.username = QStringLiteral("Ana");
        peer.supportsSocialProfile = true;
        return peer;
    }

    // A and B strangers over the guarded "ble:" link, the terms accepted and sociable mode on.
    void strangers()
    {
        bleLink(a, b);
        for (const int at : {a, b}) {
            ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
            node(at).installSociable();
            ASSERT_EQ(finish(node(at).sociable().ready()), std::nullopt);
            ASSERT_EQ(setSociableMode(at, true), std::nullopt);
        }
        // Taken after installSociable() has run on b. The page receives this pointer when it is
        // built, so strangers() must come before open().
        sociable = node(b).services().readShared<SociableRuntime>();
    }

    // Null unless strangers() was called; the contact tests open the page without it.
    std::shared_ptr<SociableRuntime> sociable;
    bool supports = true;
    bool visible = true;
    bool confirmBlock = true;
    int chats = 0;
    int closes = 0;
    QStringList asked;
    QStringList blocked;
    QStringList reported;
    QStringList notices;
    std::unique_ptr<SocialPeerProfilePageModel> page;
};

TEST_F(PeerPageLab, AContactsProfileAndPhotoOverItsLinksAndCoveringDropsThem)
{
    ASSERT_TRUE(lanPair(b, a));
    const wendl::ProfileThumbnail photo = wendl::test::thumbnailOf(20'000);
    saveProfileOfA(photo);
    // Done before open(), as the page drops or refuses its requests while the application is
    // paused.
    node(b).application.setResumed(true);
    SocialPeerProfilePageModel &model = open(contactA());
    ASSERT_TRUE(runUntil([&] { return !model.loading() && model.profile(); }, 30s)) << model.errorText().toStdString();
    EXPECT_EQ(model.display().value(QStringLiteral("about")).toString(), QStringLiteral("Tea and maps"));
    EXPECT_EQ(model.display().value(QStringLiteral("availabilityText")).toString(), QStringLiteral("Free to chat"));
    EXPECT_TRUE(model.display().value(QStringLiteral("showPhotoButton")).toBool());

    // The photo is a second request, made only on demand: loading the profile brought just the
    // button. Loading shows as soon as the call returns.
    model.showPhoto();
    EXPECT_TRUE(model.photoLoading());
    ASSERT_TRUE(runUntil([&] { return !model.photoLoading(); }, 60s));
    EXPECT_EQ(model.photoBytes(), photo.bytes());
    EXPECT_TRUE(model.errorText().isEmpty());

    // Another route on top: everything held goes, without a message.
    const int generation = model.generation();
    // Covering must both clear what is shown and raise the generation, which tells a holder of the
    // old number that its content is out of date.
    model.setRouteCurrent(false);
    EXPECT_GT(model.generation(), generation);
    EXPECT_FALSE(model.profile());
    EXPECT_TRUE(model.photoBytes().isEmpty());
    model.setRouteCurrent(true);
    EXPECT_TRUE(model.errorText().isEmpty());

    // A running request is cancelled by leaving the application, again without a message.
    model.refresh();
    EXPECT_TRUE(model.loading());
    node(b).application.setResumed(false);
    EXPECT_FALSE(model.loading());
    // As long as the limit allowed for the first load, so a late answer from a would have had time
    // to arrive and bring the profile back.
    pump(30s);
    EXPECT_TRUE(model.errorText().isEmpty());
    EXPECT_FALSE(model.profile());

    // Hidden (blocked): the page retires at once and shows only the notice.
    node(b).application.setResumed(true);
    model.refresh();
    ASSERT_TRUE(runUntil([&] { return model.profile().has_value(); }, 30s));
    // Nothing signals this change, so check() is called to make the page ask again.
    visible = false;
    model.check();
    EXPECT_FALSE(model.profile());
    EXPECT_TRUE(model.display().value(QStringLiteral("emptyNotice")).toBool());
    EXPECT_FALSE(model.display().value(QStringLiteral("visible")).toBool());
}

TEST_F(PeerPageLab, AWaveFromAStrangersPageReachesThemAndThenReadsHelloSent)
{
    strangers();
    node(b).application.setResumed(true);
    Device stranger;
    stranger.id = node(a).service().publicDiscoveryId();
    stranger.username = QStringLiteral("Ana");
    stranger.supportsSocialProfile = true;
    SocialPeerProfilePageModel &model = open(stranger);
    // Fetches the look again on each call, so the waits below see the current state and not an old
    // copy.
    const auto look = [&](const char *key) { return model.waveLook().value(QString::fromLatin1(key)); };
    ASSERT_TRUE(runUntil([&] { return look("enabled").toBool(); }, 30s));
    EXPECT_EQ(look("textKey").toString(), QStringLiteral("sociableWaveAction"));

    model.sendWave();
    // Looks on a's side for a wave that came in. This proves delivery, which the text on b's page
    // alone would not.
    const auto incoming = [&] {
        for (const PeerConnectionRequest &request : node(a).service().bindableConnectionRequests().value()) {
            if (request.wave() && !request.outgoing()) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(runUntil(incoming, 30s)) << model.errorText().toStdString();
    ASSERT_TRUE(runUntil([&] { return look("textKey").toString() == QStringLiteral("sociableWaveSent"); }));
    EXPECT_FALSE(look("enabled").toBool());
    EXPECT_EQ(look("statusKey").toString(), QStringLiteral("pairingWaiting"));
    EXPECT_TRUE(model.errorText().isEmpty());
}

TEST_F(PeerPageLab, AStrangersPublicPhotoIsOfferedOnlyToAnAdultWhileThePublicScopeHolds)
{
    strangers();
    node(b).application.setResumed(true);
    // The photo must be approved and the public link to a's alias be up before the page opens,
    // otherwise the first request could fail for lack of a link.
    ASSERT_TRUE(approvePublicPhoto(a, wendl::test::thumbnailOf(3'000)));
    const QString alias = node(a).alias();
    ASSERT_TRUE(runUntil([&] { return node(b).service().social().publicLinkOf(alias) != nullptr; }, 30s));
    Device stranger;
    stranger.id = alias;
    stranger.username = QStringLiteral("Ana");
    stranger.supportsSocialProfile = true;
    // Goes through page and not through a model reference, so it follows the page when open()
    // replaces it below.
    const auto photoButton = [&] { return page->display().value(QStringLiteral("showPhotoButton")).toBool(); };

    // An adult viewer: the hint comes with a photo button, and the photo over the public link.
    SocialPeerProfilePageModel &adult = open(stranger);
    ASSERT_TRUE(runUntil([&] { return !adult.loading() && adult.profile(); }, 30s)) << adult.errorText().toStdString();
    ASSERT_TRUE(adult.profile()->photoHint);
    ASSERT_TRUE(photoButton());
    adult.showPhoto();
    ASSERT_TRUE(runUntil([&] { return !adult.photoLoading() && !adult.photoBytes().isEmpty(); }, 60s))
        << adult.errorText().toStdString();

    // A change the public links depend on replaces the scope: the photo and its button go until Retry.
    LoginController &login = node(b).loginController();
    // Off and on again ends with the setting it began with, so the photo is dropped because the
    // scope was replaced, not because b is no longer discoverable.
    ASSERT_EQ(finish(login.saveDiscoverability(false)), std::nullopt);
    ASSERT_EQ(finish(login.saveDiscoverability(true)), std::nullopt);
    pump(1s);
    EXPECT_TRUE(adult.photoBytes().isEmpty());
    EXPECT_FALSE(photoButton());
    adult.refresh();
    ASSERT_TRUE(runUntil([&] { return !adult.loading() && adult.profile() && photoButton(); }, 30s));

    // Seventeen: no photo button (A's answer to a minor leaves the hint out as well).
    const QDate today = QDateTime::fromMSecsSinceEpoch(clock.now().millis()).date();
    ASSERT_EQ(finish(node(b).ageGate().submit(today.addYears(-17), true)), std::nullopt);
    pump(1s);
    // The adult page is destroyed here, so the adult reference must not be used from now on.
    SocialPeerProfilePageModel &minor = open(stranger);
    ASSERT_TRUE(runUntil([&] { return !minor.loading() && minor.profile(); }, 30s)) << minor.errorText().toStdString();
    EXPECT_FALSE(photoButton());
    // Called although there is no button, to show that the model itself refuses the photo.
    minor.showPhoto();
    pump(1s);
    EXPECT_TRUE(minor.photoBytes().isEmpty());
}

TEST_F(PeerPageLab, ATimedStatusDisappearsWhenItsTimerFires)
{
    ASSERT_TRUE(lanPair(b, a));
    // The two minutes run from this save. The save's own 1 s, the opening and the load come off
    // them, so the 90 s pumped below stay inside the limit as long as the load is quick, and the
    // next 60 s pass it.
    saveProfileOfA({}, 2min);
    node(b).application.setResumed(true);
    SocialPeerProfilePageModel &model = open(contactA());
    ASSERT_TRUE(runUntil([&] { return !model.loading() && model.profile(); }, 30s)) << model.errorText().toStdString();
    EXPECT_EQ(model.display().value(QStringLiteral("availabilityText")).toString(), QStringLiteral("Free to chat"));
    // Counted from after the load, so a change seen later does not come from loading.
    int rebuilds = 0;
    QObject::connect(&model, &SocialPeerProfilePageModel::changed, [&] { ++rebuilds; });
    pump(90s);
    EXPECT_EQ(model.display().value(QStringLiteral("availabilityText")).toString(), QStringLiteral("Free to chat"));
    // Both conditions are needed: an empty text alone could come from working out the display
    // afresh, without the page having told its view to redraw.
    ASSERT_TRUE(runUntil([&] { return rebuilds > 0 && model.display().value(QStringLiteral("availabilityText")).toString().isEmpty(); }, 60s));
    // Only the status runs out; the rest of the profile stays.
    EXPECT_TRUE(model.profile());
}

TEST_F(PeerPageLab, APeerWithoutProfilesIsNeverAskedAndNoLinkIsTheGenericError)
{
    node(b).application.setResumed(true);
    Device stranger;
    stranger.id = QStringLiteral("nobody-here");
    stranger.username = QStringLiteral("Zed");
    // Set before open(), so that the page's start already meets a peer that must not be asked.
    supports = false;
    SocialPeerProfilePageModel &model = open(stranger);
    EXPECT_FALSE(model.loading());
    EXPECT_FALSE(model.retryShown());
    EXPECT_TRUE(model.display().value(QStringLiteral("emptyNotice")).toBool());
    EXPECT_EQ(model.display().value(QStringLiteral("avatarColor")).toInt(), 1);

    supports = true;
    // No call lies between the change and this check, so retryShown() asks for support each time.
    EXPECT_TRUE(model.retryShown());
    // No node has this id and nothing was linked, so the request ends in the generic text instead
    // of waiting for an answer.
    model.refresh();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    EXPECT_EQ(model.errorText(), QStringLiteral("Something went wrong. Please try again."));
}

TEST_F(PeerPageLab, StartConversationBlockAndReport)
{
    // No link is made in this test, since these actions work on the peer's id alone and need no
    // loaded profile.
    node(b).application.setResumed(true);
    Device stranger;
    stranger.id = QStringLiteral("anonymous-alias");
    stranger.username = QStringLiteral("Zed");
    SocialPeerProfilePageModel &model = open(stranger, true);
    ASSERT_TRUE(model.chatShown());
    model.startConversation();
    EXPECT_EQ(chats, 1);
    EXPECT_EQ(closes, 1);

    model.reportPeer();
    // The page puts "profile:" before the id, and the lab adds " anonymous" when the flag is true,
    // so one string checks both arguments.
    EXPECT_EQ(reported, QStringList{QStringLiteral("profile:anonymous-alias anonymous")});

    confirmBlock = false;
    model.blockPeer();
    // The question is a coroutine, so its answer takes effect only once the event loop has run.
    wendl::test::settle();
    EXPECT_TRUE(blocked.isEmpty());
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.front(), QStringLiteral("Block|This blocks the current anonymous profile. It may appear again after "
                                            "its identifier changes."));
    confirmBlock = true;
    model.blockPeer();
    wendl::test::settle();
    // Blocking passes the plain id, without the prefix used for the report.
    EXPECT_EQ(blocked, QStringList{QStringLiteral("anonymous-alias")});
    // One close from starting the conversation and one from the confirmed block; the report and
    // the refused block leave the page open.
    EXPECT_EQ(closes, 2);
}

} // namespace
} // namespace wendloper
