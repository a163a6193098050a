// The text-mode date picker and the toolkit labels it shows, in C++ and as the QML dialog.
#include "view/widgets/text_date_picker_model.h"

#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "view/widgets/toolkit_labels.h"

#include "support/printers.h"
#include "support/quick_items.h"

#include <QQmlComponent>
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

// The parse result is dereferenced unchecked, so each tag passed here has to be one that
// AppLocale::parse accepts.
AppLocale locale(const char *tag)
{
    return *AppLocale::parse(QString::fromLatin1(tag));
}

TEST(ToolkitLabels, EveryLocaleHasItsLabelsWithFallbacksForMalagasyAndShahmukhi)
{
    for (const AppLocale &supported : AppLocalizations::supportedLocales()) {
        SCOPED_TRACE(supported.name().toStdString());
        const ToolkitLabels &labels = ToolkitLabels::of(supported);
        EXPECT_FALSE(labels.cancel.isEmpty());
        EXPECT_FALSE(labels.ok.isEmpty());
        EXPECT_FALSE(labels.invalidDateFormat.isEmpty());
        EXPECT_FALSE(labels.dateOutOfRange.isEmpty());
        // English is left out because its label really is "Cancel"; for any other supported
        // language that word would mean the labels had fallen back to English.
        if (supported.languageCode != u"en") {
            EXPECT_NE(labels.cancel, QStringLiteral("Cancel"));
        }
    }
    const ToolkitLabels &english = ToolkitLabels::of(locale("en-US"));
    EXPECT_EQ(english.cancel, QStringLiteral("Cancel"));
    EXPECT_EQ(english.ok, QStringLiteral("OK"));
    EXPECT_EQ(english.invalidDateFormat, QStringLiteral("Invalid format."));
    EXPECT_EQ(english.dateOutOfRange, QStringLiteral("Out of range."));
    // These checks compare addresses, not texts: of() has to return the very same object for a
    // locale and its fallback, so an equal copy would fail.
    EXPECT_EQ(&ToolkitLabels::of(locale("mg")), &ToolkitLabels::of(locale("fr")));
    EXPECT_EQ(&ToolkitLabels::of(locale("pa-Arab")), &ToolkitLabels::of(locale("ur")));
    // The script decides here: pa-Arab shares the ur labels, while plain pa must not.
    EXPECT_NE(&ToolkitLabels::of(locale("pa")), &ToolkitLabels::of(locale("ur")));
    EXPECT_EQ(&ToolkitLabels::of(locale("pt-BR")), &ToolkitLabels::of(locale("pt")));
    EXPECT_EQ(&ToolkitLabels::of(locale("zh-CN")), &ToolkitLabels::of(locale("zh")));
    EXPECT_EQ(ToolkitLabels::of(locale("zh-TW")).ok, QStringLiteral("確定"));
    EXPECT_EQ(ToolkitLabels::of(locale("zh-Hant-HK")).ok, QStringLiteral("確定"));
    // The loop above rejects "Cancel" for every supported language but English, so this
    // expectation can only hold together with it while kk stays out of supportedLocales().
    EXPECT_EQ(ToolkitLabels::of(locale("kk")).cancel, QStringLiteral("Cancel"));
}

class TextDatePicker : public ::testing::Test {
protected:
    void SetUp() override
    {
        picker_.setFirstDate(QDate(1905, 6, 1));
        picker_.setLastDate(QDate(2025, 6, 1));
    }

    // The error shown for `entry`, empty when the date was picked (and recorded).
    QString confirm(const QString &entry)
    {
        // The entry is set before the spy exists, so the spy counts only signals sent by confirm()
        // itself. They must arrive before confirm() returns, because the count is read straight
        // afterwards.
        picker_.setEntry(entry);
        QSignalSpy picked(&picker_, &TextDatePickerModel::picked);
        const bool taken = picker_.confirm();
        EXPECT_EQ(taken, picked.size() == 1);
        // A refused entry resets the date to null, so a test can't mistake the date of an earlier
        // call for a new pick.
        lastPicked_ = taken ? picked.at(0).at(0).toDate() : QDate();
        return picker_.errorText();
    }

    TextDatePickerModel picker_;
    QDate lastPicked_;
};

TEST_F(TextDatePicker, TakesAReadableDateInRangeAndNamesWhyOthersAreNot)
{
    const std::shared_ptr<const AppLocalizations> english = lookupAppLocalizations(AppLocale(u"en"));
    // The example is built from the picker's own date texts, so it follows the same field order
    // that the picker reads.
    picker_.setUnreadableText(unreadableDateEntryText(*english, picker_.dateTexts()));
    EXPECT_EQ(picker_.unreadableText(), QStringLiteral("e.g. 02032001"));

    // Eight digits without separators are read month first: 02, 03, 2001 gives 3 February 2001.
    EXPECT_EQ(confirm(QStringLiteral("02032001")), QString());
    EXPECT_EQ(lastPicked_, QDate(2001, 2, 3));
    // A two-digit year counts as unreadable, not as out of range, and so does the empty entry
    // below.
    EXPECT_EQ(confirm(QStringLiteral("2/3/01")), QStringLiteral("e.g. 02032001"));
    EXPECT_EQ(confirm(QString()), QStringLiteral("e.g. 02032001"));
    // One day before the first date and, on the next line, one day after the last; the two bounds
    // themselves are accepted further down.
    EXPECT_EQ(confirm(QStringLiteral("05/31/1905")), QStringLiteral("Out of range."));
    EXPECT_EQ(confirm(QStringLiteral("06/02/2025")), QStringLiteral("Out of range."));
    EXPECT_EQ(confirm(QStringLiteral("06/01/1905")), QString());
    EXPECT_EQ(lastPicked_, QDate(1905, 6, 1));
    // The year-first form with dashes is taken as well, although the locale's own order starts
    // with the month.
    EXPECT_EQ(confirm(QStringLiteral("2025-06-01")), QString());
    EXPECT_EQ(lastPicked_, QDate(2025, 6, 1));

    // Without an example the toolkit's own text stands for an unreadable entry.
    picker_.setUnreadableText(QString());
    EXPECT_EQ(confirm(QStringLiteral("2/3/01")), QStringLiteral("Invalid format."));
}

