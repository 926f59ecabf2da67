// Tests of the library's initialise and destroy calls.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/library_context.hpp"
#include "qivlib.h"

using qiv::core::library_context_current;
using qiv::core::qivlib_init;

namespace {

// Counts the contexts made while the provider below is installed. Tests compare it with an earlier
// reading, not with zero.
std::atomic<int> network_objects_made{0};

std::shared_ptr<void> counting_network_provider() {
    ++network_objects_made;
    return std::make_shared<int>(0);
}

}  // namespace

// Initialise calls are counted, so the first destroy goes from 2 to 1 and releases nothing.
TEST(Lifetime, InitialiseTwiceDestroyOnceKeepsTheContext) {
    ASSERT_EQ(library_context_current(), nullptr);
    ASSERT_TRUE(QIVlib_initialize());
    ASSERT_TRUE(QIVlib_initialize());
    auto context = library_context_current();
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(context->pinned_by_lifetime.load());
    std::weak_ptr<qivlib_init::context> watch = context;
    // This strong reference must go before the destroy calls, or it would keep the context alive
    // and the weak pointer could not expire.
    context.reset();
    QIVlib_destroy();
    EXPECT_FALSE(watch.expired());
    QIVlib_destroy();
    EXPECT_TRUE(watch.expired()) << "the last destroy releases the lifetime reference";
}

// The count may go below zero, and only the step from 0 to 1 takes the library's reference.
TEST(Lifetime, DestroyWithoutInitialiseIsBalancedByTheNextInitialise) {
    QIVlib_destroy();                  // count -1
    EXPECT_TRUE(QIVlib_initialize());  // back to 0, no reference taken
    EXPECT_EQ(library_context_current(), nullptr);
    EXPECT_TRUE(QIVlib_initialize());  // takes one
    EXPECT_NE(library_context_current(), nullptr);
    QIVlib_destroy();
    EXPECT_EQ(library_context_current(), nullptr);
}

TEST(Lifetime, ContextIsSharedAndRecreatedAfterTheLastHolderGoes) {
    qiv::core::set_network_init_provider(counting_network_provider);
    const int made_before = network_objects_made.load();
    std::weak_ptr<qivlib_init::context> first_context;
    {
        qivlib_init finder_share;
        // Joins the context that finder_share already made, so the provider runs once for all
        // three holders.
        ASSERT_TRUE(QIVlib_initialize());
        qivlib_init receiver_share;
        EXPECT_EQ(finder_share.get(), receiver_share.get());
        EXPECT_TRUE(finder_share.get()->pinned_by_lifetime.load());
        first_context = finder_share.get();
        QIVlib_destroy();
        EXPECT_FALSE(first_context.expired()) << "the finder and receiver still hold it";
        EXPECT_NE(finder_share.get()->network, nullptr);
    }
    EXPECT_TRUE(first_context.expired());
    EXPECT_EQ(network_objects_made.load(), made_before + 1);
    {
        qivlib_init later;
        // Nothing called QIVlib_initialize for this context, so it lives by the share alone.
        EXPECT_FALSE(later.get()->pinned_by_lifetime.load());
        EXPECT_EQ(network_objects_made.load(), made_before + 2) << "a fresh context";
    }
    // The provider is global to the process and would otherwise stay in place for later tests.
    qiv::core::set_network_init_provider(nullptr);
}

TEST(Lifetime, ConcurrentHoldersNeverSeeTwoContexts) {
    std::vector<std::thread> threads;
    std::atomic<bool> mismatch{false};
    // Keeps one context alive throughout, so every share taken by a thread must be that same one.
    qivlib_init anchor;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                qivlib_init share;
                if (share.get() != anchor.get())
                    mismatch = true;
                // Gives 20 pairs a thread, 160 in all, so the library's reference comes and goes
                // while shares are being made.
                if (i % 10 == 0) {
                    QIVlib_initialize();
                    QIVlib_destroy();
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(mismatch.load());
}

TEST(Lifetime, OpenFileSoftLimitIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 1024)
        GTEST_SKIP() << "hard limit too low to lower the soft one";
    // Limits belong to the process, so a child lowers its own and the test program keeps its
    // limit. The child reports by exit code: 0 raised, 1 not raised, 2 could not lower. It leaves
    // through _exit to skip the exit handlers inherited from the parent.
    const pid_t child = fork();
    if (child == 0) {
        rlimit lowered = limit;
        lowered.rlim_cur = 1024;
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            _exit(2);
        { qivlib_init share; }
        rlimit after{};
        getrlimit(RLIMIT_NOFILE, &after);
        _exit(after.rlim_cur == limit.rlim_max ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Lifetime, VersionAndProcessorCheck) {
    const char* version = QIVlib_version();
    EXPECT_STREQ(version, "QIV SDK LINUX 09:01:28 Dec 20 2024 6.1.1");
    // The same pointer each time, so the text is not built anew for each call.
    EXPECT_EQ(version, QIVlib_version());
    EXPECT_EQ(QIVlib_is_supported_CPU(), qiv::core::detected_cpu_features().sse41);
}
