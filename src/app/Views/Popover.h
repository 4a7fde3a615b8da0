#pragma once

#include <QFrame>

class QAbstractButton;
class QVBoxLayout;

namespace geminor::app {

// A small pop-up panel attached to the button that toggles it. A click
// elsewhere closes it (and is not passed on, so a click on its own button
// closes it rather than opening it again); isOpen() is the presentation flag.
class Popover : public QFrame {
    Q_OBJECT
public:
    Popover(QAbstractButton* anchor, int width);

    QVBoxLayout* content() const { return content_; }
    bool isOpen() const { return isVisible(); }
    // Shows it under its button when closed, closes it when open.
    void toggle();

signals:
    void openChanged(bool open);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QAbstractButton* anchor_;
    QVBoxLayout* content_;
};

}  // namespace geminor::app
