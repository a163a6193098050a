// The hotspot network dialog offscreen (its three variants, withdrawal by the caller and by a
// pause, the still-wanted check at the answer, and as the fast lanes' approval ask) and the app
// sharing views (the QR view's height in a finding page, the package details, the entry).

#include "view/widgets/common/app_sharing_view.h"
#include "view/widgets/common/finding_page_scaffold.h"
#include "view/widgets/common/hotspot_network_dialog.h"

#include "l10n/generated/app_localizations.h"
#include "platform/app_sharing_package.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "transport/features/hotspot_approval.h"
#include "wendloper/view/stack_window_fixture.h"

#include "core/errors.h"
#include "wendloper/view/mirrored_layout.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// Walks the visual tree depth first, parent before children, and appends matches in sibling order,
// so a caller can tell equally named items apart by index. The list is not cleared first, and item
// must not be null.
void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &found)
{
    if (item->objectName() == name) {
        found.append(item);
    }
    for (QQuickItem *child : item->childItems()) {
        collect(child, name, found);
    }
}

// Holds one window for the whole test, so the blocks of a test share it and must leave no dialog
// or changed flag behind. The members are destroyed from last to first: the window goes before the
// ui, the state and the services its screens use.
class HotspotDialogTest : public ::testing::Test {
public:
    void mount(const char16_t *locale = u"en")
    {
        window.mount(scope, QByteArray(), locale, &ui);
    }
    // Null as long as no object of this name exists, which is why dialogShown() checks the pointer
    // before it reads a property.
    QObject *dialog() const { return window.object("hotspot-network-dialog"); }
    bool dialogShown() const
    {
        QObject *shown = dialog();
        return shown && shown->property("visible").toBool();
    }
    // Emits the button's signal directly, with no mouse event, so position, visibility and enabled
    // state play no part. A failed ASSERT leaves this helper alone and the calling test goes on.
    void click(const char *name)
    {
        QQuickItem *button = window.item(name);
        ASSERT_TRUE(button) << name;
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked")) << name;
    }
    // Starts the dialog and waits until it is on screen.
    std::shared_ptr<std::optional<bool>> show(HotspotNetworkDialogOptions options, std::function<bool()> wanted = {})
    {
        // Shared between the test and the detached coroutine, so either may finish first. An empty
        // optional means there is no answer yet, which differs from an answer of false.
        auto answer = std::make_shared<std::optional<bool>>();
        // The default check reads the flag when it is called, not now, so a test can lose interest
        // while the dialog is already open.
        if (!wanted) {
            wanted = [this] { return stillWanted; };
        }
        // The lambda captures nothing and gets all it needs as parameters. Those are stored in the
        // coroutine's frame, while the closure itself is gone at the end of this statement, before
        // the dialog is answered.
        wendl::runDetached(
            [](QPointer<QObject> context, std::function<bool()> wanted, HotspotNetworkDialogOptions options,
               std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
                QCoro::Task<bool> showing = showHotspotNetworkDialog(context, std::move(wanted), std::move(options));
                *out = co_await std::move(showing);
            }(ui.context(), std::move(wanted), std::move(options), answer),
            QStringLiteral("hotspot dialog under test"));
        // Ends on an opened dialog or on an answer, because a refused dialog never appears. EXPECT
        // is used since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(wendl::test::waitInEventLoop(
            [&] { return (dialogShown() && dialog()->property("opened").toBool()) || answer->has_value(); }, 5000, 5));
        return answer;
    }
    // Waits for the dialog to vanish as well as for the answer. Otherwise the next show() in the
    // same test could take the closing dialog for its own.
    bool answered(const std::shared_ptr<std::optional<bool>> &answer)
    {
        return wendl::test::waitInEventLoop([&] { return answer->has_value() && !dialogShown(); }, 5000, 5);
    }
    // A missing item gives an empty string, so a comparison with the expected label fails with a
    // message instead of a crash.
    QString text(const char *name) const
    {
        QQuickItem *found = window.item(name);
        return found ? found->property("text").toString() : QString();
    }

    AppServices services;
    AppServiceContext scope{services};
    ApplicationState state;
    AppUi ui{state};
    test::StackWindow window;
    bool stillWanted = true;
};

