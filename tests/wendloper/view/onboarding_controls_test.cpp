// The onboarding step line, the normal mode offer and the consent button: their models and
// their QML layout.
#include "view/widgets/common/consent_action.h"
#include "view/widgets/common/normal_mode_offer.h"
#include "view/widgets/common/onboarding_progress.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "testing/fake_contact_access.h"
#include "core/async.h"
#include "core/errors.h"
#include "l10n/generated/app_localizations.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/quick_items.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendloper {
namespace {

using wendl::test::findItem;
using wendl::test::run;
using wendl::test::settle;

// An action that runs until the test settles it, counting its starts.
struct PendingAction {
    int starts = 0;
    wendl::Completer<void> completer;

    // The coroutine counts the start and copies the future into its own frame before it suspends.
    // Nothing captured is read after that, so it can resume even when the model that held the
    // callback is gone.
    ConsentCallback callback()
    {
        return [this]() -> QCoro::Task<> {
            ++starts;
            wendl::Future<void> future = completer.future();
            co_await future;
        };
    }
};

// Puts the item into a visible window 1000 wide, so `parent.width` is 1000 in the layouts below.
// Style and English locale are set before the component is created, because the expected texts are
// English.
std::unique_ptr<QObject> createInWindow(QQmlEngine &engine, const QByteArray &item)
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    LocaleController::of(engine)->setLocale(AppLocale(u"en"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                      "ApplicationWindow { width: 1000; height: 600; visible: true\n" + item + "\n}\n",
                      QUrl(QStringLiteral("qrc:/Wendloper/onboarding_controls_test.qml")));
    std::unique_ptr<QObject> root(component.create());
    // A fatal assertion needs a void function, so this only records the failure, and callers get
    // null.
    EXPECT_NE(root, nullptr) << component.errorString().toStdString();
    if (auto *window = qobject_cast<QQuickWindow *>(root.get())) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    return root;
}

// Searches the item tree below the window's content item. A root that is null or not a window
// gives null, which the tests check before they use the result.
QQuickItem *item(QObject *root, const char *name)
{
    auto *window = qobject_cast<QQuickWindow *>(root);
    return window ? findItem(window->contentItem(), QString::fromLatin1(name)) : nullptr;
}

TEST(OnboardingProgress, TellsTheStepOutOfFourAsACentredHeading)
{
    const std::shared_ptr<const AppLocalizations> english = lookupAppLocalizations(AppLocale(u"en"));
    EXPECT_EQ(onboardingProgressText(*english, 1), QStringLiteral("Step 1 of 4"));
    EXPECT_EQ(onboardingProgressText(*english, 4), QStringLiteral("Step 4 of 4"));
    EXPECT_EQ(OnboardingProgressModel::total(), 4);

    QQmlEngine engine;
    // Step 3 differs from the steps asked of the function above, so the line has to take its
    // number from the property.
    std::unique_ptr<QObject> root = createInWindow(engine, "OnboardingProgress { step: 3; width: parent.width }");
    QQuickItem *line = item(root.get(), "onboarding-progress");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->property("text").toString(), QStringLiteral("Step 3 of 4"));
    EXPECT_EQ(line->property("horizontalAlignment").toInt(), int(Qt::AlignHCenter));
    EXPECT_EQ(line->property("bottomPadding").toReal(), 24.0);

    // The line already exists when the locale changes, so its text must follow without the element
    // being created again.
    LocaleController::of(engine)->setLocale(AppLocale(u"fa"));
    EXPECT_EQ(line->property("text").toString(), lookupAppLocalizations(AppLocale(u"fa"))->onboardingStep(3, 4));
}

// Records the snack bars shown.
class RecordingMessenger final : public AppMessenger {
public:
    // Keeps a copy, so the test can read the snack bar after the call has ended.
    void show(const SnackBar &snackBar) override { shown.append(snackBar); }
    QList<SnackBar> shown;
};

// The offer in a window over a contact policy double and an AppUi with a recording messenger.
struct OfferFixture {
    // The messenger and the services are in place, and the scope is in the root context, before
    // the QML is created, so the offer can find them from its start. The members are already
    // initialised when this body runs.
    OfferFixture()
    {
        ui->attachMessenger(&messenger);
        services.add<ContactAccessService>(contacts);
        services.add(ui);
        AppServiceContext::provide(*engine.rootContext(), &scope);
        root = createInWindow(engine, "NormalModeOffer { width: parent.width }");
        offer = item(root.get(), "normal-mode-offer");
        // Without an offer the model stays null too, so a test asserts both before it goes on.
        model = offer ? offer->property("model").value<NormalModeOfferModel *>() : nullptr;
    }
    // Runs before any member is destroyed. The messenger goes before the last hold on the AppUi
    // does, so the AppUi must let go of it here.
    ~OfferFixture() { ui->detach(); }

    QQuickItem *control(const char *name) { return findItem(offer, QString::fromLatin1(name)); }

