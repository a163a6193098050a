/*
 * Gives QML a property and method surface over sheet logic that itself knows nothing of QML.
 * Properties carry the state out, with choices as integer codes inside row maps, and invokable
 * methods bring those codes back. The base class owns the finished flag and the closing protocol,
 * while each subclass owns a callback with its own answer type. Status, visibility and interests
 * rest on the decision types of social_profile_sheets.h; the two text sheets pass their edits
 * through SocialTextEditBridge to a formatter they own.
 */
#pragma once

// The edit sheets as QML shows them: each holds its own state, answers once through the callback
// it was made with (none when dismissed) and is then finished.

#include "view/widgets/social/social_profile_labels.h"
#include "view/widgets/social/social_profile_sheets.h"

#include "controller/social_about_input_formatter.h"
#include "controller/social_avatar_input_formatter.h"

#include <QObject>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;

// Holds the rule of a single answer. The finished flag is private, so a subclass can close the
// sheet only through finish(), and should run its callback only after that.
class SocialProfileSheet : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool finished READ finished NOTIFY finishedChanged)

public:
    SocialProfileSheet(QString kind, QString title, QObject *parent = nullptr);

    QString kind() const { return kind_; }
    QString title() const { return title_; }
    bool finished() const { return finished_; }
    // Closes without an answer.
    Q_INVOKABLE void dismiss();

Q_SIGNALS:
    // One signal serves all the changing properties of the subclasses, so each emission makes QML
    // read every one of them again. Sheets whose own properties are all CONSTANT do not emit it.
    void changed();
    void finishedChanged();

protected:
    // Marks the sheet finished; true the first time.
    bool finish();
    // Left to the subclasses because each callback takes a different optional type. dismiss()
    // calls it only after finish() returned true, so an override needs no check of its own.
    virtual void answerNone() = 0;

private:
    QString kind_;
    QString title_;
    // Goes from false to true once and never back; a new edit needs a new sheet object.
    bool finished_ = false;
};

class SocialStatusSheetModel : public SocialProfileSheet {
    Q_OBJECT
    Q_PROPERTY(QVariantList availabilities READ availabilities NOTIFY changed)
    Q_PROPERTY(QVariantList durations READ durations NOTIFY changed)

public:
    using Answer = std::function<void(std::optional<SocialStatusDraft>)>;
    SocialStatusSheetModel(const SocialProfileLabels &labels, std::shared_ptr<const AppLocalizations> texts,
                           SocialStatusSheet sheet, Answer answer, QObject *parent = nullptr);

    QVariantList availabilities() const;
    QVariantList durations() const;
    // Changes made through this reference do not emit changed(), so QML does not learn of them by
    // itself.
    SocialStatusSheet &sheet() { return sheet_; }
    Q_INVOKABLE void selectAvailability(int code);
    Q_INVOKABLE void selectDuration(int index);
    Q_INVOKABLE void apply();

protected:
    void answerNone() override;

private:
    SocialProfileLabels labels_;
    std::shared_ptr<const AppLocalizations> texts_;
    SocialStatusSheet sheet_;
    // Called without a test for emptiness, here and in the other sheets, so the creator must pass
    // a callable: an empty std::function throws std::bad_function_call.
    Answer answer_;
};

// The look depends only on the constructor's input, which is why all properties are CONSTANT. A
// tap on an active option is itself the answer, so there is no apply().
class SocialVisibilitySheetModel : public SocialProfileSheet {
    Q_OBJECT
    Q_PROPERTY(bool ageNote READ ageNote CONSTANT)
    Q_PROPERTY(QString notice READ notice CONSTANT)
    Q_PROPERTY(QString hint READ hint CONSTANT)
    Q_PROPERTY(bool hintWeightLabels READ hintWeightLabels CONSTANT)
    Q_PROPERTY(QVariantList options READ options CONSTANT)

public:
    using Answer = std::function<void(std::optional<wendl::ProfileVisibility>)>;
    SocialVisibilitySheetModel(const SocialProfileLabels &labels, std::shared_ptr<const AppLocalizations> texts,
                               const SocialVisibilitySheetInput &input, Answer answer, QObject *parent = nullptr);

    bool ageNote() const { return look_.ageNote; }
    QString notice() const { return notice_; }
    // A missing hint reads as an empty string, because QML gets a plain QString.
    QString hint() const { return look_.hint.value_or(QString()); }
    bool hintWeightLabels() const { return look_.hintWeightLabels; }
    QVariantList options() const { return options_; }
    const SocialVisibilitySheetLook &look() const { return look_; }
    Q_INVOKABLE void tap(int code);

protected:
    void answerNone() override;

private:
    // Must stay declared above notice_, whose initializer reads it.
    SocialVisibilitySheetLook look_;
    QString notice_;
    QVariantList options_;
    Answer answer_;
};

// Toggles change a working set only; the caller sees nothing of them until apply().
class SocialInterestsSheetModel : public SocialProfileSheet {
    Q_OBJECT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

public:
    using Answer = std::function<void(std::optional<std::vector<wendl::ProfileInterest>>)>;
    SocialInterestsSheetModel(const SocialProfileLabels &labels, std::vector<wendl::ProfileInterest> interests,
                              Answer answer, QObject *parent = nullptr);

