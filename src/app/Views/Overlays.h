#pragma once
// Two overlays of the main window: the focus border round the pane whose
// keys the arrows drive, and the toast at the bottom.

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QGraphicsOpacityEffect;
class QParallelAnimationGroup;

namespace geminor::app {

// A mouse-transparent frame over `pane`, following its size: a 2 px accent
// rounded rectangle while active, nothing otherwise.
class FocusBorder : public QWidget {
    Q_OBJECT
public:
    explicit FocusBorder(QWidget* pane);
    void setActive(bool active);
    bool isActive() const { return active_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool active_ = false;
};

// A short plain-text notice in a capsule at the bottom centre of its parent,
// sliding and fading in and out over 250 ms.
class Toast : public QWidget {
    Q_OBJECT
public:
    explicit Toast(QWidget* parent);

    // None slides the current notice out.
    void setMessage(const std::optional<QString>& message);
    QString message() const;
    bool isShowing() const { return showing_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPoint restingPosition() const;
    void animate(bool in);

    QLabel* label_ = nullptr;
    QGraphicsOpacityEffect* opacity_ = nullptr;
    QPointer<QParallelAnimationGroup> animation_;
    bool showing_ = false;
};

}  // namespace geminor::app
