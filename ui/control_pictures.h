// Control and invisible characters made visible: instruments end their answers with line
// feeds, and a user should see them rather than a gap or a box; a format or bidi control
// character would otherwise reorder or hide what is shown ("EVIL,x,exe.png").
#pragma once

#include <QList>
#include <QString>

#include <utility>

// A text as a control shows it, and for each shown character the range of the original text
// it stands for, so a selection can be given back as the instrument's own characters.
struct VisibleText {
    QString shown;
    QList<std::pair<qsizetype, qsizetype>> sources; // [begin, end) in the original, per character
};

// Each C0 control character and DEL becomes its Unicode control picture (line feed "␊",
// carriage return "␍"), one for one. Every other control, format, bidi or separator
// character, and every other default-ignorable one (a Hangul filler, a variation selector),
// becomes its code point between angle brackets ("⟨U+202E⟩").
VisibleText visibleForm(const QString& text);

// The standard abbreviation a control picture stands for ("LF" for "␊"), or empty for any other
// character.
QString controlAbbreviation(QChar character);
