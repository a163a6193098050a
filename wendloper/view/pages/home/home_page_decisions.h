#pragma once

// The home page's pure decisions: its tabs, which navigation control shows, the request badge
// and the back action.

#include "transport/ports/peer_connection_request.h"

#include <QList>
#include <QString>

#include <optional>

namespace wendloper {

// The tabs' fixed indexes.
enum class HomeTab { chats = 0, aroundMe = 1, emergency = 2, settings = 3 };

// The catalogue key of a tab's title; empty for an index that is no tab.
QString homeTabTitleKey(int index);
// "home-tab-" followed by the index.
QString homeTabKey(int index);

// Wide windows get a navigation rail instead of the bottom bar.
inline constexpr double kHomeRailMinWidth = 600;
// 80 logical pixels, growing by 20 per step of text scale above 1, for at most two steps.
double homeBottomBarHeight(double textScale);

struct HomeLayoutInputs {
    double width = 0;
    // The on-screen keyboard's height; 0 while it is closed.
    double keyboardInset = 0;
    double textScale = 1;
    int selectedIndex = 0;
    // How many tabs exist; the controls show only when there is more than one.
    int tabCount = 1;
    // The new-conversation sheet has something to offer.
    bool newConversationAvailable = false;
};

struct HomeLayout {
    bool titleShown = true;
    bool railShown = false;
    bool barShown = false;
    double barHeight = 80;
    bool newShown = false;
};

HomeLayout decideHomeLayout(const HomeLayoutInputs &inputs);

// Requests the user has to answer: every request that is not outgoing, waves included.
int incomingRequestCount(const QList<PeerConnectionRequest> &requests);
// The badge on one tab's icon: the incoming requests on Chats, none on the others.
int homeTabBadge(int tabIndex, int incomingRequests);

// Back closes the page only on Chats; on any other tab it selects Chats instead.
struct HomeBackDecision {
    bool closes = true;
    std::optional<int> select;
};
HomeBackDecision decideHomeBack(int selectedIndex);

} // namespace wendloper
