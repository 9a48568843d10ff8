/*
 * Overlays a label on a line edit and narrows the text area to make room; the label is looked up
 * by object name on each call, so one is reused and no state is kept here.
 */
#include "cut_mark.h"

#include <QLabel>
#include <QLineEdit>

namespace {

constexpr const char* kName = "cutMark";
constexpr int kGap = 4; // pixels between the mark and the box's frame, and the text

QLabel* createMark(QLineEdit& box)
{
    auto* mark = new QLabel(QStringLiteral("\u2026 more: READ"), &box);
    mark->setObjectName(QString::fromLatin1(kName));
    mark->setToolTip(QStringLiteral("The answer is longer than the box holds. "
                                    "READ fetches the rest."));
    mark->setAccessibleName(QStringLiteral("answer cut: READ fetches the rest"));
    mark->setForegroundRole(QPalette::PlaceholderText);
    mark->adjustSize();
    return mark;
}

} // namespace

void showCutMark(QLineEdit& box, bool cut)
{
    auto* mark = box.findChild<QLabel*>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly);
    if (mark == nullptr) {
        if (!cut) {
            return;
        }
        mark = createMark(box);
    }
    if (cut) {
        const QSize size = mark->sizeHint();
        // Worked out from the box's size at this call: a box 300 wide with a mark 80 wide puts it
        // at 300 - 80 - 4 = 216, with a text margin of 84.
        mark->setGeometry(box.width() - size.width() - kGap, (box.height() - size.height()) / 2,
                          size.width(), size.height());
        // The text stops short of the mark instead of running under it.
        box.setTextMargins(0, 0, size.width() + kGap, 0);
    } else {
        box.setTextMargins(0, 0, 0, 0);
    }
    mark->setVisible(cut);
}
