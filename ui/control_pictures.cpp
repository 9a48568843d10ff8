#include "control_pictures.h"

namespace {

constexpr char16_t kFirstControlPicture = 0x2400; // U+2400 SYMBOL FOR NULL
constexpr char16_t kDeletePicture = 0x2421;       // U+2421 SYMBOL FOR DELETE

// Unicode's default-ignorable code points (DerivedCoreProperties.txt) that are not format
// characters: fillers that are letters (U+115F, U+3164, U+FFA0), variation selectors, and
// the combining grapheme joiner. Each draws nothing, so text can hide behind it.
struct CodeRange {
    char32_t first;
    char32_t last;
};
constexpr CodeRange kIgnorableRanges[] = {
    {0x034F, 0x034F}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0xE0000, 0xE0FFF},
};

bool isDefaultIgnorable(char32_t code)
{
    for (const CodeRange& range : kIgnorableRanges) {
        if (code >= range.first && code <= range.last) {
            return true;
        }
    }
    return false;
}

// Characters that draw nothing of their own yet change what is drawn around them, or break
// the single line: the C1 controls, format and bidi controls, line and paragraph breaks, and
// the other default-ignorable code points.
bool isInvisible(char32_t code)
{
    if (isDefaultIgnorable(code)) {
        return true;
    }
    switch (QChar::category(code)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString codePointMark(char32_t code)
{
    const QString digits = QString::number(static_cast<uint>(code), 16).toUpper();
    return QStringLiteral("⟨U+%1⟩").arg(digits.rightJustified(4, QChar('0')));
}

// The C0 controls from 0x00 to 0x1F; DEL has its own picture.
constexpr const char* kAbbreviations[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                          "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                          "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                          "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

} // namespace

VisibleText visibleForm(const QString& text)
{
    VisibleText visible;
    visible.shown.reserve(text.size());
    visible.sources.reserve(text.size());
    auto append = [&visible](const QString& shown, qsizetype begin, qsizetype end) {
        visible.shown += shown;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            visible.sources.append({begin, end});
        }
    };
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype begin = i;
        char32_t code = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        ++i;
        if (code < 0x20) {
            append(QChar(static_cast<char16_t>(kFirstControlPicture + code)), begin, i);
        } else if (code == 0x7F) {
            append(QChar(kDeletePicture), begin, i);
        } else if (isInvisible(code)) {
            append(codePointMark(code), begin, i);
        } else {
            append(text.mid(begin, i - begin), begin, i);
        }
    }
    return visible;
}

QString controlAbbreviation(QChar character)
{
    const char16_t code = character.unicode();
    if (code >= kFirstControlPicture && code < kFirstControlPicture + 0x20) {
        return QString::fromLatin1(kAbbreviations[code - kFirstControlPicture]);
    }
    return code == kDeletePicture ? QStringLiteral("DEL") : QString();
}
