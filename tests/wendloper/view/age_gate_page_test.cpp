// The age gate page over a real age gate service and preference store: its decisions, its QML
// layout offscreen by objectName in English, Persian and Thai, the refused first save and its
// retry, the correction of a known date and the reset dialog of a locked one.
#include "view/pages/onboarding/age_gate_page_model.h"
#include "view/pages/onboarding/birth_date_correction.h"
#include "view/pages/onboarding/birth_date_reset_dialog.h"
#include "view/pages/onboarding/local_birth_date_dialog.h"
#include "view/widgets/text_date_picker_model.h"
#include "view/widgets/toolkit_labels.h"

#include "app/shell/stack_navigator.h"
#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/account/age_gate_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/shell/local_data_reset.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_service_replacement.h"

#include "core/time_source.h"
#include "core/timestamp.h"
#include "support/async_test_support.h"
#include "support/printers.h"
#include "support/quick_items.h"
#include "wendloper/view/page_pictures.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendloper {
namespace {

using wendl::test::findItem;
using wendl::test::run;
using wendl::test::settle;

// All ages and date limits in these tests count from this fixed day, which clock_ also reports, so
// the results do not depend on the day of the run.
const QDate kToday(2025, 6, 15);

TEST(AgeGatePageDecisions, FormsCorrectionExitsAndBack)
{
    // The retry flag matters only in combination with the access: while checking, true keeps the
    // storage form in place and false gives the entry form, but an allowed gate shows the entry
    // form even with the flag set.
    const struct {
        AgeAccess access;
        bool retrying;
        AgeGateFormKind form;
    } forms[] = {
        {AgeAccess::unavailable, false, AgeGateFormKind::Storage},
        {AgeAccess::checking, true, AgeGateFormKind::Storage},
        {AgeAccess::checking, false, AgeGateFormKind::Entry},
        {AgeAccess::blocked, false, AgeGateFormKind::Blocked},
        {AgeAccess::required, false, AgeGateFormKind::Entry},
        {AgeAccess::allowed, true, AgeGateFormKind::Entry},
    };
    for (const auto &c : forms) {
        EXPECT_EQ(decideAgeGateForm(c.access, c.retrying), c.form) << int(c.access) << c.retrying;
    }

    // With the first argument true, the access picks the exit: allowed closes, blocked goes to the
    // first route, unavailable stays so that the save can be tried again. With it false, even an
    // allowed gate stays.
    EXPECT_EQ(decideCorrectionExit(true, AgeAccess::allowed), CorrectionExit::close);
    EXPECT_EQ(decideCorrectionExit(true, AgeAccess::blocked), CorrectionExit::firstRoute);
    EXPECT_EQ(decideCorrectionExit(true, AgeAccess::unavailable), CorrectionExit::stay);
    EXPECT_EQ(decideCorrectionExit(false, AgeAccess::allowed), CorrectionExit::stay);

    // The first call is the one accepted combination. Each of the other three changes a single
    // argument of it, so a failure points to the condition that was lost.
    EXPECT_TRUE(ageGateBackAllowed(true, AgeAccess::allowed, false));
    EXPECT_FALSE(ageGateBackAllowed(true, AgeAccess::allowed, true));
    EXPECT_FALSE(ageGateBackAllowed(true, AgeAccess::blocked, false));
    EXPECT_FALSE(ageGateBackAllowed(false, AgeAccess::allowed, false));

    // The system's country counts only for the application's language.
    const AppLocale fa(u"fa");
    // The match is by language and not by position: en-US comes first and is passed over, and
    // fa-AF supplies the country.
    EXPECT_EQ(birthCalendarLocale(fa, {AppLocale(u"en", {}, u"US"), AppLocale(u"fa", {}, u"AF")}),
              AppLocale(u"fa", {}, u"AF"));
    // With no Persian entry in the list, the application's locale comes back unchanged, without a
    // country; US is not borrowed from the English entry.
    EXPECT_EQ(birthCalendarLocale(fa, {AppLocale(u"en", {}, u"US")}), fa);
    // The earliest date lies 120 years back: 2025 - 120 = 1905, same month and day.
    EXPECT_EQ(firstBirthDate(QDate(2025, 6, 15)), QDate(1905, 6, 15));
    // A leap day keeps its day here because 2024 - 120 = 1904 is a leap year too.
    EXPECT_EQ(firstBirthDate(QDate(2024, 2, 29)), QDate(1904, 2, 29));
}

// A real age gate over a preference store, the reset over the same store, and the page in a
// window whose stack the application's navigator drives.
class AgeGateScreen : public ::testing::Test {
protected:
    // Qt Quick Controls takes its style before the first QML that imports the controls is loaded,
    // so it is set once for the suite, ahead of the fixtures' engines.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        // The context is built over services_ while that is still empty; show() adds the services
        // before it creates the page.
        scope_ = std::make_unique<AppServiceContext>(services_);
        AppServiceContext::provide(*engine_.rootContext(), scope_.get());
    }

