// The launch with the user's standard rights on the Win32 backend, whole. Under Wine the process
// counts as elevated, so the launch goes through the task service, and stops at the first call
// that Wine does not implement. (No Windows header here: VistaTools.h has names of its own for
// the result codes.)

#include <gtest/gtest.h>

#include "platform/Folders.h"
#include "tests/win32-services/Win32TestSupport.h"
#include "util/VistaTools.h"

namespace zav {
namespace {

std::string LaunchFailure() {
    try {
        LaunchAsStandardUser(0, "C:\\windows\\system32\\cmd.exe", "/c exit", nullptr);
    } catch (const Exception& e) {
        return e.what();
    }
    return "(launched)";
}

TEST(Win32Launch, ElevatedLaunchStopsWhereWineStops) {
    if (!test::UnderWine()) GTEST_SKIP() << "the stop is Wine's; Windows starts the task";
    ASSERT_TRUE(IsVistaOrLater());
    ASSERT_EQ(QueryProcessElevation(), S_OK);
    // COM, its security, the service, the connection, the root folder, the definition and the
    // registration info all work; Wine 8 implements neither the principal's logon type nor any
    // trigger, and the logon type is set first.
    EXPECT_EQ(LaunchFailure(), "IPrincipal.put_LogonType feilet");
    // A second launch in the same process passes the COM security again and stops at the same step.
    EXPECT_EQ(LaunchFailure(), "IPrincipal.put_LogonType feilet");
}

}  // namespace
}  // namespace zav
