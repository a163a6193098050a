// Sheets and dialogs in the program's frame: in Arabic they read right to left like the page
// under them (their rows, their text and the order of their buttons), with PNGs in the light and
// dark appearances and in Arabic for a person to look at.
#include "controller/app_service_context.h"
#include "controller/theme_controller.h"
#include "l10n/local_birth_calendar.h"
#include "service/core/app_services.h"
#include "view/pages/onboarding/local_birth_date_dialog.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/popup_surface.h"
#include "wendloper/view/stack_window_fixture.h"

#include "support/async_test_support.h"

#include <QTest>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

// One row of the table. The members from `over` on may be left out, but a row that needs only
// `prepare` must still write a null `over` before it. `first` and `second` are set together or
// both left null, because the test looks at `first` alone to decide whether to compare the
// buttons. `name` also ends up in the test's name and in the picture's file name, so it must stay
// unique once its dashes have become underscores.
struct PopupCase {
    const char *name;
    // Declares the popup on the first page, with what it shows.
    QByteArray qml;
    // The popup's objectName, and two buttons that sit start then end in English.
    const char *popup;
    const char *first;
    const char *second;
    // The popup it opens over, open first.
    const char *over = nullptr;
    // What its page sets up before it opens.
    void (*prepare)(QObject &popup) = nullptr;
};

// The Solar Hijri calendar's fields, as the age gate sets them up for Persian.
void persianFields(QObject &popup)
{
    // The fields are Persian whatever locale the window is shown in, so the English and the Arabic
    // passes both lay out the same calendar. The model is looked up among the popup's child
    // objects, which is why this can only run once the popup has been made.
    const AppLocale persian(u"fa");
    popup.findChild<LocalBirthDateDialogModel *>()->setUp(*LocalBirthCalendar::of(persian), QDate(1905, 6, 1),
                                                          QDate(2025, 6, 1), std::nullopt, persian);
}

// What the popups show: a contact and a group with Latin names, which a mirrored row must still
// set at its start, and texts long enough to wrap.
#define WENDL_ROWS "[{ id: 'g1', key: 'c1', name: 'Node-B', members: 'Amina, Node-C', group: false, checked: true }," \
                   " { id: 'g2', key: 'g2', name: 'Hikers', members: 'Node-B, Node-C', group: true, checked: false }]"

// A trip to two of them, with its review.
#define WENDL_ARRIVAL                                                                                                  \
    "QtObject { property var recipients: " WENDL_ROWS ";"                                                             \
    " property var chips: [{ minutes: 30, label: '30 min', selected: true }, { minutes: 60, label: '1 h', selected: false }];" \
    " property string duration: '30'; property string durationHint: ''; property string durationError: '';"         \
    " property string note: ''; property string noteError: ''; property string emptyHint: ''; property string error: '';" \
    " property bool previewEnabled: true; property bool previewing: false; property bool sending: false;"             \
    " property var review: ({ duration: '30 min', note: 'Back by the lake path', targets: " WENDL_ROWS ","            \
    " requirements: [], consent: '' });"                                                                               \
    " signal closeRequested(); signal changed(); function cancel() {} function answerReview(yes) {} }"

// A message with a place, to a contact (or an SOS to people nearby).
#define WENDL_LOCATION(sos)                                                                                            \
    "QtObject { property bool sosForm: " sos "; property bool publicSos: " sos "; property bool compact: false;"        \
    " property bool buttonsAbove: false; property bool canChooseRecipients: " sos ";"                                  \
    " property bool canEnterCoordinates: true; property bool coordinatesInvalid: false; property bool counting: false;" \
    " property string countdownSample: '10'; property bool hasPosition: true; property string latitude: '';"          \
    " property string longitude: ''; property bool learnMoreExpanded: false; property int maximumLength: 500;"        \
    " property string messageText: ''; property string positionCoordinates: '48.85661, 2.35222';"                     \
    " property string recipientLabel: 'Node-B'; property string recipientLine: 'Node-B';"                             \
    " property bool sendEnabled: true; property string sendLabel: Localization.texts.expressSend;"                    \
    " property bool typingCoordinates: false; property bool windowShown; property bool windowActive;"               \
    " signal closeRequested();"                                                \
    " function measure(a, b, c) {} function shown() {} function cancel() {} function fieldTapped() {} }"