    // The order follows who points to whom. ui_ was given a raw pointer to the navigator, so it
    // detaches first; the navigator was built on items of the window, so it goes before the
    // window. settle() then lets pending work of the destroyed page finish before the gate is
    // closed.
    void TearDown() override
    {
        ui_->detach();
        navigator_.reset();
        window_.reset();
        settle();
        run(gate_->onClose());
    }

    // Call this before show(), whose wait on ready() is when the gate loads its record. The date
    // goes straight into the store in the gate's own encoding, so no save through the gate is
    // involved.
    void storeBirthDate(QDate date)
    {
        preferences_.put(QString::fromLatin1(DeviceAgeRecordStore::kKey), AgeGateService::encodeDate(date));
    }

    // The window with `page` as the stack's first page; the gate loads the stored record first.
    void show(const char *locale, const QByteArray &page)
    {
        services_.add(gate_);
        services_.add(ui_);
        services_.add<LocalDataReset>(reset_);
        services_.add<ServiceReplacement>(replacement_);
        // Waiting here means the page is created over a gate that has already loaded its record,
        // so the tests start from a settled access and not from the checking state.
        run(gate_->ready());
        // The locale is set before the component is created, so the page's first texts are already
        // in that language. The result of parse() is dereferenced directly, so the tag has to be
        // one it can read.
        LocaleController::of(engine_)->setLocale(*AppLocale::parse(QString::fromLatin1(locale)));
        QQmlComponent component(&engine_);
        // The page text is pasted in as the stack's initialItem, so it must be a complete QML
        // object. The alias is needed because a QML id cannot be reached from C++, while
        // property("stack") can.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                          "ApplicationWindow { width: 480; height: 800; visible: true\n"
                          "  property alias stack: stack\n"
                          "  AppFrame { anchors.fill: parent\n"
                          "  NavigatorStack { id: stack; objectName: 'stack'; anchors.fill: parent\n"
                          "    initialItem: " + page + " } } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/age_gate_page_test.qml")));
        window_.reset(component.create());
        ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
        auto *window = qobject_cast<QQuickWindow *>(window_.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        stack_ = window_->property("stack").value<QQuickItem *>();
        // The navigator works on items inside the window, so it can only be built once the window
        // exists, and ui_ gets it last.
        navigator_ = std::make_unique<StackNavigator>(*window->contentItem(), *stack_);
        ui_->attachNavigator(navigator_.get());
        settle();
    }

    QQuickWindow *window() const { return qobject_cast<QQuickWindow *>(window_.get()); }
    // Searches the whole window by objectName and gives null when nothing matches. Tests use that
    // to tell a control that was not created from one that exists but is hidden, which they check
    // with isVisible().
    QQuickItem *item(const char *name) const { return findItem(window()->contentItem(), QString::fromLatin1(name)); }
    QString text(const char *name) const
    {
        // A missing item is recorded as a failure and read as an empty string, so the caller's
        // comparison fails normally instead of dereferencing null.
        QQuickItem *found = item(name);
        EXPECT_NE(found, nullptr) << name;
        return found ? found->property("text").toString() : QString();
    }
    void click(const char *name)
    {
        QQuickItem *button = item(name);
        ASSERT_NE(button, nullptr) << name;
        // The signal is emitted directly and would reach its handlers even on a disabled button,
        // so the enabled state has to be checked here for the click to mean what a user's click
        // means.
        ASSERT_TRUE(button->isEnabled()) << name;
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        settle();
    }
    AgeGatePageModel *pageModel(const char *name = "ageGatePage") const
    {
        QQuickItem *page = item(name);
        return page ? page->property("model").value<AgeGatePageModel *>() : nullptr;
    }
    int depth() const { return stack_->property("depth").toInt(); }

    // The settings entry from the page named `context`; `closed` is set once it has closed.
    void openCorrection(const char *context, bool &closed)
    {
        // The opening coroutine ends only when the page or dialog has closed, so it runs detached;
        // waiting for it here would keep the test from operating what it opened. The lambda
        // captures nothing and takes its pointers as parameters, because parameters are copied
        // into the coroutine frame while captures would be lost with the temporary closure.
        // `closed` must outlive the coroutine.
        wendl::runDetached(
            [](QObject *from, bool *done) -> QCoro::Task<> {
                co_await openBirthDateCorrection(from);
                *done = true;
            }(item(context), &closed),
            QStringLiteral("correction"));
        settle();
    }

    // Types `entry` into the open standard picker and confirms it.
    void pick(const QString &entry)
    {
        auto *picker = item("date-picker-input");
        ASSERT_NE(picker, nullptr);
        picker->setProperty("text", entry);
        // Setting the text property from code does not emit textEdited, which Qt reserves for user
        // input, so it is emitted by hand to let the picker take in the entry.
        QMetaObject::invokeMethod(picker, "textEdited");
        click("date-picker-ok");
    }
    // Fills and confirms the open local dialog.
    void enterLocal(const QString &day, int month, const QString &year)
    {
        // The day field is looked up only to prove that the dialog is open; the values themselves
        // go in through the model's setters. Months count from 1, and 0 stands for no month
        // chosen.
        auto *dialog = findItem(window()->contentItem(), QStringLiteral("local-birth-day"));
        ASSERT_NE(dialog, nullptr);
        auto *model = localDialog();
        ASSERT_NE(model, nullptr);
        model->setDayText(day);
        model->setMonth(month);
        model->setYearText(year);
        click("local-birth-ok");
    }
    // The model is looked up as a child of the page, not of the dialog's items. It is null while
    // there is no page named ageGatePage.
    LocalBirthDateDialogModel *localDialog() const
    {
        auto *page = item("ageGatePage");
        return page ? page->findChild<LocalBirthDateDialogModel *>() : nullptr;
    }

    // Declared ahead of gate_ and reset_, which are built over it. Members are destroyed in
    // reverse order, so the store outlives both.
    FakePreferenceStore preferences_;
    // Noon keeps the clock well away from midnight, so a moderate time zone shift does not move it
    // to a neighbouring date.
    wendl::ManualTimeSource clock_{wendl::Timestamp::fromDateTime(QDateTime(kToday, QTime(12, 0)))};
    std::shared_ptr<AgeGateService> gate_ =
        std::make_shared<AgeGateService>(DeviceAgeRecordStore(preferences_), clock_);
    ApplicationState state_;
    std::shared_ptr<AppUi> ui_ = std::make_shared<AppUi>(state_);
    // The four steps passed to the reset finish at once without doing anything. What the tests can
    // observe of a reset is therefore its mark in preferences_ and the count in replacement_.
    std::shared_ptr<LocalDataReset> reset_ = std::make_shared<LocalDataReset>(
        preferences_, [] { return noStep(); }, [] { return noStep(); }, [] { return noStep(); },
        [] { return noStep(); });
    std::shared_ptr<FakeServiceReplacement> replacement_ = std::make_shared<FakeServiceReplacement>();
    AppServices services_;
    QQmlEngine engine_;
    std::unique_ptr<AppServiceContext> scope_;
    std::unique_ptr<QObject> window_;
    QQuickItem *stack_ = nullptr;
    std::unique_ptr<StackNavigator> navigator_;

    static QCoro::Task<> noStep() { co_return; }
};