TEST_F(HotspotDialogTest, TheThreeVariants)
{
    mount();
    HotspotNetworkDialogOptions approval;
    approval.name = QStringLiteral("Noor");
    approval.size = QStringLiteral("4.0 MB");
    {
        auto answer = show(approval);
        ASSERT_TRUE(dialogShown());
        EXPECT_EQ(dialog()->property("title").toString(), QStringLiteral("Speed up this transfer"));
        const QString message = dialog()->property("text").toString();
        // The name must stand between the isolating marks U+2068 and U+2069, so that a name
        // written in the other direction cannot reorder the sentence around it.
        EXPECT_TRUE(message.startsWith(QStringLiteral("To exchange this 4.0 MB file with \u2068Noor\u2069, ")))
            << message.toStdString();
        EXPECT_EQ(text("hotspot-dialog-cancel"), QStringLiteral("Cancel"));
        EXPECT_EQ(text("hotspot-dialog-accept"), QStringLiteral("Use temporary Wi-Fi"));
        EXPECT_FALSE(window.item("hotspot-dialog-close")->isVisible());
        EXPECT_GE(window.item("hotspot-dialog-accept")->height(), 48);
        window.grab(QStringLiteral("hotspot-dialog-approval.png"));
        click("hotspot-dialog-accept");
        ASSERT_TRUE(answered(answer));
        // The first star goes through the shared pointer and the second through the optional. The
        // ASSERT above has to come first, as reading an empty optional is undefined.
        EXPECT_EQ(**answer, true);
    }
    {
        // With neither name nor size set, the help flag alone picks the title and the label of the
        // accept button.
        HotspotNetworkDialogOptions help;
        help.permissionHelp = true;
        auto answer = show(help);
        EXPECT_EQ(dialog()->property("title").toString(), QStringLiteral("Wi-Fi access on Windows"));
        EXPECT_EQ(text("hotspot-dialog-accept"), QStringLiteral("Settings"));
        window.grab(QStringLiteral("hotspot-dialog-permission.png"));
        click("hotspot-dialog-cancel");
        ASSERT_TRUE(answered(answer));
        EXPECT_EQ(**answer, false);
    }
    {
        // Both flags are set to check which one wins: the public network text replaces the
        // permission help, and the two choices give way to a single close button that answers
        // false.
        HotspotNetworkDialogOptions both;
        both.permissionHelp = true;
        both.publicNetworkHelp = true;
        auto answer = show(both);
        EXPECT_EQ(dialog()->property("title").toString(), QStringLiteral("Error"));
        EXPECT_TRUE(dialog()->property("text").toString().contains(QStringLiteral("\u201cPublic\u201d")));
        EXPECT_FALSE(window.item("hotspot-dialog-cancel")->isVisible());
        EXPECT_FALSE(window.item("hotspot-dialog-accept")->isVisible());
        EXPECT_TRUE(window.item("hotspot-dialog-close")->isVisible()) << "one close button";
        window.grab(QStringLiteral("hotspot-dialog-public-network.png"));
        click("hotspot-dialog-close");
        ASSERT_TRUE(answered(answer));
        EXPECT_EQ(**answer, false);
    }
}

TEST_F(HotspotDialogTest, WithdrawnDialogsAnswerFalse)
{
    mount();
    // The future that withdraws the dialog may end with a value or with an error. Both have to
    // close the dialog and answer false, and the error must not reach the waiting caller.
    for (const bool withError : {false, true}) {
        SCOPED_TRACE(withError ? "cancelled with an error" : "cancelled with a value");
        wendl::Completer<void> cancelled;
        HotspotNetworkDialogOptions options;
        options.cancelled = cancelled.future();
        auto answer = show(options);
        ASSERT_TRUE(dialogShown());
        if (withError) {
            cancelled.fail(std::make_exception_ptr(wendl::StateError(QStringLiteral("Attempt ended"))));
        } else {
            cancelled.complete();
        }
        ASSERT_TRUE(answered(answer));
        EXPECT_EQ(**answer, false);
    }
    {
        SCOPED_TRACE("accepted after the caller lost interest");
        // The check passes when the dialog opens and fails by the time accept is clicked. A false
        // answer in spite of the click shows that the check is asked again at the answer.
        auto answer = show({});
        stillWanted = false;
        click("hotspot-dialog-accept");
        ASSERT_TRUE(answered(answer));
        EXPECT_EQ(**answer, false);
        // The flag belongs to the fixture, and with it left false the next block's dialog would
        // not open.
        stillWanted = true;
    }
    {
        SCOPED_TRACE("the application paused");
        auto answer = show({});
        // Hiding the window stands for the pause. It is shown again at the end of the block.
        window.window->hide();
        ASSERT_TRUE(answered(answer));
        EXPECT_EQ(**answer, false);
        window.window->show();
    }
    {
        SCOPED_TRACE("not wanted or no context: nothing shown");
        // A check that is false from the start overrides the fixture's flag, so show() returns
        // through the answer and not through a visible dialog.
        auto unwanted = show({}, [] { return false; });
        ASSERT_TRUE(unwanted->has_value());
        EXPECT_EQ(**unwanted, false);
        // Starts as true so that the false expected below can come from the task alone. The check
        // passed here is true, which leaves the null context as the sole reason to refuse.
        bool answer = true;
        QCoro::Task<bool> task = showHotspotNetworkDialog(QPointer<QObject>(), [] { return true; });
        answer = wendl::test::run(std::move(task));
        EXPECT_FALSE(answer);
        EXPECT_FALSE(dialogShown());
    }
}