    std::shared_ptr<FakeContactAccess> contacts = std::make_shared<FakeContactAccess>();
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    RecordingMessenger messenger;
    AppServices services;
    // Declared after the services and before the scope and the root, so destruction runs the other
    // way: the root goes first, then the scope, the engine and the services.
    QQmlEngine engine;
    AppServiceContext scope{services};
    std::unique_ptr<QObject> root;
    QQuickItem *offer = nullptr;
    NormalModeOfferModel *model = nullptr;
};

TEST(NormalModeOffer, ShowsOnlyWhileTheChoiceIsDueAndRunsOneChoiceAtATime)
{
    OfferFixture f;
    ASSERT_TRUE(f.offer && f.model);
    EXPECT_FALSE(f.offer->isVisible());
    // A hidden offer must also give up its height, or it would leave a gap in the column.
    EXPECT_EQ(f.offer->height(), 0.0);

    f.contacts->setNeedsNormalChoice(true);
    settle();
    EXPECT_TRUE(f.offer->isVisible());
    EXPECT_GT(f.offer->height(), 0.0);
    ASSERT_NE(f.control("normal-mode-title"), nullptr);
    EXPECT_EQ(f.control("normal-mode-title")->property("text").toString(), QStringLiteral("Broaden your conversations"));
    EXPECT_EQ(f.control("normal-mode-keep")->property("text").toString(), QStringLiteral("Keep chosen contacts only"));

    // Two quick presses: the second one, while the first runs, does nothing.
    f.contacts->hold();
    // The contacts are held, so this choice stays open. The second one is called on the model,
    // because its button is disabled by then and the model itself has to refuse it.
    QMetaObject::invokeMethod(f.control("normal-mode-enable"), "clicked");
    f.model->keepChosenContacts();
    // Enabling normal mode is recorded as setRestricted(false). It is the only entry, so the
    // second choice never reached the contacts.
    EXPECT_EQ(f.contacts->calls(), QStringList{QStringLiteral("setRestricted(false)")});
    EXPECT_FALSE(f.control("normal-mode-keep")->isEnabled());
    EXPECT_FALSE(f.control("normal-mode-enable")->isEnabled());

    // The stored choice ends the offer by itself.
    f.contacts->release();
    settle();
    EXPECT_FALSE(f.model->busy());
    EXPECT_FALSE(f.offer->isVisible());
    // A choice that succeeds is not announced; the card going away is the answer.
    EXPECT_TRUE(f.messenger.shown.isEmpty());
}

TEST(NormalModeOffer, AFailedChoiceIsToldAndTheCardStaysForAnotherTry)
{
    OfferFixture f;
    ASSERT_TRUE(f.offer && f.model);
    f.contacts->setNeedsNormalChoice(true);
    f.contacts->setFailWrites(true);
    // Each of the two choices fails once, so two messages are due. The failure does not come out
    // of choose, or run would throw it into the test.
    for (bool discover : {false, true}) {
        run(f.model->choose(discover));
    }
    ASSERT_EQ(f.messenger.shown.size(), 2);
    EXPECT_EQ(f.messenger.shown.at(0).title, QStringLiteral("Settings"));
    EXPECT_EQ(f.messenger.shown.at(0).text,
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    EXPECT_TRUE(f.offer->isVisible());
    EXPECT_FALSE(f.model->busy());

    // The same model is used again: choose(false) now gets through as keepChosenContacts and ends
    // the offer, and the message count stays at the two failures.
    f.contacts->setFailWrites(false);
    run(f.model->choose(false));
    EXPECT_EQ(f.contacts->calls().last(), QStringLiteral("keepChosenContacts"));
    EXPECT_FALSE(f.offer->isVisible());
    EXPECT_EQ(f.messenger.shown.size(), 2);
}

TEST(NormalModeOffer, AnOfferRemovedMidChoiceIsLeftAlone)
{
    auto f = std::make_unique<OfferFixture>();
    f->contacts->setNeedsNormalChoice(true);
    f->contacts->setFailWrites(true);
    f->contacts->hold();
    // The write is held and set to fail, so the choice started here can end only after the offer
    // is gone.
    f->model->discoverNearby();
    std::shared_ptr<FakeContactAccess> contacts = f->contacts;
    // A fresh messenger takes over, so whatever it records was sent after this point.
    RecordingMessenger messenger;
    f->ui->attachMessenger(&messenger);
    // Destroys the offer and its model while the choice is still open. The fixture's `offer` and
    // `model` pointers are not to be used from here on.
    f->root.reset();
    contacts->release();
    settle();
    EXPECT_TRUE(messenger.shown.isEmpty());
    // This messenger is declared after the fixture and so is destroyed before it; it must be
    // detached here, ahead of the fixture's own destructor.
    f->ui->detach();
}

TEST(ConsentAction, APressRunsTheActionOnceUntilItEnds)
{
    PendingAction action;
    ConsentActionModel model;
    model.setCallback(action.callback());
    QSignalSpy busy(&model, &ConsentActionModel::busyChanged);

    // The task runs at once up to its first suspension, so busy is already true on the next line,
    // before any event loop turn.
    QCoro::Task<> first = model.press();
    EXPECT_TRUE(model.busy());
    QCoro::Task<> second = model.press();
    // This returns although the first press is still open, so a press while busy ends at once and
    // does not wait for the running action.
    run(std::move(second));
    EXPECT_EQ(action.starts, 1);
    EXPECT_TRUE(model.busy());

    // The action has to be completed before the first press is awaited, or run would wait for
    // something nobody finishes.
    action.completer.complete();
    run(std::move(first));
    EXPECT_FALSE(model.busy());
    // One change to busy and one back; the refused second press added none.
    EXPECT_EQ(busy.size(), 2);

    // Idle again: the next press starts the action anew.
    PendingAction again;
    model.setCallback(again.callback());
    // A new PendingAction is used because the first completer is already spent; its own count of
    // one shows that the new callback ran.
    QCoro::Task<> third = model.press();
    EXPECT_EQ(again.starts, 1);
    again.completer.complete();
    run(std::move(third));
}

TEST(ConsentAction, AFailedActionEndsBusyAndPassesItsErrorOn)
{
    PendingAction action;
    ConsentActionModel model;
    model.setCallback(action.callback());
    QSignalSpy failed(&model, &ConsentActionModel::failed);

    QCoro::Task<> pressing = model.press();
    action.completer.fail(wendl::StateError(QStringLiteral("Request withdrawn")));
    // Whoever awaits press gets the action's error thrown on, with its message kept.
    wendl::test::expectError<wendl::StateError>([&] { run(std::move(pressing)); },
                                                QStringLiteral("Request withdrawn"));
    EXPECT_FALSE(model.busy());

    // From the screen the error reaches the placing screen through `failed`.
    PendingAction again;
    model.setCallback(again.callback());
    // activate hands back no task to await, so the error has to come by signal.
    model.activate();
    again.completer.fail(wendl::StateError(QStringLiteral("Request withdrawn")));
    settle();
    // The spy has been listening since before the first failure, so a count of one also shows that
    // press, which throws its error, does not emit `failed`.
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("Request withdrawn"));
    EXPECT_FALSE(model.busy());
}