TEST_F(AgeGateScreen, EnglishOnboardingEntryThroughTheStandardPicker)
{
    show("en-US", "AgeGatePage { onboarding: true }");
    AgeGatePageModel *model = pageModel();
    ASSERT_NE(model, nullptr);
    // The locales of the machine running the test are replaced, so the choice of calendar is the
    // same everywhere. With en-US there is no local calendar, and the calendar switch is not
    // created at all.
    model->setSystemLocales({AppLocale(u"en", {}, u"US")});
    EXPECT_EQ(item("birth-date-calendar"), nullptr);
    EXPECT_EQ(text("onboarding-progress"), QStringLiteral("Step 1 of 4"));
    EXPECT_TRUE(item("onboarding-progress")->isVisible());
    EXPECT_FALSE(item("age-gate-app-bar")->isVisible());
    EXPECT_EQ(text("age-gate-title"), QStringLiteral("What is your date of birth?"));
    EXPECT_EQ(item("age-gate-icon")->property("iconName").toString(), QStringLiteral("privacy"));
    EXPECT_EQ(text("birth-date-input"), QStringLiteral("Date of birth"));
    EXPECT_EQ(text("birth-date-continue"), QStringLiteral("Continue"));
    EXPECT_FALSE(item("birth-date-continue")->isEnabled());

    click("birth-date-input");
    auto *picker = item("ageGatePage")->findChild<TextDatePickerModel *>();
    ASSERT_NE(picker, nullptr);
    // The hint is a sample entry in month, day, year order, and the same digits are typed below:
    // 02 03 2001 is February 3, 2001. Read day first, they would give March 2, so the check on
    // chosenDate() also fixes the order.
    EXPECT_EQ(picker->unreadableText(), QStringLiteral("e.g. 02032001"));
    EXPECT_EQ(picker->title(), QStringLiteral("Date of birth"));
    EXPECT_EQ(picker->firstDate(), QDate(1905, 6, 15));
    EXPECT_EQ(picker->lastDate(), kToday);
    pick(QStringLiteral("02032001"));
    EXPECT_EQ(model->chosenDate(), QDate(2001, 2, 3));
    EXPECT_EQ(text("birth-date-input"), QStringLiteral("February 3, 2001"));

    // Back on the onboarding page is refused.
    EXPECT_FALSE(model->requestBack());
    // The model's refusal does not by itself show that the key is handled, so Escape is also sent
    // to the window, and the page must still be there.
    QTest::keyClick(window(), Qt::Key_Escape);
    settle();
    EXPECT_NE(item("ageGatePage"), nullptr);

    // Choosing a date only fills the form; this click is what hands it to the gate and moves the
    // access to allowed.
    click("birth-date-continue");
    EXPECT_EQ(gate_->access(), AgeAccess::allowed);
    EXPECT_EQ(gate_->birthDate(), QDate(2001, 2, 3));
}

