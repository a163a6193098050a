#include "model/outgoing_arrival.h"

#include "model/sos_record_fields.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"

#include <QSet>

#include <array>

namespace wendloper {

namespace {

constexpr std::array<const char *, 5> kStateNames{"pending", "queued", "delivered", "failed", "abandoned"};
constexpr std::array<const char *, 5> kIssueNames{"unavailable", "consent", "changed", "expired", "storage"};
constexpr const char *kInvalidPlan = "Invalid arrival plan";
constexpr const char *kInvalidAction = "Invalid notification arrival action";

template<typename E, std::size_t N>
std::optional<E> fromName(const std::array<const char *, N> &names, const QString &text)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text == QLatin1String(names[i])) {
            return E(i);
        }
    }
    return std::nullopt;
}

std::optional<QString> stringAt(const wendl::Json &map, const char *key)
{
    const wendl::Json *value = wendl::json::field(map, key);
    return sosfields::text(value);
}

bool present(const wendl::Json &map, const char *key)
{
    const wendl::Json *value = wendl::json::field(map, key);
    return value && !value->is_null();
}

} // namespace

QString name(ArrivalDeliveryState state)
{
    return QString::fromLatin1(kStateNames[std::size_t(state)]);
}

QString name(ArrivalDeliveryIssue issue)
{
    return QString::fromLatin1(kIssueNames[std::size_t(issue)]);
}

std::optional<ArrivalDeliveryState> arrivalDeliveryStateFromName(const QString &text)
{
    return fromName<ArrivalDeliveryState>(kStateNames, text);
}

std::optional<ArrivalDeliveryIssue> arrivalDeliveryIssueFromName(const QString &text)
{
    return fromName<ArrivalDeliveryIssue>(kIssueNames, text);
}

ArrivalDelivery::ArrivalDelivery(QString token, PrivateTarget target, wendl::ArrivalCheckIn update, QString text,
                                 wendl::Timestamp created, QString authorName, ArrivalDeliveryState state,
                                 std::optional<ArrivalDeliveryIssue> issue, std::optional<QString> messageId)
    : token_(std::move(token)),
      target_(std::move(target)),
      update_(std::move(update)),
      text_(std::move(text)),
      created_(created),
      authorName_(std::move(authorName)),
      state_(state),
      issue_(issue),
      messageId_(std::move(messageId))
{
}

bool ArrivalDelivery::unfinished() const
{
    return state_ == ArrivalDeliveryState::pending || state_ == ArrivalDeliveryState::queued
        || state_ == ArrivalDeliveryState::failed;
}

ArrivalDelivery ArrivalDelivery::copyWith(Changes changes) const
{
    ArrivalDelivery copy = *this;
    if (changes.state) {
        copy.state_ = *changes.state;
    }
    copy.issue_ = changes.issue;
    if (changes.messageId) {
        copy.messageId_ = std::move(changes.messageId);
    }
    return copy;
}

wendl::Json ArrivalDelivery::toJson() const
{
    wendl::Json map = wendl::Json::object();
    map["token"] = sosfields::textJson(token_);
    map["target"] = target_.toJson();
    map["update"] = update_.toJson();
    map["text"] = sosfields::textJson(text_);
    map["created"] = sosfields::textJson(created_.toIsoUtc());
    map["authorName"] = sosfields::textJson(authorName_);
    map["state"] = sosfields::textJson(name(state_));
    if (issue_) {
        map["issue"] = sosfields::textJson(name(*issue_));
    }
    if (messageId_) {
        map["messageId"] = sosfields::textJson(*messageId_);
    }
    return map;
}

