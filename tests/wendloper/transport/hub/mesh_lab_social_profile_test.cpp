// The social profile feature on whole nodes: the runtime over real SQLite files and a real login
// controller and age gate, profiles and photos between contacts over a LAN session and over the
// mesh, the public profile for a stranger, and the links' retirement.
#include "mesh_lab.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"

#include "service/social/social_profile_runtime.h"
#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "service/social/public_profile_photo_runtime.h"
#include "service/storage/feature_store.h"
#include "service/social/social_profile_requests.h"
#include "transport/features/feature_ports.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/local/local_sessions.h"
#include "transport/social/social_links.h"

#include "features/social/social_profile.h"
#include "identity/discovery_identity.h"
#include "support/profile_photos.h"
#include "support/secure_session_harness.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::a;
using test::b;
using test::c;
using wendl::ProfileVisibility;

// Stands in for a caller that never loses interest. The photo pick test passes a predicate that
// turns false instead, and that pick ends in an error.
const auto always = [] { return true; };

// The visibility split is what the stranger checks rest on: the availability is open to everyone,
// while the about text and the photo are for contacts. Saved with "Tea and maps", a contact reads
// that text, and a stranger reads an empty about with the availability still available.
wendl::SocialProfile profileOf(QString about)
{
    return wendl::SocialProfile({.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::teal, QStringLiteral("A")),
                                 .about = std::move(about),
                                 .availability = wendl::ProfileAvailability::available,
                                 .aboutVisibility = ProfileVisibility::contacts,
                                 .availabilityVisibility = ProfileVisibility::everyone,
                                 .photoVisibility = ProfileVisibility::contacts});
}

// The helpers start an asynchronous call on one node, drive the lab until it settles or a limit
// passes, and hand back a plain value, so the tests read as straight steps. The `at` argument is
// the index of the acting node.
class SocialProfileLab : public test::MeshLab {
protected:
    // Answers nullopt on success and the error's text otherwise, which is why callers compare with
    // std::nullopt. Leaving out `photo` saves a profile without one; leaving out `status` saves an
    // availability that has no end time.
    std::optional<QString> save(int at, wendl::SocialProfile profile, std::optional<wendl::ProfileThumbnail> photo = {},
                                std::optional<wendl::Micros> status = {})
    {
        SocialProfileRuntime &runtime = node(at).socialProfile();
        std::optional<ProfileAvailabilityDeadline> deadline;
        if (status) {
            // The deadline counts from the node's own protocol time, so advancing the lab brings
            // it due.
            deadline = ProfileAvailabilityDeadline::starting(node(at).service().protocolNow(), *status);
        }
        auto action = std::make_shared<SocialProfileAction>(always);
        // The lambda captures nothing and takes all it needs as parameters, because a coroutine
        // keeps its parameters in its own frame, while captures would live in the lambda object.
        // The runtime goes in by reference and must outlive the save. Wrapping also drops the
        // saved record, leaving a task without a value.
        auto saving = [](SocialProfileRuntime &runtime, SocialProfileActionPtr action,
                         std::optional<ProfileAvailabilityDeadline> deadline, std::optional<wendl::ProfileThumbnail> photo,
                         wendl::SocialProfile profile) -> QCoro::Task<> {
            QCoro::Task<LocalSocialProfileRecord> writing =
                runtime.local().save(action, deadline, std::move(photo), std::move(profile), std::nullopt);
            co_await std::move(writing);
        };
        std::optional<QString> failed = finish(saving(runtime, action, deadline, std::move(photo), std::move(profile)));
        pump(1s); // the change step announces the new profile
        return failed;
    }

