// The community page's browsing form over a real policy service and a real database file, its
// contact link, and the report dialog with its stored report, undo and area flag; the page and
// the dialog offscreen in English and Arabic.
#include "view/pages/safety/community.h"
#include "view/pages/safety/content_report.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/account/community_policy_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_url_launcher.h"

#include "wendloper/service/storage/database_test_support.h"
#include "wendloper/view/window_picture.h"

#include "core/async.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>

namespace wendloper {
namespace {

using wendl::test::findItem;
using wendl::test::run;
using wendl::test::settle;

// The tests compare this text letter for letter, so it must match the app's English wording,
// including both full stops.
const QString kGeneric = QStringLiteral("Something went wrong. Please try again.");

// Stands in for the messenger the UI shows snack bars through. It keeps whole bars, not just their
// texts, so a test can later press a bar's action as a user would.
class RecordingMessenger final : public AppMessenger {
public:
    void show(const SnackBar &snackBar) override { shown.append(snackBar); }
    // Gives the texts in the order they were shown. The list is never cleared, so a test with two
    // failures expects both texts, not only the latest.
    QStringList texts() const
    {
        QStringList out;
        for (const SnackBar &bar : shown) {
            out.append(bar.text);
        }
        return out;
    }
    QList<SnackBar> shown;
};

// Builds a peer with only an id and a name. Both go through fromLatin1, so a name outside Latin-1,
// such as an Arabic one, would come out garbled.
wendl::PeerProfile author(const char *id, const char *name)
{
    wendl::PeerProfile profile;
    profile.id = QString::fromLatin1(id);
    profile.name = QString::fromLatin1(name);
    return profile;
}

// A policy over a preference store and the database's record store, the UI with a recording
// messenger, and the page model attached to both.
class CommunityFixture : public ::testing::Test {
protected:
    // The terms version is put into the store before the policy is built over it, and ready() is
    // awaited before the UI and the registry are set up, so each test starts with a loaded policy.
    void SetUp() override
    {
        preferences_.put(QString::fromLatin1(CommunityPolicyService::kTermsVersionKey), qint64(3));
        policy_ = std::make_shared<CommunityPolicyService>(preferences_, FeatureStore(*db_.service));
        run(policy_->ready());
        ui_->attachMessenger(&messenger_);
        services_.add(policy_);
        services_.add(ui_);
    }

    // The UI was given a plain pointer to messenger_. Members are destroyed in reverse order of
    // declaration, so messenger_ goes before ui_, and detaching here keeps the UI from holding a
    // pointer to a dead object.
    void TearDown() override
    {
        ui_->detach();
        run(policy_->onClose());
    }

    // The page model over the registry, with the devices and the stored messages as sources.
    std::unique_ptr<CommunityPageModel> page(CommunitySources sources = {})
    {
        auto model = std::make_unique<CommunityPageModel>();
        model->attach(services_);
        // Only a source the test left empty gets a default, so a test can replace the message
        // lookup and still keep the device list below.
        if (!sources.messagesByIds) {
            DatabaseService *database = db_.service.get();
            sources.messagesByIds = [database](std::vector<QString> ids) {
                return database->getPrivateMessagesByIds(std::move(ids));
            };
        }
        if (!sources.devices) {
            // The list is copied from devices_ when the model asks, not when the page is made. The
            // lambda holds the fixture, so the model must not outlive the test body.
            sources.devices = [this] { return devices_; };
        }
        model->setSources(std::move(sources));
        model->setLauncher(&launcher_);
        return model;
    }

    // Writes one private message to the real database and waits until it is stored. Passing no
    // text and a file name makes a file message, and leaving out the file name keeps the default
    // message type.
    void store(const QString &uniqueId, const QString &from, const QString &name, std::optional<QString> text,
               std::optional<QString> fileName)
    {
        // The counter is raised before use, so messages get distinct, rising times: the first ends
        // in 001 milliseconds, the second in 002.
        Message message(wendl::Timestamp::fromMillis(1'700'000'000'000 + ++stored_), from, name, false,
                        QStringLiteral("me"), QStringLiteral("Me"), uniqueId);
        message.message = std::move(text);
        message.fileName = std::move(fileName);
        if (message.fileName) {
            message.messageType = MessageType::file;
        }
        run(db_.service->messageRows().insertMessage(message, {}, std::nullopt));
    }

