/*
 * Checks and serialises the identity of a group attachment. The constructor refuses malformed
 * parts, so the id built from group and reference can serve as a key. encode turns a binding and a
 * destination path into JSON; restore reads such text back, rebuilds the binding through the same
 * constructor and compares its id with the row it came from. groupWriteIntentOf goes through
 * restore and so raises the same errors.
 */
#include "service/groups/group_attachment_binding.h"

#include "core/errors.h"
#include "core/json.h"

namespace wendloper {

using wendl::Json;
namespace json = wendl::json;

namespace {

// The limit is in UTF-8 bytes, while badMember counts UTF-16 units: 100 euro signs make 300 bytes
// and fail here, yet pass there.
bool badText(const QString &text)
{
    return text.isEmpty() || text.toUtf8().size() > GroupAttachmentBinding::kMaxTextBytes || text.contains(u'|');
}

bool badMember(const QString &member)
{
    return member.isEmpty() || member.size() > GroupAttachmentBinding::kMaxMemberLength || member.contains(u'|');
}

} // namespace

GroupAttachmentBinding::GroupAttachmentBinding(wendl::GroupAttachment attachment, QString author, QString group,
                                               QString recipient, QString reference)
    : group_(std::move(group)), reference_(std::move(reference)), author_(std::move(author)),
      recipient_(std::move(recipient)), attachment_(std::move(attachment))
{
    // A colon is refused because id() joins group and reference with one: group "a:b" with
    // reference "c" would give "group:a:b:c", the same id as group "a" with reference "b:c". The
    // reference itself may hold colons.
    if (group_.size() > kMaxGroupLength || group_.contains(u':')) {
        wendl::raise<wendl::FormatError>("Invalid group attachment group");
    }
    if (badText(group_) || badText(reference_)) {
        wendl::raise<wendl::FormatError>("Invalid group attachment binding");
    }
    if (badMember(author_) || badMember(recipient_)) {
        wendl::raise<wendl::FormatError>("Invalid group attachment member");
    }
    // Encoded from the member, since the parameter has been moved from; sameAs and matches then
    // compare descriptors as text.
    descriptorText_ = json::writeString(attachment_.toJson());
}

bool GroupAttachmentBinding::sameAs(const GroupAttachmentBinding &other) const
{
    return group_ == other.group_ && reference_ == other.reference_ && author_ == other.author_ &&
           recipient_ == other.recipient_ && descriptorText_ == other.descriptorText_;
}

QString GroupAttachmentWrite::encode(const GroupAttachmentBinding &binding, const QString &path)
{
    Json intent = Json::object();
    intent["version"] = 1;
    intent["group"] = json::fromString(binding.group());
    intent["reference"] = json::fromString(binding.reference());
    intent["author"] = json::fromString(binding.author());
    intent["recipient"] = json::fromString(binding.recipient());
    intent["attachment"] = binding.attachment().toJson();
    intent["path"] = json::fromString(path);
    return json::writeString(intent);
}

GroupAttachmentWrite GroupAttachmentWrite::restore(const QString &id, const QString &data)
{
    const auto unavailable = [] { wendl::raise<wendl::FormatError>("Unavailable group write intent"); };
    Json parsed;
    try {
        parsed = json::parse(data);
    } catch (const wendl::FormatError &) {
        unavailable();
    }
    if (!parsed.is_object()) {
        unavailable();
    }
    const Json *version = json::field(parsed, "version");
    if (!version || json::integer(*version) != std::optional<std::int64_t>(1)) {
        unavailable();
    }
    QString texts[5];
    const char *const keys[5] = {"group", "reference", "author", "recipient", "path"};
    for (int i = 0; i < 5; ++i) {
        const Json *value = json::field(parsed, keys[i]);
        if (!value || !value->is_string()) {
            unavailable();
        }
        texts[i] = json::toQString(*value);
    }
    const Json *attachment = json::field(parsed, "attachment");
    const QString &path = texts[4];
    if (!attachment || !attachment->is_object() || path.isEmpty() || path.contains(QChar(u'\0'))) {
        unavailable();
    }
    const Json copy = *attachment;
    // The arguments follow the constructor's order, not that of keys: author is texts[2], group
    // texts[0], recipient texts[3], reference texts[1]. A swap would still compile, as all four
    // are QString.
    GroupAttachmentBinding binding(wendl::GroupAttachment::fromJson(copy), texts[2], texts[0], texts[3], texts[1]);
    // The id is computed again from the parsed group and reference, so a text stored under another
    // row's id is refused.
    if (binding.id() != id) {
        wendl::raise<wendl::FormatError>("Unbound group write intent");
    }
    return GroupAttachmentWrite(std::move(binding), path, data);
}

bool GroupAttachmentWrite::matches(const GroupAttachmentBinding &binding, const QString &path) const
{
    return path_ == path && binding_.author() == binding.author() && binding_.recipient() == binding.recipient() &&
           binding_.descriptorText() == binding.descriptorText();
}

GroupWriteIntent groupWriteIntentOf(const QString &id, const QString &data)
{
    const GroupAttachmentWrite write = GroupAttachmentWrite::restore(id, data);
    GroupWriteIntent intent;
    intent.bindingId = write.binding().id();
    intent.author = write.binding().author();
    intent.recipient = write.binding().recipient();
    intent.fileName = write.binding().attachment().fileName();
    intent.path = write.path();
    return intent;
}

} // namespace wendloper