    // Asks over `link` and answers the profile, or the error's text.
    std::variant<SocialProfileRequest::Result, QString> ask(int at, const std::shared_ptr<SocialProfileLink> &link)
    {
        // Turned into text rather than dereferenced, so a missing link shows up in a failed
        // comparison as "error: no link" once it has passed through aboutOf.
        if (!link) {
            return QStringLiteral("no link");
        }
        const SocialProfileRequestPtr request = node(at).socialProfile().endpoint().requests().request(link, always);
        const wendl::Future<SocialProfileRequest::Result> result = request->result();
        // A request that never settles gives "pending", which keeps a hang apart from a request
        // that ended with an error.
        if (!runUntil([&] { return result.isReady(); }, 30s)) {
            return QStringLiteral("pending");
        }
        if (result.hasError()) {
            return wendl::exceptionMessage(result.error());
        }
        return result.result();
    }

    // Prepares a private link through the asynchronous path, unlike the direct privateLink lookup
    // on the social links that some tests use to see what exists right now. A timeout and an error
    // both give nullptr, which `ask` accepts and reports.
    std::shared_ptr<SocialProfileLink> privateLink(int at, const QString &peer)
    {
        wendl::Future<std::shared_ptr<SocialProfileLink>> preparing = wendl::share(
            node(at).service().social().preparePrivateLink(node(at).socialProfile().sharedEndpoint(), peer, always));
        // The order matters: the error is looked at once the wait has succeeded, so an unsettled
        // future is never asked for its outcome.
        if (!runUntil([&] { return preparing.isReady(); }, 30s) || preparing.hasError()) {
            return nullptr;
        }
        return preparing.result();
    }

    // Timeouts, errors and a null link are recorded here as test failures. A pull that completes
    // without a photo also gives nullopt but records nothing, so callers still have to assert on
    // the result.
    std::optional<wendl::ProfileThumbnail> pullPhoto(int at, const std::shared_ptr<ProfilePhotoLink> &link)
    {
        if (!link) {
            ADD_FAILURE() << "no photo link";
            return std::nullopt;
        }
        const ProfilePhotoDownloadPtr download = node(at).socialProfile().photos().open(link, always);
        // The shared future can be polled by the wait and then read for its error or its result,
        // which a task that is awaited once does not offer.
        wendl::Future<std::optional<wendl::ProfileThumbnail>> pulling = wendl::share(download->request(always));
        if (!runUntil([&] { return pulling.isReady(); }, 60s)) {
            ADD_FAILURE() << "the pull is still pending";
            return std::nullopt;
        }
        if (pulling.hasError()) {
            ADD_FAILURE() << wendl::exceptionMessage(pulling.error()).toStdString();
            return std::nullopt;
        }
        return pulling.result();
    }

