#pragma once

#include "core/errors.h"

namespace wendloper {

// A history operation refused because its owner, its purpose or the history itself was retired.
// `operation` names the operation and the point where it stopped ("enqueueParts.entry"), `refusal`
// what refused it ("historyRetired", "owner", "purpose", "databaseGeneration"). Callers without a
// store give the operation alone.
class BitchatHistoryRetired : public wendl::WendlError {
public:
    explicit BitchatHistoryRetired(QString operation, QString refusal = {})
        : WendlError(refusal.isEmpty() ? QStringLiteral("Bitchat history retired: ") + operation
                                       : QStringLiteral("Bitchat history retired: %1 (%2)").arg(operation, refusal)),
          operation_(std::move(operation)), refusal_(std::move(refusal))
    {
    }
    const char *typeName() const noexcept override { return "BitchatHistoryRetired"; }
    const QString &operation() const noexcept { return operation_; }
    const QString &refusal() const noexcept { return refusal_; }

private:
    QString operation_;
    QString refusal_;
};

// The stored rows contradict the request: another kind under the same id, a partial earlier write,
// a row in an unexpected state.
class BitchatHistoryConflict : public wendl::WendlError {
public:
    BitchatHistoryConflict() : WendlError(QStringLiteral("Bitchat history conflict")) {}
    const char *typeName() const noexcept override { return "BitchatHistoryConflict"; }
};

// One peer's outbox would hold more than 100 pending parts, or a part list is empty or too long.
class BitchatOutboxFull : public wendl::WendlError {
public:
    BitchatOutboxFull() : WendlError(QStringLiteral("Bitchat outbox full")) {}
    const char *typeName() const noexcept override { return "BitchatOutboxFull"; }
};

// An account's stored media would pass the bound that recording may not cross.
class BitchatHistoryFull : public wendl::WendlError {
public:
    BitchatHistoryFull() : WendlError(QStringLiteral("Bitchat history full")) {}
    const char *typeName() const noexcept override { return "BitchatHistoryFull"; }
};

} // namespace wendloper

namespace wendloper {

// The guard of a photo or voice clip being prepared or held no longer holds.
class BitchatImagePreparationRetired : public wendl::WendlError {
public:
    BitchatImagePreparationRetired() : WendlError(QStringLiteral("Bitchat image preparation retired")) {}
    const char *typeName() const noexcept override { return "BitchatImagePreparationRetired"; }
};

class BitchatVoicePreparationRetired : public wendl::WendlError {
public:
    BitchatVoicePreparationRetired() : WendlError(QStringLiteral("Bitchat voice preparation retired")) {}
    const char *typeName() const noexcept override { return "BitchatVoicePreparationRetired"; }
};

// A prepared file longer than what one file frame carries over the link.
class BitchatImageTooLarge : public wendl::WendlError {
public:
    BitchatImageTooLarge() : WendlError(QStringLiteral("Bitchat image too large")) {}
    const char *typeName() const noexcept override { return "BitchatImageTooLarge"; }
};

class BitchatVoiceTooLarge : public wendl::WendlError {
public:
    BitchatVoiceTooLarge() : WendlError(QStringLiteral("Bitchat voice too large")) {}
    const char *typeName() const noexcept override { return "BitchatVoiceTooLarge"; }
};

} // namespace wendloper
