// The group screens over two whole nodes: A's groups page, creation page and conversation over
// the real transports of A and B. A post from B appears on A's page and is read while A looks;
// read marks wait while the page is covered; drafts, file size limits, the members dialog,
// leaving, invitations, the attachment tiles with a recording media double, the home list's group
// rows and recovery row, group notifications and their tap, and PNGs in English and Arabic.
#include "app/graph/group_media_feature.h"
#include "app/graph/home_wiring.h"
#include "app/notifications/notification_controller.h"
#include "app/notifications/notification_environment.h"
#include "controller/dates_controller.h"
#include "controller/group_talkie_controller.h"
#include "service/groups/group_media_service.h"
#include "view/pages/groups/group_actions.h"
#include "view/pages/groups/group_bubble_model.h"
#include "view/pages/groups/group_chat_page_model.h"
#include "view/pages/groups/groups_page_model.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/file_picker.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/groups/group_database_store.h"
#include "service/notifications/transport_notices.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_file_opener.h"
#include "testing/fake_group_media_screens.h"
#include "testing/recording_notification_facility.h"
#include "view/pages/home/messenger_body_model.h"
#include "transport/hub/transport_service.h"
#include "transport/ports/transport_group_engine.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "support/async_test_support.h"

#include "features/social/nickname_rules.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Indexes of the lab's two nodes. A carries the window, the pages and the recorded snack bars; B
// has no screen and acts through its transport or group engine, so whatever A shows of B has
// travelled over the link between them.
constexpr int a = test::a;
constexpr int b = test::b;

// Shared setup for the group tests: it pairs two nodes, and its helpers change groups through the
// services and then wait for the effect in A's models or on A's screen. It derives from
// WithParamInterface so that the locale suites further down can reuse it, while the plain TEST_F
// cases run without a parameter and must not call GetParam(). That is why locale() returns a fixed
// value here and only the parameterised classes override it.
class GroupScreenLab : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    void SetUp() override
    {
        // locale() and firstPage() are virtual and reach the overrides of a derived fixture
        // because SetUp runs on the finished object. The same calls in a constructor would give
        // the base values.
        addWithScreen(false, locale(), firstPage());
        add();
        hubLink(a, b);
        ASSERT_TRUE(meshPair(a, b));
        // Both nodes accept the policy and pass the age gate before a test body starts. A failed
        // assertion here ends SetUp, and gtest then skips the body but still runs TearDown.
        for (int index : {a, b}) {
            ASSERT_EQ(finish(node(index).policy().agree()), std::nullopt);
            ASSERT_EQ(finish(node(index).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
        }
        // A starts in the foreground, which is one of the two conditions for read marks in the
        // tests below. Attaching the messenger routes snack bars into notices, where snackTexts()
        // finds them.
        node(a).application.setResumed(true);
        node(a).ui.attachMessenger(&node(a).notices);
    }
    void TearDown() override
    {
        // The pages leave before the window goes, as they do when the user goes back.
        QVariant ignored;
        QMetaObject::invokeMethod(screen(a).item("navigator"), "popToFirst", Q_RETURN_ARG(QVariant, ignored));
        // The pop is animated, so the wait runs until the navigator has stopped moving. Only then
        // is the messenger detached and the link cut, which keeps both in place for pages that are
        // still closing.
        workUntil([&] { return !screen(a).pushing(); });
        wendl::test::settle();
        node(a).ui.attachMessenger(nullptr);
        hub->disconnect(hubLinkId(a, b));
    }

    virtual const char16_t *locale() const { return u"en"; }
    virtual QByteArray firstPage() const { return {}; }
    // Always the English texts, whatever locale() returns. A suite that also runs in Arabic needs
    // its own lookup, as shownTexts() does. The static keeps the returned reference valid for the
    // rest of the process.
    const AppLocalizations &texts() const
    {
        static const auto en = lookupAppLocalizations(u"en");
        return *en;
    }
    void grab(const QString &name) { screen(a).grab(name); }
    // Registers `value` under T on A, replacing what the node holds.
    template<typename T>
    void replace(std::shared_ptr<T> value)
    {
        // The old registration has to be gone before the new value is added, and removal is
        // asynchronous, hence finish(). A page that is already open takes up the new service only
        // when its group is set again, so tests either replace first or clear and reset the group
        // id.
        if (node(a).services().contains<T>()) {
            ASSERT_EQ(finish(node(a).services().remove<T>()), std::nullopt);
        }
        node(a).services().add<T>(std::move(value));
    }
    TransportService &t(int index) { return node(index).service(); }

    // A group of `owner` with the other node, joined by both.
    QString joinedGroup(int owner, const QString &name = QStringLiteral("Crew"))
    {
        // The guest is whichever node is not the owner: joinedGroup(a) makes B the guest,
        // joinedGroup(b) makes A the guest. The guest must first see the group before it can
        // accept it.
        const int guest = owner == a ? b : a;
        wendl::Future<PrivateGroup> created = wendl::share(t(owner).groupLinks().createGroup(name, t(owner).groupLinks().groupContacts()));
        // EXPECT is used in the helpers that return a value, because the ASSERT macros return
        // without one and compile only in void functions.
        EXPECT_TRUE(runUntil([&] { return created.isReady(); }));
        const QString id = created.result().id;
        EXPECT_TRUE(runUntil([&] { return t(guest).safety().groupById(id).has_value(); }, std::chrono::seconds(60)));
        EXPECT_EQ(finish(t(guest).groupLinks().decideGroup(id, true)), std::nullopt);
        // Both sides must count two joined members, not just the guest that accepted. Otherwise a
        // test could post while the owner still regards the guest as invited.
        EXPECT_TRUE(runUntil(
            [&] { return t(a).safety().groupById(id)->joined.size() == 2 && t(b).safety().groupById(id)->joined.size() == 2; },
            std::chrono::seconds(60)));
        return id;
    }

    // Through the transport, as the group and safety services post, or with an attachment straight
    // through the engine, as the group media service posts files.
    QString post(int author, const QString &groupId, const QString &text)
    {
        return posted(t(author).groupLinks().postGroup(groupId, text, GroupPostOptions()));
    }
    // The type of the request picks the route: SafetyGroupPost goes through the safety service and
    // carries SOS posts and their updates.
    QString post(int author, const QString &groupId, const QString &text, SafetyGroupPost request)
    {
        return posted(t(author).safety().postGroup(groupId, text, std::move(request)));
    }
    // GroupPostRequest goes straight to the group engine and can carry an attachment that is only
    // declared, with no file behind it.
    QString post(int author, const QString &groupId, const QString &text, wendl::GroupPostRequest request)
    {
        return posted(node(author).groupEngine().post(groupId, text, std::move(request)));
    }
    QString posted(QCoro::Task<QString> posting)
    {
        // Sharing the task gives a future that can be polled while runUntil keeps both nodes
        // working. A failed post comes back as an empty id, so a caller that needs the post
        // notices it when waiting for that id.
        wendl::Future<QString> posted = wendl::share(std::move(posting));
        EXPECT_TRUE(runUntil([&] { return posted.isReady(); }));
        return posted.hasError() ? QString() : posted.result();
    }

    // Looks a message up in what the given node has stored. The result is empty both while the
    // group is unknown and while the message has not arrived. It is a copy, so a test waiting for
    // a change such as the read mark has to call this again on each turn.
    std::optional<wendl::Json> stored(int at, const QString &groupId, const QString &messageId)
    {
        if (const std::optional<SafetyGroup> group = t(at).safety().groupById(groupId)) {
            for (const wendl::Json &message : group->messages) {
                if (wendl::json::textField(message, "id") == messageId) {
                    return message;
                }
            }
        }
        return std::nullopt;
    }

    // A's page on top of its stack, waited for until its push ends.
    template<typename Model>
    Model *openPage(PageBuilder builder, const char *pageName, const char *modelName)
    {
        node(a).ui.open(std::move(builder));
        // Both conditions are needed: the page item already exists while its push is still
        // running. If the page never appears, the expectation fails and the lookup below returns
        // null, which callers check before using the model.
        EXPECT_TRUE(workUntil([&] { return screen(a).item(pageName) && !screen(a).pushing(); }));
        return findModel<Model>(pageName, modelName);
    }
    template<typename Model>
    Model *findModel(const char *pageName, const char *modelName)
    {
        QQuickItem *page = screen(a).item(pageName);
        return page ? page->findChild<Model *>(QString::fromLatin1(modelName)) : nullptr;
    }
    GroupChatPageModel *openChat(const QString &groupId)
    {
        return openPage<GroupChatPageModel>(groupChatPageBuilder(groupId), "groupChatPage", "groupChatModel");
    }
    // Asks the model, not the screen. A row can be listed before its delegate exists, so tests
    // that need the visual item wait separately for the bubble or tile with the message id in its
    // object name.
    bool rowShown(GroupChatPageModel *page, const QString &messageId)
    {
        for (const QVariant &row : page->rows()) {
            if (row.toMap().value(QStringLiteral("id")).toString() == messageId) {
                return true;
            }
        }
        return false;
    }
    // Answers the open confirmation: its filled button ("accept") or Cancel ("reject").
    void confirm(const char *answer = "accept")
    {
        // Closing may destroy the dialog, so it is held in a QPointer that turns null by itself.
        // The final wait accepts either outcome, a destroyed dialog or one that is merely hidden.
        QPointer<QObject> dialog;
        ASSERT_TRUE(workUntil([&] {
            // Several dialogs can carry this object name, for example one that was answered
            // earlier, so the open one is chosen by its state.
            for (QObject *each : screen(a).window->findChildren<QObject *>(QStringLiteral("groupConfirmDialog"))) {
                if (each->property("opened").toBool()) {
                    dialog = each;
                }
            }
            return dialog != nullptr;
        }));
        QMetaObject::invokeMethod(dialog, answer);
        ASSERT_TRUE(workUntil([&] { return !dialog || !dialog->property("visible").toBool(); }));
        wendl::test::settle();
    }
    // Snack bars collect over the whole test and are not cleared. Tests therefore look at the last
    // entry, or expect the list to be empty when nothing at all should have been reported.
    QStringList snackTexts()
    {
        QStringList out;
        for (const SnackBar &bar : node(a).notices.shown) {
            out.append(bar.text);
        }
        return out;
    }
    // Only describes a file: the name, the claimed size and a fixed string of 64 letters, with no
    // bytes behind them. With ptt set, the attachment also gets an audio type, while other files
    // are left without one.
    wendl::GroupAttachment file(const QString &name, std::int64_t size, bool ptt = false)
    {
        return wendl::GroupAttachment::make(name, size, QString(64, QLatin1Char('a')),
                                            ptt ? std::optional<QString>(QStringLiteral("audio/mp4")) : std::nullopt,
                                            ptt);
    }
    // The returned fake is the same object the registry holds, so a test can feed it presentations
    // and read what the page asked of it. Install it before opening a conversation, or reset the
    // page's group id afterwards.
    std::shared_ptr<FakeGroupMediaScreens> installMedia()
    {
        auto media = std::make_shared<FakeGroupMediaScreens>();
        replace<GroupMediaScreens>(media);
        return media;
    }
};

} // namespace