TEST(ConsentAction, AModelRemovedMidActionIsLeftAlone)
{
    PendingAction action;
    auto model = std::make_unique<ConsentActionModel>();
    model->setCallback(action.callback());
    model->activate();
    EXPECT_TRUE(model->busy());
    // The action is still suspended here. Completing it afterwards resumes code whose model is
    // gone, and settle gives that code the time to run before the test ends.
    model.reset();
    action.completer.complete();
    settle();
    EXPECT_EQ(action.starts, 1);
}

TEST(ConsentAction, FillsTheWidthOrStaysWithin400AndWrapsItsLabel)
{
    QQmlEngine engine;
    // Both buttons have 1000 to work with, so the difference in width comes from `fill`. The
    // second label is long enough that it cannot fit on one line within 400.
    std::unique_ptr<QObject> root = createInWindow(
        engine, "Column { width: parent.width\n"
                "  ConsentAction { objectName: 'wide'; width: parent.width; fill: true; label: 'Accept' }\n"
                "  ConsentAction { objectName: 'narrow'; width: parent.width; label: 'Accept the request from this "
                "person and share your profile with them on this device' } }");
    QQuickItem *wide = item(root.get(), "wide");
    QQuickItem *narrow = item(root.get(), "narrow");
    ASSERT_TRUE(wide && narrow);
    QQuickItem *wideButton = findItem(wide, QStringLiteral("consent-action-button"));
    QQuickItem *narrowButton = findItem(narrow, QStringLiteral("consent-action-button"));
    ASSERT_TRUE(wideButton && narrowButton);
    EXPECT_EQ(wideButton->width(), 1000.0);
    EXPECT_GE(wideButton->height(), 48.0);
    EXPECT_LE(narrowButton->width(), 400.0);
    // The button is centred in the width it does not fill: at the full 400 it starts at x 300, and
    // 300 + 200 is 500, half of 1000.
    EXPECT_EQ(narrowButton->x() + narrowButton->width() / 2, 500.0);
    QQuickItem *label = findItem(narrow, QStringLiteral("consent-action-label"));
    ASSERT_NE(label, nullptr);
    EXPECT_GT(label->property("lineCount").toInt(), 1);
    QQuickItem *progress = findItem(narrow, QStringLiteral("consent-action-progress"));
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->isVisible());

    // While the action runs the button is disabled and shows its progress indicator.
    PendingAction action;
    auto *model = narrow->property("model").value<ConsentActionModel *>();
    ASSERT_NE(model, nullptr);
    model->setCallback(action.callback());
    QMetaObject::invokeMethod(narrowButton, "clicked");
    // No settle is needed before these checks: the click starts the action and sets busy within
    // the call.
    EXPECT_EQ(action.starts, 1);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->width(), 20.0);
    EXPECT_FALSE(narrowButton->isEnabled());
    action.completer.complete();
    // The action resumes only after it is completed, so the event loop has to run before the
    // button is enabled again.
    settle();
    EXPECT_FALSE(progress->isVisible());
    EXPECT_TRUE(narrowButton->isEnabled());
}

} // namespace
} // namespace wendloper
