// The recordings screen over a list controller reading scripted pages: the cards with Play only for
// a finished recording, Show more until the last page, the unreadable note, and the empty note.
#include "view/pages/monitor/monitor_recordings_page.h"

#include "controller/qml_module.h"
#include "l10n/generated/app_localizations.h"
#include "service/messaging/message_history_guards.h"
#include "service/monitor/monitor_recordings_controller.h"
#include "view/widgets/babyphone/recording_labels.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;

namespace {

// The index decides both id and age: index 0 ends in A, index 1 ends in B and is 60,000,000
// microseconds, one minute, older. The same arguments give the same id, so a test can build a
// recording again to compare with it.
MonitorRecording recordingAt(int index, MonitorRecordingState state)
{
    MonitorRecordingFields fields;
    fields.id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAA%1").arg(QChar(u'A' + index));
    fields.account = QStringLiteral("me");
    fields.peer = QStringLiteral("baby");
    fields.createdAt = MonitorRecordingTime(std::chrono::microseconds(1'767'000'000'000'000 - index * 60'000'000LL));
    fields.reservedBytes = 1000;
    fields.state = state;
    // A pending recording keeps the default size, duration and digest; the other states get the
    // values of a closed file.
    if (state != MonitorRecordingState::pending) {
        fields.bytes = 900;
        fields.closedBytes = 900;
        fields.durationMs = 3000;
        fields.sha256 = QString(64, u'a');
    }
    return MonitorRecording(fields);
}

class MonitorRecordingsPageTest : public ::testing::Test {
protected:
    // Qt Quick Controls takes its style when the first controls are loaded, so this runs once
    // before any test creates a page.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        // As the application's engine: the module's own QML types are importable from every folder.
        ensureAppQmlModule(engine);
        QQmlComponent component(&engine);
        // The source is inline; the URL names it in error messages and is the base for resolving
        // relative references.
        component.setData("import QtQuick\nimport Wendloper\nMonitorRecordingsPage { width: 420; height: 760 }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/monitor_recordings_page_test.qml")));
        // If creation or the cast fails, root is null and the assertion below prints the
        // component's errors.
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        ASSERT_TRUE(root) << component.errorString().toStdString();
        // A raw pointer read from the page, so it is not used after root is reset.
        model = qobject_cast<MonitorRecordingsPage *>(root->property("model").value<QObject *>());
        ASSERT_TRUE(model);
    }
    void TearDown() override
    {
        // The page goes first, while the controller it was attached to still exists. The
        // controller then closes before the guards, because it was given their address. It is null
        // when a test never got as far as attach.
        root.reset();
        if (controller)
            run(controller->onClose());
        run(guards.close());
    }

    // Pages of one recording each over `recordings`, `unreadable` unreadable rows on each.
    void attach(std::vector<MonitorRecording> recordings, int unreadable)
    {
        // The controller gets a reader in place of a real source. The reader holds its own copies
        // of the list and the count, so it can be called again after attach has returned.
        controller = std::make_shared<MonitorRecordingsController>(
            [] { return true; }, nullptr, &guards,
            [recordings, unreadable](std::optional<QString> cursor) -> QCoro::Task<MonitorRecordingPage> {
                // The cursor is the next index as text, and none means the first page. With two
                // recordings the first read returns index 0 and cursor "1"; the read for "1"
                // returns index 1 and no cursor, which ends the list.
                const int index = cursor ? cursor->toInt() : 0;
                MonitorRecordingPage page;
                // For an empty list index 0 is already out of range, so the page stays without
                // recordings instead of at() throwing.
                if (index < int(recordings.size()))
                    page.recordings = {recordings.at(std::size_t(index))};
                page.unreadable = unreadable;
                if (index + 1 < int(recordings.size()))
                    page.cursor = QString::number(index + 1);
                co_return page;
            });
        controller->onInit();
        model->attach(controller, lookupAppLocalizations(u"en"), QStringLiteral("en"));
        // Not loading is also true of a controller that has not started, so a loaded page is
        // required too. A failed assertion here leaves attach only, not the test that called it.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !controller->loading() && controller->pagesLoaded() > 0; }, 60000));
        wendl::test::settle();
    }

