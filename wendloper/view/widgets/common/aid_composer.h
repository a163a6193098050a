#pragma once

#include "safety/express_message.h"
#include "safety/mutual_aid.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;

// A mutual-aid post as the composer hands it over: the tag, the trimmed description and the
// quick-message code of an untouched preset need.
struct AidDraft {
    static constexpr qsizetype kMaxTextBytes = 2048;

    wendl::MutualAid aid;
    QString text;
    std::optional<int> express;

    friend bool operator==(const AidDraft &, const AidDraft &) = default;
};

// The presets a need offers: the quick message and the category it sets.
struct AidPreset {
    wendl::ExpressMessage message;
    wendl::AidCategory category;
};
inline constexpr AidPreset kAidPresets[] = {
    {wendl::ExpressMessage::help, wendl::AidCategory::other},
    {wendl::ExpressMessage::water, wendl::AidCategory::water},
    {wendl::ExpressMessage::medical, wendl::AidCategory::care},
};

// A category's icon, by its name in the icon font (also on the posts' cards).
QString aidCategoryIcon(wendl::AidCategory category);

// The UTF-8 size of the description once trimmed at both ends.
qsizetype aidTextBytes(const QString &details);
// The description fits a post: not empty and at most 2048 UTF-8 bytes once trimmed.
bool aidTextPublishable(const QString &details);

// The mutual-aid composer's state and decisions: type, category, presets, the description rule,
// the error line and the sending state. It never publishes by itself: `publish` does, and the
// composer closes (`closeRequested`) once it succeeded.
class AidComposerModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool offer READ offer NOTIFY changed)
    Q_PROPERTY(int category READ categoryCode NOTIFY changed)
    Q_PROPERTY(QString categoryLabel READ categoryLabel NOTIFY changed)
    Q_PROPERTY(QVariantList categories READ categories NOTIFY changed)
    Q_PROPERTY(QVariantList presets READ presets NOTIFY changed)
    Q_PROPERTY(bool showsPresets READ showsPresets NOTIFY changed)
    Q_PROPERTY(QString details READ details NOTIFY changed)
    Q_PROPERTY(bool detailsBlank READ detailsBlank NOTIFY changed)
    Q_PROPERTY(QString detailsError READ detailsError NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool canPublish READ canPublish NOTIFY changed)
    Q_PROPERTY(QString publishLabel READ publishLabel NOTIFY changed)

public:
    using Publish = std::function<QCoro::Task<>(AidDraft draft)>;

    explicit AidComposerModel(QObject *parent = nullptr);
    ~AidComposerModel() override;

    void classBegin() override {}
    // Follows the engine's locale.
    void componentComplete() override;

    void setTexts(std::shared_ptr<const AppLocalizations> texts);
    void setPublish(Publish publish) { publish_ = std::move(publish); }

    wendl::AidType type() const { return type_; }
    bool offer() const { return type_ == wendl::AidType::offer; }
    wendl::AidCategory category() const { return category_; }
    int categoryCode() const { return wendl::code(category_); }
    QString categoryLabel() const;
    // Every category in the dialog's order: {code, label, icon, current}.
    QVariantList categories() const;
    // The need's presets: {code, text}.
    QVariantList presets() const;
    bool showsPresets() const { return type_ == wendl::AidType::need; }
    QString details() const { return details_; }
    bool detailsBlank() const { return details_.trimmed().isEmpty(); }
    QString detailsError() const;
    QString errorText() const { return error_; }
    bool sending() const { return sending_; }
    bool canPublish() const { return !sending_ && aidTextPublishable(details_); }
    QString publishLabel() const;
    std::optional<wendl::ExpressMessage> preset() const { return preset_; }

    // `_draft`.
    AidDraft draft() const;

    // A tap on "I need…" (false) or "I can offer…" (true).
    Q_INVOKABLE void chooseType(bool offer);
    // The category dialog's choice (`_chooseCategory` after the dialog).
    Q_INVOKABLE void chooseCategory(int code);
    // A tap on a preset row.
    Q_INVOKABLE void applyPreset(int code);
    // An edit by the user.
    Q_INVOKABLE void editDetails(const QString &details);
    // `_send`; completes once the publish callback has.
    QCoro::Task<> send();
    Q_INVOKABLE void startSend();

Q_SIGNALS:
    void changed();
    // Published: the dialog closes.
    void closeRequested();

private:
    void discardUntouchedPreset();

    std::shared_ptr<const AppLocalizations> texts_;
    Publish publish_;
    wendl::AidType type_ = wendl::AidType::need;
    wendl::AidCategory category_ = wendl::AidCategory::other;
    QString details_;
    std::optional<wendl::ExpressMessage> preset_;
    std::optional<QString> presetText_;
    QString error_;
    bool sending_ = false;
};

// Opens the composer over the window of `context` (an item of the mounted application); a tap
// outside does not close it. Completes once it has closed, after `publish` succeeded or the
// user cancelled.
QCoro::Task<> showAidComposer(QObject *context, AidComposerModel::Publish publish);

} // namespace wendloper