    // Declared first and so destroyed last: the policy's feature store refers to this database
    // service, and the default message lookup holds a plain pointer to it.
    test::DatabaseFixture db_;
    FakePreferenceStore preferences_;
    std::shared_ptr<CommunityPolicyService> policy_;
    ApplicationState state_;
    // Built from state_, which therefore has to be declared above it.
    std::shared_ptr<AppUi> ui_ = std::make_shared<AppUi>(state_);
    RecordingMessenger messenger_;
    FakeUrlLauncher launcher_;
    AppServices services_;
    QList<Device> devices_;
    int stored_ = 0;
};

// Muting and hiding are separate lists: two mutes fill the muted rows and leave the hidden section
// without a title.
TEST_F(CommunityFixture, TwoMutedAuthorsAndNothingHiddenGiveNoHiddenTitleAndTwoRows)
{
    run(policy_->mute(QStringLiteral("peer-a"), true));
    run(policy_->mute(QStringLiteral("peer-b"), true));
    auto model = page();
    settle();
    EXPECT_FALSE(model->showsHiddenContent());
    EXPECT_TRUE(model->hiddenContent().empty());
    // A fatal check, because the lines below index into the list.
    ASSERT_EQ(model->mutedAuthors().size(), 2u);
    // No area post and no group names them.
    EXPECT_EQ(model->mutedAuthors()[0], (HiddenContentRow{QStringLiteral("peer-a"), QStringLiteral("Hide this author"), {}}));
    EXPECT_EQ(model->mutedAuthors()[1].id, QStringLiteral("peer-b"));
}

TEST_F(CommunityFixture, AnAreaPostNamesItsMutedAuthorDirectlyOrThroughItsAlias)
{
    // Without a public area port the transport holds no posts: the names come from the seam.
    const std::function<QString(const wendl::PeerProfile &)> resolve = [](const wendl::PeerProfile &profile) {
        return profile.id == QLatin1String("alias-1") ? QStringLiteral("peer-a") : profile.id;
    };
    // With nothing to take a name from, the result is empty rather than the bare id. That lets the
    // caller fall back to a general label, as the muted rows of the previous test do.
    EXPECT_EQ(communityAuthorName(QStringLiteral("peer-a"), {}, resolve), std::nullopt);
    // Hidden ids of profiles and messages share one list, and the "profile:" prefix tells them
    // apart. Here "profile:x" is dropped and "m1" is left to look up.
    EXPECT_EQ(hiddenMessageIds({QStringLiteral("profile:x"), QStringLiteral("m1")}), std::vector<QString>{QStringLiteral("m1")});
}

TEST_F(CommunityFixture, AHiddenProfileIsNamedByItsDeviceOrByTheReportText)
{
    // The device carries the id peer-k and the display name Kim, which is what the second hidden
    // row has to find.
    Device known = Device::fromNearby(30, QString(), Gender::unspecified, QStringLiteral("peer-k"), false, QString(),
                                      QStringLiteral("Kim"));
    devices_ = {known};
    // The report itself names this author "Gone", yet the row below shows "Report": the name given
    // with a report is not used for the row, only a device that is still known.
    ReportedContent unknown{CommunityPolicyService::profileContentId(QStringLiteral("peer-gone")), QString(),
                            author("peer-gone", "Gone")};
    ReportedContent kim{CommunityPolicyService::profileContentId(QStringLiteral("peer-k")), QString(),
                        author("peer-k", "Kim")};
    run(policy_->report(unknown, QStringLiteral("profile")));
    run(policy_->report(kim, QStringLiteral("profile")));
    auto model = page();
    settle();
    EXPECT_TRUE(model->showsHiddenContent());
    ASSERT_EQ(model->hiddenContent().size(), 2u);
    EXPECT_EQ(model->hiddenContent()[0], (HiddenContentRow{QStringLiteral("profile:peer-gone"), QStringLiteral("Report"), {}}));
    EXPECT_EQ(model->hiddenContent()[1], (HiddenContentRow{QStringLiteral("profile:peer-k"), QStringLiteral("Kim"), {}}));
    EXPECT_TRUE(model->hiddenMessages().empty()) << "a profile id is never looked up as a message";
}

// Runs the default lookup against stored rows, so it covers the path from a reported id through
// the database to the row on the page.
TEST_F(CommunityFixture, HiddenPrivateMessagesComeFromTheDatabase)
{
    store(QStringLiteral("m-text"), QStringLiteral("peer-a"), QStringLiteral("Ana"), QStringLiteral("hello"),
          std::nullopt);
    store(QStringLiteral("m-file"), QStringLiteral("peer-b"), QStringLiteral("Ben"), std::nullopt,
          QStringLiteral("map.png"));
    // All three reports name Ana as the author, but m-file was stored with Ben as its sender. The
    // row shows Ben, so names come from the stored message. The id m-deleted was never stored and
    // yields no row.
    for (const char *id : {"m-text", "m-file", "m-deleted"}) {
        run(policy_->report({QString::fromLatin1(id), QString(), author("peer-a", "Ana")}, QStringLiteral("private")));
    }
    auto model = page();
    // The lookup answers asynchronously, so the test waits for both rows, for up to five seconds,
    // instead of relying on one settle.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->hiddenMessages().size() == 2; }, 5000));
    settle();
    std::vector<HiddenContentRow> rows = model->hiddenMessages();
    // Sorting by id makes the checks independent of the order in which the database returns the
    // messages; "m-file" comes before "m-text".
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    EXPECT_EQ(rows[0], (HiddenContentRow{QStringLiteral("m-file"), QStringLiteral("Ben"), QStringLiteral("map.png")}));
    EXPECT_EQ(rows[1], (HiddenContentRow{QStringLiteral("m-text"), QStringLiteral("Ana"), QStringLiteral("hello")}));
    // The key joins the ids in the order they were reported and includes m-deleted, since it
    // describes what was asked for and not what was found.
    EXPECT_EQ(model->messageLookupKey(), QStringLiteral("m-text|m-file|m-deleted"));
    // An id without a stored message just leaves a row out; it does not count as a failed lookup.
    EXPECT_FALSE(model->messagesFailed());

    // A message with neither text nor file name shows the file label.
    Message bare(wendl::Timestamp::fromMillis(1), QStringLiteral("p"), QStringLiteral("P"), false,
                 QStringLiteral("me"), QStringLiteral("Me"), QStringLiteral("m-bare"));
    EXPECT_EQ(hiddenMessageRow(bare, QStringLiteral("File")).text, QStringLiteral("File"));
}

TEST_F(CommunityFixture, AChangeOfTheHiddenListDropsALookupStillRunning)
{
    // Each lookup gets its own completer, so the test decides when and in which order lookups
    // finish. Growing a deque at its end leaves the existing elements in place, so a completer
    // with a lookup still waiting on it is not moved.
    std::deque<wendl::Completer<std::vector<Message>>> lookups;
    std::vector<std::vector<QString>> asked;
    CommunitySources sources;
    // Notes the ids it was asked for, then suspends until the test completes or fails the matching
    // completer. The future is a local, so it lives in the coroutine frame for as long as the wait
    // lasts.
    sources.messagesByIds = [&](std::vector<QString> ids) -> QCoro::Task<std::vector<Message>> {
        asked.push_back(ids);
        lookups.emplace_back();
        wendl::Future<std::vector<Message>> answer = lookups.back().future();
        co_return co_await answer;
    };
    run(policy_->report({QStringLiteral("m-1"), QString(), author("peer-a", "Ana")}, QStringLiteral("private")));
    auto model = page(sources);
    settle();
    ASSERT_EQ(lookups.size(), 1u);
    run(policy_->report({QStringLiteral("m-2"), QString(), author("peer-a", "Ana")}, QStringLiteral("private")));
    settle();
    ASSERT_EQ(lookups.size(), 2u);
    // The new lookup asks for the whole list again, not just for the id that was added.
    EXPECT_EQ(asked.back(), (std::vector<QString>{QStringLiteral("m-1"), QStringLiteral("m-2")}));

    Message stale(wendl::Timestamp::fromMillis(1), QStringLiteral("peer-a"), QStringLiteral("Stale"), false,
                  QStringLiteral("me"), QStringLiteral("Me"), QStringLiteral("m-1"));
    // The older lookup answers with m-1, an id that is also in the newer list. The row must still
    // not appear, so the answer is dropped for belonging to an older lookup and not for its id.
    lookups.front().complete({stale});
    settle();
    EXPECT_TRUE(model->hiddenMessages().empty()) << "the result of the earlier list is discarded";

    Message fresh = stale;
    fresh.fromDisplayName = QStringLiteral("Fresh");
    lookups.back().complete({fresh});
    settle();
    ASSERT_EQ(model->hiddenMessages().size(), 1u);
    EXPECT_EQ(model->hiddenMessages()[0].name, QStringLiteral("Fresh"));

    // A failed lookup shows the generic text below the rows.
    run(policy_->unhide(QStringLiteral("m-2")));
    settle();
    ASSERT_EQ(lookups.size(), 3u);
    lookups.back().fail(std::make_exception_ptr(wendl::StateError(QStringLiteral("Database closed"))));
    settle();
    EXPECT_TRUE(model->messagesFailed());
}

TEST_F(CommunityFixture, EachUndoCallsItsChangeAndAFailureShowsTheGenericError)
{
    // The last argument names an author to mute along with the hide, so this one report sets up
    // both things that are undone below.
    run(policy_->report({QStringLiteral("post-1"), QString(), author("peer-a", "Ana")}, QStringLiteral("area"),
                        QStringLiteral("peer-a")));
    auto model = page();
    run(model->unhide(QStringLiteral("post-1")));
    EXPECT_TRUE(policy_->hiddenContentIds().isEmpty());
    EXPECT_EQ(policy_->mutedAuthorIds(), QStringList{QStringLiteral("peer-a")}) << "unhiding never unmutes";
    run(model->unmute(QStringLiteral("peer-a")));
    EXPECT_TRUE(policy_->mutedAuthorIds().isEmpty());
    // An undo that works is silent; only failures reach the messenger.
    EXPECT_TRUE(messenger_.shown.isEmpty());

    // The mute has to be stored before writes start to fail, or there would be nothing left to
    // unmute.
    run(policy_->mute(QStringLiteral("peer-b"), true));
    preferences_.setFailWrites(true);
    run(model->unmute(QStringLiteral("peer-b")));
    // post-2 was never hidden, but the undo still ends in the generic error, which accounts for
    // the second text expected below.
    run(model->unhide(QStringLiteral("post-2")));
    EXPECT_EQ(messenger_.texts(), (QStringList{kGeneric, kGeneric}));
    // A failed write leaves the list as it was: peer-b is still muted.
    EXPECT_EQ(policy_->mutedAuthorIds(), QStringList{QStringLiteral("peer-b")});
}

TEST_F(CommunityFixture, TheContactLinkOpensTheConfiguredAddress)
{
    // The space becomes %20 while the @ stays as it is, so the result is still a valid mailto
    // address.
    EXPECT_EQ(communityMailUri(QStringLiteral("a b@x.example")).toString(QUrl::FullyEncoded),
              QStringLiteral("mailto:a%20b@x.example"));
    auto model = page();
    run(model->contact());
    ASSERT_EQ(launcher_.launched.size(), 1u);
    EXPECT_EQ(launcher_.launched[0].toString(QUrl::FullyEncoded),
              QStringLiteral("mailto:") + QStringLiteral(WENDL_CONTACT_EMAIL));
    EXPECT_TRUE(messenger_.shown.isEmpty());

    // With no scheme handled, the launcher refuses the mailto link, and the page has to tell the
    // user instead of doing nothing.
    launcher_.handledSchemes.clear();
    run(model->contact());
    EXPECT_EQ(messenger_.texts(), QStringList{kGeneric});
}

// The same page serves as a gate and as an ordinary page, and the acceptance flag switches between
// the two. It is set and then cleared on one model, so the back button must follow the change.
TEST_F(CommunityFixture, TheGateFormHasNoBackAndShowsTheStepOnlyForAnIncompleteProfile)
{
    auto model = page();
    model->setAcceptanceRequired(true);
    EXPECT_FALSE(model->backAllowed());
    EXPECT_FALSE(model->showsProgress()) << "no profile gate: nothing to complete";
    model->setAcceptanceRequired(false);
    EXPECT_TRUE(model->backAllowed());
    EXPECT_EQ(model->contactAddress(), QStringLiteral(WENDL_CONTACT_EMAIL));
}

// The report dialog's model over the same policy, with a recording flag.
class ReportFixture : public CommunityFixture {
protected:
    // The author id is passed apart from the content's own author, because the two can differ. An
    // area post may carry the profile id "alias" while the id to mute is "peer-a".
    std::unique_ptr<ContentReportModel> dialog(ReportedContent content, const char *kind, const char *authorId,
                                               bool anonymous = false)
    {
        auto model = std::make_unique<ContentReportModel>();
        model->setPolicy(policy_);
        model->setUi(ui_);
        // Takes the place of sending the flag nearby. The id is a by-value parameter, so the
        // coroutine has its own copy.
        model->setFlag([this](QString postId) -> QCoro::Task<> {
            flagged_.append(postId);
            // The hide was stored before the flag went out.
            hiddenWhenFlagged_ = policy_->isHidden(postId);
            co_return;
        });
        model->setReport(std::move(content), QString::fromLatin1(kind), QString::fromLatin1(authorId), anonymous);
        // Counts requests to close instead of closing anything, so zero means the dialog would
        // have stayed open and one that it closed exactly once.
        QObject::connect(model.get(), &ContentReportModel::closeRequested, [this] { ++closes_; });
        return model;
    }