TEST_F(GroupScreenLab, APostFromBAppearsOnAsPageAndIsReadWhileLookedAt)
{
    const QString id = joinedGroup(a);
    GroupChatPageModel *page = openChat(id);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->postingAllowed());
    EXPECT_TRUE(node(a).ui.isGroupVisible(id));

    const QString posted = post(b, id, QStringLiteral("Hello from B"));
    ASSERT_TRUE(runUntil([&] { return rowShown(page, posted); }, std::chrono::seconds(60)));
    // The row in the model comes first and its delegate follows, so the bubble is awaited as a
    // separate step.
    ASSERT_TRUE(workUntil([&] { return screen(a).item(qPrintable(QStringLiteral("group-bubble-") + posted)); }));
    // Read while the page is looked at, and the receipt reaches B.
    EXPECT_TRUE(runUntil([&] { return wendl::json::isTrue(*stored(a, id, posted), "read"); }));
    // B's copy of its own post keeps a status for each recipient under that member's id. The empty
    // default covers the time before A has an entry, so the check simply stays false and is tried
    // again.
    EXPECT_TRUE(runUntil([&] {
        const std::optional<wendl::Json> own = stored(b, id, posted);
        return own && own->at("status").value(t(a).localGroupMemberId().toStdString(), "") == "read";
    }, std::chrono::seconds(60)));

    // Covered by another page, or in the background: no read marks, and not counted visible.
    page->setRouteCurrent(false);
    EXPECT_FALSE(node(a).ui.isGroupVisible(id));
    const QString second = post(b, id, QStringLiteral("Are you there?"));
    ASSERT_TRUE(runUntil([&] { return rowShown(page, second); }, std::chrono::seconds(60)));
    // Proving that nothing happens takes time: checked at once, the post would be unread merely
    // because marking had not run yet. Two seconds give a wrong mark the chance to appear.
    pump(std::chrono::seconds(2));
    EXPECT_FALSE(wendl::json::isTrue(*stored(a, id, second), "read"));
    // The app goes to the background before the page becomes current again. In the opposite order
    // both conditions would hold for a moment and the post could be marked read for the wrong
    // reason.
    node(a).application.setResumed(false);
    page->setRouteCurrent(true);
    pump(std::chrono::seconds(2));
    EXPECT_FALSE(wendl::json::isTrue(*stored(a, id, second), "read"));
    // No new post arrives here, so the read mark must come from the return to the foreground
    // itself, applied to a post that is already listed.
    node(a).application.setResumed(true);
    EXPECT_TRUE(runUntil([&] { return wendl::json::isTrue(*stored(a, id, second), "read"); }));
    EXPECT_TRUE(node(a).ui.isGroupVisible(id));
}

