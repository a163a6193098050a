#pragma once

#include "service/core/app_lifecycle.h"
#include "service/storage/feature_store.h"
#include "service/shell/shell_ports.h"

#include "core/async.h"
#include "core/json.h"
#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace wendloper {

class PreferenceStore;
struct Message;

// What a report hides: the content id, the reported text (shown in the report dialog except for
// profiles) and its author. Only the id is stored.
struct ReportedContent {
    QString id;
    QString text;
    wendl::PeerProfile author;
};

// The local moderation authority: whether the current community terms and the public-area notice
// were accepted, and which authors are muted and which contents and Bitchat messages are hidden.
// Everything lives in the preference store; the lists are replaced whole on every change, so
// observers see one notification per change. Nothing is sent to anyone.
class CommunityPolicyService : public AppLifecycle, public CommunityTermsGate {
    Q_OBJECT
    Q_PROPERTY(bool termsAccepted READ termsAccepted NOTIFY termsAcceptedChanged BINDABLE bindableTermsAccepted)
    Q_PROPERTY(bool publicNoticeAcknowledged READ publicNoticeAcknowledged NOTIFY publicNoticeAcknowledgedChanged
                   BINDABLE bindablePublicNoticeAcknowledged)
    Q_PROPERTY(QStringList mutedAuthorIds READ mutedAuthorIds NOTIFY mutedAuthorIdsChanged
                   BINDABLE bindableMutedAuthorIds)
    Q_PROPERTY(QStringList hiddenContentIds READ hiddenContentIds NOTIFY hiddenContentIdsChanged
                   BINDABLE bindableHiddenContentIds)
    Q_PROPERTY(QStringList hiddenBitchatIds READ hiddenBitchatIds NOTIFY hiddenBitchatIdsChanged
                   BINDABLE bindableHiddenBitchatIds)

public:
    static constexpr qint64 kTermsVersion = 3;
    static constexpr qint64 kEarlierTermsVersion = 2;
    static constexpr qsizetype kMaxMutedAuthors = 256;
    static constexpr qsizetype kMaxHiddenContents = 512;
    static constexpr qsizetype kMaxHiddenBitchat = 512;

    static constexpr const char *kTermsVersionKey = "community_terms_version";
    static constexpr const char *kPublicNoticeKey = "area_public_notice_v1";
    static constexpr const char *kMutedKey = "community_muted";
    static constexpr const char *kHiddenKey = "community_hidden";
    static constexpr const char *kBitchatHiddenKey = "bitchat_hidden";
    // Written by an older version, removed at load.
    static constexpr const char *kLegacyFilterKey = "community_filter";
    static constexpr const char *kLegacyFilterWordsKey = "community_filter_words";
    static constexpr const char *kLegacyReportsNamespace = "reports";

    // Reads nothing; `preferences` must outlive the service.
    CommunityPolicyService(PreferenceStore &preferences, FeatureStore records);
    ~CommunityPolicyService() override;

    // Starts the load (once).
    void onInit() override;
    // The one load of the preferences: the first call starts it, later calls share it. Fails when
    // the preference store fails; the legacy record clean-up never fails it.
    wendl::Future<void> ready();
    // Closes the service, then waits for the queued changes.
    QCoro::Task<> onClose() override;

    bool termsAccepted() const { return termsAccepted_.value(); }
    QBindable<bool> bindableTermsAccepted() override { return &termsAccepted_; }
    bool publicNoticeAcknowledged() const { return publicNoticeAcknowledged_.value(); }
    QBindable<bool> bindablePublicNoticeAcknowledged() { return &publicNoticeAcknowledged_; }
    // Oldest first.
    QStringList mutedAuthorIds() const { return mutedAuthorIds_.value(); }
    QBindable<QStringList> bindableMutedAuthorIds() { return &mutedAuthorIds_; }
    QStringList hiddenContentIds() const { return hiddenContentIds_.value(); }
    QBindable<QStringList> bindableHiddenContentIds() { return &hiddenContentIds_; }
    QStringList hiddenBitchatIds() const { return hiddenBitchatIds_.value(); }
    QBindable<QStringList> bindableHiddenBitchatIds() { return &hiddenBitchatIds_; }
    // The stored terms version is the earlier one: its terms were accepted, the current not yet.
    bool acceptedEarlierTerms() const { return acceptedEarlierTerms_; }
    bool loaded() const { return loaded_; }

