/*
 * Turns finding grants into checked values, and into JSON and back. Both record classes wrap a
 * FindingControl holding the grant id, revision and state, and bind it to an owner, a peer and a
 * fingerprint. Parsing tests the shape of the JSON first and then goes through the constructor, so
 * a stored record meets the same checks as a new one. A change never edits a record: revise and
 * conflict return another one.
 */
#include "service/finding/finding_permission.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_control.h"

namespace wendloper {

using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::Json;

namespace {

// Null stands for both a missing key and a value of another type, so callers reject either with
// one test.
const Json *textField(const Json &map, const char *key)
{
    const Json *value = wendl::json::field(map, key);
    return value && value->is_string() ? value : nullptr;
}

// A record without a version is refused too, not read as the current layout.
bool versionOne(const Json &map)
{
    const Json *version = wendl::json::field(map, "version");
    return version && wendl::json::integer(*version) == 1;
}

// The grant id becomes the control's own id, which is why grant() reads control_.id(); the grant
// option stays unset.
FindingControl permissionControl(bool state, std::int64_t revision, QString grant)
{
    FindingControl::Options options;
    options.state = state;
    return FindingControl(std::move(grant), FindingMethod::permission, revision, options);
}

Json controlMap(const Json &map)
{
    const Json *control = wendl::json::field(map, "control");
    return control ? *control : Json();
}

} // namespace

// Gives a fixed 64 characters whatever the length or content of the peer id.
QString findingPeerHash(const QString &peer)
{
    return QString::fromLatin1(wendl::crypto::sha256(peer.toUtf8()).toHex());
}

bool LocalFindingPermission::validPeer(const QString &peer)
{
    // size() counts UTF-16 units, so a character outside the basic plane uses two of the 128.
    if (peer.isEmpty() || peer.size() > 128) {
        return false;
    }
    for (const QChar c : peer) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    return true;
}

LocalFindingPermission::LocalFindingPermission(bool state, QString fingerprint, QString owner, QString peer,
                                               std::int64_t revision, QString grant)
    : owner_(std::move(owner)), peer_(std::move(peer)), fingerprint_(std::move(fingerprint)),
      control_(permissionControl(state, revision, std::move(grant)))
{
    // The checks read the members because the parameters were moved from in the initializer list.
    if (!wendl::isLowerHex(owner_, 64) || !wendl::isLowerHex(fingerprint_, 64) || !validPeer(peer_)) {
        wendl::raise<wendl::FormatError>("Invalid local finding contact");
    }
}

// text() is built from this map and serves to compare grants, so a field added here also takes
// part in that comparison.
Json LocalFindingPermission::toJson() const
{
    Json map = Json::object();
    map["version"] = 1;
    map["owner"] = wendl::json::fromString(owner_);
    map["peer"] = wendl::json::fromString(peer_);
    map["fingerprint"] = wendl::json::fromString(fingerprint_);
    map["control"] = control_.toJson();
    return map;
}

QString LocalFindingPermission::text() const
{
    return wendl::json::writeString(toJson());
}

LocalFindingPermission LocalFindingPermission::parse(const Json &value)
{
    if (!value.is_object() || !versionOne(value) || !textField(value, "owner") || !textField(value, "peer") ||
        !textField(value, "fingerprint")) {
        wendl::raise<wendl::FormatError>("Invalid local finding record");
    }
    const std::optional<FindingControl> control = FindingControl::parse(controlMap(value));
    // The state of a control is optional. A permission without one is refused here, as state()
    // would otherwise quietly read it as false.
    if (!control || control->method() != FindingMethod::permission || !control->state()) {
        wendl::raise<wendl::FormatError>("Invalid local finding permission");
    }
    // Only the state, revision and id are carried over. The constructor builds its own control
    // from them, so any other option in the stored control is dropped.
    return LocalFindingPermission(*control->state(), wendl::json::toQString(value["fingerprint"]),
                                  wendl::json::toQString(value["owner"]), wendl::json::toQString(value["peer"]),
                                  control->revision(), control->id());
}

LocalFindingPermission LocalFindingPermission::revise(bool state, std::optional<QString> fingerprint) const
{
    QString next = fingerprint.value_or(fingerprint_);
    // Granting from revision 3 gives revision 4 under a new token, so the earlier id no longer
    // names the grant. The counter is not capped here: past the maximum, the control raises its
    // error.
    if (state) {
        return LocalFindingPermission(true, std::move(next), owner_, peer_, revision() + 1,
                                      wendl::SocialProfileControl::newToken());
    }
    // A withdrawal has to work at the top of the range as well, so a revision of 4294967295 stays
    // there and only the state changes.
    const std::int64_t revision = std::min(this->revision() + 1, FindingControl::maxCounter);
    return LocalFindingPermission(false, std::move(next), owner_, peer_, revision, grant());
}

RemoteFindingPermission::RemoteFindingPermission(FindingControl control, QString fingerprint, QString owner,
                                                 QString peer, bool conflicted)
    : owner_(std::move(owner)), peer_(std::move(peer)), fingerprint_(std::move(fingerprint)),
      control_(std::move(control)), conflicted_(conflicted)
{
    // The control is handed in ready made here, so its method and the presence of a state are
    // checked as well.
    if (!wendl::isLowerHex(owner_, 64) || !wendl::isLowerHex(fingerprint_, 64) ||
        !LocalFindingPermission::validPeer(peer_) || control_.method() != FindingMethod::permission ||
        !control_.state()) {
        wendl::raise<wendl::FormatError>("Invalid remote finding binding");
    }
}

// Compares values, including the conflicted mark, so a record parsed again from its own text still
// matches.
bool RemoteFindingPermission::same(const RemoteFindingPermission &other) const
{
    return owner_ == other.owner_ && peer_ == other.peer_ && fingerprint_ == other.fingerprint_ &&
           revision() == other.revision() && control_.id() == other.control_.id() && state() == other.state() &&
           conflicted_ == other.conflicted_;
}

RemoteFindingPermission RemoteFindingPermission::conflict() const
{
    return RemoteFindingPermission(control_, fingerprint_, owner_, peer_, true);
}

Json RemoteFindingPermission::toJson() const
{
    Json map = Json::object();
    map["version"] = 1;
    map["owner"] = wendl::json::fromString(owner_);
    map["peer"] = wendl::json::fromString(peer_);
    map["fingerprint"] = wendl::json::fromString(fingerprint_);
    map["control"] = control_.toJson();
    map["conflicted"] = conflicted_;
    return map;
}

QString RemoteFindingPermission::text() const
{
    return wendl::json::writeString(toJson());
}

RemoteFindingPermission RemoteFindingPermission::parse(const Json &value)
{
    // The lookup is made only on an object; for any other JSON the pointer stays null and the test
    // below raises the error.
    const Json *conflicted = value.is_object() ? wendl::json::field(value, "conflicted") : nullptr;
    if (!value.is_object() || !versionOne(value) || !textField(value, "owner") || !textField(value, "peer") ||
        !textField(value, "fingerprint") || !conflicted || !conflicted->is_boolean()) {
        wendl::raise<wendl::FormatError>("Invalid remote finding cache");
    }
    const std::optional<FindingControl> control = FindingControl::parse(controlMap(value));
    // A control that parse does not recognise gets its own error, apart from a malformed record.
    // Method and state are left to the constructor.
    if (!control) {
        wendl::raise<wendl::FormatError>("Future remote finding cache");
    }
    return RemoteFindingPermission(*control, wendl::json::toQString(value["fingerprint"]),
                                   wendl::json::toQString(value["owner"]), wendl::json::toQString(value["peer"]),
                                   conflicted->get<bool>());
}

} // namespace wendloper