// Popups that read a model get a plain QtObject with the properties, signals and functions they
// use, so no service has to supply the data. One QML text can serve two rows:
// ArrivalCreationDialog is mounted both for itself and for its review, and only `popup` and `over`
// differ. Months in a QML Date count from zero, so new Date(1905, 5, 1) is 1 June 1905, the same
// first day that persianFields gives. The row macros are string literals joined in by the
// preprocessor, so they are needed only up to the end of this table.
const PopupCase kPopups[] = {
    {"new-sheet", "NewConversationSheet { groupsShown: true }", "new-conversation-sheet", nullptr, nullptr},
    {"date-picker",
     "TextDatePicker { pickerTitle: Localization.texts.birthDateLabel; unreadableText: 'e.g. 02032001';"
     " firstDate: new Date(1905, 5, 1); lastDate: new Date(2025, 5, 1) }",
     "textDatePicker", "date-picker-cancel", "date-picker-ok"},
    {"alert", "AlertDialogBox { title: Localization.texts.safetyTitle; text: Localization.texts.safetyNoGroups }", "alertDialogBox",
     nullptr, nullptr},
    {"no-groups", "SafetyNoGroupsDialog {}", "safetyNoGroupsDialog", "safetyNoGroupsCancel", "safetyNoGroupsOpen"},
    {"area-confirm", "AreaConfirmDialog { title: Localization.texts.updateAction; text: Localization.texts.sosPublicNotice }",
     "areaConfirmDialog", "areaConfirmCancel", "areaConfirmContinue"},
    {"confirm-end", "ConfirmEndDialog { title: Localization.texts.confirm; message: Localization.texts.sosPublicNotice }",
     "confirmEndDialog", "confirm-end-cancel", "confirm-end-confirm"},
    {"update-choice",
     "UpdateChoiceDialog { entries: [{ status: 1, label: Localization.texts.updateAddInfo, icon: 'edit', name: 'info' }] }",
     "updateChoiceDialog", nullptr, nullptr},
    {"info-update", "InfoUpdateDialog {}", "infoUpdateDialog", "infoUpdateCancel", "infoUpdateSend"},
    {"large-file-consent",
     "FileReceiveConsentDialog { fileName: 'holiday-video.mp4'; fileSize: 734003200; isVideo: true;"
     " consentText: Localization.message('largeFileConsent', ['700 MB']) }",
     "fileReceiveConsentDialog", "consent-cancel", "consent-receive"},
    {"original-video", "OriginalVideoDialog {}", "originalVideoDialog", "video-cancel", "video-send"},
    {"file-error", "FileErrorDialog { title: Localization.texts.fileLabel; text: 'holiday-video.mp4' }", "fileErrorDialog",
     nullptr, nullptr},
    {"birth-date-reset", "BirthDateResetDialog {}", "birthDateResetDialog", "cancel-birth-date-reset",
     "confirm-birth-date-reset"},
    {"local-birth-date", "LocalBirthDateDialog {}", "localBirthDateDialog", "local-birth-cancel", "local-birth-ok", nullptr,
     persianFields},
    {"pairing-choice",
     "PairingChoiceDialog { title: Localization.texts.inPersonAddTitle; text: Localization.texts.sosPublicNotice;"
     " choices: [{ label: Localization.texts.cancel, answer: 'no' },"
     " { label: Localization.texts.continueLabel, answer: 'yes', filled: true }] }",
     "pairing-choice-dialog", "pairing-choice-no", "pairing-choice-yes"},
    {"emergency-recipient", "EmergencyRecipientDialog { rows: " WENDL_ROWS " }", "emergencyRecipientDialog", nullptr, nullptr},
    {"report", "ReportDialog {}", "reportDialog", "report-cancel", "report-submit"},
    {"recording-action",
     "RecordingActionDialog { action: Localization.texts.confirm; message: Localization.texts.sosPublicNotice }",
     "recordingActionDialog", nullptr, nullptr},
    {"safety-chooser",
     "SafetyChooserDialog { model: QtObject { property var rows: " WENDL_ROWS "; property bool confirmEnabled: true;"
     " property bool configureOnly: false; signal closeRequested(); function cancel() {} } }",
     "safetyChooserDialog", "safetyChooserCancel", "safetyChooserConfirm"},
    {"safety-notice", "SafetyNoticeDialog { lines: [Localization.texts.safetyNoGroups, 'Node-B'] }", "safetyNoticeDialog",
     nullptr, nullptr},
    {"safety-pending", "SafetyPendingDialog {}", "safetyPendingDialog", "safetyPendingAbandon", "safetyPendingRetry"},
    {"sos-pending",
     "SosPendingDialog { model: QtObject { property var rows: [{ id: 1, name: 'Node-B', status: Localization.texts.retryAction }];"
     " property bool storageNotice: false; property bool retryEnabled: true } }",
     "sosPendingDialog", "sos-pending-close", "sos-pending-retry"},
    {"sos-recipients",
     "SosRecipientsDialog { model: QtObject { property var rows: " WENDL_ROWS "; property bool nearby: true;"
     " property bool confirmEnabled: true; signal closeRequested(); function cancel() {} } }",
     "sosRecipientsDialog", "sosRecipientsCancel", "sosRecipientsConfirm"},
    {"hotspot-network",
     "HotspotNetworkDialog { title: Localization.texts.safetyTitle; text: Localization.texts.sosPublicNotice;"
     " cancelLabel: Localization.texts.cancel; acceptLabel: Localization.texts.continueLabel }",
     "hotspot-network-dialog", "hotspot-dialog-cancel", "hotspot-dialog-accept"},
    {"clear-history",
     "ClearHistoryDialog { model: QtObject { property string clearExplanation: Localization.texts.sosPublicNotice;"
     " property bool clearing: false } }",
     "clearHistoryDialog", "clearHistoryCancel", "clearHistoryConfirm"},
    {"outdoor-safety", "OutdoorSafetyDialog {}", "outdoorSafetyDialog", nullptr, nullptr},
    {"privacy", "PrivacyDialog {}", "privacyDialog", "privacyLegal", "privacyClose"},
    {"contact-confirm", "ContactConfirmDialog { title: Localization.texts.block_user; text: Localization.texts.sosPublicNotice }",
     "contactConfirmDialog", "contactConfirmCancel", "contactConfirmAccept"},
    {"group-confirm", "GroupConfirmDialog { title: Localization.texts.groupTitle; text: Localization.texts.sosPublicNotice }",
     "groupConfirmDialog", "groupConfirmCancel", "groupConfirmAccept"},
    {"sociable-block",
     "SociableBlockDialog { title: Localization.texts.block_user; text: Localization.texts.sosPublicNotice;"
     " hint: Localization.texts.anonymousBlockHint }",
     "sociableBlockDialog", "sociableBlockCancel", "sociableBlockAccept"},
    {"public-options",
     "PublicOptionsSheet { audience: 'Node-B'; aidEnabled: true; talkie: true; alertEnabled: true }", "publicOptionsSheet",
     nullptr, nullptr},
    {"filter", "FilterModal {}", "filterModal", "filterReset", "filterApply"},
    {"express-picker", "ExpressPicker {}", "expressPicker", nullptr, nullptr},
    {"aid-composer", "AidComposer {}", "aidComposer", nullptr, nullptr},
    {"connection-panel", "ConnectionPanel {}", "connectionPanel", nullptr, nullptr},
    {"arrival-creation", "ArrivalCreationDialog { model: " WENDL_ARRIVAL " }", "arrivalCreationDialog",
     "arrivalDialogCancel", "arrivalPreview"},
    {"arrival-review", "ArrivalCreationDialog { model: " WENDL_ARRIVAL " }", "arrivalReviewDialog", "arrivalReviewCancel",
     "arrivalSend", "arrivalCreationDialog"},
    {"express-public-confirmation", "ExpressPicker {}", "express-public-confirmation", nullptr, nullptr, "expressPicker"},
    {"meeting-point", "LocationMessageDialog { model: " WENDL_LOCATION("false") " }", "meetingPointDialog", nullptr, nullptr},
    {"sos-composer", "LocationMessageDialog { model: " WENDL_LOCATION("true") " }", "sosComposer", nullptr, nullptr},
    {"aid-category", "AidComposer {}", "aid-category-dialog", nullptr, nullptr, "aidComposer"},
};
#undef WENDL_LOCATION
#undef WENDL_ARRIVAL
#undef WENDL_ROWS