// The onboarding form in light and dark, in English and in Arabic read from the right.
class AgeGatePictures : public AgeGateScreen, public ::testing::WithParamInterface<const char *> {};

// The assertions only make sure that the form is built and its button is visible before the
// pictures are taken. The locale is cut to its language for the grab, so "en-US" becomes "en".
TEST_P(AgeGatePictures, TheOnboardingForm)
{
    show(GetParam(), "AgeGatePage { onboarding: true }");
    ASSERT_NE(pageModel(), nullptr);
    ASSERT_TRUE(item("birth-date-continue")->isVisible());
    test::grabPageModes(*window(), engine_, QStringLiteral("age_gate"), QString::fromLatin1(GetParam()).left(2));
}

// GoogleTest allows only letters, digits and underscores in a parameter's name, so the hyphen of
// "en-US" has to go: the first two characters give "en" and "ar".
INSTANTIATE_TEST_SUITE_P(Locales, AgeGatePictures, ::testing::Values("en-US", "ar"),
                         [](const auto &info) { return std::string(info.param).substr(0, 2); });

TEST_F(AgeGateScreen, PersianWithAnAfghanSystemLocaleEntersASolarHijriDate)
{
    show("fa", "AgeGatePage {}");
    AgeGatePageModel *model = pageModel();
    ASSERT_NE(model, nullptr);
    // The Afghan entry is second in the list, so the page has to match on the language. Its
    // country shows in the month names: the first month is "حمل".
    model->setSystemLocales({AppLocale(u"en", {}, u"US"), AppLocale(u"fa", {}, u"AF")});
    settle();
    ASSERT_NE(item("birth-date-calendar"), nullptr);
    EXPECT_EQ(text("birth-date-calendar-local"), QStringLiteral("هجری شمسی"));
    EXPECT_EQ(text("birth-date-calendar-gregorian"), QStringLiteral("میلادی"));
    EXPECT_TRUE(item("birth-date-calendar-local")->property("selected").toBool());
    EXPECT_EQ(item("onboarding-progress")->isVisible(), false);
    EXPECT_EQ(text("birth-date-input"), QStringLiteral("تاریخ تولد (هجری شمسی)"));

    click("birth-date-input");
    LocalBirthDateDialogModel *dialog = localDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->monthNames().value(0), QStringLiteral("حمل"));
    // Day and year are typed in Persian digits. The first day of the first month of 1383 is March
    // 20, 2004, the date the model must hold, while the button keeps showing it in the local
    // calendar.
    enterLocal(QStringLiteral("۱"), 1, QStringLiteral("۱۳۸۳"));
    EXPECT_EQ(dialog->errorText(), QString());
    EXPECT_EQ(model->chosenDate(), QDate(2004, 3, 20));
    EXPECT_EQ(text("birth-date-input"), QStringLiteral("۱ حمل ۱۳۸۳"));

    // Reopened, the dialog holds the chosen date in the calendar's digits.
    click("birth-date-input");
    // The pointer from the first opening is still in use, so this also shows that the page keeps
    // one dialog model between openings.
    EXPECT_EQ(dialog->dayText(), QStringLiteral("۱"));
    EXPECT_EQ(dialog->yearText(), QStringLiteral("۱۳۸۳"));
    EXPECT_EQ(dialog->month(), 1);
    // Cancelling leaves the chosen date alone: the Gregorian label below is still made from March
    // 2004.
    click("local-birth-cancel");

    // The Gregorian segment labels the date in the long Persian form and opens the standard picker.
    click("birth-date-calendar-gregorian");
    EXPECT_FALSE(model->localCalendarActive());
    const QString gregorian = text("birth-date-input");
    // Only the year and the month name are looked for, so the test does not depend on the exact
    // wording of the long date format.
    EXPECT_TRUE(gregorian.contains(QStringLiteral("۲۰۰۴"))) << gregorian.toStdString();
    EXPECT_TRUE(gregorian.contains(QStringLiteral("مارس"))) << gregorian.toStdString();
    click("birth-date-input");
    EXPECT_NE(item("date-picker-input"), nullptr);
}

