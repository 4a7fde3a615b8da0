#pragma once

#include <QWidget>

#include <string_view>

class QLabel;

namespace geminor::app {

// What a pane shows while it has nothing to show: a large symbol, a title and
// a one-line description, centred.
class EmptyStateWidget : public QWidget {
    Q_OBJECT
public:
    EmptyStateWidget(std::string_view symbol, const QString& title, const QString& description,
                     QWidget* parent = nullptr);

    QString title() const;
    QString description() const;

private:
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
};

}  // namespace geminor::app