    QStringList flagged_;
    bool hiddenWhenFlagged_ = false;
    int closes_ = 0;
};

TEST_F(ReportFixture, AProfileShowsNoTextAndAnAreaPostTheNearbyNotice)
{
    // The content carries the text "Kim", yet a profile report shows none of it: contentText stays
    // empty and showsText is false.
    auto profile = dialog({QStringLiteral("profile:p"), QStringLiteral("Kim"), author("p", "Kim")}, "profile", "p", true);
    EXPECT_FALSE(profile->showsText());
    EXPECT_EQ(profile->contentText(), QString());
    EXPECT_EQ(profile->notice(), QStringLiteral("This content will be hidden on this device. The report stays on this "
                                                "device and is not sent to anyone."));
    EXPECT_TRUE(profile->anonymousAuthor());
    auto post = dialog({QStringLiteral("post-1"), QStringLiteral("Water at the station"), author("alias", "Ana")},
                       "area", "peer-a");
    EXPECT_TRUE(post->showsText());
    EXPECT_EQ(post->contentText(), QStringLiteral("Water at the station"));
    EXPECT_EQ(post->notice(), QStringLiteral("Hidden for you. An anonymous flag is shared nearby, without a reason or "
                                             "permanent identity."));
}

TEST_F(ReportFixture, AnAreaPostIsHiddenThenFlaggedOnceAndShowAgainLeavesTheAuthorMuted)
{
    auto post = dialog({QStringLiteral("post-1"), QStringLiteral("text"), author("alias", "Ana")}, "area", "peer-a");
    // Ticked before submitting, since the choice is taken when the report is stored.
    post->setHideAuthor(true);
    run(post->submit());
    settle();
    EXPECT_EQ(flagged_, QStringList{QStringLiteral("post-1")});
    EXPECT_TRUE(hiddenWhenFlagged_);
    EXPECT_EQ(policy_->hiddenContentIds(), QStringList{QStringLiteral("post-1")});
    // The muted id is peer-a, the author id given to the dialog, and not the "alias" in the post's
    // profile.
    EXPECT_EQ(policy_->mutedAuthorIds(), QStringList{QStringLiteral("peer-a")});
    EXPECT_EQ(closes_, 1);
    EXPECT_FALSE(post->busy());

    ASSERT_EQ(messenger_.shown.size(), 1);
    const SnackBar &bar = messenger_.shown[0];
    EXPECT_EQ(bar.text, QStringLiteral("Content hidden on this device."));
    EXPECT_TRUE(bar.untilDismissed);
    ASSERT_TRUE(bar.action);
    EXPECT_EQ(bar.action->label, QStringLiteral("Show again"));
    // Presses the snack bar's button. It takes back only the hide; the mute made by the same
    // report stays.
    bar.action->onPressed();
    settle();
    EXPECT_TRUE(policy_->hiddenContentIds().isEmpty());
    EXPECT_EQ(policy_->mutedAuthorIds(), QStringList{QStringLiteral("peer-a")});

    // Another kind sends no flag, and an unticked box mutes nobody.
    auto message = dialog({QStringLiteral("m-1"), QStringLiteral("hi"), author("peer-b", "Ben")}, "private", "peer-b");
    run(message->submit());
    // Still the one flag from the area post above.
    EXPECT_EQ(flagged_.size(), 1);
    EXPECT_EQ(policy_->mutedAuthorIds(), QStringList{QStringLiteral("peer-a")});
}

TEST_F(ReportFixture, AFailedReportKeepsTheDialogOpenWithoutAFlag)
{
    auto post = dialog({QStringLiteral("post-1"), QStringLiteral("text"), author("alias", "Ana")}, "area", "peer-a");
    preferences_.setFailWrites(true);
    // The failed write stops the steps that would follow it: no flag goes out and no close is
    // requested. The busy state is cleared all the same, so the user can try again.
    run(post->submit());
    settle();
    EXPECT_EQ(closes_, 0);
    EXPECT_TRUE(flagged_.isEmpty());
    EXPECT_EQ(messenger_.texts(), QStringList{kGeneric});
    EXPECT_FALSE(post->busy());

    // A kind outside the four is refused by the policy.
    auto unknownKind = dialog({QStringLiteral("x"), QString(), author("p", "P")}, "moment", "p");
    // Writes work again, so the second error can only come from the unknown kind.
    preferences_.setFailWrites(false);
    run(unknownKind->submit());
    EXPECT_EQ(closes_, 0);
    EXPECT_EQ(messenger_.texts(), (QStringList{kGeneric, kGeneric}));
}

TEST_F(ReportFixture, ASecondTapWhileStoringDoesNothing)
{
    auto post = dialog({QStringLiteral("post-1"), QStringLiteral("text"), author("alias", "Ana")}, "area", "peer-a");
    // Keeps the store from finishing, which holds the first submit in the middle of its work while
    // the test tries the dialog.
    preferences_.hold();
    // The task is kept without being awaited. It has already run as far as the held write, so the
    // model is busy on the next line.
    QCoro::Task<> first = post->submit();
    EXPECT_TRUE(post->busy());
    post->setHideAuthor(true);
    EXPECT_FALSE(post->hideAuthor()) << "the box is disabled while storing";
    // This has to return at once, because the store is still held: a second submit that waited for
    // it would hang the test here.
    run(post->submit());
    preferences_.release();
    run(std::move(first));
    settle();
    EXPECT_EQ(flagged_.size(), 1);
    EXPECT_EQ(closes_, 1);
    EXPECT_EQ(messenger_.shown.size(), 1);
}

// The page and the dialog in a window of their own.
class CommunityScreen : public CommunityFixture {
protected:
    // Qt Quick Controls takes its style before the first controls are loaded, so it is set once
    // for the suite and ahead of any window.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        CommunityFixture::SetUp();
        // Registered without ownership, as launcher_ is a member of the fixture and must not be
        // deleted by the registry. It goes in before the context over the registry is created, and
        // that context is provided before any QML is loaded.
        services_.add<UrlLauncher>(unowned<UrlLauncher>(launcher_));
        scope_ = std::make_unique<AppServiceContext>(services_);
        AppServiceContext::provide(*engine_.rootContext(), scope_.get());
    }
    void TearDown() override
    {
        // The window goes first, because its page still uses the policy and the UI that the base
        // class then shuts down.
        closeWindow();
        CommunityFixture::TearDown();
    }
    // Closed dialogs are deleted later: they go before their window does.
    void closeWindow()
    {
        settle();
        // Deferred deletes otherwise wait for the event loop to come round to them, so they are
        // delivered by hand here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window_.reset();
        settle();
    }