TEST_F(AgeGateScreen, ThaiBuddhistEntryRefusesMissingAndOutOfRangeDates)
{
    show("th", "AgeGatePage {}");
    AgeGatePageModel *model = pageModel();
    ASSERT_NE(model, nullptr);
    model->setSystemLocales({AppLocale(u"th", {}, u"TH")});
    settle();
    click("birth-date-input");
    LocalBirthDateDialogModel *dialog = localDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(text("local-birth-era"), QStringLiteral("พ.ศ."));
    const ToolkitLabels &labels = ToolkitLabels::of(AppLocale(u"th"));

    // Buddhist years run 543 ahead, so 2568 is 2025. February 31 does not exist, and an empty day
    // or month 0 is incomplete: all three are format errors. June 14, 2448 is June 14, 1905, one
    // day before the earliest date, and June 16, 2568 is one day after today: both are real dates
    // outside the range.
    const struct {
        const char *day;
        int month;
        const char *year;
        QString error;
    } refused[] = {
        {"31", 2, "2568", labels.invalidDateFormat},
        {"", 1, "2568", labels.invalidDateFormat},
        {"1", 0, "2568", labels.invalidDateFormat},
        {"14", 6, "2448", labels.dateOutOfRange},
        {"16", 6, "2568", labels.dateOutOfRange},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.day);
        // A refused entry leaves the dialog open, which is why the next row can fill it in again
        // without another click on the input.
        enterLocal(QString::fromUtf8(c.day), c.month, QString::fromUtf8(c.year));
        EXPECT_EQ(dialog->errorText(), c.error);
        EXPECT_EQ(text("local-birth-error"), c.error);
        EXPECT_FALSE(model->hasDate());
    }
    // Thai and Western digits may be mixed in one entry: "๑๕" is read as 15, and 2568 - 543 gives
    // 2025. The entry checks the range only, so a date a few months back is accepted here and its
    // age is left to the gate.
    enterLocal(QStringLiteral("๑๕"), 1, QStringLiteral("2568"));
    EXPECT_EQ(model->chosenDate(), QDate(2025, 1, 15));
    EXPECT_EQ(text("birth-date-input"), QStringLiteral("15 มกราคม พ.ศ. 2568"));
}

