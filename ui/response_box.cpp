#include "response_box.h"

#include "control_pictures.h"
#include "cut_mark.h"
#include "mark_font.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>

#include <memory>

void ResponseBox::setResponse(const QString& text, bool cut)
{
    m_response = text;
    m_visible = visibleForm(text);
    // The marks' font is loaded the first time an answer needs it, not at start-up.
    if (m_visible.shown != text) {
        useMarkFont(*this);
    }
    setText(m_visible.shown);
    showCutMark(*this, cut);
    // setText leaves the cursor at the end, which scrolls a long text to its end; a failure's
    // status name and code come first, so the beginning is what must show.
    setCursorPosition(0);
}

// The instrument's own characters behind the selection, a mark wholly or in part selected
// giving back the one it stands for; an instrument that sent a literal "␊" gets that back.
// Text the user has typed over is copied as it stands.
QString ResponseBox::selectedAsSent() const
{
    if (text() != m_visible.shown) {
        return selectedText();
    }
    const qsizetype first = selectionStart();
    const qsizetype last = selectionEnd() - 1;
    const qsizetype begin = m_visible.sources.at(first).first;
    const qsizetype end = m_visible.sources.at(last).second;
    return m_response.mid(begin, end - begin);
}

// A reading pasted into a spreadsheet must end in the instrument's line feed, not in "␊".
void ResponseBox::copyAsSent()
{
    if (hasSelectedText() && echoMode() == QLineEdit::Normal) {
        QGuiApplication::clipboard()->setText(selectedAsSent());
    }
}

void ResponseBox::cutAsSent()
{
    if (hasSelectedText() && !isReadOnly()) {
        copyAsSent();
        del();
    }
}

void ResponseBox::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        copyAsSent();
        event->accept();
        return;
    }
    if (event == QKeySequence::Cut) {
        cutAsSent();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void ResponseBox::contextMenuEvent(QContextMenuEvent* event)
{
    const std::unique_ptr<QMenu> menu(createStandardContextMenu());
    for (QAction* action : menu->actions()) {
        if (action->objectName() == QLatin1String("edit-copy")) {
            action->disconnect();
            connect(action, &QAction::triggered, this, &ResponseBox::copyAsSent);
        } else if (action->objectName() == QLatin1String("edit-cut")) {
            action->disconnect();
            connect(action, &QAction::triggered, this, &ResponseBox::cutAsSent);
        }
    }
    menu->exec(event->globalPos());
}
