#pragma once

#include <QWidget>

#include <string_view>

class QLabel;

namespace geminor::app {

// One total of the status bar: a symbol, the value in semibold and a label,
// side by side; never squeezed below its natural width.
class StatBadge : public QWidget {
    Q_OBJECT
public:
    StatBadge(std::string_view symbol, const QString& label, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const;
    QString label() const;

private:
    QLabel* symbol_ = nullptr;
    QLabel* value_ = nullptr;
    QLabel* label_ = nullptr;
};

}  // namespace geminor::app
