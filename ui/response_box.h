// The response box: a single-line box that shows control characters as their visible marks
// and gives the instrument's own characters back when the user copies or cuts.
#pragma once

#include <QLineEdit>

class ResponseBox : public QLineEdit {
  public:
    using QLineEdit::QLineEdit;

    // Shows the text with its control characters as marks ("␊" for a line feed); cut shows a
    // sign that the answer goes on past what is shown.
    void setResponse(const QString& text, bool cut = false);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void copyAsSent();
    void cutAsSent();
};
