#pragma once

// One public area post on the "Around me" page: who posted it, its kind, text, voice note and
// position, the author's updates, how far one's own post travelled, folding behind "Show again"
// when people nearby flagged it, and the actions on it. The decisions are pure functions of what
// the page gathered; the card model runs the actions.

#include "transport/ports/peer_connection_request.h"

#include "core/liveness.h"
#include "core/timestamp.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class PublicAreaPage;

// What the transport says of one visible post, gathered by the page.
struct AreaPostFacts {
    bool own = false;
    bool flagged = false;
    // Custody counts of the post and of each attached update, in update order.
    int custody = 0;
    std::vector<int> updateCustody;
    bool canReply = false;
    bool replyPending = false;
    // The author's pending connection request; `requestOutgoing` when this device sent it.
    std::optional<PeerConnectionRequest> replyRequest;
    bool mayUseVoice = false;
};

// One row of the page's list: the post, the text the page chose for it and its author's name.
struct AreaCardRow {
    wendl::AreaPost post;
    QString text;
    QString authorName;
    AreaPostFacts facts;
};

struct AreaCardInputs {
    const AreaCardRow *row = nullptr;
    bool revealed = false;
    bool busy = false;
    bool replying = false;
    bool voiceService = false;
    wendl::Timestamp now;
    QString localeName;
};

// A menu entry: the action's value ("update", "copy", "report", "mute", "block") and its label.
struct AreaCardAction {
    QString value;
    QString label;
    friend bool operator==(const AreaCardAction &, const AreaCardAction &) = default;
};

struct AreaCardView {
    // "alert" on an active alert, "ended" on an ended mutual-aid post, else "normal".
    QString tone;
    // "sos" or "warning" before the name of an active alert, else empty.
    QString headerSymbol;
    QString authorName;
    bool menuEnabled = false;
    bool hidden = false;
    QString flagged;
    QString sosTitle;
    QString aidHeading;
    QString aidIcon;
    QString aidState;
    QString showAgain;
    bool express = false;
    QString body;
    QString voiceLabel;
    bool location = false;
    QString delayedHint;
    QString received;
    // Each {status, icon, header, body, details, custody} for the update view.
    QVariantList updates;
    bool replyShown = false;
    bool replyEnabled = false;
    QString replyHint;
    QString relayedHint;
    QString custodyLine;
    std::vector<AreaCardAction> actions;
};

// `_displayText`: `text` without the position's fallback at its end, then without an SOS's
// leading "SOS\n".
QString areaDisplayText(const wendl::AreaPost &post, const QString &text);
// "Received " and the time of day when received on `now`'s local date, else the short date,
// " · " and the time.
QString areaReceivedLine(wendl::Timestamp receivedAt, wendl::Timestamp now, const AppLocalizations &texts,
                         const QString &localeName);
// The custody line of one's own post: stored while below 1, else the relay count.
QString areaCustodyLine(int custody, const AppLocalizations &texts);
std::vector<AreaCardAction> areaCardActions(const wendl::AreaPost &post, bool own, const AppLocalizations &texts,
                                            const QString &copyLabel);
AreaCardView decideAreaCard(const AreaCardInputs &inputs, const AppLocalizations &texts, const QString &copyLabel);

// `_confirm`: the title, the body, Cancel and Continue; true only for Continue (dismissing counts
// as no).
QCoro::Task<bool> _confirm(QObject *context, QString title, QString body);

// The card's face: the page and the post id in, the view out, and the actions.
class AreaCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *page READ page WRITE setPage NOTIFY changed)
    Q_PROPERTY(QString postId READ postId WRITE setPostId NOTIFY changed)
    // The card item, over whose window dialogs open.
    Q_PROPERTY(QObject *screen READ screen WRITE setScreen NOTIFY changed)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(QVariantList menuActions READ menuActions NOTIFY changed)
    Q_PROPERTY(QVariantMap location READ location NOTIFY changed)

public:
    explicit AreaCardModel(QObject *parent = nullptr);
    ~AreaCardModel() override;

    QObject *page() const;
    void setPage(QObject *page);
    QString postId() const { return postId_; }
    void setPostId(const QString &postId);
    QObject *screen() const { return screen_; }
    void setScreen(QObject *screen);

    QVariantMap view() const;
    QVariantList menuActions() const;
    QVariantMap location() const;
    AreaCardView decided() const;
    bool busy() const { return busy_; }
    bool replying() const { return replying_; }

    // "Show again".
    Q_INVOKABLE void reveal();
    // `_act`, and `_reply`; the tasks are for tests that wait for their end.
    Q_INVOKABLE void act(const QString &value);
    Q_INVOKABLE void reply();
    Q_INVOKABLE void openVoice();
    Q_INVOKABLE void openLocationInMaps();
    Q_INVOKABLE void copyLocation();
    QCoro::Task<> actNow(QString value);
    QCoro::Task<> replyNow();

Q_SIGNALS:
    void changed();

private:
    const AreaCardRow *row() const;
    AppServices *services() const;
    std::shared_ptr<const AppLocalizations> texts() const;
    QString copyLabel() const;
    QObject *context() const;
    void notice(const QString &title, const QString &text) const;

    QPointer<PublicAreaPage> page_;
    QMetaObject::Connection pageChanged_;
    QString postId_;
    QPointer<QObject> screen_;
    bool busy_ = false;
    bool replying_ = false;
    wendl::Liveness alive_;
};

} // namespace wendloper
