#pragma once

// What the talkie pages need of the transport.

namespace wendloper {

class TalkieTransport {
public:
    virtual ~TalkieTransport() = default;
    // The public area's voice may be used now.
    virtual bool areaVoicePermitted() const = 0;
};

} // namespace wendloper
