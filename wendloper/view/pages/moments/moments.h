/*
 * Two QObject models give QML its data through properties and take its gestures back through
 * invokables. Both read foreground and generation from a MomentScreenState, which
 * setRouteCurrent() feeds from the page. Several gestures, such as compose(), openPerson() and
 * choose(), carry a generation number, so that a tap can be matched against the present one.
 * Longer work is declared as coroutines, and changed() tells QML to read the properties again.
 */
#pragma once

// The moments screens: the people page, which starts a new moment and lists the contacts whose
// moments can be opened, and one contact's moments page with withdraw, hide, report and block.
// Both act only on gestures made while they are in front and the application has the foreground.

#include "view/pages/moments/moment_screen_context.h"
#include "service/social/social_profile_action.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class QQuickItem;

namespace wendloper {

class AppUi;
class ContactMomentReading;
class ContactMomentRuntime;
class ContactMomentView;
class MomentAudienceSelection;
class MomentHideUndo;

// Whether a moment text is laid out right to left: its first strongly directional character is
// Hebrew or Arabic.
bool momentTextRightToLeft(const QString &text);

// The title is CONSTANT, which lets QML read it once, so title() must give the same text for the
// model's whole life. The other properties share changed(): code that alters a value behind one of
// them has to emit it, or bindings keep the old value.
class MomentPeoplePageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString composeText READ composeText NOTIFY changed)
    Q_PROPERTY(bool composeRetry READ composeRetry NOTIFY changed)
    Q_PROPERTY(bool composeEnabled READ composeEnabled NOTIFY changed)
    Q_PROPERTY(QString modeNotice READ modeNotice NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool storageShown READ storageShown NOTIFY changed)
    Q_PROPERTY(bool recoverShown READ recoverShown NOTIFY changed)
    Q_PROPERTY(bool recoverEnabled READ recoverEnabled NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool emptyShown READ emptyShown NOTIFY changed)
    Q_PROPERTY(QVariantList people READ people NOTIFY changed)
    Q_PROPERTY(bool rowsEnabled READ rowsEnabled NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    using Composer = std::function<QCoro::Task<bool>()>;
    using Opener = std::function<void(QString peerId, QString label)>;

    MomentPeoplePageModel(std::shared_ptr<ContactMomentRuntime> runtime, MomentScreenContext screen,
                          Composer compose, Opener open, std::function<void(QString)> notice,
                          QObject *parent = nullptr);
    ~MomentPeoplePageModel() override;

    void start();

    QString title() const;
    QString composeText() const;
    bool composeRetry() const;
    bool composeEnabled() const;
    QString modeNotice() const;
    // No error and an empty message look the same to QML: both arrive as an empty string.
    QString errorText() const { return error_.value_or(QString()); }
    bool storageShown() const;
    bool recoverShown() const;
    bool recoverEnabled() const;
    bool loading() const { return loading_; }
    bool emptyShown() const;
    QVariantList people() const;
    bool rowsEnabled() const { return state_->foreground(); }
    int generation() const { return state_->generation(); }

    // The number is meant to be the `generation` property as QML read it. If the page was drawn
    // with 4 and the state has moved on to 5, the two differ and the tap can be told from one on
    // the current page.
    Q_INVOKABLE void compose(int generation);
    Q_INVOKABLE void recover(int generation);
    Q_INVOKABLE void openPerson(const QString &peerId, int generation);
    Q_INVOKABLE void setRouteCurrent(bool current) { state_->setRouteCurrent(current); }
    Q_INVOKABLE void closePage();

Q_SIGNALS:
    void changed();

private:
    bool available() const;
    void sociableChanged();
    QCoro::Task<> load();
    QCoro::Task<> runCompose();
    QCoro::Task<> runRecover();

    MomentScreenState *state_;
    Composer compose_;
    Opener open_;
    std::function<void(QString)> notice_;
    std::shared_ptr<MomentAudienceSelection> contacts_;
    // A QMetaObject::Connection does not disconnect when it is destroyed; it is the handle that an
    // explicit disconnect needs.
    QMetaObject::Connection contactsListener_;
    // Starts true, so a page that has not loaded anything yet reads as loading.
    bool loading_ = true;
    std::optional<QString> error_;
    // Shared, so that a coroutine with its own copy can still read the flag after the model is
    // gone; a plain member would vanish with it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ContactMomentsPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString modeNotice READ modeNotice NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool readingFailed READ readingFailed NOTIFY changed)
    Q_PROPERTY(bool emptyShown READ emptyShown NOTIFY changed)
    Q_PROPERTY(QVariantList moments READ moments NOTIFY changed)
    Q_PROPERTY(bool hasPrevious READ hasPrevious NOTIFY changed)
    Q_PROPERTY(bool hasNext READ hasNext NOTIFY changed)
    Q_PROPERTY(bool pagingEnabled READ pagingEnabled NOTIFY changed)
    Q_PROPERTY(QString previousText READ previousText CONSTANT)
    Q_PROPERTY(QString nextText READ nextText CONSTANT)
    Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool recoverShown READ recoverShown NOTIFY changed)
    Q_PROPERTY(bool recoverEnabled READ recoverEnabled NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    // Asks a question (title, notice or none) over the page and gives the dialog to `opened`.
    using Confirm = std::function<QCoro::Task<bool>(QString title, QString text, std::function<void(QObject *)> opened)>;

    // The peer id and both names are taken once. As displayName is CONSTANT, a contact renamed
    // while the page is open keeps the old name on it.
    ContactMomentsPageModel(std::shared_ptr<ContactMomentRuntime> runtime, MomentScreenContext screen, QString peerId,
                            QString displayName, QString ownName, Confirm confirm, AppUi *ui,
                            QObject *parent = nullptr);
    ~ContactMomentsPageModel() override;

    QString title() const;
    QString displayName() const { return displayName_; }
    bool shown() const;
    QString modeNotice() const;
    bool loading() const;
    bool readingFailed() const;
    bool emptyShown() const;
    QVariantList moments() const;
    bool hasPrevious() const;
    bool hasNext() const;
    bool pagingEnabled() const;
    // The toolkit's own page texts.
    QString previousText() const;
    QString nextText() const;
    bool refreshEnabled() const { return state_->foreground(); }
    QString errorText() const { return error_.value_or(QString()); }
    bool recoverShown() const;
    bool recoverEnabled() const;
    int generation() const { return state_->generation(); }
    bool busy() const { return busy_; }
    // Follows the dialog itself: the QPointer turns null when the dialog is destroyed, so this
    // falls back to false without a reset.
    bool confirming() const { return dialog_ != nullptr; }
    // Dereferences reader_, so it needs reader_ to be set; the reference holds as long as
    // something still owns the reading.
    ContactMomentReading &reading() const { return *reader_; }

    // The menu entries of a row: "delete" for an own moment, else "hide", "report", "block".
    Q_INVOKABLE QStringList menuOf(const QString &key) const;
    Q_INVOKABLE void openMenu(const QString &key);
    Q_INVOKABLE void cancelMenu();
    Q_INVOKABLE void choose(const QString &key, const QString &action, int generation);
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void recover(int generation);
    Q_INVOKABLE void setRouteCurrent(bool current) { state_->setRouteCurrent(current); }
    Q_INVOKABLE void closePage();

Q_SIGNALS:
    void changed();

private:
    using ViewPtr = std::shared_ptr<const ContactMomentView>;
    // A view is handed round as a shared pointer to const: it cannot be altered through it, and a
    // holder keeps it in being even when the reading has moved on.
    ViewPtr find(const QString &key) const;
    bool menuEnabled(const ViewPtr &view) const;
    void readingChanged();
    void closeConfirmation();
    // The arguments come by value because a suspended coroutine can outlive the caller's
    // temporaries; references to those would dangle after the first suspension.
    QCoro::Task<bool> ask(ViewPtr view, QString title, QString text);
    QCoro::Task<> mutate(ViewPtr view, QString action, int generation);
    QCoro::Task<> runRecover();
    void showUndo(std::shared_ptr<MomentHideUndo> undo, QString text);

    MomentScreenState *state_;
    QString peerId_;
    QString displayName_;
    QString ownName_;
    Confirm confirm_;
    // Not owned. The pointer reads null once the AppUi is destroyed, so test it before use.
    QPointer<AppUi> ui_;
    std::shared_ptr<ContactMomentReading> reader_;
    bool busy_ = false;
    std::optional<QString> error_;
    QPointer<QObject> dialog_;
    // Own holds on two views, apart from the reading, so that a refresh of the list cannot free
    // them in between.
    ViewPtr dialogView_;
    ViewPtr menuView_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Pushes the people page for `runtime`; completes when it is closed.
QCoro::Task<> showMoments(QObject *context, std::shared_ptr<ContactMomentRuntime> runtime);

} // namespace wendloper
