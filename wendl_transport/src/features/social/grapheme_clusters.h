#pragma once

#include <QString>
#include <QStringView>

#include <unicode/utext.h>

namespace wendl {

// Extended grapheme clusters (UAX #29) of a text, from ICU's character break iterator. Each thread
// keeps one iterator and reuses it, so a walk builds none. One walk at a time per thread: a walk
// holds the thread's iterator until it is destroyed, and the text must outlive it.
class GraphemeClusters {
public:
    explicit GraphemeClusters(QStringView text);
    ~GraphemeClusters();
    GraphemeClusters(const GraphemeClusters &) = delete;
    GraphemeClusters &operator=(const GraphemeClusters &) = delete;

    // The UTF-16 end offset of the next cluster, or -1 after the last one.
    qsizetype next();

    static qsizetype count(QStringView text);
    // The first `limit` clusters of the text.
    static QString first(QStringView text, qsizetype limit);

private:
    UText text_ = UTEXT_INITIALIZER;
    bool done_ = false;
};

} // namespace wendl
