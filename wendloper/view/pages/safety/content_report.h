#pragma once

#include "service/account/community_policy_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;

// The report dialog's state: what is reported, whether its author is to be hidden too, and the
// one report it stores. A stored report closes the dialog (`closeRequested`) and offers "Show
// again"; a failed one keeps it open with the generic error. For an area post the anonymous
// flag follows the stored report, unawaited, and its failure is ignored.
class ContentReportModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QString authorName READ authorName NOTIFY changed)
    Q_PROPERTY(bool showsText READ showsText NOTIFY changed)
    Q_PROPERTY(QString contentText READ contentText NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool anonymousAuthor READ anonymousAuthor NOTIFY changed)
    Q_PROPERTY(bool hideAuthor READ hideAuthor WRITE setHideAuthor NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    // Sends the anonymous flag of an area post.
    using Flag = std::function<QCoro::Task<>(QString postId)>;

    explicit ContentReportModel(QObject *parent = nullptr);
    ~ContentReportModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // The registry's policy, UI and the transport's area flag; StateError without a policy.
    void attach(AppServices &services);
    void setTexts(std::shared_ptr<const AppLocalizations> texts);
    void setPolicy(std::shared_ptr<CommunityPolicyService> policy) { policy_ = std::move(policy); }
    void setUi(std::shared_ptr<AppUi> ui) { ui_ = std::move(ui); }
    void setFlag(Flag flag) { flag_ = std::move(flag); }
    void setReport(ReportedContent content, QString kind, QString authorId, bool anonymousAuthor);

    QString kind() const { return kind_; }
    QString authorName() const { return content_.author.name; }
    bool showsText() const { return kind_ != QLatin1String("profile"); }
    QString contentText() const { return showsText() ? content_.text : QString(); }
    QString notice() const;
    bool anonymousAuthor() const { return anonymousAuthor_; }
    bool hideAuthor() const { return hideAuthor_; }
    void setHideAuthor(bool hide);
    bool busy() const { return busy_; }
    const ReportedContent &content() const { return content_; }

    // `_submit`.
    QCoro::Task<> submit();
    Q_INVOKABLE void startSubmit();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    void showStored();

    std::shared_ptr<const AppLocalizations> texts_;
    std::shared_ptr<CommunityPolicyService> policy_;
    std::shared_ptr<AppUi> ui_;
    Flag flag_;
    ReportedContent content_;
    QString kind_;
    QString authorId_;
    bool anonymousAuthor_ = false;
    bool hideAuthor_ = false;
    bool busy_ = false;
};

// Opens the report dialog for one item over the window of `context` (an item of the mounted
// application) and completes when it closes. `kind`: "area", "private", "group" or "profile";
// `authorId`: the id muted when the author is hidden too.
QCoro::Task<> showContentReport(QObject *context, ReportedContent content, QString kind, QString authorId,
                                bool anonymousAuthor = false);

} // namespace wendloper
