#pragma once

// The page "Before sending" that holds the Bitchat text preview.

#include "bitchat/bitchat_announcement.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>

namespace wendloper {

inline constexpr const char *kBitchatTextPreviewPageUrl = "qrc:/Wendloper/qml/pages/bitchat/BitchatTextPreviewPage.qml";

// Opens the preview of `plan` when `check` holds; true when the user sent it (with `check` still
// holding), false when cancelled or gone back.
QCoro::Task<bool> showBitchatTextPreview(QPointer<QObject> context, wendl::BitchatTextPlan plan,
                                         std::function<bool()> check);

} // namespace wendloper