TEST_F(TextDatePicker, FollowsTheToolkitLocaleForLabelsOrderAndTheInitialEntry)
{
    // Setting the initial date fills the entry without zero padding, so 3 February becomes
    // 2/3/2001.
    picker_.setInitialDate(QDate(2001, 2, 3));
    EXPECT_EQ(picker_.entry(), QStringLiteral("2/3/2001"));

    picker_.setLocale(locale("mg"));
    EXPECT_EQ(picker_.cancelLabel(), QStringLiteral("Annuler"));
    // Day first under this locale: 03, 02, 2001 is again 3 February, where the English order would
    // give 2 March.
    EXPECT_EQ(confirm(QStringLiteral("03022001")), QString());
    EXPECT_EQ(lastPicked_, QDate(2001, 2, 3));
    // 1 January reads the same in either order, so only the range can refuse this entry.
    EXPECT_EQ(confirm(QStringLiteral("01/01/1900")), QStringLiteral("Hors de portée."));

    picker_.setLocale(locale("fa"));
    picker_.setInitialDate(QDate(2004, 3, 20));
    EXPECT_EQ(picker_.entry(), QStringLiteral("۲۰۰۴/۳/۲۰"));
    // The picker has to read back the text it wrote itself, here year first and in Persian digits.
    EXPECT_EQ(confirm(picker_.entry()), QString());
    EXPECT_EQ(lastPicked_, QDate(2004, 3, 20));
    EXPECT_EQ(picker_.okLabel(), QStringLiteral("تأیید"));
}

// Key clicks go to the window, which hands them to the item with active focus, so the caller must
// focus the input first.
void typeInto(QQuickWindow *window, const char *text)
{
    for (const char *c = text; *c; ++c) {
        QTest::keyClick(window, *c);
    }
}

TEST(TextDatePickerDialog, TypedDateIsPickedThroughTheOkButton)
{
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlEngine engine;
    LocaleController::of(engine)->setLocale(AppLocale(u"en"));
    QQmlComponent component(&engine);
    // JavaScript months count from zero, so new Date(1905, 5, 1) is 1 June 1905, the same range as
    // in the fixture above.
    component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                      "ApplicationWindow { width: 480; height: 640; visible: true\n"
                      "  property alias picker: picker\n"
                      "  TextDatePicker { id: picker; pickerTitle: 'Date of birth'; unreadableText: 'e.g. 02032001'\n"
                      "    firstDate: new Date(1905, 5, 1); lastDate: new Date(2025, 5, 1) } }\n",
                      QUrl(QStringLiteral("qrc:/Wendloper/text_date_picker_test.qml")));
    // Declared after the engine, the root object is destroyed before it.
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    auto *window = qobject_cast<QQuickWindow *>(root.get());
    ASSERT_NE(window, nullptr);
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QObject *dialog = root->property("picker").value<QObject *>();
    ASSERT_NE(dialog, nullptr);
    // A QML date travels as a QDateTime at local midnight.
    QSignalSpy picked(dialog, SIGNAL(datePicked(QDateTime)));
    // The signature is looked up by name at run time. Without this check a mismatch would leave
    // the spy at zero and the "nothing picked" expectation below would pass for the wrong reason.
    ASSERT_TRUE(picked.isValid());
    QMetaObject::invokeMethod(dialog, "open");
    // A popup reports opened only once its enter transition has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }));

    QQuickItem *input = wendl::test::findItem(window->contentItem(), QStringLiteral("date-picker-input"));
    QQuickItem *ok = wendl::test::findItem(window->contentItem(), QStringLiteral("date-picker-ok"));
    QQuickItem *error = wendl::test::findItem(window->contentItem(), QStringLiteral("date-picker-error"));
    ASSERT_TRUE(input && ok && error);
    EXPECT_EQ(ok->property("text").toString(), QStringLiteral("OK"));

    input->forceActiveFocus();
    typeInto(window, "2/3/01");
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("2/3/01"));
    // Emits the button's signal directly, so neither its position nor mouse handling plays a part.
    QMetaObject::invokeMethod(ok, "clicked");
    EXPECT_EQ(error->property("text").toString(), QStringLiteral("e.g. 02032001"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(picked.size(), 0);

    // Clears the refused text, since the next keys would otherwise be added to 2/3/01.
    input->setProperty("text", QString());
    typeInto(window, "02032001");
    QMetaObject::invokeMethod(ok, "clicked");
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.at(0).at(0).toDateTime().date(), QDate(2001, 2, 3));
    // The dialog stays visible while its exit transition runs, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }));
}

} // namespace
} // namespace wendloper
