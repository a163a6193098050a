#pragma once

// Guidance towards a location a contact sent is not built: what remains are the hooks the runtime
// and the search page hold. Nothing creates a navigation, so the runtime's list of them stays
// empty, the message hook finds no match and the native "navigationFix" and "navigationEnded"
// callbacks carry nothing.

#include "core/async.h"

#include <QString>

#include <exception>

namespace wendloper {

class FindingPointNavigation {
public:
    // The sending peer's id and the reference of the location message.
    FindingPointNavigation(QString peer, QString reference);

    const QString &peer() const { return peer_; }
    const QString &reference() const { return reference_; }
    bool retired() const { return retired_; }
    bool closed() const { return closed_; }

    // Whether an incoming message of `peer` with `reference` is the one this navigation follows;
    // the runtime takes no action on a match.
    bool follows(const QString &peer, const QString &reference) const;
    void retire() { retired_ = true; }
    // Retires the navigation; memoised, a repeated request after a failure tries again.
    wendl::Future<void> close();

private:
    QString peer_;
    QString reference_;
    std::optional<wendl::Future<void>> closing_;
    bool retired_ = false;
    bool closed_ = false;
};

} // namespace wendloper
