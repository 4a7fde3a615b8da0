#pragma once

#include <QLabel>

namespace geminor::app {

// A one-line label that shortens its plain text to fit, at the given side.
// It asks for the width of the whole text and gives way down to a few
// characters; its tooltip holds the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refit();
    Qt::TextElideMode mode_;
    QString full_;
};

}  // namespace geminor::app
