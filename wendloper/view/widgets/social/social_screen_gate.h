#pragma once

// The gate every social and moment screen acts through: a gesture counts only while the
// screen's route is current, the application is resumed and its window holds the foreground
// focus. Leaving the route moves the generation on and retires the live actions; any lifecycle
// state but resumed retires them too.

#include "service/social/social_profile_action.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <set>

namespace wendloper {

class ApplicationState;

class SocialScreenGate : public QObject {
    Q_OBJECT

public:
    struct Surroundings {
        // The application lifecycle; none: resumed.
        ApplicationState *lifecycle = nullptr;
        // appHasForegroundFocus; none: always.
        std::function<bool()> foreground;
    };

    explicit SocialScreenGate(Surroundings surroundings, QObject *parent = nullptr);
    ~SocialScreenGate() override;

    // Route current, resumed (or not yet known) and focused.
    bool current() const;
    bool routeCurrent() const { return routeCurrent_; }
    int generation() const { return generation_; }

    // Leaving the route moves the generation on and retires every live action.
    void setRouteCurrent(bool current);
    // A new action valid while `valid` holds; it is live until retired.
    SocialProfileActionPtr issue(std::function<bool()> valid);
    void retire(const SocialProfileActionPtr &action);
    void retireAll();
    // Moves the generation on and retires everything, for good.
    void close();
    bool closed() const { return closed_; }
    int liveActions() const { return int(live_.size()); }

Q_SIGNALS:
    // The route left, the lifecycle changed or the gate closed.
    void retired();
    void changed();

private:
    void lifecycleChanged();

    Surroundings surroundings_;
    bool routeCurrent_ = true;
    bool closed_ = false;
    int generation_ = 0;
    std::set<SocialProfileActionPtr> live_;
};

} // namespace wendloper