    QObject *item(const char *name) const { return root->findChild<QObject *>(QString::fromLatin1(name)); }
    // A name without an item counts as not shown, which also keeps the property from being read
    // through a null pointer.
    bool shown(const char *name) const
    {
        QObject *found = item(name);
        return found && found->property("visible").toBool();
    }
    // Delegates hang in the item tree only.
    static void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &out)
    {
        // The item itself is tested before its children, so matches come out in depth-first order
        // and the starting item can be one of them. findChild would follow QObject parents
        // instead.
        if (item->objectName() == name)
            out.append(item);
        for (QQuickItem *child : item->childItems())
            collect(child, name, out);
    }
    // Hidden buttons are returned as well; the caller filters them by visibility.
    QList<QQuickItem *> playButtons() const
    {
        QList<QQuickItem *> out;
        collect(root.get(), QStringLiteral("monitor-recording-play"), out);
        return out;
    }

    // Members are destroyed in reverse order, so the engine outlives the root item created with
    // it, and the guards outlive the fixture's hold on the controller.
    QQmlEngine engine;
    std::unique_ptr<QQuickItem> root;
    MonitorRecordingsPage *model = nullptr;
    MessageHistoryGuards guards;
    std::shared_ptr<MonitorRecordingsController> controller;
};

} // namespace

TEST_F(MonitorRecordingsPageTest, CardsPlayOnlyFinishedRecordingsAndShowMoreReadsUntilTheLastPage)
{
    // The two recordings make two pages: the ready one is loaded here, and the pending one waits
    // behind Show more. Each page also reports one unreadable row, so the note is due at once.
    attach({recordingAt(0, MonitorRecordingState::ready), recordingAt(1, MonitorRecordingState::pending)}, 1);
    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");

    EXPECT_EQ(model->rows().size(), 1);
    EXPECT_TRUE(shown("monitor-recordings-more"));
    EXPECT_TRUE(item("monitor-recordings-more")->property("enabled").toBool());
    EXPECT_EQ(item("monitor-recordings-unreadable")->property("text").toString(), texts->babyMonitorRecordUnreadable());
    EXPECT_FALSE(shown("monitor-recordings-empty"));
    EXPECT_FALSE(shown("monitor-recordings-failure"));
    // Each row is the shared recording card: its date heads it without a peer name.
    QList<QQuickItem *> rows;
    collect(root.get(), QStringLiteral("monitor-recording-row"), rows);
    ASSERT_EQ(rows.size(), 1);
    auto *heading = rows.at(0)->findChild<QObject *>(QStringLiteral("recordingSummaryDate"));
    ASSERT_TRUE(heading);
    // The expected heading is built with no peer name and the same locale as the page, so the card
    // has to use the shared summary in the same way.
    EXPECT_EQ(heading->property("text").toString(),
              recordingSummary(recordingAt(0, MonitorRecordingState::ready), std::nullopt, QStringLiteral("en"), *texts)
                  .heading);

    // The spy is set up before any press, so it counts every request made from here on.
    QSignalSpy played(model, &MonitorRecordingsPage::playRequested);
    ASSERT_TRUE(QMetaObject::invokeMethod(item("monitor-recordings-more"), "clicked"));
    // The second row may be there before loading has ended, so both are awaited before Show more
    // is checked.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return model->rows().size() == 2 && !controller->loading(); }, 60000));
    wendl::test::settle();
    EXPECT_FALSE(shown("monitor-recordings-more"));

    // The ready recording's Play is shown and passes its id on; the pending one has none.
    int visiblePlays = 0;
    // This works whether the pending row has a hidden Play button or none: only visible buttons
    // are counted and pressed.
    for (QQuickItem *button : playButtons()) {
        if (!button->isVisible())
            continue;
        ++visiblePlays;
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    }
    EXPECT_EQ(visiblePlays, 1);
    ASSERT_EQ(played.size(), 1);
    EXPECT_EQ(played.at(0).at(0).toString(), recordingAt(0, MonitorRecordingState::ready).id());
    // A recording that cannot play is not passed on, whatever the screen asks.
    model->play(recordingAt(1, MonitorRecordingState::pending).id());
    // The count is still the one from the button press, so the direct call with the pending id
    // emitted nothing.
    EXPECT_EQ(played.size(), 1);
}

TEST_F(MonitorRecordingsPageTest, AnEmptyListSaysSoWithoutShowMore)
{
    // The reader still answers with one page, without rows or cursor. That page ends the wait in
    // attach and leaves the empty note without Show more.
    attach({}, 0);
    EXPECT_EQ(item("monitor-recordings-empty")->property("text").toString(),
              lookupAppLocalizations(u"en")->babyMonitorNoRecordings());
    EXPECT_TRUE(shown("monitor-recordings-empty"));
    EXPECT_FALSE(shown("monitor-recordings-more"));
    EXPECT_FALSE(shown("monitor-recordings-unreadable"));
    EXPECT_FALSE(shown("monitor-recordings-progress"));
}
