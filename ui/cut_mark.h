// The sign at the right end of the response box that the answer shown is not all of it.
#pragma once

class QLineEdit;

// Shows or hides the sign on the box. It is a control of its own over the box, never part of
// the box's text, so a copy of the answer never carries it.
void showCutMark(QLineEdit& box, bool cut);
