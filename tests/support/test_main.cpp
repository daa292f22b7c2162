// GoogleTest main for every C++ test program: a private home first, then the QApplication
// (widget tests need one; the platform comes from QT_QPA_PLATFORM set by CTest) with the
// real message boxes and wait cursor, as the program installs them.
#include "test_env.h"
#include "widget_hooks.h"

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
    TestEnv::SetUpProcess();
    int rc;
    {
        QApplication app(argc, argv);
        InstallWidgetHooks();
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    TestEnv::TearDownProcess();
    return rc;
}
