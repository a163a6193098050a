/*
 * Keeps contacts, groups and public posts in memory and applies the refusals a caller has to
 * handle. A group post is stored twice: as a JSON message in its group, whose receipts
 * setMemberStatus() and retryArrival() change, and as a record in `groupPosts`, which is used to
 * recognise a repeat. Public posts live in `published`, where publishSos() appends and
 * publishAreaUpdate() replaces an entry. The checks run before anything is stored, so a refused
 * post leaves both collections as they were, though a one-time failure is used up.
 */
#include "testing/fake_safety_transport.h"

#include "core/errors.h"
#include "core/utf8.h"

namespace wendloper {

namespace {

// What makes two posts under one token the same post.
wendl::Json postContent(const QString &text, const SafetyGroupPost &post)
{
    // Optional parts are added only when present, so a post with a location differs from one
    // without. The tokens and the expected epoch are left out: a repeat that differs only in its
    // expected epoch still has the same content.
    wendl::Json content = wendl::Json::object();
    content["text"] = wendl::utf8::encodeStd(text);
    content["sos"] = post.sos;
    content["safety"] = post.safetyStatus;
    if (post.location) {
        content["location"] = post.location->toJson();
    }
    if (post.sosUpdate) {
        content["sosUpdate"] = post.sosUpdate->toJson();
    }
    if (post.arrival) {
        content["arrival"] = *post.arrival;
    }
    if (post.express) {
        content["express"] = *post.express;
    }
    if (post.actionTime) {
        content["actionTime"] = post.actionTime->micros();
    }
    return content;
}

std::optional<QString> postToken(const SafetyGroupPost &post)
{
    // The first token present in this order names the post, so one with both an SOS token and a
    // safety token goes by the SOS token.
    for (const std::optional<QString> &token :
         {post.sosToken, post.sosUpdateToken, post.arrivalToken, post.safetyToken, post.actionToken}) {
        if (token) {
            return token;
        }
    }
    return std::nullopt;
}

} // namespace

void FakeSafetyTransport::addContact(const QString &id, const QString &name, bool verifiedIdentity)
{
    wendl::PeerProfile profile;
    profile.id = id;
    profile.name = name;
    contacts.append(profile);
    consented.insert(id);
    if (verifiedIdentity) {
        verified.insert(id);
    }
}

// The returned reference points into `groupList`. Adding another group may move the elements, so
// finish with the reference before the next call.
SafetyGroup &FakeSafetyTransport::addGroup(const QString &id, const QString &name, std::int64_t epoch,
                                           QStringList otherMembers)
{
    SafetyGroup group;
    group.id = id;
    group.name = name;
    group.epoch = epoch;
    group.accepted = true;
    // The local user becomes the first member and joins like the others; retryArrival() refuses a
    // group the local user has not joined.
    otherMembers.prepend(localId);
    for (const QString &member : otherMembers) {
        wendl::PeerProfile profile;
        profile.id = member;
        profile.name = member;
        group.members.append(profile);
        group.joined.insert(member);
    }
    groupList.append(group);
    return groupList.last();
}

void FakeSafetyTransport::setMemberStatus(const QString &groupId, const QString &postId, const QString &memberId,
                                          const QString &status)
{
    // An unknown group, like an unknown post below, is ignored without an error.
    SafetyGroup *group = findGroup(groupId);
    if (!group) {
        return;
    }
    for (wendl::Json &message : group->messages) {
        if (wendl::json::textField(message, "id") == postId) {
            message["status"][wendl::utf8::encodeStd(memberId)] = wendl::utf8::encodeStd(status);
        }
    }
}

QList<wendl::PeerProfile> FakeSafetyTransport::knownContacts() const
{
    QList<wendl::PeerProfile> known;
    for (const wendl::PeerProfile &contact : contacts) {
        if (!blocked.contains(contact.id)) {
            known.append(contact);
        }
    }
    return known;
}

bool FakeSafetyTransport::hasConversationConsent(const QString &peerId) const
{
    // A block overrides consent without erasing it, so lifting the block brings the consent back.
    return consented.contains(peerId) && !blocked.contains(peerId);
}

// The pointer goes into `groupList` and holds only until that list changes, so it must not be kept
// across a suspension.
SafetyGroup *FakeSafetyTransport::findGroup(const QString &groupId)
{
    for (SafetyGroup &group : groupList) {
        if (group.id == groupId) {
            return &group;
        }
    }
    return nullptr;
}

// Returns a copy, so changes to it do not reach the stored group. `available` is not consulted
// here, whereas groups() comes back empty when it is false.
std::optional<SafetyGroup> FakeSafetyTransport::groupById(const QString &groupId) const
{
    for (const SafetyGroup &group : groupList) {
        if (group.id == groupId) {
            return group;
        }
    }
    return std::nullopt;
}

bool FakeSafetyTransport::groupPermitted(const QString &groupId) const
{
    return groupById(groupId).has_value() && !forbidden.contains(groupId);
}

QCoro::Task<QString> FakeSafetyTransport::postGroup(QString groupId, QString text, SafetyGroupPost post)
{
    // Awaited before the group is looked up, so whatever changes during the wait, such as the
    // epoch or acceptance, is seen by the checks below.
    if (beforePost) {
        co_await beforePost();
    }
    if (failNextPost) {
        // The exchange clears the field before raising, so one setting fails one post and the next
        // goes through.
        const QString failure = *std::exchange(failNextPost, std::nullopt);
        wendl::raise<wendl::StateError>(failure);
    }
    SafetyGroup *group = available ? findGroup(groupId) : nullptr;
    if (!available) {
        wendl::raise<wendl::StateError>(kGroupsUnavailable);
    }
    if (!group || !group->accepted || group->declined) {
        wendl::raise<wendl::StateError>("Group not accepted");
    }
    // Checked only when the caller states an epoch: expecting 3 in a group now at 4 fails, while
    // no expectation passes at any epoch.
    if (post.expectedEpoch && *post.expectedEpoch != group->epoch) {
        wendl::raise<wendl::StateError>("Meeting recipients changed");
    }
    const std::optional<QString> token = postToken(post);
    // With the default mesh id, token "t1" gives "mesh-identity:t1". Without a token the number of
    // records so far is used, so the first post ends in ":0" and the next in ":1".
    const QString postId = token ? meshId + QLatin1Char(':') + *token
                                 : meshId + QLatin1Char(':') + QString::number(groupPosts.size());
    const wendl::Json content = postContent(text, post);
    // A repeat in the same group with equal content returns the earlier id and stores nothing;
    // different content under that id is an error. The same token in another group is a separate
    // post. Repeats get here only after passing the acceptance and epoch checks.
    for (const GroupPostRecord &existing : groupPosts) {
        if (existing.groupId == groupId && existing.postId == postId) {
            if (postContent(existing.text, existing.post) != content) {
                wendl::raise<wendl::StateError>("Request already has different content");
            }
            co_return postId;
        }
    }
    wendl::Json message = wendl::Json::object();
    message["id"] = wendl::utf8::encodeStd(postId);
    message["author"] = wendl::utf8::encodeStd(localId);
    message["text"] = wendl::utf8::encodeStd(text);
    message["sos"] = post.sos;
    message["safety"] = post.safetyStatus;
    wendl::Json status = wendl::Json::object();
    // Receipts start for joined members other than the author, so a member who has not joined has
    // no status.
    for (const QString &member : group->joined) {
        if (member != localId) {
            status[wendl::utf8::encodeStd(member)] = "pending";
        }
    }
    message["status"] = std::move(status);
    group->messages.push_back(std::move(message));
    // The post is moved last, since the token, content and message above were all built from it.
    groupPosts.push_back(GroupPostRecord{groupId, postId, text, std::move(post)});
    co_return postId;
}

QCoro::Task<> FakeSafetyTransport::retryArrival(QString groupId, QString messageId, std::int64_t epoch)
{
    SafetyGroup *group = available ? findGroup(groupId) : nullptr;
    // Unlike postGroup(), the epoch is compared every time, and an unavailable transport ends in
    // this same error because the group is then null.
    if (!group || !group->accepted || group->declined || group->epoch != epoch || !group->joined.contains(localId)) {
        wendl::raise<wendl::StateError>("Arrival recipients changed");
    }
    for (wendl::Json &message : group->messages) {
        if (wendl::json::textField(message, "id") != messageId) {
            continue;
        }
        for (auto it = message["status"].begin(); it != message["status"].end(); ++it) {
            // Only failed receipts go back to pending; a member with any other status keeps it.
            // With nothing failed, the call still succeeds.
            if (*it == "failed") {
                *it = "pending";
            }
        }
        co_return;
    }
    wendl::raise<wendl::StateError>("Original arrival unavailable");
}

QCoro::Task<wendl::AreaPost> FakeSafetyTransport::publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt,
                                                             QString sosId, QString authorName,
                                                             std::optional<wendl::SharedLocation> location)
{
    if (!publicAvailable || !identityKeys) {
        wendl::raise<wendl::StateError>(kEmergencyPostingUnavailable);
    }
    if (failNextPublish) {
        const QString failure = *std::exchange(failNextPublish, std::nullopt);
        wendl::raise<wendl::StateError>(failure);
    }
    // Looked up before the expiry and rate checks, so repeating an SOS that was already published
    // returns the stored post even within the interval. Text, author name and alias must match;
    // the creation time and location are not compared.
    for (const wendl::AreaPost &post : published) {
        if (post.id() == sosId) {
            if (post.text() != text || post.profile().name != authorName || post.profile().id != sosAlias) {
                wendl::raise<wendl::StateError>("SOS identifier has different content");
            }
            co_return post;
        }
    }
    const wendl::Timestamp now = time_.now();
    // A creation time in the future is refused as well, and an age of exactly six hours already
    // counts as expired.
    if (createdAt > now || now.micros() - createdAt.micros() >= kPublicSosLifetime.count()) {
        wendl::raise<wendl::StateError>("Public SOS expired");
    }
    // Measured from the last successful publication: 119 seconds later is refused, 120 is
    // accepted. Refused attempts and area updates do not restart the interval.
    if (lastPublic_ && now.micros() - lastPublic_->micros() < kPublicInterval.count()) {
        wendl::raise<wendl::StateError>("Public rate limit");
    }
    // The lifetime runs from creation, not publication: an SOS created one hour ago has five hours
    // left, or 18000000 ms. The division drops any part of a millisecond.
    const std::int64_t remainingMs = (kPublicSosLifetime.count() - (now.micros() - createdAt.micros())) / 1000;
    const wendl::AreaPostContent content{.id = sosId, .authorId = sosAlias, .authorName = authorName,
                                         .identity = *identityKeys, .text = text, .alert = true, .sos = true,
                                         .reach = wendl::AreaReach::zone, .lifetimeMs = remainingMs,
                                         .location = location};
    const wendl::AreaPost post = wendl::AreaPost::parse(wendl::AreaPost::originalBody(content), now,
                                                        now.plusMicros(remainingMs * 1000));
    published.append(post);
    lastPublic_ = now;
    co_return post;
}

QCoro::Task<wendl::AreaPost> FakeSafetyTransport::publishAreaUpdate(QString postId, QString text,
                                                                    wendl::AuthorUpdateStatus status,
                                                                    std::optional<QString> id)
{
    for (qsizetype i = 0; i < published.size(); ++i) {
        if (published[i].id() != postId) {
            continue;
        }
        // Leaving the loop leads to the error at the end. The contact restriction blocks only
        // updates with the info status; other statuses still pass.
        if (!publicAvailable || (status == wendl::AuthorUpdateStatus::info && restricted)) {
            break;
        }
        const wendl::Timestamp now = time_.now();
        // The update takes the original post's deadline, so updating does not extend its life.
        const wendl::AreaPost update = wendl::AreaPost::parse(
            wendl::AreaPost::updateBody(published[i], text, status, now, id), now, published[i].localDeadline());
        QList<wendl::AreaPost> updates = published[i].updates();
        updates.append(update);
        const wendl::AreaPost updated = published[i].withUpdates(updates);
        // Put back at the same index, so areaPosts() keeps its order and later updates build on
        // this one.
        published[i] = updated;
        co_return updated;
    }
    wendl::raise<wendl::StateError>("Public update unavailable");
}

} // namespace wendloper
