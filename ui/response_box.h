// The response box: a single-line box that shows control and invisible characters as visible
// marks and gives the instrument's own characters back when the user copies or cuts.
#pragma once

#include "control_pictures.h"

#include <QLineEdit>

class ResponseBox : public QLineEdit {
  public:
    using QLineEdit::QLineEdit;

    // Shows the text with its control characters as marks ("␊" for a line feed), and keeps
    // the text itself for copying; cut shows a sign that the answer goes on past what is shown.
    void setResponse(const QString& text, bool cut = false);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    QString selectedAsSent() const;
    void copyAsSent();
    void cutAsSent();

    QString m_response;    // as the instrument sent it
    VisibleText m_visible; // as shown, with where each mark came from
};
