// Loading libqiv.so.6 runs only its static initialisation: no thread is started and no
// exported call is needed for the library to load and unload cleanly.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int thread_count() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

}  // namespace

TEST(LibraryLoad, LoadsWithoutThreadsAndAnswersTheLifetimeCalls) {
    const char* build = std::getenv("QIV_TEST_BINARY_DIR");
    ASSERT_NE(build, nullptr);
    const std::string path = std::string(build) + "/runtime/libqiv.so.6";
    const int before = thread_count();
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(thread_count(), before) << "static initialisation started a thread";
    auto version = reinterpret_cast<const char* (*)()>(dlsym(lib, "QIVlib_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), "QIV SDK LINUX 09:01:28 Dec 20 2024 6.1.1");
    EXPECT_EQ(dlsym(lib, "_ZN3qiv4core14config_globalEv"), nullptr) << "internals stay hidden";
    EXPECT_EQ(thread_count(), before);
    dlclose(lib);
}