    // The tests call this for their nodes before saving any profile. The assertion sits in a void
    // helper, so a failure leaves the helper but does not by itself stop the calling test.
    void setAdult(int at)
    {
        ASSERT_EQ(finish(node(at).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
    }
};

// Folds the possible outcomes into one string so that a single comparison shows what happened. A
// profile with an empty about gives an empty string, which stays distinct from "nothing shared"
// and from the "error: " prefix.
QString aboutOf(const std::variant<SocialProfileRequest::Result, QString> &answer)
{
    if (const QString *error = std::get_if<QString>(&answer)) {
        return QStringLiteral("error: ") + *error;
    }
    const SocialProfileRequest::Result &profile = std::get<SocialProfileRequest::Result>(answer);
    return profile ? profile->about : QStringLiteral("nothing shared");
}

TEST_F(SocialProfileLab, ContactsOverALanSessionGetTheProfileAndThePhotoAStrangerThePublicProfile)
{
    add();
    add();
    add();
    // B becomes A's contact here. C gets just a hub link to A and no pairing, which makes it the
    // stranger for the rest of the test.
    ASSERT_TRUE(lanPair(b, a));
    hubLink(a, c);
    for (const int at : {a, b, c}) {
        setAdult(at);
    }
    const wendl::ProfileThumbnail photo = wendl::test::thumbnailOf(20'000);
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Tea and maps")), photo), std::nullopt);
    const QString aId = node(a).contactIdOfSelf();

    EXPECT_EQ(aboutOf(ask(b, privateLink(b, aId))), QStringLiteral("Tea and maps"));
    const std::optional<wendl::ProfileThumbnail> pulled = pullPhoto(b, node(b).service().social().photoLink(aId));
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->hash(), photo.hash());
    // The pulled photo is also compared with the one in A's stored draft, so a save that altered
    // the photo on its way into the draft would be noticed.
    EXPECT_EQ(pulled->hash(), node(a).socialProfile().local().draft()->photo()->hash());

    // The stranger sees the announcement and the public profile, neither with the about text.
    const QString alias = node(a).alias();
    // The announcement arrives some time after the save. Both the peer entry and its social
    // profile are optional, and the lines after this wait dereference them without another check.
    ASSERT_TRUE(runUntil([&] {
        const std::optional<wendl::PeerProfile> seen = TransportServiceTestAccess::meshRouter(node(c).service()).peerProfile(alias);
        return seen && seen->socialProfile;
    }, 60s));
    const wendl::ReceivedSocialProfile announced = TransportServiceTestAccess::meshRouter(node(c).service()).peerProfile(alias)->socialProfile->profile();
    EXPECT_TRUE(announced.about.isEmpty());
    // A does have a photo saved at this point, but it is meant for contacts, so the announcement
    // must not even hint that it exists.
    EXPECT_FALSE(announced.photoHint);
    EXPECT_EQ(announced.availability, wendl::ProfileAvailability::available);
    const auto answer = ask(c, node(c).service().social().publicLinkOf(alias));
    // Checked before std::get, which would throw on the error alternative and hide the reason; the
    // message prints that reason instead.
    ASSERT_TRUE(std::holds_alternative<SocialProfileRequest::Result>(answer)) << aboutOf(answer).toStdString();
    const SocialProfileRequest::Result publicProfile = std::get<SocialProfileRequest::Result>(answer);
    ASSERT_TRUE(publicProfile);
    EXPECT_TRUE(publicProfile->about.isEmpty());
    EXPECT_EQ(publicProfile->availability, wendl::ProfileAvailability::available);
    EXPECT_FALSE(node(c).service().social().photoLink(aId)) << "a stranger has no contact photo link";

    // A restarted on its files answers with the same profile and photo.
    restart(a);
    // A's runtime reads its profile back from its files on threads of their own; the clock waits
    // for that before B's question can time out.
    ASSERT_TRUE(workUntil([&] {
        return node(a).socialProfile().endpoint().active() && node(a).socialProfile().local().draft().has_value();
    }, 120'000));
    // The restart ended the LAN session, so B connects anew. No second pairing is made: the
    // contact id taken before the restart still finds the link.
    ASSERT_TRUE(lanConnect(b, a));
    ASSERT_TRUE(runUntil([&] { return node(b).service().social().privateLink(aId) != nullptr; }, 60s));
    EXPECT_EQ(aboutOf(ask(b, privateLink(b, aId))), QStringLiteral("Tea and maps"));
    // B may meet A again over a second session that then replaces the first: the photo link is
    // taken once one is there, and a pull whose session is replaced moves to the new one.
    std::shared_ptr<ProfilePhotoLink> photoLink;
    ASSERT_TRUE(runUntil([&] { return (photoLink = node(b).service().social().photoLink(aId)) != nullptr; }, 60s));
    const std::optional<wendl::ProfileThumbnail> again = pullPhoto(b, photoLink);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hash(), photo.hash());
}

TEST_F(SocialProfileLab, LinksRetireWithTheirSessionAndPublicLinksWithTheBlockListAndDiscoverability)
{
    add();
    add();
    add();
    ASSERT_TRUE(lanPair(b, a));
    hubLink(a, c);
    for (const int at : {a, b, c}) {
        setAdult(at);
    }
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Hello"))), std::nullopt);
    // C saves a profile as well, because the second half of the test looks from A towards C's
    // public link.
    ASSERT_EQ(save(c, profileOf(QStringLiteral("Hi"))), std::nullopt);
    const QString aId = node(a).contactIdOfSelf();
    const std::shared_ptr<SocialProfileLink> link = node(b).service().social().privateLink(aId);
    ASSERT_TRUE(link);
    // Two lookups over one session must agree on the scope. The scopes are compared and not the
    // link objects, so the test does not demand that a lookup returns the same object twice.
    EXPECT_EQ(link->scope(), node(b).service().social().privateLink(aId)->scope()) << "one scope per binding";

    // The contact's session replaced, even by one to the same contact: the link retires.
    const QString endpoint = node(b).localSessions().sessions().firstKey();
    node(b).localSessions().sessions().value(endpoint)->close(QStringLiteral("Replaced"));
    // Waits until the session has left the table, so that the checks below see the state after the
    // removal and not the middle of the closing.
    ASSERT_TRUE(runUntil([&] { return !node(b).localSessions().sessions().contains(endpoint); }, 10s));
    EXPECT_FALSE(link->current());
    EXPECT_FALSE(link->renewed()) << "no other session to the contact";

    const QString alias = node(c).alias();
    // A public link to C appears after some delay, so the lookup is repeated until it gives one.
    // The link taken next is the one that has to retire.
    ASSERT_TRUE(runUntil([&] { return node(a).service().social().publicLinkOf(alias) != nullptr; }, 60s));
    const std::shared_ptr<SocialProfileLink> open = node(a).service().social().publicLinkOf(alias);
    ASSERT_EQ(finish(node(a).blacklist.add(QStringLiteral("someone-else"))), std::nullopt);
    EXPECT_FALSE(open->current()) << "any block-list change";
    // The blocked id is not C, so a fresh lookup still succeeds. The old link therefore retired
    // because the list changed, not because its peer was blocked.
    ASSERT_TRUE(node(a).service().social().publicLinkOf(alias));
    node(a).login.visible = false;
    // There is no pump between the switch and this lookup, so discoverability has to be read at
    // the time of the call.
    EXPECT_FALSE(node(a).service().social().publicLinkOf(alias)) << "not discoverable";
    // Made discoverable again so that the next refusal can come from the contact restriction
    // alone.
    node(a).login.visible = true;
    ASSERT_EQ(finish(node(a).contactAccess.setRestricted(true)), std::nullopt);
    EXPECT_FALSE(node(a).service().social().publicLinkOf(alias)) << "restricted contacts";
    EXPECT_FALSE(node(a).service().social().publicPhotoLinkOf(alias));
}

TEST_F(SocialProfileLab, ALinkOverAReplacedSessionRenewsOverTheNewOne)
{
    add();
    add();
    ASSERT_TRUE(lanPair(b, a));
    for (const int at : {a, b}) {
        setAdult(at);
    }
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Still here"))), std::nullopt);
    const QString aId = node(a).contactIdOfSelf();
    // Taken before the second session exists, so this link is bound to the session that is about
    // to be replaced.
    const std::shared_ptr<SocialProfileLink> link = node(b).service().social().privateLink(aId);
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->renewed()) << "a current link is not renewed";

    // A second session to the same contact replaces the first one ("Duplicate session").
    ASSERT_TRUE(lanConnect(b, a));
    // Both halves are awaited together, since the old link's retirement and a usable new session
    // need not show up in the same step.
    ASSERT_TRUE(runUntil([&] { return !link->current() && link->renewed() != nullptr; }, 30s));
    const std::shared_ptr<const SocialProfileLink> renewed = link->renewed();
    // The scope follows the session and so has to change, while the peer stays the same contact.
    // Code that compares scopes can thereby tell the two links apart.
    EXPECT_NE(renewed->scope(), link->scope());
    EXPECT_EQ(renewed->peer(), aId);
    // The renewed link comes back as a pointer to const, while `ask` takes a mutable one, hence
    // the cast.
    EXPECT_EQ(aboutOf(ask(b, std::const_pointer_cast<SocialProfileLink>(renewed))), QStringLiteral("Still here"));
}

TEST_F(SocialProfileLab, OverTheMeshTheProfileCrossesBAndThePhotoNeedsADirectLink)
{
    addLine(3);
    // The two ends of the line are paired with each other and have no direct link, so their
    // profile traffic has to pass through B.
    ASSERT_TRUE(meshPair(a, c));
    for (const int at : {a, b, c}) {
        setAdult(at);
    }
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Over the hill")), wendl::test::thumbnailOf(8'000)), std::nullopt);
    const QString aId = node(a).contactIdOfSelf();
    EXPECT_EQ(aboutOf(ask(c, privateLink(c, aId))), QStringLiteral("Over the hill"));
    // Contact photos over the mesh need a direct link with a guarded writer to the contact's alias,
    // which neither the hub links nor the local links of this line offer.
    EXPECT_FALSE(node(c).service().social().photoLink(aId));

    // A renewed private mesh session retires the link made over the old one.
    const std::shared_ptr<SocialProfileLink> link = node(c).service().social().privateLink(aId);
    ASSERT_TRUE(link);
    // A separate pair of sessions that is not connected to A's side. That is enough here, because
    // the test looks at what happens on C when its session for A is swapped, and sends nothing
    // over the new one.
    wendl::test::SessionPairHarness renewed;
    // The connecting helper may assert inside itself, and such a failure would return from the
    // helper alone; this wrapper makes it stop the test too.
    ASSERT_NO_FATAL_FAILURE(test::TransportTrio::connectPair(renewed));
    EXPECT_EQ(finish(TransportServiceTestAccess::meshNoise(node(c).service())
                         ._adoptMeshNoise(aId, renewed.sb.get(), QStringLiteral("renewed-token-000000000000000000"),
                                          nullptr)),
              std::nullopt);
    EXPECT_FALSE(link->current());
}

TEST_F(SocialProfileLab, ADirectMeshLinkCarriesThePhotoOverThatLinkAlone)
{
    add();
    add();
    // The direct link is what differs from the line of three nodes above, where the same lookup
    // gives no photo link.
    bleLink(a, b);
    ASSERT_TRUE(meshPair(a, b));
    for (const int at : {a, b}) {
        setAdult(at);
    }
    const wendl::ProfileThumbnail photo = wendl::test::thumbnailOf(8'000);
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Near")), photo), std::nullopt);
    const QString aId = node(a).contactIdOfSelf();
    // Drops what the setup delivered, so the loop below judges just the datagrams that arrive from
    // here on.
    node(b).spy().clear();
    const std::shared_ptr<ProfilePhotoLink> link = node(b).service().social().photoLink(aId);
    ASSERT_TRUE(link);
    const std::optional<wendl::ProfileThumbnail> pulled = pullPhoto(b, link);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->hash(), photo.hash());
    // Every datagram of A's private session reached B as a direct-only packet.
    int datagrams = 0;
    for (const wendl::MeshRouterSpy::Delivery &delivery : node(b).spy().deliveries()) {
        if (delivery.frameType() == wendl::BinaryFrameType::secureDatagram) {
            ++datagrams;
            EXPECT_TRUE(delivery.peer.directIngress);
        }
    }
    // Without this the loop would also pass if no secure datagram had arrived at all.
    EXPECT_GT(datagrams, 0);
}

TEST_F(SocialProfileLab, TheRuntimeReannouncesWhenAStatusEndsAndClosesForANewDeviceId)
{
    add();
    add();
    hubLink(a, b);
    for (const int at : {a, b}) {
        setAdult(at);
    }
    SocialProfileRuntime &runtime = node(a).socialProfile();
    std::int64_t revisions = node(a).service().social().profileRevision();
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Busy soon")), std::nullopt, 30min), std::nullopt);
    ASSERT_TRUE(runtime.expiryDue());
    const wendl::Timestamp due = *runtime.expiryDue();
    EXPECT_GT(node(a).service().social().profileRevision(), revisions);

    // The same due time starts no second timer; a new status replaces it.
    runtime.refresh();
    EXPECT_EQ(runtime.expiryDue(), due);
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Busy later")), std::nullopt, 40min), std::nullopt);
    // The first status would have ended after 30 minutes, well inside the 40 minutes pumped below.
    // A timer left over from it would add a second announcement there.
    EXPECT_NE(runtime.expiryDue(), due);

    revisions = node(a).service().social().profileRevision();
    // The status began before the one second that `save` pumps at its end, so this lands about two
    // seconds after the due time: 1 s plus 40 min 1 s against a deadline of 40 min.
    pump(40min + 1s);
    EXPECT_EQ(node(a).service().social().profileRevision(), revisions + 1) << "one re-announcement at its end";
    EXPECT_FALSE(runtime.expiryDue());
    // Accepts either outcome: no announcement at all, or one whose availability is none.
    EXPECT_FALSE(node(a).socialProfile().endpoint().announcement() &&
                 node(a).socialProfile().endpoint().announcement()->profile().availability !=
                     wendl::ProfileAvailability::none)
        << "the next announcement has no status";

    // A new device id: not current for good, no announcement, the runtime closes.
    node(a).loginController().bindableDeviceId().setValue(QStringLiteral("0123456789ab"));
    pump(1s);
    EXPECT_FALSE(runtime.current());
    EXPECT_FALSE(runtime.endpoint().announcement());
    EXPECT_TRUE(runtime.closed());
    // Closing for a new device id is an ordinary end and must not be reported as an error.
    EXPECT_TRUE(node(a).socialErrors.empty());
}

// True for a future that has settled with an error. An empty `message` accepts whatever error it
// holds, and an unsettled future counts as not failed.
template <typename T>
bool failedWith(const wendl::Future<T> &future, const QString &message = {})
{
    if (!future.isReady() || !future.hasError()) {
        return false;
    }
    return message.isEmpty() || wendl::exceptionMessage(future.error()) == message;
}

TEST_F(SocialProfileLab, APhotoPickEndsCancelledWhenTheProfileIsSavedWhileThePickerIsOpen)
{
    add();
    setAdult(a);
    SocialProfileRuntime &runtime = node(a).socialProfile();
    wendl::Completer<AttachmentFilePtr> picker;
    // The lambda holds a copy of the completer, and completing the original below still ends this
    // wait, since the copies share one state.
    const auto pick = [picker]() -> QCoro::Task<AttachmentFilePtr> { co_return co_await picker.future(); };
    wendl::Future<AttachmentFilePtr> chosen = wendl::share(runtime.choosePhoto(always, pick));
    // Lets the pick reach the open picker first; the save must fall between its start and the
    // arrival of the file.
    pump(100ms);
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Saved elsewhere"))), std::nullopt);
    picker.complete(std::make_shared<NamedMemoryFile>(QByteArray("photo"), QStringLiteral("p.jpg")));
    ASSERT_TRUE(runUntil([&] { return chosen.isReady(); }));
    ASSERT_TRUE(chosen.hasError());
    EXPECT_THROW(std::rethrow_exception(chosen.error()), FeatureAdmissionCancelled);

    // Without a save in between the file comes through; a screen that stopped wanting it does not.
    wendl::Completer<AttachmentFilePtr> second;
    const auto pickSecond = [second]() -> QCoro::Task<AttachmentFilePtr> { co_return co_await second.future(); };
    wendl::Future<AttachmentFilePtr> kept = wendl::share(runtime.choosePhoto(always, pickSecond));
    bool wanted = true;
    // Both picks wait on the same completer and differ in their predicate alone, so one completion
    // shows the two outcomes side by side. The predicate reads `wanted` by reference and sees the
    // change made after the pick began.
    wendl::Future<AttachmentFilePtr> dropped = wendl::share(runtime.choosePhoto([&] { return wanted; }, pickSecond));
    pump(100ms);
    wanted = false;
    second.complete(std::make_shared<NamedMemoryFile>(QByteArray("photo"), QStringLiteral("p.jpg")));
    ASSERT_TRUE(runUntil([&] { return kept.isReady() && dropped.isReady(); }));
    EXPECT_FALSE(kept.hasError());
    EXPECT_TRUE(kept.result());
    EXPECT_TRUE(dropped.hasError());
}

// A public photo runtime that is built over a given social profile runtime and does nothing else.
class IdlePublicPhotos final : public PublicProfilePhotoRuntime {
public:
    explicit IdlePublicPhotos(const SocialProfileRuntime *over) : over_(over) {}
    bool current() const override { return true; }
    QCoro::Task<> ready() override { co_return; }
    // There is no owner to return a reference to, so a call ends the process at once instead of
    // handing out something invalid.
    PublicProfilePhotoOwner &approval() override { std::abort(); }
    const SocialProfileRuntime *socialRuntime() const override { return over_; }
    bool viewerPermitted() const override { return false; }
    std::shared_ptr<const void> scope() const override { return nullptr; }
    std::optional<SocialProfileSource> publication(std::function<bool()>) override { return std::nullopt; }
    ProfilePhotoSourcePtr sourceFor(const ProfilePhotoLink &) override { return nullptr; }
    QCoro::Task<> onClose() override
    {
        ++closes;
        co_return;
    }
    int closes = 0;

private:
    // Not owned; the runtime has to outlive this object.
    const SocialProfileRuntime *over_;
};

TEST_F(SocialProfileLab, HooksAttachOnceAndAnOldDetachChangesNothing)
{
    add();
    setAdult(a);
    SocialProfileRuntime &runtime = node(a).socialProfile();
    const auto band = [] { return std::optional<wendl::WaveAgeBand>(); };
    int sociableCloses = 0;
    const auto close = [&sociableCloses]() -> QCoro::Task<> {
        ++sociableCloses;
        co_return;
    };
    SocialProfileRuntime::Detach first = runtime.attachSociableSource(band, close);
    try {
        runtime.attachSociableSource(band, close);
        ADD_FAILURE() << "a second sociable source attached";
    } catch (const wendl::StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Sociable source owner unavailable"));
    }
    // Frees the slot, which is why the next attach succeeds where the previous one threw.
    first();
    SocialProfileRuntime::Detach second = runtime.attachSociableSource(band, close);
    first(); // an old detach changes nothing
    // The slot has to be still taken by the second source. Had the repeated first detach released
    // it, this attach would go through and reach the recorded failure.
    try {
        runtime.attachSociableSource(band, close);
        ADD_FAILURE() << "the old detach freed the slot";
    } catch (const wendl::StateError &) {
    }

    auto photos = std::make_shared<IdlePublicPhotos>(&runtime);
    runtime.attachPublicPhotos(photos);
    // One candidate is built over the same runtime and the other over none; with the slot already
    // taken, both are refused with the same message.
    for (const auto &other : {std::make_shared<IdlePublicPhotos>(&runtime), std::make_shared<IdlePublicPhotos>(nullptr)}) {
        try {
            runtime.attachPublicPhotos(other);
            ADD_FAILURE() << "a second public photo runtime attached";
        } catch (const wendl::StateError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Public profile photo owner unavailable"));
        }
    }

    // Closing closes the dependent features first, once, and gives one result to both calls.
    wendl::Future<void> closing = wendl::share(runtime.onClose());
    wendl::Future<void> again = wendl::share(runtime.onClose());
    ASSERT_TRUE(runUntil([&] { return closing.isReady() && again.isReady(); }));
    EXPECT_FALSE(closing.hasError());
    EXPECT_FALSE(again.hasError());
    // Two overlapping closes were started, so a count of 2 here would mean that the second call
    // had run the hook again rather than joining the first.
    EXPECT_EQ(sociableCloses, 1);
    EXPECT_EQ(photos->closes, 1);
    EXPECT_TRUE(runtime.endpoint().isClosed());
    EXPECT_FALSE(TransportServiceTestAccess::featurePorts(node(a).service()).attached(FeatureKind::socialProfile)) << "detached from the transport";
}

TEST_F(SocialProfileLab, APreparationAfterCloseDoesNotRunAndCloseWaitsForARunningOne)
{
    add();
    setAdult(a);
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Ready"))), std::nullopt);
    SocialProfileEndpoint &endpoint = node(a).socialProfile().endpoint();
    wendl::Completer<int> held;
    const std::function<QCoro::Task<int>()> waiting = [held]() -> QCoro::Task<int> { co_return co_await held.future(); };
    wendl::Future<int> running = wendl::share(endpoint.runPreparation(waiting));
    // Called while the preparation is still held open, so the endpoint begins closing with work in
    // flight.
    const wendl::Future<void> closed = endpoint.close();
    pump(1s);
    EXPECT_FALSE(closed.isReady()) << "close waits for the running preparation";
    held.complete(7);
    ASSERT_TRUE(runUntil([&] { return closed.isReady(); }));
    // The close has finished by now, so the preparation must have settled too. Its value of 7
    // shows that it ran to its end and was not cancelled by the close.
    EXPECT_EQ(running.result(), 7);

    bool ran = false;
    const std::function<QCoro::Task<int>()> late = [&ran]() -> QCoro::Task<int> {
        ran = true;
        co_return 1;
    };
    wendl::Future<int> refused = wendl::share(endpoint.runPreparation(late));
    pump(10ms);
    // The refusal arrives through the future and not as an exception from the call itself. The
    // flag checked next shows that the body was not entered, not even up to its first step.
    EXPECT_TRUE(failedWith(refused, QStringLiteral("Profile endpoint retired")));
    EXPECT_FALSE(ran);
    try {
        // This offers the node's own endpoint again, which is already closed at this point, and
        // the attach has to throw.
        node(a).service().social().attachSocialProfile(node(a).socialProfile().sharedEndpoint());
        ADD_FAILURE() << "a second endpoint attached";
    } catch (const wendl::StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Profile endpoint unavailable"));
    }
}

TEST_F(SocialProfileLab, AnAgeChangeAtTheGateStopsEarlierPublications)
{
    add();
    setAdult(a);
    ASSERT_EQ(save(a, profileOf(QStringLiteral("Age"))), std::nullopt);
    SocialProfileRuntime &runtime = node(a).socialProfile();
    // The source is kept across the age change on purpose: its `allowed` is asked again later and
    // has to answer for the present state, not for the moment it was made.
    const std::optional<SocialProfileSource> earlier =
        runtime.publication(wendl::ProfileAudience::consentedContact, wendl::ProfileSurface::encryptedProfile);
    ASSERT_TRUE(earlier);
    EXPECT_TRUE(earlier->allowed());
    ASSERT_EQ(finish(node(a).ageGate().submit(QDate(1980, 1, 1), true)), std::nullopt);
    pump(1s);
    EXPECT_FALSE(earlier->allowed());
    const std::optional<SocialProfileSource> later =
        runtime.publication(wendl::ProfileAudience::consentedContact, wendl::ProfileSurface::encryptedProfile);
    ASSERT_TRUE(later);
    // A source made after the change is allowed again, so the earlier one ended because the age
    // entry changed, not because the node lost its permission to publish.
    EXPECT_TRUE(later->allowed());
}

} // namespace
} // namespace wendloper
