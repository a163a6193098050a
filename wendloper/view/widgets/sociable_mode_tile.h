#pragma once

// The card with the sociable mode switch: it reads the stored choice of the runtime's mode
// service, writes a change only under a fresh user action while the tile is current, shows
// progress, failure and ineligibility, and offers a retry. A host may give its own value and
// change and retry callbacks (the first-start flow works on a proposal).

#include "service/social/social_profile_action.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace wendloper {

class ApplicationState;
class Haptics;
class SociableRuntime;

class SociableModeTile : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool value READ value NOTIFY changed)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString noticeKey READ noticeKey NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)

public:
    struct Config {
        std::shared_ptr<SociableRuntime> runtime;
        // The hosting screen is active; turning false retires the pending actions.
        bool active = true;
        // When given, the tile is current only while it does not answer false.
        std::function<bool()> currentness;
        // Shown on the switch in place of the stored state.
        std::optional<bool> value;
        // When given, switching calls it in place of writing the choice.
        std::function<void(bool value)> change;
        // When given, the retry button calls it in place of retrying itself.
        std::function<void()> retry;
    };
    struct Surroundings {
        Haptics *haptics = nullptr;
        // appHasForegroundFocus; none: always.
        std::function<bool()> foreground;
        // The application lifecycle it follows; none: resumed.
        std::shared_ptr<ApplicationState> lifecycle;
    };

    // Takes the runtime of `config` for good.
    SociableModeTile(Config config, Surroundings surroundings, QObject *parent = nullptr);
    ~SociableModeTile() override;

    // Starts the first read; the host calls it once it holds the tile, since a read may tell its
    // change at once.
    void start();

    // A new configuration; active turning false retires the pending actions.
    void configure(Config config);
    // Whether the tile's route is the current one; leaving it retires the pending actions.
    void setRouteCurrent(bool current);

    bool shown() const;
    bool value() const;
    bool switchEnabled() const;
    bool busy() const;
    bool saving() const;
    bool failed() const;
    QString noticeKey() const;
    bool retryShown() const;
    bool retryEnabled() const;
    // The first read, or a repeated one, has not finished.
    bool loading() const { return loading_; }
    // The last read failed and nothing is loaded.
    bool readFailed() const;
    // Reads the stored choice again (the retry of a failed read).
    void reload();
    int pendingActions() const { return static_cast<int>(pending_.size()); }

    Q_INVOKABLE void change(bool value);
    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();

private:
    bool current() const;
    bool eligible() const;
    bool ownRuntime() const;
    bool loadedForAccount() const;
    bool settling() const;
    void lifecycleChanged();
    void retire();
    void load(bool retrying);
    void rebuild();

    const std::shared_ptr<SociableRuntime> runtime_;
    Config config_;
    Surroundings surroundings_;
    bool mounted_ = true;
    bool routeCurrent_ = true;
    bool loading_ = true;
    std::shared_ptr<const void> failureMark_;
    int actionGeneration_ = 0;
    std::set<SocialProfileActionPtr> pending_;
    std::optional<bool> resumed_;
    QMetaObject::Connection modeListener_;
    QMetaObject::Connection lifecycleListener_;
    QMetaObject::Connection runtimeListener_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
