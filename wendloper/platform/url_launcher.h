#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>

#include <memory>

namespace wendloper {

// Opens links in the program the system registers for their scheme (a mail link in the mail
// program). Neither call throws: a URL whose scheme has no program, or that the system refuses,
// gives false.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual QCoro::Task<bool> canLaunch(QUrl url) = 0;
    // Checks canLaunch first; true when the URL was handed over.
    virtual QCoro::Task<bool> launch(QUrl url) = 0;
};

// The launcher of the system this program runs on; its queries run on workers.
std::unique_ptr<UrlLauncher> createSystemUrlLauncher();

// A scheme as RFC 3986 §3.1 allows it: a letter, then letters, digits, "+", "-" and ".".
// Anything else is never handed to the system.
bool isPlainScheme(const QString &scheme);

} // namespace wendloper