    QVariantList rows() const;
    Q_INVOKABLE void toggle(int code);
    Q_INVOKABLE void apply();

protected:
    void answerNone() override;

private:
    SocialProfileLabels labels_;
    SocialInterestSelection selection_;
    Answer answer_;
};

// Runs a text rule on each edit of a QML text field, leaving an input-method composition alone.
class SocialTextEditBridge {
public:
    // Keeps a reference and no copy, so the formatter must outlive the bridge. The sheets ensure
    // this by making a temporary bridge around their own member for each edit.
    explicit SocialTextEditBridge(const TextInputFormatter &formatter) : formatter_(formatter) {}
    // {text, cursor} the field takes.
    QVariantMap edit(const QString &oldText, int oldCursor, const QString &newText, int newCursor,
                     bool composing) const;

private:
    const TextInputFormatter &formatter_;
};

// text_ is the master copy of the field: edit() stores the formatted text, and the counter is
// worked out from it at each read.
class SocialAboutSheetModel : public SocialProfileSheet {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString counter READ counter NOTIFY changed)
    Q_PROPERTY(bool adjusted READ adjusted NOTIFY changed)

public:
    using Answer = std::function<void(std::optional<QString>)>;
    SocialAboutSheetModel(std::shared_ptr<const AppLocalizations> texts, QString about, Answer answer,
                          QObject *parent = nullptr);

    QString text() const { return text_; }
    QString counter() const;
    bool adjusted() const { return adjusted_; }
    // The field changed; answers what the field shows.
    Q_INVOKABLE QVariantMap edit(const QString &oldText, int oldCursor, const QString &newText, int newCursor,
                                 bool composing);
    Q_INVOKABLE void apply();

protected:
    void answerNone() override;

private:
    QString locale_;
    QString text_;
    // Set by the formatter's callback and not by edit(), and it stays true for the rest of the
    // sheet's life.
    bool adjusted_ = false;
    SocialAboutInputFormatter formatter_;
    Answer answer_;
};

// Colour and symbol are kept apart and joined into an avatar only for the preview and the answer.
class SocialAvatarSheetModel : public SocialProfileSheet {
    Q_OBJECT
    Q_PROPERTY(QString symbolText READ symbolText NOTIFY changed)
    Q_PROPERTY(int colour READ colour NOTIFY changed)
    Q_PROPERTY(QString previewSymbol READ previewSymbol NOTIFY changed)
    Q_PROPERTY(bool adjusted READ adjusted NOTIFY changed)
    Q_PROPERTY(QVariantList colours READ colours NOTIFY changed)

public:
    using Answer = std::function<void(std::optional<wendl::ComposedProfileAvatar>)>;
    SocialAvatarSheetModel(const SocialProfileLabels &labels, std::shared_ptr<const AppLocalizations> texts,
                           const wendl::ComposedProfileAvatar &avatar, QString nickname, Answer answer,
                           QObject *parent = nullptr);

    QString symbolText() const { return text_; }
    // The same integer code as in the rows of colours(), so QML can compare the two directly.
    int colour() const { return wendl::code(colour_); }
    // The preview's symbol: the cleaned field text, else the nickname's first character.
    QString previewSymbol() const;
    bool adjusted() const { return adjusted_; }
    QVariantList colours() const;
    Q_INVOKABLE QVariantMap edit(const QString &oldText, int oldCursor, const QString &newText, int newCursor,
                                 bool composing);
    Q_INVOKABLE void selectColour(int code);
    Q_INVOKABLE void apply();

protected:
    void answerNone() override;

private:
    SocialProfileLabels labels_;
    QString nickname_;
    wendl::ProfileAvatarColor colour_;
    // The field's text after formatting, but before the symbol cleaning that socialAvatarPreview()
    // does.
    QString text_;
    bool adjusted_ = false;
    SocialAvatarInputFormatter formatter_;
    Answer answer_;
};

// The photo menu: choose a new photo, or remove the one set.
class SocialPhotoMenuModel : public SocialProfileSheet {
    Q_OBJECT
    Q_PROPERTY(QString hint READ hint CONSTANT)
    Q_PROPERTY(bool removeShown READ removeShown CONSTANT)

public:
    // Passed only to the C++ callback; QML picks a value by calling choose() or remove().
    enum class Choice { photo, remove };
    using Answer = std::function<void(std::optional<Choice>)>;
    SocialPhotoMenuModel(QString title, QString hint, bool removeShown, Answer answer, QObject *parent = nullptr);

    QString hint() const { return hint_; }
    bool removeShown() const { return removeShown_; }
    Q_INVOKABLE void choose();
    Q_INVOKABLE void remove();

protected:
    void answerNone() override;

private:
    QString hint_;
    // Both a display flag and a guard: remove() does nothing while it is false.
    bool removeShown_;
    Answer answer_;
};

} // namespace wendloper
