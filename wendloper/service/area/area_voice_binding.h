#pragma once

#include "mesh/area/public_area.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

namespace wendloper {

// The keys of the bindings last made with it, for an owner that binds the same posts again and
// again (a port binds the post on every call): a binding of an account and post it holds takes
// its keys from here instead of encoding and hashing them. Used from one thread.
class AreaVoiceBindingKeys {
public:
    static constexpr std::size_t capacity = 8;

private:
    friend class AreaVoiceBinding;
    // What the keys are made of, and the keys.
    struct Entry {
        QString account;
        QString postId;
        QString author;
        std::optional<wendl::Json> identity;
        // The descriptor's own fields: a copy of it would keep the blocks it proved.
        qint64 fileSize = 0;
        QString fileHash;
        QStringList blockHashes;
        int voiceFastReach = 0;
        QString metadata;
        QString partialId;

        bool madeFrom(const QString &account, const wendl::AreaPost &post) const;
    };
    std::deque<Entry> entries_;
};

// Ties a voice post to the local account for the operations of the area voice store, with the
// owner's test whether the binding may still be used.
class AreaVoiceBinding {
public:
    // StateError "Public voice post unavailable" for an empty account, a post without voice or an
    // ended post.
    AreaVoiceBinding(QString account, wendl::AreaPost post, std::function<bool()> canUse = {},
                     AreaVoiceBindingKeys *keys = nullptr);

    const QString &account() const { return account_; }
    const wendl::AreaPost &post() const { return post_; }
    const std::function<bool()> &canUse() const { return canUse_; }

    const QString &id() const { return post_.id(); }
    // The clip key of the account and post: names the partial clip, its slot and its retirement.
    QString partialId() const { return partialId_; }
    // The post's binding metadata as compact JSON: a stored row is usable only while it is equal.
    const QString &metadata() const { return metadata_; }

    // "public-voice:" and the SHA-256 of the compact JSON [account, post id], in lower-case hex.
    static QString clipKey(const QString &account, const QString &postId);

private:
    QString account_;
    wendl::AreaPost post_;
    std::function<bool()> canUse_;
    QString metadata_;
    QString partialId_;
};

} // namespace wendloper
