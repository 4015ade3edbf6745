// The capture tests run their Qt objects on the main thread's event loop. With
// --fake-screencast-portal the executable is the stand-in portal that the portal test starts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>

#include "FakeScreenCastPortal.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--fake-screencast-portal") == 0)
        return orvane::capture::test::runFakeScreenCastPortal(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
