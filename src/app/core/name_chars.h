#pragma once

#include <QStringView>

namespace mv {

// Whether the character at `i` may not stand in a name written to a destination:
// C0 and C1 control characters and DEL (a newline or an escape in a name breaks
// listings, logs and terminals), and a half of a surrogate pair without its other
// half (no character at all: a name that was not valid UTF-8 reads so). The name
// cleaner of templates replaces exactly these, and the path check refuses them.
inline bool isRefusedInName(QStringView text, qsizetype i) {
    const char16_t u = text[i].unicode();
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
        return true;
    if (QChar::isHighSurrogate(u))
        return i + 1 >= text.size() || !text[i + 1].isLowSurrogate();
    if (QChar::isLowSurrogate(u))
        return i == 0 || !text[i - 1].isHighSurrogate();
    return false;
}

} // namespace mv