TEST_F(AgeGateScreen, ARefusedFirstSaveTurnsToTheStorageFormAndARetryLeadsOn)
{
    show("en", "AgeGatePage { onboarding: true }");
    AgeGatePageModel *model = pageModel();
    ASSERT_NE(model, nullptr);
    model->setChosenDate(QDate(1990, 5, 1));
    // Writes start failing only after the gate has loaded, so it is the save, not the load, that
    // makes the storage unavailable.
    preferences_.setFailWrites(true);
    click("birth-date-continue");
    EXPECT_EQ(gate_->access(), AgeAccess::unavailable);
    EXPECT_EQ(text("age-gate-title"), QStringLiteral("Storage unavailable"));
    EXPECT_EQ(text("age-gate-retry"), QStringLiteral("Retry"));
    EXPECT_EQ(item("age-gate-icon")->property("iconName").toString(), QStringLiteral("info"));
    // The entry input no longer exists, whereas the progress line is still there and only hidden.
    EXPECT_EQ(item("birth-date-input"), nullptr);
    EXPECT_FALSE(item("onboarding-progress")->isVisible());

    // A retry that fails again keeps the storage form; one with a working store saves the date.
    click("age-gate-retry");
    EXPECT_EQ(gate_->access(), AgeAccess::unavailable);
    preferences_.setFailWrites(false);
    click("age-gate-retry");
    EXPECT_EQ(gate_->access(), AgeAccess::allowed);
    // The date was given once, before the first failure, so the page must have held on to it
    // through both refused saves.
    EXPECT_EQ(gate_->birthDate(), QDate(1990, 5, 1));
    EXPECT_FALSE(model->busy());
}

TEST_F(AgeGateScreen, ACorrectionClosesWhenAllowedAndReturnsToTheFirstRouteWhenBlocked)
{
    storeBirthDate(kToday.addYears(-20));
    // The first page gets another objectName so that "ageGatePage" finds only the correction above
    // it.
    show("en", "AgeGatePage { objectName: 'firstRoute' }");
    EXPECT_EQ(text("age-gate-title"), QStringLiteral("What is your date of birth?"));

    struct Case {
        int years;
        int depth;
        const char *firstTitle;
    };
    // Age 30 is allowed and closes only the correction; the test then pops the settings itself,
    // which brings the depth to 1. Age 10 is blocked and must drop the settings as well, straight
    // to depth 1. That row has to come last, since it leaves the gate blocked.
    for (const Case c : {Case{30, 1, "What is your date of birth?"}, Case{10, 1, "Wendloper is unavailable"}}) {
        SCOPED_TRACE(c.years);
        // Settings over the first route, and the correction over the settings.
        auto *settings = new QQuickItem(stack_);
        QVariant pushed;
        // pushPage is a function defined in QML, so its argument and its result both pass as
        // QVariant.
        QMetaObject::invokeMethod(stack_, "pushPage", Q_RETURN_ARG(QVariant, pushed),
                                  Q_ARG(QVariant, QVariant::fromValue(settings)));
        bool closed = false;
        openCorrection("firstRoute", closed);
        ASSERT_EQ(depth(), 3);
        AgeGatePageModel *model = pageModel();
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(model->correction());
        // The first route is a page of its own: the correction's controls are looked up in it.
        QQuickItem *correction = item("ageGatePage");
        EXPECT_TRUE(model->showsAppBar());
        EXPECT_FALSE(model->hasDate()) << "the stored date is not filled in";
        model->setChosenDate(kToday.addYears(-c.years));
        settle();
        QQuickItem *continueButton = findItem(correction, QStringLiteral("birth-date-continue"));
        ASSERT_NE(continueButton, nullptr);
        ASSERT_TRUE(continueButton->isEnabled());
        QMetaObject::invokeMethod(continueButton, "clicked");
        settle();
        // `closed` is set by the detached coroutine, which may need more turns of the event loop
        // than settle() gives it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 2000));
        if (c.years == 30) {
            // Allowed: back to the settings page.
            EXPECT_EQ(depth(), 2);
            QVariant popped;
            QMetaObject::invokeMethod(stack_, "popPage", Q_RETURN_ARG(QVariant, popped));
            settle();
        }
        EXPECT_EQ(depth(), c.depth);
        // The first route uses the same gate, so after the second row it shows the blocked title
        // without having been opened again.
        EXPECT_EQ(text("age-gate-title"), QString::fromLatin1(c.firstTitle));
        // The closed page is gone before the next one opens.
        EXPECT_TRUE(QTest::qWaitFor([&] { return item("ageGatePage") == nullptr; }, 2000));
    }
    // A 10-year-old's blocked form offers no way out.
    EXPECT_EQ(item("birth-date-reset"), nullptr);
}

