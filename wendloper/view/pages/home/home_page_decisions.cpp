/*
 * Holds the home page's rules as functions of their arguments alone, so the page model can call
 * them again after any change and get the same answer for the same state.
 */
#include "view/pages/home/home_page_decisions.h"

#include <algorithm>

namespace wendloper {

// An index outside the enum matches no case and gives the empty string, which setAvailableTabs in
// the page model uses to drop unknown tabs.
QString homeTabTitleKey(int index)
{
    switch (HomeTab(index)) {
    case HomeTab::chats:
        return QStringLiteral("conversationListTitle");
    case HomeTab::aroundMe:
        return QStringLiteral("areaTitle");
    case HomeTab::emergency:
        return QStringLiteral("emergencyTitle");
    case HomeTab::settings:
        return QStringLiteral("settings");
    }
    return QString();
}

QString homeTabKey(int index)
{
    return QStringLiteral("home-tab-") + QString::number(index);
}

// A scale of 1.5 gives 90 and 3 or more gives 120; below 1 the height stays at 80.
double homeBottomBarHeight(double textScale)
{
    return 80 + 20 * std::clamp(textScale - 1, 0.0, 2.0);
}

// Rail and bar exclude each other, with a width of exactly 600 getting the rail. An open keyboard
// hides both, along with the title and the new-conversation button.
HomeLayout decideHomeLayout(const HomeLayoutInputs &inputs)
{
    const bool keyboardOpen = inputs.keyboardInset > 0;
    const bool wide = inputs.width >= kHomeRailMinWidth;
    const bool navigation = !keyboardOpen && inputs.tabCount > 1;
    HomeLayout layout;
    layout.titleShown = !keyboardOpen;
    layout.railShown = navigation && wide;
    layout.barShown = navigation && !wide;
    layout.barHeight = homeBottomBarHeight(inputs.textScale);
    layout.newShown = !keyboardOpen && inputs.selectedIndex == int(HomeTab::chats) && inputs.newConversationAvailable;
    return layout;
}

int incomingRequestCount(const QList<PeerConnectionRequest> &requests)
{
    return int(std::count_if(requests.begin(), requests.end(),
                             [](const PeerConnectionRequest &request) { return !request.outgoing(); }));
}

int homeTabBadge(int tabIndex, int incomingRequests)
{
    return tabIndex == int(HomeTab::chats) ? std::max(incomingRequests, 0) : 0;
}

HomeBackDecision decideHomeBack(int selectedIndex)
{
    if (selectedIndex == int(HomeTab::chats)) {
        return {true, std::nullopt};
    }
    return {false, int(HomeTab::chats)};
}

} // namespace wendloper
