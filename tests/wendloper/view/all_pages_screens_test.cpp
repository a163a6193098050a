// The pages the program pushes, opened through their routes (or their page files where the program
// builds them in QML) on whole nodes of the mesh lab: a PNG of each in the light and the dark
// appearance, in English and in Arabic, and in Arabic nothing on the page that keeps to the left.
#include "model/device.h"
#include "platform/asset_bundle.h"
#include "testing/fake_save_dialog.h"
#include "view/pages/app_invitation/app_invitation_page_model.h"
#include "view/pages/app_invitation/app_invitation_route.h"
#include "view/pages/area/public_area_page.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/contacts/contacts_route.h"
#include "view/pages/diagnostics/diagnostics_route.h"
#include "view/pages/diagnostics/self_test_route.h"
#include "view/pages/groups/group_actions.h"
#include "view/pages/pairing/in_person_route.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/pages/safety/arrival_check_ins.h"
#include "view/pages/settings/legal_documents.h"
#include "wendloper/view/contacts_stack.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include <QMessageLogContext>

#include <gtest/gtest.h>

#include <functional>

namespace wendloper {
namespace {

using namespace std::chrono_literals;

// A page model that could not attach to its services logs at critical level and leaves its page
// empty: such a picture shows nothing of the page. Records those lines while it lives.
class CriticalWatch {
public:
    CriticalWatch() { previous_ = qInstallMessageHandler(&record); }
    ~CriticalWatch() { qInstallMessageHandler(previous_); }
    static inline QStringList lines;

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtCriticalMsg || type == QtFatalMsg) {
            lines << QString::fromLatin1(context.category ? context.category : "") + QStringLiteral(": ") + message;
        }
        if (previous_) {
            previous_(type, context, message);
        }
    }
    static inline QtMessageHandler previous_ = nullptr;
};

void openUrl(TestNode &self, const char *page)
{
    self.ui.open(qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/%1.qml").arg(QLatin1String(page)),
                                QString::fromLatin1(page)));
}

struct PageCase {
    const char *name;
    std::function<void(TestNode &self, const Device &peer)> open;
};

const PageCase kPages[] = {
    {"chat", [](TestNode &self, const Device &peer) { openChat(self.ui, peer); }},
    {"groups", [](TestNode &self, const Device &) { openGroups(self.ui); }},
    {"create_group", [](TestNode &self, const Device &) { openCreateGroup(self.ui); }},
    {"in_person_add", [](TestNode &self, const Device &) { openInPersonAdd(self.ui); }},
    {"trusted_devices", [](TestNode &self, const Device &) { openTrustedDevices(self.ui); }},
    {"blocked_users", [](TestNode &self, const Device &) { openBlockedUsers(self.ui); }},
    {"diagnostics", [](TestNode &self, const Device &) { openDiagnostics(self.ui); }},
    {"self_test", [](TestNode &self, const Device &) { showSelfTest(self.ui); }},
    {"legal_terms", [](TestNode &self, const Device &) { openLegalDocuments(self.ui, QStringLiteral("terms")); }},
    {"legal_privacy",
     [](TestNode &self, const Device &) { openLegalDocuments(self.ui, QStringLiteral("privacy")); }},
    {"arrival_check_ins", [](TestNode &self, const Device &) { openArrivalCheckIns(self.ui); }},
    {"emergency",
     [](TestNode &self, const Device &) {
         self.ui.open(qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/safety/EmergencyPage.qml"),
                                     QStringLiteral("emergency page"), {{QStringLiteral("standalone"), true}}));
     }},
    {"public_area",
     [](TestNode &self, const Device &) {
         self.ui.open(qmlPageBuilder(QString::fromLatin1(kPublicAreaPageUrl), QStringLiteral("The public area page"),
                                     {{QStringLiteral("embedded"), false}}));
     }},
    {"app_invitation",
     [](TestNode &self, const Device &) { openAppInvitationPage(self.ui, AppInvitationIntent::share); }},
    {"community", [](TestNode &self, const Device &) { openUrl(self, "safety/CommunityPage"); }},
    {"baby_monitor", [](TestNode &self, const Device &) { openUrl(self, "monitor/BabyMonitorPage"); }},
    {"monitor_recordings", [](TestNode &self, const Device &) { openUrl(self, "monitor/MonitorRecordingsPage"); }},
    {"bitchat_room", [](TestNode &self, const Device &) { openUrl(self, "bitchat/BitchatRoomPage"); }},
    {"welcome", [](TestNode &self, const Device &) { openUrl(self, "onboarding/Welcome"); }},
    {"around_me", [](TestNode &self, const Device &) { openUrl(self, "home/AroundMePage"); }},
    {"licences", [](TestNode &self, const Device &) { openUrl(self, "settings/LicensePage"); }},
};

// Two nodes that know each other, one on an English screen and one on an Arabic screen.
class AllPagesScreens : public test::MeshScreenLab {
public:
    static constexpr int en = test::a;
    static constexpr int ar = test::b;

    void SetUp() override
    {
        recorders = true;
        for (const char16_t *locale : {u"en", u"ar"}) {
            AppServices &services = addWithScreen(false, locale).services();
            test::addMessagesController(services, time);
            // What the connection health page reads beside the node's transport.
            services.add(unowned(recorder(size() - 1)));
            services.add<SaveDialog>(std::make_shared<FakeSaveDialog>());
            // The legal documents, from the program's resources.
            services.add<AssetBundle>(std::make_shared<ResourceAssetBundle>());
        }
        hubLink(en, ar);
        ASSERT_TRUE(meshPair(en, ar));
    }
    void TearDown() override { hub->disconnect(hubLinkId(en, ar)); }

    // The other node as the contact list holds it.
    Device peerOf(int at) { return listedContact(at == en ? ar : en); }
    bool onTop(int at) { return pushedOnTop(at); }
    void back(int at)
    {
        QMetaObject::invokeMethod(screen(at).item("navigator"), "popToFirst");
        ASSERT_TRUE(workUntil([&] { return screen(at).depth() == 1 && !screen(at).pushing(); }));
    }
};

TEST_F(AllPagesScreens, EachPageInLightDarkAndArabicReadsRightToLeft)
{
    const CriticalWatch watch;
    for (const PageCase &page : kPages) {
        SCOPED_TRACE(page.name);
        CriticalWatch::lines.clear();
        for (int at : {en, ar}) {
            page.open(node(at), peerOf(at));
            ASSERT_TRUE(onTop(at)) << "the page did not open";
            test::grabPageModes(*screen(at).window, *screen(at).engine, QString::fromLatin1(page.name),
                                at == en ? QStringLiteral("en") : QStringLiteral("ar"));
        }
        EXPECT_TRUE(CriticalWatch::lines.isEmpty()) << CriticalWatch::lines.join(QLatin1Char('\n')).toStdString();
        for (int at : {en, ar}) {
            back(at);
        }
    }
    for (int at : {en, ar}) {
        for (const AppError &error : node(at).errors().recentErrors()) {
            ADD_FAILURE() << "node " << at << ": " << error.message.toStdString();
        }
    }
}

} // namespace
} // namespace wendloper
