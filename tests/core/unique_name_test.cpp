// Tests of name reservation within the process and across processes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/config.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_name.hpp"
#include "temp_dir.hpp"

using namespace Processing::QIV::Plugins::Lib::strings;

namespace {

// Lock files go to a folder of this test alone.
class UniqueName : public ::testing::Test {
protected:
    // Keys reserved after this point get their lock files in dir_, so every test reserves its
    // names only once the fixture has redirected TMPDIR.
    void SetUp() override {
        // The old value is copied into a string because setenv may invalidate the pointer getenv
        // returned. had_ tells an unset variable from one set to an empty text.
        if (const char* old = getenv("TMPDIR"))
            saved_ = old, had_ = true;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // A variable that was not set before is removed again, as an empty TMPDIR would not be the
    // same state.
    void TearDown() override {
        had_ ? (void)setenv("TMPDIR", saved_.c_str(), 1) : (void)unsetenv("TMPDIR");
    }
    qiv::test::temp_dir dir_;
    std::string saved_;
    bool had_ = false;
};

// Runs a child process that reserves key, reports, and holds it until told to exit.
struct holder_process {
    pid_t pid = -1;
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};

    // The constructor leaves pid at -1 when a pipe or the fork fails, which the caller can check
    // before it waits for a report.
    explicit holder_process(const std::string& key) {
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            auto name = unique_name::acquire_key(key);
            const char ok = name.acquired() ? 'y' : 'n';
            (void)!write(from_child[1], &ok, 1);
            // Blocks until finish() writes its byte, so name stays in scope and the reservation
            // lasts as long as the parent wants.
            char go = 0;
            (void)!read(to_child[0], &go, 1);
            // _exit runs no destructors, so name is never released by its own code: the end of the
            // process has to free it.
            _exit(0);
        }
    }
    // Waits for the child's byte, which is sent only after its attempt to reserve. A '?' means the
    // read gave no byte, so it matches neither answer.
    char reported() {
        char c = 0;
        return read(from_child[0], &c, 1) == 1 ? c : '?';
    }
    void finish() {
        const char go = 'x';
        (void)!write(to_child[1], &go, 1);
        int status = 0;
        // The child must be gone before finish() returns, since callers reserve the same key right
        // afterwards.
        waitpid(pid, &status, 0);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            close(fd);
    }
};

}  // namespace

TEST_F(UniqueName, TwoProcessesCannotHoldOneNameAndItIsFreeAfterTheHolderExits) {
    holder_process other("WYQ_RECV_shared");
    ASSERT_GT(other.pid, 0);
    ASSERT_EQ(other.reported(), 'y');
    auto mine = unique_name::acquire_key("WYQ_RECV_shared");
    EXPECT_FALSE(mine.acquired());
    // held_elsewhere() separates a name in use from one that could not be reserved for another
    // reason, such as the planted link in a later test.
    EXPECT_TRUE(mine.held_elsewhere());
    other.finish();
    mine = unique_name::acquire_key("WYQ_RECV_shared");
    EXPECT_TRUE(mine.acquired());
    EXPECT_TRUE(std::ifstream(dir_.file("WYQ_RECV_shared")).good());
}

TEST_F(UniqueName, AHeldNameIsNotOpenedTwiceInOneProcess) {
    // The value is kept apart from the key: "twice" is read back, while the lock file is named
    // after WYQ_RECV_twice.
    auto first = unique_name::acquire_key_value("WYQ_RECV_twice", "twice");
    ASSERT_TRUE(first.acquired());
    EXPECT_EQ(first.value(), "twice");
    auto second = unique_name::acquire_key("WYQ_RECV_twice");
    EXPECT_FALSE(second.acquired());
    EXPECT_TRUE(second.held_elsewhere());
    // The first lock must still be in force for other processes.
    holder_process other("WYQ_RECV_twice");
    EXPECT_EQ(other.reported(), 'n');
    other.finish();

    // An explicit release frees the key although first is still in scope.
    first.release();
    EXPECT_FALSE(first.acquired());
    auto again = unique_name::acquire_key("WYQ_RECV_twice");
    EXPECT_TRUE(again.acquired());
    // Moving hands the reservation over, so exactly one of the two objects reports it afterwards.
    unique_name moved(std::move(again));
    EXPECT_TRUE(moved.acquired());
    EXPECT_FALSE(again.acquired());
}

