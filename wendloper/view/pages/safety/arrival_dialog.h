#pragma once

// The dialog that starts a trip: recipients, duration and note, a review, then the check-in handed
// to the arrival sender.

#include "model/private_target.h"
#include "service/safety/safety_transport.h"

#include "core/async.h"
#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPropertyNotifier>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;
class ArrivalSenderService;

// The duration field's whole minutes: trimmed, the digits of seven native scripts read as ASCII
// digits, then a signed decimal integer; none when it does not parse.
std::optional<qint64> arrivalDialogMinutes(const QString &text);
// The duration check: none, or the text to show.
std::optional<QString> arrivalDurationError(const AppLocalizations &l, const QString &text);
// The note check against the longest fallback text over every allowed duration, so that a note
// accepted now still fits after any extension: none, or the text to show.
std::optional<QString> arrivalNoteError(const AppLocalizations &l, const QString &note);

// What the dialog offers and checks, read anew at each use.
struct ArrivalDialogSources {
    std::function<QList<wendl::PeerProfile>()> contacts;
    std::function<bool()> groupsAvailable;
    std::function<QList<SafetyGroup>()> groups;
    std::function<bool(const QString &)> verified;
    std::function<bool()> restricted;
    ArrivalSenderService *sender = nullptr;
};

class ArrivalCreationModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showArrivalCreation")
    // One row per offered recipient: "key", "name", "group", "checked".
    Q_PROPERTY(QVariantList recipients READ recipients NOTIFY changed)
    Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY changed)
    // One per duration choice: "minutes", "label", "selected".
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
    Q_PROPERTY(QString duration READ duration WRITE setDuration NOTIFY changed)
    Q_PROPERTY(QString durationHint READ durationHint CONSTANT)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY changed)
    Q_PROPERTY(QString durationError READ durationError NOTIFY changed)
    Q_PROPERTY(QString noteError READ noteError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool previewing READ previewing NOTIFY changed)
    Q_PROPERTY(bool previewEnabled READ previewEnabled NOTIFY changed)
    // While previewing: "duration", "note", "targets" ("name", "members"), "consent" (the warning
    // or empty), "requirements".
    Q_PROPERTY(QVariantMap review READ review NOTIFY changed)

public:
    static constexpr int kDurations[] = {15, 30, 60, 120, 180, 480};

    ArrivalCreationModel(ArrivalDialogSources sources, std::shared_ptr<const AppLocalizations> texts,
                         QObject *parent = nullptr);
    ~ArrivalCreationModel() override;

    QVariantList recipients() const;
    QString emptyHint() const;
    QVariantList chips() const;
    QString duration() const { return duration_; }
    QString durationHint() const;
    void setDuration(const QString &text);
    QString note() const { return note_; }
    void setNote(const QString &text);
    QString durationError() const { return durationError_; }
    QString noteError() const { return noteError_; }
    QString error() const { return error_; }
    bool sending() const { return sending_; }
    bool previewing() const { return previewing_; }
    bool previewEnabled() const { return !sending_ && !previewing_ && !selection_.isEmpty(); }
    QVariantMap review() const { return review_; }

    // The recipients offered now: contacts, then groups, each without a delivery issue.
    QList<PrivateTarget> offered() const;
    // The offered recipients or their issues changed.
    void refresh() { Q_EMIT changed(); }

    Q_INVOKABLE void toggle(const QString &key);
    Q_INVOKABLE void chooseDuration(int minutes);
    // Validates; opens the review (previewing) when everything holds.
    Q_INVOKABLE void preview();
    // The review's answer: true entrusts the check-in.
    Q_INVOKABLE void answerReview(bool send);
    Q_INVOKABLE void cancel();
    wendl::Future<void> closed() const { return closed_.future(); }

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    QCoro::Task<> send();
    void finish();

    ArrivalDialogSources s_;
    std::shared_ptr<const AppLocalizations> texts_;
    QList<PrivateTarget> selection_;
    QString duration_ = QStringLiteral("60");
    QString note_;
    QString durationError_;
    QString noteError_;
    QString error_;
    bool sending_ = false;
    bool previewing_ = false;
    QVariantMap review_;
    wendl::Completer<void> closed_;
    wendl::Liveness alive_;
};

// Shows the creation dialog over the window of `context` (an item of the mounted application) and
// completes when it closes; nothing without the arrival feature.
QCoro::Task<> showArrivalCreation(QObject *context);

} // namespace wendloper