TEST_F(GroupScreenLab, SendingKeepsTextTypedMeanwhileAndClearsAnUnchangedDraft)
{
    const QString id = joinedGroup(a);
    GroupChatPageModel *page = openChat(id);
    ASSERT_NE(page, nullptr);
    page->setDraft(QStringLiteral("  first  "));
    // The user types on while the post is being committed.
    bool typed = false;
    // The groups property changes while the post is being committed, which gives a hook into the
    // middle of sendNow(). The sending() check ignores changes outside that window, and typed
    // limits the edit to one.
    QPropertyNotifier typing = t(a).bindableGroups().addNotifier([&] {
        if (page->sending() && !typed) {
            typed = true;
            page->setDraft(QStringLiteral("first, and more"));
        }
    });
    EXPECT_EQ(finish(page->sendNow()), std::nullopt);
    // Without this check the test could pass although the notifier never fired during sending, and
    // the case it is about would not have been exercised.
    ASSERT_TRUE(typed);
    // Assigning an empty notifier unregisters the callback, so the second send below runs without
    // interference.
    typing = QPropertyNotifier();
    EXPECT_EQ(page->draft(), QStringLiteral("first, and more"));
    // The draft was "  first  " and B receives "first": surrounding blanks are trimmed, and the
    // text typed meanwhile does not slip into the post already on its way.
    EXPECT_TRUE(runUntil([&] {
        const std::optional<SafetyGroup> group = t(b).safety().groupById(id);
        return group && !group->messages.empty() &&
               wendl::json::textField(group->messages.back(), "text") == u"first";
    }, std::chrono::seconds(60)));

    // This time nobody edits the draft while it is being sent, so the text sent equals the text in
    // the field and the field is emptied.
    EXPECT_EQ(finish(page->sendNow()), std::nullopt);
    EXPECT_TRUE(page->draft().isEmpty());
    EXPECT_FALSE(page->sending());
}

