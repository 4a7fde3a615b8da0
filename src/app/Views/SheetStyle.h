#pragma once
// What the sheets share: their buttons (only Done or Close takes Return), the
// standard colours by name, tinted symbols, and a label that shows a long
// path or command on a few lines with its middle cut out.

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <string_view>

class QHBoxLayout;
class QVBoxLayout;

namespace geminor::app {

// QDialog makes every push button auto-default, so a focused row button would
// take Return from the sheet's own default; these never are.
QPushButton* sheetButton(const QString& title, QWidget* parent);
// The sheet's one default button (Return).
QPushButton* sheetDefaultButton(const QString& title, QWidget* parent);

// A sheet in a column with no spacing: its header row (the title at the
// left, then flexible space), which the sheet may add buttons to.
QHBoxLayout* addSheetHeader(QWidget* sheet, QVBoxLayout* column, const QString& title);
// Its footer row: flexible space, then the default button.
QPushButton* addSheetFooter(QWidget* sheet, QVBoxLayout* column, const QString& title);

// "blue", "green", "orange", "purple", "red", "teal", "yellow"; "secondary"
// is the widget's secondary text colour.
QColor standardColour(std::string_view name, const QWidget* widget);

// The symbol drawn in one colour at the given size.
QPixmap tintedSymbol(std::string_view symbol, const QColor& colour, int size, qreal devicePixelRatio = 1.0);

// Plain text on at most `maxLines` lines, broken anywhere (paths and commands
// have few spaces) and cut in the middle when longer; selectable.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    MiddleElidedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);
    const QString& fullText() const { return full_; }
    void setFullText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QStringList linesFor(int width) const;
    QString full_;
    int maxLines_;
};

}  // namespace geminor::app
