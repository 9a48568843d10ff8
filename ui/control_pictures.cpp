#include "control_pictures.h"

namespace {

constexpr char16_t kFirstControlPicture = 0x2400; // U+2400 SYMBOL FOR NULL
constexpr char16_t kDeletePicture = 0x2421;       // U+2421 SYMBOL FOR DELETE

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
