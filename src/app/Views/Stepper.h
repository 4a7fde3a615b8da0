#pragma once

#include <QWidget>

#include <cstdint>

class QLabel;
class QToolButton;

namespace geminor::app {

// A number with up and down arrows. Unlike a spin box it shows a stored value
// outside its range as it is and never clamps it; from such a value the arrow
// toward the range goes to the nearest bound and the other one is disabled.
// `stepped` is only the user's step (arrow click or Up/Down key).
class Stepper : public QWidget {
    Q_OBJECT
public:
    Stepper(std::int64_t minimum, std::int64_t maximum, const QString& accessibleName, QWidget* parent = nullptr);

    void setValue(std::int64_t value);
    std::int64_t value() const { return value_; }
    QString text() const;
    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

signals:
    void stepped(std::int64_t value);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void stepUp();
    void stepDown();
    void refresh();

    std::int64_t minimum_;
    std::int64_t maximum_;
    std::int64_t value_;
    QLabel* label_;
    QToolButton* up_;
    QToolButton* down_;
};

}  // namespace geminor::app
