// The small font BenchTalk carries for the marks of control characters ("LF" for a line feed),
// so they show on any machine rather than as empty boxes.
#pragma once

class QWidget;

// Draws the widget's text in its own font, falling back on the marks font for the control
// pictures that font lacks. Registers the marks font (and gives tooltips the same fallback) the
// first time.
void useMarkFont(QWidget& widget);
