#pragma once

#include <QAbstractButton>

namespace geminor::app {

// A small on/off toggle drawn as a track with a knob, without a label of its
// own: the row's text names it (and is its accessible name). Space toggles it
// when it has the focus; `clicked(bool)` is the user's change, `toggled` also
// fires on programmatic ones.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchButton(const QString& accessibleName, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace geminor::app