TEST_F(HotspotDialogTest, AsTheFastLanesAskAcceptApprovesAndAPauseApprovesNothing)
{
    mount();
    HotspotNetworkDialogHost host(ui);
    wendl::ManualTimeSource clock;
    // The approval gets a permission check, a clock and the question to ask. The last two refer to
    // clock and host, which are declared earlier and therefore outlive it.
    HotspotApproval approval([] { return true; }, [&clock] { return clock.now(); },
                             [&host](wendl::FastLanePreparation preparation, HotspotApproval::Current current,
                                     wendl::Future<void> cancelled) -> QCoro::Task<bool> {
                                 HotspotNetworkDialogRequest request;
                                 request.name = preparation.peerId;
                                 request.sizeText = QStringLiteral("4 KB");
                                 request.cancelled = std::move(cancelled);
                                 request.current = std::move(current);
                                 QCoro::Task<bool> showing = host.show(std::move(request));
                                 co_return co_await std::move(showing);
                             });
    // Builds requests that differ in file id and prompt id and agree in the rest. The prompt
    // number is padded to 17 digits, so prompt 1 becomes prompt_00000000000000001, 24 characters
    // in all.
    const auto preparation = [](const QString &uniqueId, int prompt) {
        wendl::FastLanePreparation file;
        file.token = QString(24, u'T');
        file.peerId = QStringLiteral("peer");
        file.fingerprint = QString(64, u'f');
        file.uniqueId = uniqueId;
        file.fileHash = QString(64, u'a');
        file.fileSize = 4096;
        file.mayChangeNetwork = true;
        file.networkPromptId = QStringLiteral("prompt_%1").arg(prompt, 17, 10, QLatin1Char('0'));
        return file;
    };
    // Stays pending during both questions, so neither result can come from a withdrawn attempt.
    wendl::Completer<void> attempt;
    // Sharing turns the task into a future that the test can poll with isReady() while the event
    // loop runs the dialog.
    const auto approve = [&](wendl::FastLanePreparation file) {
        return wendl::share(approval.approve(std::move(file), [] { return true; }, attempt.future()));
    };
    {
        const wendl::Future<bool> accepted = approve(preparation(QStringLiteral("file-1"), 1));
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return dialogShown(); }, 5000, 5));
        click("hotspot-dialog-accept");
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return accepted.isReady(); }, 5000, 5));
        EXPECT_TRUE(accepted.result());
    }
    {
        // The dialog is left without a click here. Hiding the window alone has to settle the
        // question, and it has to settle as false.
        const wendl::Future<bool> paused = approve(preparation(QStringLiteral("file-2"), 2));
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return dialogShown(); }, 5000, 5));
        window.window->hide();
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return paused.isReady(); }, 5000, 5));
        EXPECT_FALSE(paused.result());
        window.window->show();
    }
    approval.close();
}

TEST(AppSharingViews, TheQrViewFollowsItsFindingPageViewport)
{
    AppServices services;
    AppServiceContext scope(services);
    test::StackWindow window;
    // One view sits inside a viewport and the other is its sibling, placed lower at y 400, so the
    // same component is measured with and without a finding page around it.
    window.mount(scope, "FindingViewport { objectName: \"viewport\"; width: 400; height: 300\n"
                        "  AppSharingQrView { objectName: \"qr\"; width: parent.width; height: implicitHeight } }\n"
                        "AppSharingQrView { objectName: \"outside\"; y: 400; width: 400; height: implicitHeight }\n");
    QQuickItem *viewport = window.item("viewport");
    QQuickItem *qr = window.item("qr");
    ASSERT_TRUE(viewport && qr);
    wendl::test::settle();
    // The view leaves 32 of the viewport's height free: 300 - 32 = 268.
    EXPECT_EQ(qr->height(), 268);
    // 20 - 32 would be negative, and the height is held at 0 instead. It is read with no wait in
    // between, so it has to follow the viewport at once.
    viewport->setHeight(20);
    EXPECT_EQ(qr->height(), 0) << "under 32";
    // 2000 - 32 = 1968 is cut to the upper limit of 320.
    viewport->setHeight(2000);
    EXPECT_EQ(qr->height(), 320) << "at most 320";
    EXPECT_EQ(FindingPageScaffold::viewportOf(qr), QSizeF(400, 2000));
    // No viewport among its ancestors gives an empty optional, and the height is then worked out
    // from the window.
    QQuickItem *outside = window.item("outside");
    EXPECT_FALSE(FindingPageScaffold::viewportOf(outside).has_value());
    EXPECT_EQ(outside->height(), appSharingQrHeight(window.window->height())) << "the window's height outside";
}

