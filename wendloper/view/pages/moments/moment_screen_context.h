#pragma once

// What the moment and wave screens read of the registry once, when a page is built: the
// lifecycle, the foreground focus, the haptics and the texts of the opener's engine; and the gate
// the moment screens share.

#include "service/social/social_profile_action.h"
#include "view/widgets/social/screen_route_state.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class ContactMomentRuntime;
class ForegroundGate;
class Haptics;

struct MomentScreenContext {
    ApplicationState *lifecycle = nullptr;
    ForegroundGate *foreground = nullptr;
    std::shared_ptr<Haptics> haptics;
    std::shared_ptr<const AppLocalizations> texts;

    // The texts of `context`'s engine (English outside one).
    static MomentScreenContext of(const AppServices &services, const QObject *context);
    // appHasForegroundFocus; true without a gate.
    bool focused() const;
    // A selection click; failures are ignored.
    void click() const;
};

// The lifecycle the moment screens share: the route, the lifecycle state, the foreground and the
// actions handed out under a generation.
class MomentScreenState : public QObject {
    Q_OBJECT

public:
    // How a withdrawal recovery ended for a page still open: whether it failed and whether its
    // action was still current afterwards.
    struct Recovery {
        bool failed = false;
        bool current = false;
    };

    // A moments page: ArgumentError "Moment pages require their original runtime" unless
    // `runtime` is the registered one; the account is the runtime's.
    MomentScreenState(std::shared_ptr<ContactMomentRuntime> runtime, MomentScreenContext screen,
                      QObject *parent = nullptr);
    // A page whose account holds while `current` answers true; it has no owner.
    MomentScreenState(std::function<bool()> current, MomentScreenContext screen, QObject *parent = nullptr);
    ~MomentScreenState() override;

    const std::shared_ptr<ContactMomentRuntime> &owner() const { return owner_; }
    const MomentScreenContext &screen() const { return screen_; }
    int generation() const { return generation_; }
    bool account() const;
    bool foreground() const;
    bool gesture(int generation);
    SocialProfileActionPtr action();
    void release(const SocialProfileActionPtr &action);
    int outstandingActions() const { return int(actions_.size()); }
    void retire();
    void setRouteCurrent(bool current);
    void close();
    bool closed() const { return closed_; }
    // Settles the owner's pending withdrawal under an action of this page; none without an owner
    // or once the page closed meanwhile.
    QCoro::Task<std::optional<Recovery>> reconcileWithdrawal();

Q_SIGNALS:
    void changed();
    // The application left the resumed state.
    void paused();
    // Every action and control handed out so far stopped counting.
    void retired();

private:
    void observeLifecycle();

    std::shared_ptr<ContactMomentRuntime> owner_;
    std::function<bool()> current_;
    MomentScreenContext screen_;
    std::set<SocialProfileActionPtr> actions_;
    ScreenRouteState route_;
    bool closed_ = false;
    int generation_ = 0;
};

} // namespace wendloper
