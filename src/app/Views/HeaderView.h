#pragma once

#include <QLabel>

namespace geminor::app {

// The title of a settings section, verbatim, in the headline font.
class HeaderView : public QLabel {
    Q_OBJECT
public:
    explicit HeaderView(const QString& title, QWidget* parent = nullptr);
};

}  // namespace geminor::app
