#include <QApplication>

#include <gtest/gtest.h>

#include "app/MainExecutorBinding.h"

// The tests run in one offscreen application whose event loop pumps the
// main executor, as the program's does.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Geminor"));
    QApplication::setQuitOnLastWindowClosed(false);
    geminor::app::MainExecutorBinding binding;
    return RUN_ALL_TESTS();
}
