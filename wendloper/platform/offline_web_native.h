#pragma once

// The offline browser client: a static web application shipped as one ZIP asset, read once per
// run and served by file name.

#include "core/async.h"
#include "lan/lan_content.h"

#include <QHash>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AssetBundle;

// Answers one request address with a file of the client, or nothing.
using OfflineWebLoader = std::function<QCoro::Task<std::optional<wendl::LanContent>>(QUrl uri)>;

// The content type of an archive file, by the text after the last "." of its name.
QString offlineWebContentType(QStringView name);

// The archive's file entries by name, directories left out. A missing, empty or unreadable
// archive gives an empty table.
QHash<QString, QByteArray> readOfflineWebArchive(const QByteArray &zip);

class OfflineWebClient : public std::enable_shared_from_this<OfflineWebClient> {
public:
    static constexpr char assetPath[] = "assets/offline_web/client.zip";
    // Put after the first "<head>" of the client's start page.
    static constexpr char localHostMarker[] = "<meta name=\"wendl-local-host\" content=\"true\">";

    explicit OfflineWebClient(std::shared_ptr<AssetBundle> assets);

    // Whether the asset list names the archive; the archive is not opened.
    QCoro::Task<bool> hasOfflineWebClient();
    // "/" is the start page "index.html" with the marker; any other path names an archive file.
    // FormatError "Invalid offline client start page" for a start page that is not UTF-8.
    QCoro::Task<std::optional<wendl::LanContent>> loadOfflineWeb(QUrl uri);
    // loadOfflineWeb, holding this client for as long as the loader lives.
    OfflineWebLoader loader();

private:
    using Table = QHash<QString, QByteArray>;
    wendl::Future<std::shared_ptr<const Table>> table();

    std::shared_ptr<AssetBundle> assets_;
    std::optional<wendl::Future<std::shared_ptr<const Table>>> table_;
};

} // namespace wendloper
