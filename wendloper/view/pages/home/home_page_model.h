#pragma once

// The home page: its tabs and navigation controls, the request badge, the back rule, the
// new-conversation sheet and the one-time start of communication after the page's first frame.
// The page keeps only navigation state; what it shows comes from its tabs' pages.

#include "view/pages/home/home_page_decisions.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/home/new_conversation_actions.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QSet>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppServices;
class AppUi;
class ApplicationState;
class NotificationReadiness;
class SettingsController;
class TransportLogin;

class HomePageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    Q_PROPERTY(QString titleKey READ titleKey NOTIFY changed)
    // One map per tab: index, titleKey, key, visited, badge.
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
    // The indexes of the tabs after Chats whose pages exist; changes only when a tab comes or goes.
    Q_PROPERTY(QVariantList extraTabs READ extraTabs NOTIFY tabIndexesChanged)
    // The selected tab's position among the existing tabs.
    Q_PROPERTY(int selectedSlot READ selectedSlot NOTIFY changed)
    Q_PROPERTY(bool titleShown READ titleShown NOTIFY changed)
    Q_PROPERTY(bool railShown READ railShown NOTIFY changed)
    Q_PROPERTY(bool barShown READ barShown NOTIFY changed)
    Q_PROPERTY(double barHeight READ barHeight NOTIFY changed)
    Q_PROPERTY(bool newShown READ newShown NOTIFY changed)
    // The new-conversation sheet's "Create a group" row.
    Q_PROPERTY(bool groupCreationShown READ groupCreationShown NOTIFY changed)
    Q_PROPERTY(int requestBadge READ requestBadge NOTIFY changed)
    Q_PROPERTY(bool startScheduled READ startScheduled NOTIFY changed)
    // The page item, whose window's frames the start waits for.
    Q_PROPERTY(QQuickItem *page READ page WRITE setPage NOTIFY changed)
    // Whether the page's route is the top one; true for a page without a route.
    Q_PROPERTY(bool routeOnTop READ routeOnTop WRITE setRouteOnTop NOTIFY changed)

public:
    explicit HomePageModel(QObject *parent = nullptr);
    ~HomePageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // Throws StateError when the registry has no AppUi.
    void attach(AppServices &services);
    // The tabs whose pages exist, Chats first; a page standing in for a tab may add its index.
    Q_INVOKABLE void setAvailableTabs(QList<int> indexes);

    int selectedIndex() const { return selectedIndex_; }
    QString titleKey() const { return homeTabTitleKey(selectedIndex_); }
    QVariantList tabs() const;
    QVariantList extraTabs() const;
    int selectedSlot() const { return int(availableTabs_.indexOf(selectedIndex_)); }
    // Whether the tab's page has been created; `selected` only makes bindings follow selection.
    Q_INVOKABLE bool visited(int index, int selected) const;
    bool titleShown() const { return layout().titleShown; }
    bool railShown() const { return layout().railShown; }
    bool barShown() const { return layout().barShown; }
    double barHeight() const { return layout().barHeight; }
    bool newShown() const { return layout().newShown; }
    bool groupCreationShown() const { return routes_ && routes_->openGroupCreation; }
    int requestBadge() const;
    bool startScheduled() const { return startScheduled_; }
    const QSet<int> &visitedTabs() const { return visitedTabs_; }
    QQuickItem *page() const { return page_; }
    void setPage(QQuickItem *page);
    bool routeOnTop() const { return routeOnTop_; }
    void setRouteOnTop(bool onTop);
    bool isClosed() const { return closed_; }

    // Selects a tab whose page exists, after taking the keyboard focus from any field.
    Q_INVOKABLE void select(int index);
    // The system back action: true when the page may close; otherwise Chats is selected.
    Q_INVOKABLE bool back();
    Q_INVOKABLE void setWidth(double width);
    // The on-screen keyboard's height (0 on the desktop, where none opens).
    Q_INVOKABLE void setKeyboardInset(double inset);
    Q_INVOKABLE void setTextScale(double scale);
    // The "New" button: asks the page for the new-conversation sheet.
    Q_INVOKABLE void openNewConversation();
    // The sheet closed with the chosen row's index, or -1 when it was dismissed.
    Q_INVOKABLE void newConversationClosed(int choice);
    // Stops observing and gives up the home page's place in AppUi; never stops communication.
    Q_INVOKABLE void close();

    // The notification permission offer, for tests that wait for it.
    static QCoro::Task<> offerNotifications(QPointer<HomePageModel> self);

Q_SIGNALS:
    void changed();
    void tabIndexesChanged();
    // The page shows the new-conversation sheet and reports its end to newConversationClosed.
    void newConversationSheetRequested();

private:
    HomeLayout layout() const;
    bool canPrompt() const;
    bool resumed() const;
    // Registers with AppUi and schedules the start when it is due.
    void dependenciesChanged();
    void waitForFrame();
    void frameShown();
    void applicationStateChanged();
    static QCoro::Task<> startCommunication(QPointer<HomePageModel> self);

    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<NotificationReadiness> notifications_;
    std::shared_ptr<HomeTransport> transport_;
    std::shared_ptr<SettingsController> settings_;
    std::shared_ptr<TransportLogin> login_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<HomeRoutes> routes_;

    QList<int> availableTabs_{int(HomeTab::chats)};
    int selectedIndex_ = 0;
    QSet<int> visitedTabs_{int(HomeTab::chats)};
    bool startScheduled_ = false;
    bool frameAwaited_ = false;
    bool routeOnTop_ = true;
    bool closed_ = false;
    bool wasResumed_ = false;
    double width_ = 0;
    double keyboardInset_ = 0;
    double textScale_ = 1;
    QPointer<QQuickItem> page_;
    NewConversationSheetRun sheet_;
    std::vector<QMetaObject::Connection> connections_;
    std::vector<QPropertyNotifier> observers_;
};

} // namespace wendloper