std::optional<ArrivalDelivery> ArrivalDelivery::parse(const wendl::Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const std::optional<QString> token = stringAt(value, "token");
    const std::optional<QString> text = stringAt(value, "text");
    const std::optional<QString> created = stringAt(value, "created");
    const std::optional<QString> authorName = stringAt(value, "authorName");
    const std::optional<QString> stateName = stringAt(value, "state");
    if (!token || !text || !created || !authorName || !stateName) {
        return std::nullopt;
    }
    const wendl::Json *targetValue = wendl::json::field(value, "target");
    const wendl::Json *updateValue = wendl::json::field(value, "update");
    std::optional<PrivateTarget> target = targetValue ? PrivateTarget::parse(*targetValue) : std::nullopt;
    std::optional<wendl::ArrivalCheckIn> update =
        updateValue ? wendl::ArrivalCheckIn::tryParse(*updateValue) : std::nullopt;
    const std::optional<wendl::Timestamp> createdAt = sosfields::readTime(*created);
    const std::optional<ArrivalDeliveryState> state = arrivalDeliveryStateFromName(*stateName);
    if (!target || !update || !createdAt || !state || !wendl::isToken(*token) || text->isEmpty()
        || text->size() > maxTextLength || authorName->size() > maxAuthorNameLength) {
        return std::nullopt;
    }
    std::optional<ArrivalDeliveryIssue> issue;
    if (present(value, "issue")) {
        const std::optional<QString> issueName = stringAt(value, "issue");
        issue = issueName ? arrivalDeliveryIssueFromName(*issueName) : std::nullopt;
        if (!issue) {
            return std::nullopt;
        }
    }
    std::optional<QString> messageId;
    if (present(value, "messageId")) {
        messageId = stringAt(value, "messageId");
        if (!messageId || messageId->isEmpty() || messageId->size() > maxMessageIdLength) {
            return std::nullopt;
        }
    }
    if ((*state == ArrivalDeliveryState::queued || *state == ArrivalDeliveryState::delivered) && !messageId) {
        return std::nullopt;
    }
    return ArrivalDelivery(*token, std::move(*target), std::move(*update), *text, *createdAt, *authorName, *state,
                           issue, std::move(messageId));
}

bool isArrivalNotificationAction(const QString &action)
{
    return action == QLatin1String("confirm") || action == QLatin1String("extend:900")
        || action == QLatin1String("extend:1800") || action == QLatin1String("extend:3600");
}

wendl::Json arrivalPlanJson(const OutgoingArrival &trip, const QString &owner, wendl::Timestamp now)
{
    wendl::Json record = wendl::Json::object();
    record["owner"] = sosfields::textJson(owner);
    record["watch"] = trip.watch.checkpoint(now);
    wendl::Json targets = wendl::Json::array();
    for (const PrivateTarget &target : trip.targets) {
        targets.push_back(target.toJson());
    }
    record["targets"] = std::move(targets);
    if (trip.notificationToken) {
        record["notificationToken"] = sosfields::textJson(*trip.notificationToken);
    }
    if (trip.notificationAction) {
        record["notificationAction"] = sosfields::textJson(*trip.notificationAction);
    }
    return record;
}

OutgoingArrival readArrivalPlan(const wendl::Json &record, wendl::Timestamp now)
{
    if (!record.is_object()) {
        sosfields::fail(kInvalidPlan);
    }
    const wendl::Json *watchValue = wendl::json::field(record, "watch");
    std::optional<wendl::ArrivalWatch> watch =
        watchValue ? wendl::ArrivalWatch::restore(*watchValue, now) : std::nullopt;
    const wendl::Json *targetsValue = wendl::json::field(record, "targets");
    QList<PrivateTarget> targets;
    QSet<QString> keys;
    bool targetsValid = targetsValue && targetsValue->is_array() && !targetsValue->empty()
                     && targetsValue->size() <= std::size_t(OutgoingArrival::maxTargets);
    if (targetsValid) {
        for (const wendl::Json &entry : *targetsValue) {
            std::optional<PrivateTarget> target = PrivateTarget::parse(entry);
            if (!target || keys.contains(target->key())) {
                targetsValid = false;
                break;
            }
            keys.insert(target->key());
            targets.append(std::move(*target));
        }
    }
    std::optional<QString> token;
    std::optional<QString> action;
    if (present(record, "notificationToken") || present(record, "notificationAction")) {
        token = stringAt(record, "notificationToken");
        action = stringAt(record, "notificationAction");
        if (!token || !action || !wendl::isToken(*token) || !isArrivalNotificationAction(*action)) {
            sosfields::fail(kInvalidAction);
        }
    }
    if (!watch || !targetsValid) {
        sosfields::fail(kInvalidPlan);
    }
    return OutgoingArrival{std::move(*watch), std::move(targets), std::move(token), std::move(action)};
}

ArrivalPostProgress arrivalPostProgress(const wendl::Json &status)
{
    if (!status.is_object() || status.empty()) {
        return ArrivalPostProgress::pending;
    }
    bool delivered = true;
    for (const wendl::Json &value : status) {
        if (value == "failed") {
            return ArrivalPostProgress::failed;
        }
        delivered = delivered && (value == "delivered" || value == "read");
    }
    return delivered ? ArrivalPostProgress::delivered : ArrivalPostProgress::pending;
}

} // namespace wendloper
