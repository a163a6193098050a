#include "core/utf8.h"

namespace wendl::utf8 {

QString decode(QByteArrayView bytes)
{
    // QString::fromUtf8 is exact except that it skips a leading U+FEFF (EF BB BF), so leading ones
    // are counted here and only the rest is converted.
    qsizetype marks = 0;
    while (bytes.size() - 3 * marks >= 3 && bytes[3 * marks] == '\xEF' &&
           bytes[3 * marks + 1] == '\xBB' && bytes[3 * marks + 2] == '\xBF') {
        ++marks;
    }
    if (marks == 0) {
        return QString::fromUtf8(bytes);
    }
    return QString(marks, QChar(0xFEFF)) + QString::fromUtf8(bytes.sliced(3 * marks));
}

} // namespace wendl::utf8