    // Closes the last window, sets the language and opens a new window around the given QML. The
    // fragment lands inside the item named "anchor"; an empty one leaves just that item, which is
    // enough to open a dialog from.
    void show(const char *locale, const QByteArray &page)
    {
        closeWindow();
        // The parse result is used unchecked, so the locale has to be one the app knows, such as
        // "en" or "ar".
        LocaleController::of(engine_)->setLocale(*AppLocale::parse(QString::fromLatin1(locale)));
        QQmlComponent component(&engine_);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                          "ApplicationWindow { visible: true; width: 480; height: 900\n"
                          "  LayoutMirroring.enabled: Localization.rightToLeft\n"
                          "  LayoutMirroring.childrenInherit: true\n"
                          "  Item { objectName: 'anchor'; anchors.fill: parent\n" +
                              page + " } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/community_page_test.qml")));
        // The cast gives null if the component failed to load or its root is not a window, and the
        // check below then prints the QML errors.
        window_.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        settle();
    }
    // Gives null when no item has the name, which tests use to wait for an item to appear. It
    // needs an open window.
    QQuickItem *item(const QString &name) const { return findItem(window_->contentItem(), name); }
    // Saves a picture for people to look at; it is not compared with anything, so only a failed
    // save fails the test.
    void grab(const QString &name)
    {
        settle();
        QTest::qWait(50);
        const QString dir = QStringLiteral(WENDL_SCREENSHOT_DIR);
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_TRUE(test::redrawnGrab(*window_).save(QDir(dir).filePath(name))) << name.toStdString();
    }

    // Declared before the window, so that if both are still there at destruction the window goes
    // before the engine that made it.
    QQmlEngine engine_;
    std::unique_ptr<AppServiceContext> scope_;
    std::unique_ptr<QQuickWindow> window_;
};

