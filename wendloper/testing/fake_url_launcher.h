#pragma once

// A launcher for tests: the schemes it has a program for, and every URL it was asked to open.

#include "platform/url_launcher.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <vector>

namespace wendloper {

class FakeUrlLauncher final : public UrlLauncher {
public:
    QCoro::Task<bool> canLaunch(QUrl url) override { co_return handledSchemes.contains(url.scheme()); }
    QCoro::Task<bool> launch(QUrl url) override
    {
        attempts.push_back(url);
        if (!handledSchemes.contains(url.scheme())) {
            co_return false;
        }
        launched.push_back(url);
        co_return true;
    }

    QSet<QString> handledSchemes{QStringLiteral("mailto")};
    std::vector<QUrl> attempts;
    std::vector<QUrl> launched;
};

} // namespace wendloper
