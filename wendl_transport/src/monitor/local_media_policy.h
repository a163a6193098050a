#pragma once

#include <QString>

class QRegularExpression;

namespace wendl {

// The gate that keeps a monitor's media link on the local network: host candidates on private
// addresses or multicast-DNS ".local" names only, DTLS-SRTP with a fingerprint and multiplexed
// RTCP, media flowing one way. Pure checks: no state, no logging, nothing raised.
class LocalMediaPolicy {
public:
    static constexpr qsizetype maxCandidateLength = 65536;

    // One candidate line, with or without its "a=" prefix: an RTP host candidate on a local
    // address, with only the known extensions, each once.
    static bool acceptsCandidate(const QString &candidate);
    // Whether an address may stand in a candidate or connection line: a private IPv4 or IPv6
    // literal in its plain form or a ".local" name; with `placeholder`, "0.0.0.0" and "::" too.
    static bool localAddress(const QString &address, bool placeholder = false);
    // A description with exactly one media section, of audio, on a secure profile with a
    // fingerprint and "a=rtcp-mux"; its candidates and addresses local.
    static bool acceptsAudioDescription(const QString &description);
    // As acceptsAudioDescription, with one direction line after the media line that fits the
    // sender: "a=sendonly" from the monitor (`sending`), "a=recvonly" from the listener.
    static bool acceptsOneWayAudioDescription(const QString &description, bool sending);

    LocalMediaPolicy() = delete;

private:
    // Compiled once: a ".local" host name (any case) and an ICE foundation.
    static const QRegularExpression &_mdns();
    static const QRegularExpression &_foundation();
};

} // namespace wendl