TEST_F(AgeGateScreen, BackClosesACorrectionOnlyWhileAllowedAndIdle)
{
    storeBirthDate(kToday.addYears(-20));
    show("en", "Item { objectName: 'settings' }");
    bool closed = false;
    openCorrection("settings", closed);
    ASSERT_EQ(depth(), 2);
    AgeGatePageModel *model = pageModel();
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(model->backAllowed());
    click("age-gate-back");
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 2000));
    EXPECT_EQ(depth(), 1);
}

TEST_F(AgeGateScreen, ALockedDateOpensTheResetDialogThatOnlyItsActionsClose)
{
    storeBirthDate(kToday.addYears(-14));
    show("en", "Item { objectName: 'settings' }");
    // Guards the setup: a 14-year-old's stored date is locked, whereas the 20-year-old's in the
    // tests above could be corrected on a page.
    ASSERT_TRUE(gate_->birthDateLocked());
    bool closed = false;
    openCorrection("settings", closed);
    EXPECT_EQ(depth(), 1) << "no page is pushed for a locked date";
    ASSERT_NE(item("confirm-birth-date-reset"), nullptr);
    // Only the first 30 characters are compared, which end inside the application's name; the rest
    // of the explanation may change freely.
    EXPECT_EQ(text("birth-date-reset-explanation").left(30), QStringLiteral("To enter another date, Wendlop"));

    // A tap outside leaves it open.
    QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(5, 5));
    settle();
    ASSERT_NE(item("confirm-birth-date-reset"), nullptr);
    EXPECT_FALSE(closed);

    // A refused request shows the storage text and keeps the dialog.
    preferences_.setFailWrites(true);
    click("confirm-birth-date-reset");
    // The request has to be written to the store before the services are replaced, so a refused
    // write must leave the count at zero.
    EXPECT_EQ(replacement_->replacements, 0);
    EXPECT_EQ(text("birth-date-reset-error"),
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    preferences_.setFailWrites(false);
    click("confirm-birth-date-reset");
    EXPECT_EQ(replacement_->replacements, 1);
    // The pending mark is still set because the fake only counts the replacement and nothing here
    // goes on to carry out the reset. For the same reason the dialog is still open and can be
    // cancelled below.
    EXPECT_TRUE(preferences_.value(QLatin1String(LocalDataReset::kPendingKey)).toBool());
    EXPECT_EQ(text("birth-date-reset-error"), QString());

    click("cancel-birth-date-reset");
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 2000));
}

TEST_F(AgeGateScreen, TheBlockedFormOffersTheResetOnlyForAnInvalidRecord)
{
    // A record the gate cannot decode blocks the page just as a too young age does, but here
    // starting over is offered.
    preferences_.put(QString::fromLatin1(DeviceAgeRecordStore::kKey), QStringLiteral("not a date"));
    show("en", "AgeGatePage {}");
    EXPECT_EQ(gate_->access(), AgeAccess::blocked);
    EXPECT_EQ(text("age-gate-title"), QStringLiteral("Wendloper is unavailable"));
    EXPECT_EQ(text("age-gate-body"), QStringLiteral("This profile cannot use Wendloper."));
    EXPECT_EQ(text("birth-date-reset"), QStringLiteral("Erase and start over"));
    click("birth-date-reset");
    click("confirm-birth-date-reset");
    EXPECT_EQ(replacement_->replacements, 1);
}

} // namespace
} // namespace wendloper