TEST_F(GroupScreenLab, WhenTheOtherMemberLeavesTheHistoryStaysAndTheComposerCloses)
{
    const QString id = joinedGroup(a);
    const QString posted = post(b, id, QStringLiteral("Bye"));
    GroupChatPageModel *page = openChat(id);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(runUntil([&] { return rowShown(page, posted); }, std::chrono::seconds(60)));
    ASSERT_EQ(finish(t(b).groupLinks().leaveGroup(id)), std::nullopt);
    // B's departure has to travel to A before the composer closes. The row, the notice and the
    // disabled input are checked only after that, when A knows it is alone in the group.
    ASSERT_TRUE(runUntil([&] { return !page->postingAllowed(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(rowShown(page, posted));
    EXPECT_TRUE(page->notices().contains(texts().groupWaiting()));
    EXPECT_FALSE(screen(a).item("message-composer")->property("inputEnabled").toBool());
}

TEST_F(GroupScreenLab, TheNodesGroupMediaServiceGivesTheConversationItsAttachButtonAndTalkie)
{
    const QString id = joinedGroup(a);
    // The node's own service is used here, not the fake. addGroupMediaViews registers the views
    // the page asks for, so it has to run before the conversation opens.
    const std::shared_ptr<GroupMediaService> service = node(a).services().readShared<GroupMediaService>();
    ASSERT_TRUE(service->available());
    addGroupMediaViews(node(a).services(), service);
    GroupChatPageModel *page = openChat(id);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->attachShown());
    EXPECT_TRUE(page->talkieShown());
    EXPECT_TRUE(node(a).services().read<GroupTalkieMedia>().available());

    // A's file posted through the page's service shows on A's tile with its whole size.
    const QByteArray content(20'000, 'g');
    // The callback tells the service whether the post is still wanted. It always agrees here, so
    // nothing withdraws the post while it runs.
    wendl::Future<QString> posted = wendl::share(node(a).services().read<GroupMediaScreens>().post(
        id, std::make_shared<NamedMemoryFile>(content, QStringLiteral("plan.txt")), [] { return true; }));
    ASSERT_TRUE(runUntil([&] { return posted.isReady(); }, std::chrono::seconds(30)));
    ASSERT_FALSE(posted.hasError()) << wendl::exceptionMessage(posted.error()).toStdString();
    std::optional<GroupFilePresentation> shown;
    // finish() reports only an error, so the coroutine hands its result out through a reference.
    // The lambda takes parameters instead of captures because a coroutine copies its parameters
    // into its own frame, while captures stay in the lambda object. shown outlives the call, since
    // finish() waits for the end.
    EXPECT_EQ(finish([](GroupMediaScreens &media, QString group, QString reference,
                        std::optional<GroupFilePresentation> &out) -> QCoro::Task<> {
                  out = co_await media.presentation(group, reference);
              }(node(a).services().read<GroupMediaScreens>(), id, posted.result(), shown)),
              std::nullopt);
    ASSERT_TRUE(shown);
    // All 20,000 bytes count as received on the author's side at once: A holds the file it posted
    // and has nothing to download.
    EXPECT_EQ(shown->receivedBytes, content.size());
    EXPECT_TRUE(shown->filePath);

    // Unavailable group media takes both away.
    ASSERT_EQ(finish(node(a).services().remove<GroupMediaService>()), std::nullopt);
    // Clearing the group and setting it again makes the open page look its media up anew, so the
    // change of services shows without reopening the page.
    page->setGroupId(QString());
    page->setGroupId(id);
    EXPECT_FALSE(page->attachShown());
    EXPECT_FALSE(page->talkieShown());
}

TEST_F(GroupScreenLab, FilesUpTo32MiBGoToTheMediaServiceAndNoMediaMeansNoAttachOrTalkie)
{
    const QString id = joinedGroup(a);
    GroupChatPageModel *page = openChat(id);
    ASSERT_NE(page, nullptr);
    // No media views are registered at this point, and the page hides both controls instead of
    // offering ones that cannot work.
    EXPECT_FALSE(page->attachShown());
    EXPECT_FALSE(page->talkieShown());

    const std::shared_ptr<FakeGroupMediaScreens> media = installMedia();
    auto picker = std::make_shared<FakeFilePicker>();
    auto notices = std::make_shared<FakeAttachmentNotices>();
    replace<FilePicker>(picker);
    replace<AttachmentNotices>(notices);
    // The page was opened before the fakes were registered, so its group is reset to make it pick
    // them up.
    page->setGroupId(QString());
    page->setGroupId(id);
    EXPECT_TRUE(page->attachShown());
    EXPECT_TRUE(page->talkieShown());

    QTemporaryDir folder;
    // resize() gives the file its length without writing any content, which is enough because the
    // size limit looks at the length alone.
    const auto sized = [&](const QString &name, qint64 size) {
        QFile out(folder.filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.resize(size));
        return PickedFile{out.fileName(), name};
    };
    // The limit is inclusive: 32 × 1024 × 1024 = 33,554,432 bytes still goes to the service. The
    // fake records the post as the group id, a slash and the file name, together with the size.
    picker->next = sized(QStringLiteral("exact.bin"), 33'554'432);
    EXPECT_EQ(finish(page->attachNow()), std::nullopt);
    EXPECT_EQ(media->posted, QStringList{id + QStringLiteral("/exact.bin")});
    EXPECT_EQ(media->postedSizes, QList<qint64>{33'554'432});
    // The post is wanted while the page is looked at.
    ASSERT_TRUE(media->wanted);
    EXPECT_TRUE(media->wanted());
    page->setRouteCurrent(false);
    EXPECT_FALSE(media->wanted());
    page->setRouteCurrent(true);

    // One byte over the limit. The file is refused before the service sees it, so the list of
    // posts stays at one and the user gets the size message instead.
    picker->next = sized(QStringLiteral("over.bin"), 33'554'433);
    EXPECT_EQ(finish(page->attachNow()), std::nullopt);
    EXPECT_EQ(media->posted.size(), 1);
    EXPECT_EQ(notices->problems, QStringList{texts().fileTooLarge()});

    // The service's own error text is not what the user reads: the page reports its general
    // message. attaching() must fall back to false after the failure too, or the page would stay
    // busy.
    media->postError = QStringLiteral("Group media unavailable");
    picker->next = sized(QStringLiteral("small.bin"), 10);
    EXPECT_EQ(finish(page->attachNow()), std::nullopt);
    EXPECT_EQ(notices->problems.last(), texts().attachmentUnavailable());
    EXPECT_FALSE(page->attaching());
}

TEST_F(GroupScreenLab, MembersDialogLeavingAndBlocking)
{
    // B owns this group, so A is an ordinary member. That is what lets the loop below expect the
    // owner mark and the block action on the same row, that of B.
    const QString id = joinedGroup(b);
    GroupChatPageModel *page = openChat(id);
    ASSERT_NE(page, nullptr);
    const QVariantList members = page->members();
    ASSERT_EQ(members.size(), 2);
    for (const QVariant &row : members) {
        const QVariantMap member = row.toMap();
        const bool own = member.value("id").toString() == t(a).localGroupMemberId();
        EXPECT_EQ(member.value("blockable").toBool(), !own);
        EXPECT_EQ(member.value("owner").toBool(), !own);
    }
    click(a, "group-chat-members");
    // A Qt Quick popup is an object but not an item, so the dialog may be found by either lookup.
    EXPECT_TRUE(workUntil([&] { return screen(a).item("group-members-dialog") || screen(a).object("group-members-dialog"); }));
    const QString own = t(a).localGroupMemberId();
    // The menu of A's own row exists but is hidden, matching the row's blockable value of false.
    EXPECT_FALSE(screen(a).item(qPrintable(QStringLiteral("group-member-menu-") + own))->isVisible());
    click(a, "group-members-close");

    // Leaving asks first; Cancel stays, Continue leaves and closes the page.
    const int depth = screen(a).depth();
    page->leave(screen(a).item("groupChatPage"));
    confirm("reject");
    EXPECT_EQ(screen(a).depth(), depth);
    EXPECT_TRUE(t(a).safety().groupById(id)->accepted);
    page->leave(screen(a).item("groupChatPage"));
    confirm();
    // A group that A has left is not deleted from its records: it is still found by id and carries
    // the declined state. The snack bars are printed on failure because that is where a refused
    // departure would show up.
    EXPECT_TRUE(runUntil([&] { return t(a).safety().groupById(id) && t(a).safety().groupById(id)->declined; }))
        << snackTexts().join(u'|').toStdString();
    EXPECT_TRUE(workUntil([&] { return screen(a).depth() == depth - 1; }));
}

TEST_F(GroupScreenLab, TheGroupsPageListsOpensAndCreates)
{
    const QString id = joinedGroup(a, QStringLiteral("<b>x</b>"));
    GroupsPageModel *groups = openPage<GroupsPageModel>(groupsPageBuilder(), "groupsPage", "groupsModel");
    ASSERT_NE(groups, nullptr);
    // One group exists so far, which makes this the base for the count of two at the end of the
    // test.
    ASSERT_EQ(groups->cards().size(), 1);
    const QString card = QStringLiteral("group-card-") + id;
    ASSERT_TRUE(workUntil([&] { return screen(a).item(qPrintable(card)); }));
    // Peer text shows as it is.
    EXPECT_EQ(screen(a).item(qPrintable(card))->findChild<QQuickItem *>("group-card-name")->property("text").toString(),
              QStringLiteral("<b>x</b>"));
    click(a, qPrintable(card));
    EXPECT_TRUE(workUntil([&] { return screen(a).item("groupChatPage") && !screen(a).pushing(); }));
    QMetaObject::invokeMethod(screen(a).item("navigator"), "popPage");
    ASSERT_TRUE(workUntil([&] { return !screen(a).item("groupChatPage") && !screen(a).pushing(); }));

    // Creation: blank names keep Create closed; a contact not offered is not sent; success
    // replaces the creation page by the conversation.
    click(a, "groupsCreate");
    ASSERT_TRUE(workUntil([&] { return screen(a).item("createGroupPage") && !screen(a).pushing(); }));
    CreateGroupPageModel *create = findModel<CreateGroupPageModel>("createGroupPage", "createGroupModel");
    ASSERT_NE(create, nullptr);
    // Taken with the creation page on top. If success pushed the conversation above it, the depth
    // afterwards would be one more; an equal depth shows that the page was replaced.
    const int depth = screen(a).depth();
    create->setName(QStringLiteral("   "));
    // A valid contact is already chosen, so the blank name alone keeps creation closed. The name
    // set next is enough to open it.
    create->toggle(node(b).contactIdOfSelf(), true);
    EXPECT_FALSE(create->createEnabled());
    create->setName(QStringLiteral("  Hikers "));
    EXPECT_TRUE(create->createEnabled());
    EXPECT_EQ(finish(create->createNow()), std::nullopt);
    ASSERT_TRUE(workUntil([&] { return screen(a).item("groupChatPage") && !screen(a).pushing(); }));
    EXPECT_EQ(screen(a).depth(), depth);
    EXPECT_FALSE(screen(a).item("createGroupPage"));
    // The name entered as "  Hikers " appears without its surrounding blanks.
    EXPECT_EQ(findModel<GroupChatPageModel>("groupChatPage", "groupChatModel")->title(), QStringLiteral("Hikers"));
    // The groups page stayed in the stack underneath, and its model followed the new group without
    // being reopened: the first group plus this one.
    EXPECT_EQ(groups->cards().size(), 2);
}

TEST_F(GroupScreenLab, ACreationThatFailsShowsTheGenericError)
{
    CreateGroupPageModel *create =
        openPage<CreateGroupPageModel>(createGroupPageBuilder(), "createGroupPage", "createGroupModel");
    ASSERT_NE(create, nullptr);
    create->setName(QStringLiteral("Crew"));
    // Chosen, then no longer offered: nothing valid is left to invite.
    create->toggle(QStringLiteral("not-a-contact"), true);
    // The creation fails, yet the call finishes without an error, because the model handles the
    // failure itself. It clears its busy state, keeps the page open for another try and shows a
    // snack bar.
    EXPECT_EQ(finish(create->createNow()), std::nullopt);
    EXPECT_FALSE(create->creating());
    EXPECT_TRUE(screen(a).item("createGroupPage"));
    EXPECT_EQ(snackTexts().last(), texts().error_generic());
}

TEST_F(GroupScreenLab, AnInvitationIsJoinedOrIgnored)
{
    // Both groups are created side by side and awaited together. A decides on neither yet, so both
    // reach it as pending invitations.
    wendl::Future<PrivateGroup> first = wendl::share(t(b).groupLinks().createGroup(QStringLiteral("Join me"), t(b).groupLinks().groupContacts()));
    wendl::Future<PrivateGroup> second = wendl::share(t(b).groupLinks().createGroup(QStringLiteral("Ignore me"), t(b).groupLinks().groupContacts()));
    ASSERT_TRUE(runUntil([&] { return first.isReady() && second.isReady(); }));
    const QString join = first.result().id;
    const QString ignore = second.result().id;
    ASSERT_TRUE(runUntil([&] { return t(a).safety().groupById(join) && t(a).safety().groupById(ignore); }, std::chrono::seconds(60)));
    // This group is created last and gets a fresh message, so ordering by activity alone would put
    // it on top. Finding it below the two invitations shows that pending ones come first
    // regardless.
    const QString older = joinedGroup(a, QStringLiteral("Older"));
    post(a, older, QStringLiteral("recent"));

    GroupsPageModel *groups = openPage<GroupsPageModel>(groupsPageBuilder(), "groupsPage", "groupsModel");
    ASSERT_NE(groups, nullptr);
    QVariantList cards = groups->cards();
    ASSERT_EQ(cards.size(), 3);
    // Invitations first whatever the age of the other groups' messages.
    EXPECT_TRUE(cards[0].toMap().value("pending").toBool());
    EXPECT_TRUE(cards[1].toMap().value("pending").toBool());
    // Waits for the invitation's delegate and returns its model. The assignment inside the
    // condition keeps the item found last, and the result is null if the card never appears.
    const auto card = [&](const QString &groupId) -> GroupInvitationCardModel * {
        QQuickItem *item = nullptr;
        workUntil([&] { return (item = screen(a).item(qPrintable(QStringLiteral("group-invitation-") + groupId))); });
        return item ? qobject_cast<GroupInvitationCardModel *>(item->property("model").value<QObject *>()) : nullptr;
    };
    GroupInvitationCardModel *joining = card(join);
    GroupInvitationCardModel *ignoring = card(ignore);
    ASSERT_TRUE(joining && ignoring);
    // Each card has its own model. Both start undecided, with both buttons enabled and no notice.
    for (GroupInvitationCardModel *invitation : {joining, ignoring}) {
        EXPECT_TRUE(invitation->joinEnabled());
        EXPECT_TRUE(invitation->ignoreEnabled());
        EXPECT_TRUE(invitation->notice().isEmpty());
    }
    EXPECT_EQ(joining->name(), QStringLiteral("Join me"));
    grab(QStringLiteral("group_invitation_%1.png").arg(QString::fromUtf16(locale())));

    EXPECT_EQ(finish(joining->decideNow(true)), std::nullopt);
    EXPECT_EQ(finish(ignoring->decideNow(false)), std::nullopt);
    // Pending cards sort to the front, so a first card that is not pending means none is left.
    ASSERT_TRUE(runUntil([&] { return !groups->cards()[0].toMap().value("pending").toBool(); }));
    for (const QVariant &card : groups->cards()) {
        const QVariantMap entry = card.toMap();
        // An ignored invitation does not disappear from the page; it stays as an inactive group.
        if (entry.value("id") == ignore) {
            EXPECT_EQ(entry.value("secondLine").toString(), texts().groupInactive());
        }
        EXPECT_FALSE(entry.value("pending").toBool());
    }
}

TEST_F(GroupScreenLab, AttachmentTilesFollowThePresentationAndOpenOnlyDocuments)
{
    // The fakes go in before the conversation opens, so the page uses them from the start and the
    // group id needs no reset.
    const std::shared_ptr<FakeGroupMediaScreens> media = installMedia();
    auto opener = std::make_shared<FakeFileOpener>();
    replace<FileOpener>(opener);
    const QString id = joinedGroup(a);
    wendl::GroupPostRequest pdf;
    // The declared size is the base for the progress below, not the length of any file on disk.
    pdf.attachment = file(QStringLiteral("report.pdf"), 10000);
    const QString received = post(b, id, QStringLiteral("report.pdf"), pdf);
    wendl::GroupPostRequest exe;
    exe.attachment = file(QStringLiteral("a.exe"), 20);
    const QString program = post(b, id, QStringLiteral("a.exe"), exe);
    wendl::GroupPostRequest own;
    own.attachment = file(QStringLiteral("mine.pdf"), 30);
    const QString mine = post(a, id, QStringLiteral("mine.pdf"), own);

    GroupChatPageModel *page = openChat(id);
    ASSERT_NE(page, nullptr);
    // Only B's two posts have to travel. A's own post is in its store as soon as post() returns.
    ASSERT_TRUE(runUntil([&] { return rowShown(page, received) && rowShown(page, program); }, std::chrono::seconds(60)));
    // The same lookup as for invitation cards: wait for the delegate, then take its model, or null
    // if it never appears.
    const auto tile = [&](const QString &messageId) -> GroupAttachmentTileModel * {
        QQuickItem *item = nullptr;
        workUntil([&] { return (item = screen(a).item(qPrintable(QStringLiteral("group-tile-") + messageId))); });
        return item ? qobject_cast<GroupAttachmentTileModel *>(item->property("model").value<QObject *>()) : nullptr;
    };
    GroupAttachmentTileModel *pdfTile = tile(received);
    ASSERT_NE(pdfTile, nullptr);
    EXPECT_FALSE(pdfTile->mine());
    // Nothing has been presented for this message yet, so the tile says it is waiting for the
    // file.
    EXPECT_EQ(pdfTile->status(), texts().messageWaitingFileLabel());
    media->present(received, GroupFilePresentation{std::nullopt, 6144, false, false});
    // 6,144 of the declared 10,000 bytes have arrived, and 6144 / 10000 = 0.6144. With no file
    // path in the presentation the tile must not react to a tap, however far the progress is.
    ASSERT_TRUE(runUntil([&] { return pdfTile->progress() > 0.6; }));
    EXPECT_DOUBLE_EQ(pdfTile->progress(), 0.6144);
    EXPECT_FALSE(pdfTile->tappable());

    QTemporaryDir folder;
    // Writes a small file and returns its path. The tile goes by the presented byte count, so the
    // 8 bytes of "%PDF-1.7" can stand for a complete file of 10,000. The folder is removed with
    // its object and so has to outlive the tiles that use the paths.
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile out(folder.filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return out.fileName();
    };
    media->present(received, GroupFilePresentation{write("report.pdf", "%PDF-1.7"), 10000, false, false});
    // The presentation now has a path and the full byte count, which turns the tile from progress
    // into an offer to open.
    ASSERT_TRUE(runUntil([&] { return pdfTile->tappable(); }));
    EXPECT_EQ(pdfTile->status(), texts().openFile());
    EXPECT_FALSE(pdfTile->progressShown());
    EXPECT_EQ(finish(pdfTile->openNow()), std::nullopt);
    ASSERT_EQ(opener->opened.size(), 1u);
    // Opening a received document marks that message, and only that one. The two checks on a size
    // of one below rely on this entry.
    EXPECT_EQ(media->marked, QStringList{received});

    // A received program is never handed to the opener, and stays unread.
    media->present(program, GroupFilePresentation{write("a.exe", "MZ\x90"), 20, false, false});
    GroupAttachmentTileModel *exeTile = tile(program);
    ASSERT_NE(exeTile, nullptr);
    // The tile of a program can be tapped like any finished file; the refusal comes when opening
    // is attempted. The opener's count therefore stays at one, nothing further is marked, and the
    // user sees a snack bar.
    ASSERT_TRUE(runUntil([&] { return exeTile->tappable(); }));
    EXPECT_EQ(finish(exeTile->openNow()), std::nullopt);
    EXPECT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(media->marked.size(), 1);
    EXPECT_EQ(snackTexts().last(), texts().attachmentUnavailable());

    // One's own file opens and is not marked read.
    media->present(mine, GroupFilePresentation{write("mine.pdf", "%PDF"), 30, false, false});
    GroupAttachmentTileModel *ownTile = tile(mine);
    ASSERT_TRUE(runUntil([&] { return ownTile->tappable(); }));
    EXPECT_EQ(finish(ownTile->openNow()), std::nullopt);
    // The opener has now been called twice, for the received document and for A's own file, while
    // the list of marked messages has not grown.
    EXPECT_EQ(opener->opened.size(), 2u);
    EXPECT_EQ(media->marked.size(), 1);

    // Stop is offered to the author while a recipient is still pending, and stops through the
    // service after its confirmation.
    GroupBubbleModel *bubble = qobject_cast<GroupBubbleModel *>(
        screen(a).item(qPrintable(QStringLiteral("group-bubble-") + mine))->parentItem()->property("model").value<QObject *>());
    ASSERT_NE(bubble, nullptr);
    QVariantList actions;
    // The list of actions is computed asynchronously, so it is handed out through a reference as
    // in the media service test.
    ASSERT_EQ(finish([](GroupBubbleModel *model, QVariantList &out) -> QCoro::Task<> {
                  out = co_await model->actionsNow();
              }(bubble, actions)),
              std::nullopt);
    QStringList names;
    for (const QVariant &entry : actions) {
        names.append(entry.toMap().value("name").toString());
    }
    const std::optional<wendl::Json> ownPost = stored(a, id, mine);
    ASSERT_TRUE(ownPost);
    // Whether B still counts as pending depends on how far the exchange has come. The test reads
    // this from A's stored post and derives the expected actions from it, so it holds in either
    // state.
    const bool pending = ownPost->at("attachmentStatus").dump().find("pending") != std::string::npos;
    const QStringList expected = pending ? QStringList{"stop", "copy", "info"} : QStringList{"copy", "info"};
    EXPECT_EQ(names, expected);
    if (pending) {
        // selectNow() waits for the confirmation, so it runs detached. Waiting for it here would
        // keep confirm() from ever answering the dialog.
        wendl::runDetached(bubble->selectNow(QStringLiteral("stop"), screen(a).item("groupChatPage")), "stop");
        confirm();
        EXPECT_TRUE(runUntil([&] { return media->stopped == QStringList{mine}; }));
        EXPECT_EQ(snackTexts().last(), texts().fileStoppedLabel());
    }
}

// The same fixture once per locale. GetParam() works here because the cases are written with
// TEST_P.
class GroupScreenPictures : public GroupScreenLab {
public:
    const char16_t *locale() const override { return GetParam(); }
};

TEST_P(GroupScreenPictures, GroupsPageCreationAndAConversationWithSosFilesAndStatuses)
{
    // The first two letters of the locale become part of the picture names, so the English and
    // Arabic runs do not overwrite each other.
    const QString tag = QString::fromUtf16(locale()).left(2);
    const std::shared_ptr<FakeGroupMediaScreens> media = installMedia();
    const QString id = joinedGroup(a, QStringLiteral("<b>x</b>"));
    SafetyGroupPost sos;
    sos.sos = true;
    sos.location = wendl::SharedLocation(488566000, 23522000, 12);
    const QString alert = post(b, id, QStringLiteral("SOS\nHelp at the gate"), sos);
    SafetyGroupPost update;
    // The update names the alert by its id, so the alert must have been posted first. This link is
    // what lets the page fold the two into one bubble.
    update.sosUpdate = wendl::AuthorUpdate{alert, wendl::AuthorUpdateStatus::info};
    post(b, id, QStringLiteral("Still at the gate"), update);
    wendl::GroupPostRequest pdf;
    pdf.attachment = file(QStringLiteral("route.pdf"), 10000);
    const QString received = post(b, id, QStringLiteral("route.pdf"), pdf);
    // Presented before any page opens, so the pictures show the file partly received: 6,144 of
    // 10,000 bytes.
    media->present(received, GroupFilePresentation{std::nullopt, 6144, false, false});
    wendl::GroupPostRequest voice;
    voice.attachment = file(QStringLiteral("clip.m4a"), 2000, true);
    post(a, id, QStringLiteral("clip.m4a"), voice);
    post(a, id, QStringLiteral("On my way"));

    GroupsPageModel *groups = openPage<GroupsPageModel>(groupsPageBuilder(), "groupsPage", "groupsModel");
    ASSERT_NE(groups, nullptr);
    // The pictures need B's posts in place, so the wait is for the card to count unread posts and
    // not merely for the card itself.
    ASSERT_TRUE(runUntil([&] { return groups->cards().size() == 1 && groups->cards()[0].toMap().value("unread").toInt() > 0; },
                         std::chrono::seconds(60)));
    grab(QStringLiteral("groups_page_%1.png").arg(tag));

    openPage<CreateGroupPageModel>(createGroupPageBuilder(), "createGroupPage", "createGroupModel");
    grab(QStringLiteral("group_create_%1.png").arg(tag));

    GroupChatPageModel *page = openChat(id);
    ASSERT_NE(page, nullptr);
    // Five posts make four rows: the alert, the PDF, the voice clip and the closing text each have
    // one, and the update goes into the alert's row.
    ASSERT_TRUE(runUntil([&] { return page->rows().size() == 4; }, std::chrono::seconds(60)));
    // The SOS and its update are one bubble; the update is folded into it.
    EXPECT_TRUE(rowShown(page, alert));
    ASSERT_TRUE(workUntil([&] { return screen(a).item(qPrintable(QStringLiteral("group-bubble-") + alert)); }));
    // The status item may not exist yet, so its text is read only once it is found. A group of two
    // leaves one recipient for A's post, hence "1/1" when it has been reached.
    EXPECT_TRUE(runUntil([&] {
        const QString status = screen(a).item("group-bubble-status") ? text(a, "group-bubble-status") : QString();
        return status.contains(QStringLiteral("1/1"));
    }, std::chrono::seconds(60)));
    EXPECT_EQ(screen(a).item("group-chat-title")->property("text").toString(), QStringLiteral("<b>x</b>"));
    grab(QStringLiteral("group_chat_%1.png").arg(tag));
    test::grabPageModes(*screen(a).window, *screen(a).engine, QStringLiteral("group_chat"), tag);
}

// The generator appends the locale to the test names, giving en and ar in place of an index.
INSTANTIATE_TEST_SUITE_P(Locales, GroupScreenPictures, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });

namespace {

// A's home conversation list as the first page over A's real transport, routes and texts as the
// program registers them, loaded once they are in place.
class GroupHomeScreen : public GroupScreenLab {
public:
    const char16_t *locale() const override { return GetParam(); }
    QByteArray firstPage() const override
    {
        // The loader starts inactive because the list looks up its services when it is created,
        // and those are registered only later in SetUp.
        return "Loader { objectName: \"home-loader\"; anchors.fill: parent; active: false\n"
               "  sourceComponent: Component { MessengerBody { objectName: \"conversation-list\" } } }\n";
    }
    void SetUp() override
    {
        GroupScreenLab::SetUp();
        // A fatal assertion leaves only the function it stands in, so a failure in the base SetUp
        // has to be checked for explicitly before continuing with nodes that may be half prepared.
        if (HasFatalFailure()) {
            return;
        }
        // The services come first and the loader is activated last. The list is created at that
        // moment and needs them to be registered.
        addHomeServices(node(a).services(), node(a).services().readShared<TransportService>());
        node(a).services().add(std::make_shared<DatesController>(time, Logger(QStringLiteral("DatesController"))));
        screen(a).item("home-loader")->setProperty("active", true);
        ASSERT_TRUE(workUntil([&] { return body() != nullptr; }));
    }
    // Looked up afresh on each call, and null until the loader has built the list. SetUp waits for
    // it, so the tests can use the result directly.
    MessengerBodyModel *body()
    {
        QQuickItem *list = screen(a).item("conversation-list");
        return list ? list->findChild<MessengerBodyModel *>(QStringLiteral("messengerBodyModel")) : nullptr;
    }
    // Finds the list entry of a group. An empty result is meaningful: a pending invitation and an
    // unreadable group must have no row.
    std::optional<QVariantMap> row(const QString &groupId)
    {
        for (const QVariant &entry : body()->entries()) {
            if (entry.toMap().value(QStringLiteral("groupId")).toString() == groupId) {
                return entry.toMap();
            }
        }
        return std::nullopt;
    }
    QString tag() const { return QString::fromUtf16(locale()).left(2); }
    // Texts in the language on screen, for comparing with what the list shows. The base texts()
    // would return English in the Arabic run as well.
    const AppLocalizations &shownTexts() const
    {
        static const auto ar = lookupAppLocalizations(u"ar");
        return tag() == u"ar" ? *ar : texts();
    }
};

TEST_P(GroupHomeScreen, GroupRowsShowTheLastVisiblePostAndUnreadAndOpenTheConversation)
{
    const QString id = joinedGroup(a, QStringLiteral("<b>x</b>"));
    // An invitation from B waits above the conversations.
    wendl::Future<PrivateGroup> invited = wendl::share(t(b).groupLinks().createGroup(QStringLiteral("Invite"), t(b).groupLinks().groupContacts()));
    ASSERT_TRUE(runUntil([&] { return invited.isReady() && t(a).safety().groupById(invited.result().id); }, std::chrono::seconds(60)));
    const QString invitation = invited.result().id;
    // The joined group must not appear among the invitations, so the whole list is compared.
    ASSERT_TRUE(runUntil([&] { return body()->groupInvitations() == QStringList{invitation}; }));
    EXPECT_FALSE(row(invitation)) << "a pending invitation is only a card";
    ASSERT_TRUE(row(id));
    // With no post to preview, the second line falls back to the number of members, here A and B.
    EXPECT_EQ(row(id)->value("subtitle").toString(), shownTexts().groupMembersCount(2));
    EXPECT_EQ(row(id)->value("unreadCount").toInt(), 0);

    const QString first = post(b, id, QStringLiteral("Hello from B"));
    const QString second = post(b, id, QStringLiteral("Gate at 9"));
    // A answers once B's posts have reached it, so that A's is the last.
    ASSERT_TRUE(runUntil([&] { return row(id)->value("unreadCount").toInt() == 2; }, std::chrono::seconds(60)));
    post(a, id, QStringLiteral("Coming"));
    EXPECT_TRUE(runUntil([&] { return row(id)->value("subtitle").toString() == QStringLiteral("Coming"); }))
        << "the last visible post";
    EXPECT_EQ(row(id)->value("unreadCount").toInt(), 2) << "one's own post is not unread";
    EXPECT_EQ(row(id)->value("unreadLabel").toString(), shownTexts().groupUnreadCount(2));
    const QString card = QStringLiteral("group-card-") + id;
    ASSERT_TRUE(workUntil([&] { return screen(a).item(qPrintable(card)) && screen(a).item(qPrintable(QStringLiteral("group-invitation-") + invitation)); }));
    // Peer text shows as it is, never as markup.
    QQuickItem *name = nullptr;
    // The name item is recognised by its nickname property, which must hold the tags literally.
    // The search covers all descendants of the card.
    for (QQuickItem *each : screen(a).item(qPrintable(card))->findChildren<QQuickItem *>()) {
        if (each->property("nickname").toString() == QStringLiteral("<b>x</b>")) {
            name = each;
        }
    }
    EXPECT_NE(name, nullptr);
    // The newest visible post's time, and a preview that follows the row's mirroring.
    EXPECT_FALSE(row(id)->value("activityText").toString().isEmpty());
    QQuickItem *subtitle = screen(a).item(qPrintable(card))->findChild<QQuickItem *>("group-row-subtitle");
    ASSERT_NE(subtitle, nullptr);
    // The effective alignment includes layout mirroring, whereas the plain property would give the
    // same value in both languages.
    EXPECT_EQ(subtitle->property("effectiveHorizontalAlignment").toInt(),
              int(tag() == u"ar" ? Qt::AlignRight : Qt::AlignLeft));
    grab(QStringLiteral("home_group_rows_%1.png").arg(tag()));

    // A muted author's posts leave the preview and the badge.
    ASSERT_EQ(finish(node(a).policy().mute(t(b).localGroupMemberId(), true)), std::nullopt);
    // Muting hides B's two posts from the count, while the preview remains because the last
    // visible post is A's own.
    ASSERT_TRUE(runUntil([&] { return row(id)->value("unreadCount").toInt() == 0; }));
    EXPECT_EQ(row(id)->value("subtitle").toString(), QStringLiteral("Coming"));
    ASSERT_EQ(finish(node(a).policy().mute(t(b).localGroupMemberId(), false)), std::nullopt);
    // The count returns to two, which shows that muting only filtered the posts: it neither
    // deleted them nor marked them read.
    ASSERT_TRUE(runUntil([&] { return row(id)->value("unreadCount").toInt() == 2; }));

    // The row opens the conversation, which reads the posts; back on the list the badge is gone.
    click(a, qPrintable(card));
    ASSERT_TRUE(workUntil([&] { return screen(a).item("groupChatPage") && !screen(a).pushing(); }));
    EXPECT_EQ(findModel<GroupChatPageModel>("groupChatPage", "groupChatModel")->groupId(), id);
    // Both posts must be marked before going back, because the badge is checked right after the
    // pop without another wait.
    ASSERT_TRUE(runUntil([&] { return wendl::json::isTrue(*stored(a, id, first), "read") &&
                                      wendl::json::isTrue(*stored(a, id, second), "read"); }));
    QMetaObject::invokeMethod(screen(a).item("navigator"), "popPage");
    ASSERT_TRUE(workUntil([&] { return !screen(a).item("groupChatPage") && !screen(a).pushing(); }));
    EXPECT_EQ(row(id)->value("unreadCount").toInt(), 0);

    // Ignoring the invitation lists it as an inactive group.
    ASSERT_EQ(finish(t(a).groupLinks().decideGroup(invitation, false)), std::nullopt);
    // Declining moves the group from the invitation cards to the ordinary rows, so the row appears
    // and the list of invitations becomes empty.
    ASSERT_TRUE(runUntil([&] { return row(invitation).has_value(); }));
    EXPECT_TRUE(body()->groupInvitations().isEmpty());
    EXPECT_EQ(row(invitation)->value("subtitle").toString(), shownTexts().groupInactive());
}

TEST_P(GroupHomeScreen, AnUnreadableGroupBringsTheRecoveryRowAndOneRetryRecoversIt)
{
    const QString id = joinedGroup(a);
    // A's stored record of the group no longer verifies; the engine sets it aside on its next start.
    GroupDatabaseStore store(node(a).database(), [&] { return t(a).localGroupMemberId(); });
    // The store works on A's own database, next to the running engine. That lets the test change a
    // record which the engine will read again on its next start.
    std::optional<wendl::GroupStore::StoredRecords> records;
    ASSERT_EQ(finish([](GroupDatabaseStore &from, std::optional<wendl::GroupStore::StoredRecords> &out) -> QCoro::Task<> {
                  out = co_await from.load();
              }(store, records)),
              std::nullopt);
    const QString key = QStringLiteral("group|") + id;
    ASSERT_EQ(records->count(key), 1u);
    // The intact record is kept so that it can be written back before the retry.
    const QString good = QString::fromUtf8(records->at(key));
    wendl::Json broken = wendl::json::parse(good);
    // A single blank added to the manifest text is enough. The record is still valid JSON and can
    // be loaded, but its manifest is no longer the one that was verified.
    broken["manifest"] = wendl::json::fromString(wendl::json::textField(broken, "manifest").value_or(QString()) + u' ');
    ASSERT_EQ(finish(store.commit({{key, wendl::json::writeString(broken)}}, {})), std::nullopt);
    // Starting the engine again makes it reread the store. The cast to the concrete class works on
    // a reference, so a different engine type would throw instead of yielding null.
    ASSERT_EQ(finish(dynamic_cast<TransportGroupEngine &>(t(a).groupEngine()).start()), std::nullopt);
    ASSERT_TRUE(t(a).bindableGroupsQuarantined().value());
    ASSERT_TRUE(runUntil([&] { return body()->groupRecoveryShown(); }));
    EXPECT_FALSE(row(id)) << "the unreadable group is not listed";
    ASSERT_TRUE(workUntil([&] { return screen(a).item("group-recovery-row") && screen(a).item("group-recovery-row")->isVisible(); }));
    grab(QStringLiteral("home_group_recovery_%1.png").arg(tag()));

    // The row opens the groups page with its partial notice.
    click(a, "group-recovery-row");
    ASSERT_TRUE(workUntil([&] { return screen(a).item("groupsPage") && !screen(a).pushing(); }));
    GroupsPageModel *groups = findModel<GroupsPageModel>("groupsPage", "groupsModel");
    ASSERT_NE(groups, nullptr);
    ASSERT_TRUE(groups->partialShown());
    ASSERT_TRUE(workUntil([&] { return screen(a).item("groupsPartialRetry") && screen(a).item("groupsPartialRetry")->isVisible(); }));

    // Retry pressed twice in one turn runs one recovery: the second press finds it running.
    ASSERT_EQ(finish(store.commit({{key, good}}, {})), std::nullopt);
    // Counts changes of the quarantine flag. The record has been restored by now, so one recovery
    // flips the flag from true to false once.
    int restarts = 0;
    QPropertyNotifier counting = t(a).bindableGroupsQuarantined().addNotifier([&] { ++restarts; });
    QMetaObject::invokeMethod(screen(a).item("groupsPartialRetry"), "clicked");
    // Checked before the event loop turns again: the press must set the busy state at once, since
    // that is what holds off a second one.
    EXPECT_TRUE(groups->recovering());
    EXPECT_FALSE(screen(a).item("groupsPartialRetry")->isEnabled());
    // The button is already disabled, so the second press goes directly to the model. This tests
    // the model's own guard and not just the button's state.
    wendl::Future<void> again = wendl::share(groups->recoverNow());
    EXPECT_TRUE(again.isReady()) << "the second press does not wait for or start a recovery";
    ASSERT_TRUE(runUntil([&] { return !groups->recovering(); }));
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(t(a).bindableGroupsQuarantined().value());
    EXPECT_FALSE(groups->partialShown());
    EXPECT_EQ(groups->cards().size(), 1);
    // The recovery worked, so no error may have been reported at any point in this test.
    EXPECT_TRUE(snackTexts().isEmpty()) << snackTexts().join(u'|').toStdString();
    QMetaObject::invokeMethod(screen(a).item("navigator"), "popPage");
    ASSERT_TRUE(workUntil([&] { return !screen(a).item("groupsPage") && !screen(a).pushing(); }));
    EXPECT_FALSE(body()->groupRecoveryShown());
    EXPECT_TRUE(row(id));
}

TEST_P(GroupHomeScreen, APostRaisesTheGroupNotificationWhoseTapOpensTheConversation)
{
    auto facility = std::make_shared<RecordingNotificationFacility>();
    // The controller receives the recording facility through a factory whose lambda shares
    // ownership of it, so every toast it shows can be inspected here.
    auto notifications = std::make_shared<NotificationController>(NotificationController::Collaborators{
        registryNotificationEnvironment(node(a).services()), &node(a).ui, time, [facility] { return facility; },
        Logger(QStringLiteral("GroupNotifications"))});
    node(a).services().add(notifications);
    // The same controller is registered a second time under the interface through which the
    // transport reports new posts. This has to be in place before the first post, or nothing would
    // reach the facility.
    node(a).services().add<TransportNotices>(notifications);
    ASSERT_TRUE(runUntil([&] { return notifications->available(); }));
    // A tap opens a page on A's screen, so the controller is told that the interface is ready only
    // after the home page has been set.
    node(a).ui.setHomePage(screen(a).item("first"), [] {});
    notifications->uiReady();

    const QString id = joinedGroup(a, QStringLiteral("Crew"));
    post(b, id, QStringLiteral("Gate at 9"));
    ASSERT_TRUE(runUntil([&] { return facility->shown.size() == 1; }, std::chrono::seconds(60)));
    const NotificationToast toast = facility->shown.back();
    // A desktop toast names neither the group, the sender nor the text.
    EXPECT_EQ(toast.title, QStringLiteral("Wendloper"));
    EXPECT_EQ(toast.body, lookupAppLocalizations(QStringView(locale()).left(2))->notificationPrivatePreview());
    // The notification id is derived from the group id, so the expected value can be computed here
    // without asking the controller.
    EXPECT_EQ(toast.id, NotificationController::groupNotificationId(id));
    ASSERT_TRUE(toast.payload);
    // The payload carries the action and the group id, which is all a tap needs to find the
    // conversation. The message text must not be in it.
    EXPECT_TRUE(toast.payload->contains(QStringLiteral("OPEN_GROUP_ACTIVITY")));
    EXPECT_TRUE(toast.payload->contains(id));
    EXPECT_FALSE(toast.payload->contains(QStringLiteral("Gate at 9")));

    // One's own post raises nothing.
    post(a, id, QStringLiteral("Coming"));
    // Allows time for a wrong notification to appear before the count is checked.
    pump(std::chrono::seconds(2));
    EXPECT_EQ(facility->shown.size(), 1u);

    // The tap opens the group's conversation on A's screen.
    facility->tap(toast.payload);
    ASSERT_TRUE(workUntil([&] { return screen(a).item("groupChatPage") && !screen(a).pushing(); }));
    EXPECT_EQ(findModel<GroupChatPageModel>("groupChatPage", "groupChatModel")->groupId(), id);
    // This is the state that silences the next post: the group's conversation is on screen and in
    // the foreground.
    EXPECT_TRUE(node(a).ui.isGroupVisible(id));

    // With the conversation on screen a new post shows no notification.
    post(b, id, QStringLiteral("Still here"));
    ASSERT_TRUE(runUntil([&] {
        const std::optional<SafetyGroup> group = t(a).safety().groupById(id);
        // Three messages are "Gate at 9", "Coming" and "Still here". Waiting until the last has
        // arrived makes sure that the missing notification is not simply a post still on its way.
        return group && group->messages.size() == 3;
    }, std::chrono::seconds(60)));
    pump(std::chrono::seconds(2));
    EXPECT_EQ(facility->shown.size(), 1u);
    // The interface is unregistered, and the removal awaited, before TearDown closes the pages and
    // cuts the link, so later transport events no longer reach the controller this way.
    ASSERT_EQ(finish(node(a).services().remove<TransportNotices>()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Locales, GroupHomeScreen, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });

} // namespace