// GoogleTest finds this through the argument's namespace, so it must stay beside PopupCase.
// Without it a failure would print the parameter as raw bytes instead of the case's name.
void PrintTo(const PopupCase &c, std::ostream *out) { *out << c.name; }

// Each case gets its own fixture, but the test calls open() four times on it, so every call has to
// replace the window the last one left. What open() returns belongs to the current window and must
// not be kept across calls.
class MirroredPopups : public ::testing::TestWithParam<PopupCase> {
protected:
    // The order of these members matters: the scope is built on the services, and the screen is
    // destroyed first, while the scope its page was mounted with still exists.
    AppServices services;
    AppServiceContext scope{services};
    StackWindow screen;

    // The popup of the case, open in `locale`.
    QObject *open(const char16_t *locale, bool dark)
    {
        // Takes down the window of the pass before. On the first pass nothing has been mounted
        // yet, and the call is made all the same.
        screen.unmount();
        // Made once the window reads in its direction, as the program makes its popups.
        screen.mount(scope, "Loader { objectName: 'popupLoader'; anchors.fill: parent; active: false; sourceComponent: Component {\n" +
                                GetParam().qml + "\n} }",
                     locale);
        // The theme belongs to the screen's engine, so it can be reached only after mounting.
        // Nothing here switches back to light: the light Arabic pass comes after the dark English
        // one and relies on the new mount for its appearance. The transition is finished at once,
        // before the popup is made, so that no picture catches colours halfway.
        if (dark) {
            ThemeController *theme = ThemeController::of(*screen.engine);
            theme->setPlatformDark(true);
            theme->finishTransition();
        }
        // The loader is not asynchronous, so the popup exists as soon as this returns and the
        // lines below can look it up by name.
        screen.item("popupLoader")->setProperty("active", true);
        // Runs between making and opening, so the popup already has its content when it is first
        // laid out on screen.
        if (GetParam().prepare) {
            GetParam().prepare(*screen.object(GetParam().popup));
        }
        // The popup underneath comes first, and a null `over` is skipped. For arrival-review this
        // opens arrivalCreationDialog, waits for it, and then opens arrivalReviewDialog above it.
        for (const char *name : {GetParam().over, GetParam().popup}) {
            // Looked up inside the loop, not beforehand, so a popup that comes into being only
            // while the one under it opens is still found.
            QObject *popup = name ? screen.object(name) : nullptr;
            // `opened` turns true only when the enter transition has ended, unlike `visible`, so
            // positions and pictures are taken from a popup at rest. The wait also runs the event
            // loop that the transition needs.
            if (name && (!popup || !QMetaObject::invokeMethod(popup, "open") ||
                         !QTest::qWaitFor([&] { return popup->property("opened").toBool(); }))) {
                // Null stands for any of three failures: no object of that name, no open() to call
                // on it, or a popup that did not finish opening before the wait ran out.
                return nullptr;
            }
        }
        return screen.object(GetParam().popup);
    }
    // Scene coordinates let two buttons be compared even when they have different parents.
    // Mirroring moves items but does not flip their axes, so (0, 0) is the left edge in both
    // directions. The item must exist, which the test asserts before it calls this.
    double sceneX(const char *name) const { return screen.item(name)->mapToScene(QPointF(0, 0)).x(); }
};