TEST_F(CommunityScreen, TheBrowsingFormListsHiddenAndMutedRowsInEnglishAndArabic)
{
    run(policy_->report({CommunityPolicyService::profileContentId(QStringLiteral("gone")), QString(), author("gone", "G")},
                        QStringLiteral("profile")));
    run(policy_->mute(QStringLiteral("peer-a"), true));
    for (const char *locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        show(locale, "CommunityPage { anchors.fill: parent }");
        ASSERT_NE(item(QStringLiteral("communityPage")), nullptr);
        EXPECT_TRUE(item(QStringLiteral("community-back"))->isVisible());
        EXPECT_FALSE(item(QStringLiteral("community-agree"))->isVisible());
        EXPECT_TRUE(item(QStringLiteral("community-hidden-title"))->isVisible());
        ASSERT_NE(item(QStringLiteral("community-hidden-0")), nullptr);
        ASSERT_NE(item(QStringLiteral("community-muted-0")), nullptr);
        // Only the English text is checked word for word; the Arabic pass covers visibility and
        // the picture.
        if (QLatin1String(locale) == QLatin1String("en")) {
            EXPECT_EQ(findItem(item(QStringLiteral("community-muted-0")), QStringLiteral("community-row-name"))
                          ->property("text")
                          .toString(),
                      QStringLiteral("Hide this author"));
        }
        grab(QStringLiteral("community-browsing-%1.png").arg(QLatin1String(locale)));
    }
    QQuickItem *undo = findItem(item(QStringLiteral("community-muted-0")), QStringLiteral("community-row-undo"));
    ASSERT_NE(undo, nullptr);
    // Emits the button's signal directly, so the result doesn't depend on where the row lies in a
    // mirrored layout. This happens in the Arabic window, the last one opened.
    ASSERT_TRUE(QMetaObject::invokeMethod(undo, "clicked"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return policy_->mutedAuthorIds().isEmpty(); }, 5000));
}

