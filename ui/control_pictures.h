// Control characters made visible: instruments end their answers with line feeds, and a user
// should see them rather than a gap or a box.
#pragma once

#include <QString>

// Each C0 control character and DEL becomes its Unicode control picture (line feed "␊",
// carriage return "␍"). One character for one, so lengths and cursor positions match.
QString withControlPictures(QString text);

// The other way: each control picture becomes the character it stands for.
QString withoutControlPictures(QString text);

// The standard abbreviation a control picture stands for ("LF" for "␊"), or empty for any other
// character.
QString controlAbbreviation(QChar character);