TEST_F(UniqueName, PlantedLinksAndFifosAreNotFollowed) {
    const std::string target = dir_.file("victim");
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), dir_.file("WYQ_RECV_link").c_str()), 0);
    // Opening a FIFO for one direction normally waits for the other end, so a plain open could
    // hang here.
    ASSERT_EQ(mkfifo(dir_.file("WYQ_RECV_fifo").c_str(), 0666), 0);

    auto linked = unique_name::acquire_key("WYQ_RECV_link");
    EXPECT_FALSE(linked.acquired());
    EXPECT_FALSE(linked.held_elsewhere());
    auto fifo = unique_name::acquire_key("WYQ_RECV_fifo");  // must not block
    EXPECT_FALSE(fifo.acquired());
    // Joined to the folder as it stands, this key would name a file one level above it.
    auto escaping = unique_name::acquire_key("../WYQ_escape");
    EXPECT_FALSE(escaping.acquired());

    // Instance naming falls back to a reservation within the process.
    auto local = make_recv_instance_name(nullptr, "link", nullptr);
    // The name "link" leads to the key WYQ_RECV_link, whose file is the planted symlink, so the
    // lock file cannot be what grants this one.
    EXPECT_TRUE(local.acquired());
    EXPECT_EQ(local.value(), "link");
}

TEST_F(UniqueName, InstanceNamesAndKeys) {
    EXPECT_EQ(clean_instance_name("a/b:c\\d*e?f\"g<h>i|j"), "a b c d e f g h i j");
    EXPECT_EQ(instance_name_key("", "RECV", "cam"), "WYQ_RECV_cam");
    // The two hashes are chained: the result for "STUDIO" is the seed for "cam", so swapping them
    // would give another key.
    uint64_t h = qiv::core::fnv1a64_str("STUDIO", 0xcbf29ce484222325ull);
    h = qiv::core::fnv1a64_str("cam", h);
    EXPECT_EQ(instance_name_key("STUDIO", "RECV", "cam"),
              qiv::core::string_printf("WYQ_RECVx%016lX", static_cast<unsigned long>(h)));

    auto first = make_recv_instance_name(nullptr, "Main/Cam", " A");
    ASSERT_TRUE(first.acquired());
    EXPECT_EQ(first.value(), "Main Cam A");
    EXPECT_TRUE(std::ifstream(dir_.file("WYQ_RECV_Main Cam A")).good());
    // A name given by the caller is refused when taken, not numbered as the default names are.
    auto second = make_recv_instance_name(nullptr, "Main/Cam", " A");
    EXPECT_FALSE(second.acquired());

    auto too_long =
        make_recv_instance_name(nullptr, "long name", nullptr,
                                [](const std::string&, const std::string&) { return size_t(4); });
    EXPECT_FALSE(too_long.acquired());

    // A configured machine name switches the key to its hashed form: nine characters of prefix and
    // sixteen hex digits, whatever the length of the name.
    auto machine = qiv::core::config_store_from_json(R"({"qiv.machinename":"other-box"})");
    auto hashed = make_recv_instance_name(machine.get(), "cam", nullptr);
    ASSERT_TRUE(hashed.acquired());
    EXPECT_EQ(hashed.key().substr(0, 9), "WYQ_RECVx");
    EXPECT_EQ(hashed.key().size(), 9u + 16u);
}

TEST_F(UniqueName, DefaultNamesCountUpWhileTaken) {
    const std::string base = qiv::core::executable_base_name();
    // All three results must stay alive: b gets " 2" only because a still holds the base name,
    // while the suffix makes c a different name that needs no number.
    auto a = make_recv_instance_name(nullptr, nullptr, nullptr);
    auto b = make_recv_instance_name(nullptr, "", nullptr);
    auto c = make_recv_instance_name(nullptr, nullptr, " M");
    EXPECT_EQ(a.value(), base);
    EXPECT_EQ(b.value(), base + " 2");
    EXPECT_EQ(c.value(), base + " M");
}
