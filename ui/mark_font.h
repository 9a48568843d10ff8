// The small font BenchTalk carries for the marks of control characters ("LF" for a line feed),
// so that text boxes and tooltips show them on any machine rather than as empty boxes. It is
// loaded the first time a mark is to be shown, not at start-up.
#pragma once

class QWidget;

// Draws the widget's text in its own font, falling back on the marks font for the control
// pictures that font lacks.
void useMarkFont(QWidget& widget);

// The same for every tooltip.
void useMarkFontInToolTips();
