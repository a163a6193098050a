/*
 * Walks a text cluster by cluster on an ICU iterator shared by the whole thread. The constructor
 * points that iterator at the text and next() advances it, so the position lives in the iterator,
 * not in the object; a second walk started on the same thread would move the first one.
 */
#include "features/social/grapheme_clusters.h"

#include "core/errors.h"

#include <unicode/brkiter.h>

#include <memory>

namespace wendl {
namespace {

icu::BreakIterator &characterIterator()
{
    // If creation throws, the variable stays uninitialised and the thread's next call tries again.
    thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) {
            raise<StateError>("Unicode break iterator unavailable");
        }
        return made;
    }();
    return *iterator;
}

} // namespace

GraphemeClusters::GraphemeClusters(QStringView text)
{
    done_ = text.isEmpty();
    // An empty text never touches the shared iterator, and closing the untouched UText later does
    // no harm.
    if (done_) {
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    utext_openUChars(&text_, text.utf16(), text.size(), &status);
    icu::BreakIterator &iterator = characterIterator();
    // The iterator keeps a shallow clone of the UText: it reads the caller's text in place.
    iterator.setText(&text_, status);
    if (U_FAILURE(status)) {
        // The destructor does not run when a constructor throws, so the UText is closed here.
        utext_close(&text_);
        raise<StateError>("Unicode break iterator unavailable");
    }
}

GraphemeClusters::~GraphemeClusters()
{
    utext_close(&text_);
}

qsizetype GraphemeClusters::next()
{
    if (done_) {
        return -1;
    }
    const std::int32_t end = characterIterator().next();
    if (end == icu::BreakIterator::DONE) {
        done_ = true;
        return -1;
    }
    return end;
}

qsizetype GraphemeClusters::count(QStringView text)
{
    GraphemeClusters clusters(text);
    qsizetype counted = 0;
    while (clusters.next() >= 0) {
        ++counted;
    }
    return counted;
}

QString GraphemeClusters::first(QStringView text, qsizetype limit)
{
    GraphemeClusters clusters(text);
    qsizetype kept = 0;
    for (qsizetype taken = 0; taken < limit; ++taken) {
        const qsizetype end = clusters.next();
        if (end < 0) {
            break;
        }
        // Only ends of whole clusters are kept: "e", U+0301, "x" with a limit of 1 gives the first
        // two units. A text with fewer clusters than the limit comes back whole.
        kept = end;
    }
    return text.first(kept).toString();
}

} // namespace wendl