TEST_P(MirroredPopups, InArabicThePopupReadsRightToLeftAndTurnsItsButtonOrder)
{
    const PopupCase &c = GetParam();
    // Four passes per popup: English light and dark, then Arabic light and dark. The code below
    // tells the locales apart by their first letter, so another locale starting with "a" would be
    // treated as Arabic.
    for (const char16_t *locale : {u"en", u"ar"}) {
        for (const bool dark : {false, true}) {
            const QString mode = locale[0] == u'a' ? (dark ? QStringLiteral("ar_dark") : QStringLiteral("ar"))
                                                   : (dark ? QStringLiteral("dark") : QStringLiteral("light"));
            SCOPED_TRACE(mode.toStdString());
            // A popup that fails to open ends the whole test here, so the passes after it are not
            // run for that case.
            ASSERT_NE(open(locale, dark), nullptr);
            wendl::test::settle();
            // Only for Arabic: in a left-to-right window the check would report that nothing shown
            // is mirrored. It walks the whole window, so the page behind the popup has to be
            // mirrored as well as the popups' overlay.
            if (locale[0] == u'a') {
                expectMirrored(*screen.window);
            }
            if (c.first) {
                ASSERT_TRUE(screen.item(c.first) && screen.item(c.second));
                // Compares two booleans. In English the first button must lie left of the second,
                // so true is expected. In Arabic the same pair must have changed places: with the
                // first at 200 and the second at 100, 200 < 100 is false, which is what is
                // expected there.
                EXPECT_EQ(sceneX(c.first) < sceneX(c.second), locale[0] == u'e');
            }
            // A copy, because replace() changes the string in place. The case "date-picker" in the
            // dark Arabic pass is saved as dialog_date_picker_ar_dark.png.
            QString name = QString::fromLatin1(c.name);
            screen.grab(QStringLiteral("dialog_%1_%2.png").arg(name.replace(u'-', u'_'), mode));
            expectOneSurface(*screen.window, *screen.engine, *screen.object(c.popup));
        }
    }
}