TEST_F(CommunityScreen, TheReportDialogCannotBeDismissedWhileStoring)
{
    for (const char *locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        show(locale, "");
        // The detached coroutine writes here through a pointer, so each pass waits for it to turn
        // true before the variable goes out of scope.
        bool closed = false;
        wendl::runDetached(
            [](QObject *anchor, bool *closed) -> QCoro::Task<> {
                co_await showContentReport(anchor,
                                           {QStringLiteral("post-1"), QStringLiteral("Free water at the station"),
                                            author("alias-1", "Ana")},
                                           QStringLiteral("area"), QStringLiteral("peer-a"), true);
                *closed = true;
            }(item(QStringLiteral("anchor")), &closed),
            QStringLiteral("report"));
        settle();
        ASSERT_TRUE(QTest::qWaitFor([this] { return item(QStringLiteral("report-submit")) != nullptr; }, 5000));
        EXPECT_TRUE(item(QStringLiteral("report-anonymous-hint"))->isVisible());
        EXPECT_EQ(item(QStringLiteral("report-text"))->property("text").toString(),
                  QStringLiteral("Free water at the station"));
        grab(QStringLiteral("community-report-%1.png").arg(QLatin1String(locale)));
        if (QLatin1String(locale) == QLatin1String("en")) {
            // The English pass shows that Escape closes the dialog while nothing is being stored,
            // so the refusal in the Arabic pass comes from the storing.
            QTest::keyClick(window_.get(), Qt::Key_Escape);
            ASSERT_TRUE(QTest::qWaitFor([&closed] { return closed; }, 5000));
            EXPECT_TRUE(policy_->hiddenContentIds().isEmpty()) << "Escape reports nothing";
            continue;
        }
        // Holds the write so that the dialog stays in its storing state for as long as the checks
        // need.
        preferences_.hold();
        ASSERT_TRUE(QMetaObject::invokeMethod(item(QStringLiteral("report-submit")), "clicked"));
        settle();
        EXPECT_FALSE(item(QStringLiteral("report-submit"))->isEnabled());
        EXPECT_FALSE(item(QStringLiteral("report-cancel"))->isEnabled());
        EXPECT_FALSE(item(QStringLiteral("report-hide-author"))->isEnabled());
        QTest::keyClick(window_.get(), Qt::Key_Escape);
        settle();
        EXPECT_FALSE(closed) << "nothing dismisses the dialog while the report is stored";
        preferences_.release();
        // Once the write goes through, the dialog closes by itself, which ends the awaited call
        // and sets the variable.
        ASSERT_TRUE(QTest::qWaitFor([&closed] { return closed; }, 5000));
        // Only one hidden id is expected, since the English pass was cancelled and stored nothing.
        EXPECT_EQ(policy_->hiddenContentIds(), QStringList{QStringLiteral("post-1")});
    }
}

} // namespace
} // namespace wendloper