TEST(AppSharingViews, PackageDetailsVanishOnceThePackageIsNoLongerCurrent)
{
    // Captured by reference in the package's check, so changing it later affects the package
    // already made. It is declared first and outlives the package.
    bool current = true;
    const std::shared_ptr<AppSharingPackage> package = AppSharingPackage::create(
        QStringLiteral("1.4.2"), 42, QByteArray(32, '\x01'), QByteArray(32, '\x02'), 2'500'000, {},
        [&current] { return current; });
    for (const char16_t *locale : {u"en", u"ar"}) {
        SCOPED_TRACE(QString::fromUtf16(locale).toStdString());
        AppServices services;
        AppServiceContext scope(services);
        test::StackWindow window;
        window.mount(scope, "AppSharingPackageDetails { objectName: \"details\"; width: parent.width }", locale);
        QQuickItem *details = window.item("details");
        ASSERT_TRUE(details);
        const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(locale);
        const QVariantMap shown = appSharingPackageDetails(*texts, *package);
        details->setProperty("details", shown);
        // The details sit under an expansion header, which is opened before the value rows are
        // collected.
        ASSERT_TRUE(QMetaObject::invokeMethod(window.item("reflowExpansionHeader"), "clicked"));
        wendl::test::settle();
        QList<QQuickItem *> values;
        collect(window.window->contentItem(), QStringLiteral("app-share-detail-value"), values);
        // Must stop the test on a wrong count, since the rows are indexed from 0 to 3 below.
        ASSERT_EQ(values.size(), 4);
        EXPECT_EQ(values[0]->property("text").toString(), QStringLiteral("1.4.2 (42)"));
        // Each of the 32 bytes is written as two hex digits, so the byte 0x01 repeated gives 64
        // characters.
        EXPECT_EQ(values[2]->property("text").toString(), QString(QStringLiteral("01")).repeated(32));
        const bool arabic = QString::fromUtf16(locale) == QStringLiteral("ar");
        // Version and fingerprints stay left to right; the size follows the language.
        for (int index : {0, 2, 3}) {
            EXPECT_EQ(values[index]->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignLeft)) << index;
        }
        // The effective alignment already includes mirroring, so the size row reads as right
        // aligned in Arabic although the other three stay left.
        EXPECT_EQ(values[1]->property("effectiveHorizontalAlignment").toInt(),
                  int(arabic ? Qt::AlignRight : Qt::AlignLeft));
        window.grab(QStringLiteral("app-share-package-details-%1.png").arg(QString::fromUtf16(locale)));
        if (arabic) {
            wendloper::test::expectMirrored(*window.window);
        }
    }
    // The package object is unchanged. Its check now says no, and the details come back as an
    // empty map.
    current = false;
    EXPECT_TRUE(appSharingPackageDetails(*lookupAppLocalizations(u"en"), *package).isEmpty())
        << "nothing at the next build";
}

TEST(AppSharingViews, ADisabledEntryHasNoAction)
{
    AppServices services;
    AppServiceContext scope(services);
    test::StackWindow window;
    window.mount(scope, "AppSharingEntry { objectName: \"entry\"; width: parent.width; enabled: false\n"
                        "  property int opened: 0; onOpen: opened++ }");
    QQuickItem *entry = window.item("entry");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->objectName(), QStringLiteral("entry"));
    // A real mouse event at a point inside the entry, so that Qt's own handling of disabled items
    // decides. Emitting the signal by name would skip that.
    QTest::mouseClick(window.window.get(), Qt::LeftButton, {}, entry->mapToScene(QPointF(20, 20)).toPoint());
    wendl::test::settle();
    EXPECT_EQ(entry->property("opened").toInt(), 0);
    // The same click at the same point now counts once, which proves that the first click was
    // aimed at the entry and was stopped by the disabled state.
    entry->setEnabled(true);
    QTest::mouseClick(window.window.get(), Qt::LeftButton, {}, entry->mapToScene(QPointF(20, 20)).toPoint());
    wendl::test::settle();
    EXPECT_EQ(entry->property("opened").toInt(), 1);
}

} // namespace
} // namespace wendloper