// The check itself: a Latin name left at the start of its own script in a mirrored page is found;
// the same name aligned to the layout's start, or inside a part that reads left to right on
// purpose, is not.
TEST(LeftHeldItems, FindsTextThatKeepsItsScriptsAlignmentAgainstTheLayout)
{
    AppServices services;
    AppServiceContext scope{services};
    // `found` is the exact number of findings. The width of 300 leaves "Node-B" far more than the
    // 2 pixels of slack the walk ignores. With no alignment declared, the label keeps the left of
    // its Latin script; a declared AlignLeft is turned to the right by mirroring and passes. An
    // empty field has no words, so only its cursor can count, when it stands left of 150. The last
    // row is skipped as a whole, because its Item turns mirroring off under a mirrored parent.
    const struct {
        const char *name;
        QByteArray qml;
        int found;
    } cases[] = {
        {"natural alignment", "Label { width: 300; text: 'Node-B' }", 1},
        {"aligned to the start", "Label { width: 300; text: 'Node-B'; horizontalAlignment: Text.AlignLeft }", 0},
        {"empty field", "TextField { width: 300 }", 1},
        {"empty field aligned to the start", "AppTextField { width: 300 }", 0},
        {"empty text area aligned to the start", "TextArea { width: 300; horizontalAlignment: Text.AlignLeft }", 0},
        {"a Latin name in a mirrored row", "NicknameText { width: 300; nickname: 'Node-B' }", 1},
        {"a Latin name at the row's start",
         "NicknameText { width: 300; nickname: 'Node-B'; horizontalAlignment: Text.AlignRight }", 0},
        {"left to right on purpose",
         "Item { width: 300; height: 40; LayoutMirroring.enabled: false\n"
         "  Label { width: 300; text: '192.168.1.10'; horizontalAlignment: Text.AlignLeft } }",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new screen for each case, gone before the next one is mounted, so no finding carries
        // over.
        StackWindow screen;
        screen.mount(scope, c.qml, u"ar");
        wendl::test::settle();
        // The count covers the whole window, so the rows that expect 0 also show that the page
        // around the item adds nothing of its own. The second walk, for the message, runs only
        // when the comparison fails.
        EXPECT_EQ(leftHeldItems(*screen.window).size(), c.found) << leftHeldItems(*screen.window).join(u'\n').toStdString();
    }
}

// Regression: the title band took its text as automatic rich text, so a name reaching a title
// drew its markup.
TEST(DialogTitle, IsPlainText)
{
    AppServices services;
    AppServiceContext scope{services};
    StackWindow screen;
    screen.mount(scope, "AppDialog { objectName: 'dialog'; title: '<b>Node-B</b>' }");
    // The header is read as a property of the dialog, which is never opened here. The value is
    // null if the header is missing or is not an item, hence the assertion before it is used.
    auto *header = screen.object("dialog")->property("header").value<QQuickItem *>();
    ASSERT_NE(header, nullptr);
    // This is the check that catches drawn markup: under automatic detection the tags would make
    // the title rich text, while its `text` property would still read the same. The line after it
    // shows that the tags are kept as typed, neither stripped nor escaped.
    EXPECT_EQ(header->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(header->property("text").toString(), QStringLiteral("<b>Node-B</b>"));
}

// Runs the fixture's test once per row of the table, so a new popup needs only a new row.
INSTANTIATE_TEST_SUITE_P(Popups, MirroredPopups, ::testing::ValuesIn(kPopups),
                         [](const ::testing::TestParamInfo<PopupCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and rejects duplicates, so the dashes are replaced in a copy:
                             // "new-sheet" becomes new_sheet.
                             QByteArray name(info.param.name);
                             name.replace('-', '_');
                             return name.toStdString();
                         });

} // namespace
} // namespace wendloper::test