    // Accepts the current terms after the load. StateError "Terms could not be saved".
    QCoro::Task<> agree();
    // Without waiting for the load. StateError "Public notice could not be saved".
    QCoro::Task<> acknowledgePublicNotice();

    // The changes below run one after another, each after the load; a failed one never blocks
    // the next. A failed write raises StateError "Community setting could not be saved" and
    // leaves both the list and the store as they were.
    QCoro::Task<> mute(QString authorId, bool muted);
    QCoro::Task<> unhide(QString contentId);
    // ArgumentError "Unavailable local foreign content choice" before the terms are accepted or
    // for an id that is not 64 lowercase hexadecimal characters.
    QCoro::Task<> hideBitchat(QString contentId, bool hidden);
    // Hides the content and then, when given, mutes `muteAuthorId`; a failed hide mutes nobody.
    // `kind` is "area", "private", "group" or "profile". ArgumentError "Invalid report" for
    // another kind or before the terms are accepted.
    QCoro::Task<> report(ReportedContent content, QString kind,
                         std::optional<QString> muteAuthorId = std::nullopt);

    bool showsProfile(const QString &peerId) const;
    // A message the user sent always shows.
    bool showsPrivateMessage(const Message &message) const;
    // A group post map with its "id" and "author".
    bool showsGroupMessage(const wendl::Json &post) const;
    bool isHidden(const QString &contentId) const;
    bool isBitchatHidden(const QString &contentId) const;

    static QString profileContentId(const QString &peerId);
    // Lowercase hexadecimal SHA-256 of the compact JSON array
    // [ownerId, personaId, peerFingerprint, 1 or 0, messageId].
    static QString bitchatContentId(const QString &messageId, const QString &peerFingerprint, bool outgoing,
                                    const QString &ownerId, const QString &personaId);

    // The lifecycle's listener notification, which the private list change below would hide.
    using AppLifecycle::update;

Q_SIGNALS:
    void termsAcceptedChanged();
    void publicNoticeAcknowledgedChanged();
    void mutedAuthorIdsChanged();
    void hiddenContentIdsChanged();
    void hiddenBitchatIdsChanged();

private:
    QCoro::Task<> load();
    QCoro::Task<> removeLegacyReports();
    // Waits for the load unless it has run.
    QCoro::Task<> loadedValues();
    // Queues `change` on the update chain and gives its own outcome.
    QCoro::Task<> serial(std::function<QCoro::Task<>()> change);
    // The bounded list change: moves `id` to the newest position (or removes it), drops the
    // oldest entries beyond `bound`, stores the copy and only then replaces the list.
    QCoro::Task<> update(QBindable<QStringList> list, QString preference, QString id, bool add, qsizetype bound);

    PreferenceStore &preferences_;
    FeatureStore records_;
    std::optional<wendl::Future<void>> ready_;
    wendl::SerialChain chain_;
    bool acceptedEarlierTerms_ = false;
    bool loaded_ = false;

    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(CommunityPolicyService, bool, termsAccepted_, false,
                                         &CommunityPolicyService::termsAcceptedChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(CommunityPolicyService, bool, publicNoticeAcknowledged_, false,
                                         &CommunityPolicyService::publicNoticeAcknowledgedChanged)
    Q_OBJECT_BINDABLE_PROPERTY(CommunityPolicyService, QStringList, mutedAuthorIds_,
                               &CommunityPolicyService::mutedAuthorIdsChanged)
    Q_OBJECT_BINDABLE_PROPERTY(CommunityPolicyService, QStringList, hiddenContentIds_,
                               &CommunityPolicyService::hiddenContentIdsChanged)
    Q_OBJECT_BINDABLE_PROPERTY(CommunityPolicyService, QStringList, hiddenBitchatIds_,
                               &CommunityPolicyService::hiddenBitchatIdsChanged)
};

} // namespace wendloper
