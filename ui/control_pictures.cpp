#include "control_pictures.h"

namespace {

constexpr char16_t kFirstControlPicture = 0x2400; // U+2400 SYMBOL FOR NULL
constexpr char16_t kDeletePicture = 0x2421;       // U+2421 SYMBOL FOR DELETE

// The C0 controls from 0x00 to 0x1F; DEL has its own picture.
constexpr const char* kAbbreviations[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                          "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                          "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                          "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

} // namespace

QString withControlPictures(QString text)
{
    for (QChar& character : text) {
        const char16_t code = character.unicode();
        if (code < 0x20) {
            character = QChar(static_cast<char16_t>(kFirstControlPicture + code));
        } else if (code == 0x7F) {
            character = QChar(kDeletePicture);
        }
    }
    return text;
}

QString withoutControlPictures(QString text)
{
    for (QChar& character : text) {
        const char16_t code = character.unicode();
        if (code >= kFirstControlPicture && code < kFirstControlPicture + 0x20) {
            character = QChar(static_cast<char16_t>(code - kFirstControlPicture));
        } else if (code == kDeletePicture) {
            character = QChar(char16_t{0x7F});
        }
    }
    return text;
}

QString controlAbbreviation(QChar character)
{
    const char16_t code = character.unicode();
    if (code >= kFirstControlPicture && code < kFirstControlPicture + 0x20) {
        return QString::fromLatin1(kAbbreviations[code - kFirstControlPicture]);
    }
    return code == kDeletePicture ? QStringLiteral("DEL") : QString();
}
