#pragma once

#include <QWidget>

#include <string>
#include <string_view>

class QLabel;

namespace geminor::app {

// Text whose digits each take the width of the widest one, so a total that
// counts up keeps its place and its neighbours theirs, whatever the font's
// own digits are.
class TabularDigitsLabel : public QWidget {
    Q_OBJECT
public:
    explicit TabularDigitsLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString text_;
};

// One total of the status bar: a symbol in the text's colour at the caption's
// height, the value in semibold tabular digits and a label, side by side;
// never squeezed below its natural width.
class StatBadge : public QWidget {
    Q_OBJECT
public:
    StatBadge(std::string_view symbol, const QString& label, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const;
    QString label() const;
    QLabel* symbolLabel() const { return symbol_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void drawSymbol();

    std::string symbolName_;
    QLabel* symbol_ = nullptr;
    TabularDigitsLabel* value_ = nullptr;
    QLabel* label_ = nullptr;
};

}  // namespace geminor::app
