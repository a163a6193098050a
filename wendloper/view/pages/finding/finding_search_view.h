#pragma once

// The presentation of the search page: the page makes a FindingSearchView from a snapshot of its
// state on every rebuild, and the view lays it out (FindingSearchView.qml through
// FindingSearchScreen). It holds no state and starts nothing; a control whose action is absent
// is disabled.

#include "view/pages/finding/finding_page_texts.h"

#include "features/finding/finding_signal.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace wendloper {

// The sound and vibration switches.
struct FindingSearchFeedback {
    bool sound = false;
    bool haptic = false;
    std::function<void(bool)> onSound;
    std::function<void(bool)> onHaptic;
};

// The precise distance text; a text blank after trimming raises ArgumentError "Invalid precise
// finding presentation".
class FindingSearchPrecise {
public:
    explicit FindingSearchPrecise(QString text);
    const QString &text() const { return text_; }

private:
    QString text_;
};

struct FindingSearchView {
    using Action = std::function<void()>;

    FindingSearchStrings strings;
    QString name;
    QString status;
    bool searching = false;
    bool ringKnown = false;
    bool busy = false;
    std::optional<wendl::FindingSignalReading> reading;
    std::optional<FindingSearchPrecise> precise;
    std::optional<FindingSearchFeedback> feedback;
    std::optional<QString> notice;
    Action onStart;
    Action onStop;
    Action onRing;
    Action onStopRing;
    Action onRetry;
};

// What the view shows, block by block, as the QML layout reads it.
struct FindingSearchScreen {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name CONSTANT)
    Q_PROPERTY(bool noticeShown MEMBER noticeShown CONSTANT)
    Q_PROPERTY(QString notice MEMBER notice CONSTANT)
    Q_PROPERTY(bool retryShown MEMBER retryShown CONSTANT)
    Q_PROPERTY(QString status MEMBER status CONSTANT)
    Q_PROPERTY(bool signalShown MEMBER signalShown CONSTANT)
    Q_PROPERTY(QString signalLabel MEMBER signalLabel CONSTANT)
    Q_PROPERTY(bool signalIsBand MEMBER signalIsBand CONSTANT)
    Q_PROPERTY(QString trend MEMBER trend CONSTANT)
    Q_PROPERTY(bool preciseShown MEMBER preciseShown CONSTANT)
    Q_PROPERTY(QString precise MEMBER precise CONSTANT)
    Q_PROPERTY(QString mainText MEMBER mainText CONSTANT)
    Q_PROPERTY(QString mainKey MEMBER mainKey CONSTANT)
    Q_PROPERTY(bool mainIsStop MEMBER mainIsStop CONSTANT)
    Q_PROPERTY(bool mainEnabled MEMBER mainEnabled CONSTANT)
    Q_PROPERTY(bool ringShown MEMBER ringShown CONSTANT)
    Q_PROPERTY(QString ringText MEMBER ringText CONSTANT)
    Q_PROPERTY(bool ringIsStop MEMBER ringIsStop CONSTANT)
    Q_PROPERTY(bool ringEnabled MEMBER ringEnabled CONSTANT)
    Q_PROPERTY(bool keepOpenShown MEMBER keepOpenShown CONSTANT)
    Q_PROPERTY(bool feedbackShown MEMBER feedbackShown CONSTANT)
    Q_PROPERTY(bool sound MEMBER sound CONSTANT)
    Q_PROPERTY(bool soundEnabled MEMBER soundEnabled CONSTANT)
    Q_PROPERTY(bool haptic MEMBER haptic CONSTANT)
    Q_PROPERTY(bool hapticEnabled MEMBER hapticEnabled CONSTANT)

public:
    QString name;
    bool noticeShown = false;
    QString notice;
    bool retryShown = false;
    // Empty: no status block.
    QString status;
    bool signalShown = false;
    // The band's label, or the waiting text without a reading.
    QString signalLabel;
    bool signalIsBand = false;
    // Empty without a reading.
    QString trend;
    bool preciseShown = false;
    QString precise;
    QString mainText;
    QString mainKey;
    bool mainIsStop = false;
    bool mainEnabled = false;
    bool ringShown = false;
    QString ringText;
    bool ringIsStop = false;
    bool ringEnabled = false;
    bool keepOpenShown = false;
    bool feedbackShown = false;
    bool sound = false;
    bool soundEnabled = false;
    bool haptic = false;
    bool hapticEnabled = false;
};

FindingSearchScreen decideFindingSearchScreen(const FindingSearchView &view);

// The view as QML binds to it: the current snapshot's texts and screen, and one invokable per
// control, each of which does nothing while its action is absent.
class FindingSearchPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The search page makes its presenter")
    Q_PROPERTY(wendloper::FindingSearchStrings strings READ strings NOTIFY changed)
    Q_PROPERTY(wendloper::FindingSearchScreen screen READ screen NOTIFY changed)

public:
    explicit FindingSearchPresenter(QObject *parent = nullptr) : QObject(parent) {}

    void show(FindingSearchView view);
    const FindingSearchView &view() const { return view_; }
    FindingSearchStrings strings() const { return view_.strings; }
    FindingSearchScreen screen() const { return screen_; }

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void ring();
    Q_INVOKABLE void stopRing();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void setSound(bool on);
    Q_INVOKABLE void setHaptic(bool on);

Q_SIGNALS:
    void changed();

private:
    FindingSearchView view_;
    FindingSearchScreen screen_;
};

} // namespace wendloper
