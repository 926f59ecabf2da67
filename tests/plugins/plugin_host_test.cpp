// The plugin host: which plugins a plugin file loads, the merged source table, change notices,
// receivers, faults inside plugins, and reloading.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "core/text.hpp"
#include "core/thread_util.hpp"
#include "plugins/plugin_detection.hpp"
#include "plugins/plugin_test_support.hpp"
#include "plugins/qiv_plugin_handler.hpp"
#include "support/failing_new.hpp"

namespace Processing::QIV::plugins {
namespace {

using namespace qiv::test;
using names = std::vector<std::string>;

// Both test plugin libraries, kept loaded so their hubs can be steered before a host loads
// them and read after it has gone.
class PluginHost : public ::testing::Test {
protected:
    // This plugin is loaded by a host only when a plugin file names its path, while the one below
    // is tried without being listed. Having both lets a test tell which of the two did the work.
    loaded_test_plugin listed{TEST_PLUGIN_PATH};
    loaded_test_plugin builtin{"libqivkz.so"};
    // Hosts made in a test look for their plugin file under this home, so a test has to write the
    // file before it makes the host.
    plugin_home home;

    void SetUp() override {
        ASSERT_TRUE(listed.loaded());
        ASSERT_TRUE(builtin.loaded()) << "libqivkz.so is not on the loader's path";
    }
    // Only the mode changes; sources and the other settings stay as they were. The mode is read
    // when a host calls the entry point, so it has to be set before the host is made.
    static void set_mode(loaded_test_plugin& plugin, entry_mode mode) {
        auto wanted = plugin.hub().current();
        wanted.mode = mode;
        plugin.hub().configure(wanted);
    }
};

// The strings are owned copies, so an entry stays valid after the interface's records are freed.
// The defaulted comparison lets whole tables be checked at once, order included.
struct table_entry {
    std::string name, url;
    bool operator==(const table_entry&) const = default;
};

// Copies the table out of the interface. Null records mean an empty table, and then free_sources
// is not called; otherwise each successful get_sources is paired with one free_sources.
std::vector<table_entry> source_table(QIV_plugin_interface_v2::find_interface* find) {
    uint32_t count = 0;
    const plugin_source_record* records = find->get_sources(&count);
    std::vector<table_entry> out;
    if (!records)
        return out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back({records[i].name, records[i].url});
    // The records belong to the interface until this call, so it comes after the last name and
    // address have been copied.
    find->free_sources();
    return out;
}

TEST_F(PluginHost, WithoutAFileOnlyTheBuiltInLoads) {
    auto host = plugin_detection::p_get();
    EXPECT_EQ(host->plugin_names(), names{"QIV-KZ-1"});
    EXPECT_EQ(builtin.hub().live_plugins(), 1);
    // The fixture has the listed library open as well, but opening it does not call its entry
    // point; only a host that loads the plugin does.
    EXPECT_EQ(listed.hub().entry_calls(), 0);
}

TEST_F(PluginHost, PluginFileTable) {
    // One round of the table: the text of the plugin file, how the listed library's entry point
    // behaves, and the names the host must end up with, in loading order.
    struct file_case {
        const char* what;
        std::string file;
        entry_mode listed_mode;
        names loaded;
    };
    const std::string test_plugin = TEST_PLUGIN_PATH;
    const std::string no_entry = NO_ENTRY_PLUGIN_PATH;
    const file_case cases[] = {
        {"listed plugins load before the built-in; broken entries are skipped",
         plugin_file(dylib_entry("Missing", "/nonexistent/libnothing.so") + "," +
                     dylib_entry("NoEntry", no_entry) + "," + dylib_entry("Test", test_plugin) +
                     R"(,"Off": {"Enabled": false, "dylib": ")" + test_plugin + "\"}"),
         entry_mode::give, names{"Test", "QIV-KZ-1"}},
        {"a listed plugin of the built-in's name suppresses it",
         plugin_file(dylib_entry("qiv-kz-1", test_plugin)), entry_mode::give, names{"qiv-kz-1"}},
        {"the built-in is tried when that plugin's library is missing",
         plugin_file(dylib_entry("QIV-KZ-1", "/nonexistent/libkz.so")), entry_mode::give,
         names{"QIV-KZ-1"}},
        {"the built-in is tried when that plugin's entry point fails",
         plugin_file(dylib_entry("QIV-KZ-1", test_plugin)), entry_mode::refuse, names{"QIV-KZ-1"}},
        {"an entry point that gives no interface is skipped",
         plugin_file(dylib_entry("Test", test_plugin)), entry_mode::give_nothing,
         names{"QIV-KZ-1"}},
        {"an entry point that throws is skipped", plugin_file(dylib_entry("Test", test_plugin)),
         entry_mode::throw_exception, names{"QIV-KZ-1"}},
        {"the same library twice under one name loads twice",
         R"({"QIV_MAJOR_VERSION": 1, "QIV_MINOR_VERSION": 0, "Plugins": {)" +
             dylib_entry("Twice", test_plugin) + "," + dylib_entry("Twice", test_plugin) + "}}",
         entry_mode::give, names{"Twice", "Twice", "QIV-KZ-1"}},
        {"a file with a comment loads only the built-in",
         plugin_file(dylib_entry("Test", test_plugin)) + "// no comments", entry_mode::give,
         names{"QIV-KZ-1"}},
        {"a file without versions loads only the built-in",
         R"({"Plugins": {)" + dylib_entry("Test", test_plugin) + "}}", entry_mode::give,
         names{"QIV-KZ-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode stays with the library between rounds, so it is set every time. Without this
        // the round after a refusing one would start with a plugin that still refuses.
        set_mode(listed, c.listed_mode);
        home.write_plugin_file(c.file);
        // The host goes at the end of each round. If one were still held here, its plugins would
        // be those of the previous file, because a living host is shared rather than loaded anew.
        auto host = plugin_detection::p_get();
        EXPECT_EQ(host->plugin_names(), c.loaded);
    }
}

TEST_F(PluginHost, TheFirstHomeWhoseFileOpensDecides) {
    temp_dir sudo_home;
    std::filesystem::create_directories(sudo_home.path() + "/.qiv");
    std::ofstream(sudo_home.path() + "/.qiv/qiv-plugins.v1.json")
        << plugin_file(dylib_entry("FromSudo", TEST_PLUGIN_PATH));
    home.users().set_home(54321, sudo_home.path());
    // The user database maps this made-up user id to the second home, and the variable is what
    // leads the host to it after the effective user's home.
    ASSERT_EQ(::setenv("SUDO_UID", "54321", 1), 0);

    // The effective user has no file: the sudo user's is read.
    EXPECT_EQ(plugin_detection::p_get()->plugin_names(), (names{"FromSudo", "QIV-KZ-1"}));
    // The effective user's file does not parse: the sudo user's is not consulted.
    home.write_plugin_file("{ not json");
    // The broken file opens, and that alone ends the search: "FromSudo" is gone although its file
    // is unchanged. The previous host was a temporary that ended with its statement, so this call
    // really loads again.
    EXPECT_EQ(plugin_detection::p_get()->plugin_names(), names{"QIV-KZ-1"});
    ::unsetenv("SUDO_UID");
}

TEST_F(PluginHost, AHomeEndingInSlashesFindsItsFile) {
    temp_dir cwd;
    const auto before = std::filesystem::current_path();
    // The home "x//" is relative, so it is found only from inside this directory. The working
    // directory belongs to the whole process, which is why the old one is kept and put back at the
    // end.
    std::filesystem::current_path(cwd.path());
    std::filesystem::create_directories("x/.qiv");
    std::ofstream("x/.qiv/qiv-plugins.v1.json")
        << plugin_file(dylib_entry("Rel", TEST_PLUGIN_PATH));
    // Two trailing slashes must still lead to x/.qiv/qiv-plugins.v1.json, the file written just
    // above.
    home.users().set_home(geteuid(), "x//");
    EXPECT_EQ(plugin_detection::p_get()->plugin_names(), (names{"Rel", "QIV-KZ-1"}));
    std::filesystem::current_path(before);
}

TEST_F(PluginHost, SourceTableListsPluginSourcesFirstWithoutListedDuplicates) {
    listed.hub().set_sources({{"Cam A", "kz://host1:5/a"},  // host and scheme of Listed 1
                              {"Cam B", "KZ://HOST2/x"},    // those of the enciphered Listed 2
                              {"Cam C", "other://host1"},   // another scheme: kept
                              {"Cam E", "kz://host3"}});
    builtin.hub().set_sources({{"Cam E", "kz://host3"}});  // both plugins report it: both kept
    const std::string enciphered =
        "QIV-KZ-CRYPTO-V1://" + qiv::core::base64_encode("kz://host2/zz", 13);
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH),
                                       source_entry("1", "Listed 1", "kz://host1:99") + "," +
                                           source_entry("2", "Listed 2", enciphered) + "," +
                                           source_entry("3", "Listed 3", "::not a url::")));
    auto host = plugin_detection::p_get();
    auto* find = host->get_find_interface();
    // The plugins' sources come first, in the order the plugins were loaded, then the file's own.
    // An address that does not parse matches nothing but is still listed.
    const std::vector<table_entry> expected = {
        {"Cam C", "other://host1"},    {"Cam E", "kz://host3"},  {"Cam E", "kz://host3"},
        {"Listed 1", "kz://host1:99"}, {"Listed 2", enciphered}, {"Listed 3", "::not a url::"}};
    EXPECT_EQ(source_table(find), expected);
    // Equal counts show that the host gave back every list it took from the plugin.
    EXPECT_EQ(listed.hub().free_sources_calls(), listed.hub().get_sources_calls());

    // Without a change notice the same table comes back without asking the plugins.
    const int asked = listed.hub().get_sources_calls();
    EXPECT_EQ(source_table(find), expected);
    EXPECT_EQ(listed.hub().get_sources_calls(), asked);

    // A notice makes the next request rebuild.
    listed.hub().set_sources({});
    listed.hub().notify_changed();
    // The listed plugin has nothing left, so the table holds the built-in plugin's "Cam E" and the
    // file's three sources. Until the notice, the change made by set_sources would not show.
    EXPECT_EQ(source_table(find).size(), 4u);
    EXPECT_EQ(listed.hub().get_sources_calls(), asked + 1);
}

// Counts notices. The counter is atomic because a plugin may send a notice from a thread of its
// own.
class counting_observer final
    : public QIV_plugin_interface_v2::find_interface::find_changed_interface {
public:
    void sources_changed() override { ++notices; }
    std::atomic<int> notices{0};
};

TEST_F(PluginHost, ObserversHearEveryNoticeOfEveryPlugin) {
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH)));
    qiv::reference::qiv_plugin_handler handler;
    auto* find = handler.get_find_interface();
    // This one observer is the host itself, registered before any application observer. It passes
    // notices on, so the plugin sees one observer however many the application adds.
    EXPECT_EQ(listed.hub().observer_count(), 1u);  // the host listens to each plugin
    counting_observer observer;
    find->add_observer(&observer);
    listed.hub().notify_changed();
    builtin.hub().notify_changed();
    // One notice came from each plugin. They are counted separately, not merged into one.
    EXPECT_EQ(observer.notices.load(), 2);
    find->remove_observer(&observer);
    listed.hub().notify_changed();
    // The count stays at 2 after the third notice, so a removed observer is no longer called once
    // remove_observer has returned.
    EXPECT_EQ(observer.notices.load(), 2);
}

TEST_F(PluginHost, APluginThatThrowsLeavesTheOthersListing) {
    auto wanted = listed.hub().current();
    // The exception is raised inside the plugin's get_sources. The host must contain it, count
    // that plugin as listing nothing and go on to the next one.
    wanted.throw_in_get_sources = true;
    listed.hub().configure(wanted);
    builtin.hub().set_sources({{"Cam K", "kz://k"}});
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH)));
    auto host = plugin_detection::p_get();
    EXPECT_EQ(source_table(host->get_find_interface()),
              (std::vector<table_entry>{{"Cam K", "kz://k"}}));
}

// Stands in where creation needs callbacks but no frame is ever delivered. The null results are
// what a plugin sees when an allocation fails.
class no_callbacks final : public QIV_recv_callbacks {
public:
    void* allocate_video(const video_description*, uint32_t*, int32_t*, uint8_t**) override {
        return nullptr;
    }
    void* allocate_audio(const audio_description*, uint32_t*, int32_t*, uint8_t**) override {
        return nullptr;
    }
    char* allocate_metadata(const plugin_metadata_description*, char**) override { return nullptr; }
    void video_in(void*, uint8_t, const video_description*) override {}
    void audio_in(void*, uint8_t, const audio_description*) override {}
    void metadata_in(char*, uint8_t, const plugin_metadata_description*) override {}
    void connection_changed(uint8_t) override {}
    void reserved() override {}
};

TEST_F(PluginHost, ReceiversAreMadeByTheFirstPluginThatAcceptsAndDestroyedOnce) {
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH)));
    qiv::reference::qiv_plugin_handler handler;
    auto* recv = handler.get_recv_interface();
    no_callbacks callbacks;
    plugin_recv_settings settings;
    settings.name = "Cam";
    settings.url = "kz://cam";
    // A value other than 0 to start with, so that the check below can see the failed creation
    // write 0 over it.
    uint64_t handle = 77;

    // With no place for the handle the creation is refused before a plugin is asked. Missing
    // callbacks and missing settings are refused in the same way.
    EXPECT_FALSE(recv->create(nullptr, &settings));
    EXPECT_FALSE(recv->create(&handle, &settings));  // no callbacks
    EXPECT_EQ(handle, 0u);
    settings.callbacks = &callbacks;
    EXPECT_FALSE(recv->create(&handle, nullptr));

    ASSERT_TRUE(recv->create(&handle, &settings));
    EXPECT_NE(handle, 0u);
    // Both plugins would accept, so the counts show that the host stops at the first one in
    // loading order instead of offering the receiver to all.
    EXPECT_EQ(listed.hub().receiver_count(), 1u);  // the first plugin took it
    EXPECT_EQ(builtin.hub().receiver_count(), 0u);
    recv->destroy(handle);
    recv->destroy(handle);  // unknown by now: nothing happens
    recv->destroy(12345);
    EXPECT_EQ(listed.hub().receiver_count(), 0u);

    // A receiver still out when the host goes is destroyed through its plugin.
    ASSERT_TRUE(recv->create(&handle, &settings));
    EXPECT_EQ(listed.hub().receiver_count(), 1u);
}

// The host cannot remember a receiver a plugin made (no memory): the plugin destroys it at
// once and the creation fails, so the plugin holds no callbacks whose owner gives up.
TEST_F(PluginHost, AReceiverTheHostCannotRememberIsDestroyedAtOnce) {
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH)));
    qiv::reference::qiv_plugin_handler handler;
    no_callbacks callbacks;
    plugin_recv_settings settings;
    settings.callbacks = &callbacks;
    uint64_t handle = 77;
    // The hook runs when the plugin has made its receiver, so the next allocation on this thread
    // is one the host makes to remember it. Set any earlier, the failure would hit the creation
    // itself.
    listed.hub().set_after_create([] { qiv::test::fail_next_new_on_this_thread(1); });
    // Starts as true so that only a creation that really returned false can satisfy the check
    // below.
    bool made = true;
    EXPECT_NO_THROW(made = handler.get_recv_interface()->create(&handle, &settings));
    listed.hub().set_after_create(nullptr);
    // The injected failure must have been used up. If it were still pending, the creation would
    // have failed for another reason, and the failure would strike some later allocation.
    EXPECT_FALSE(qiv::test::new_failure_pending());
    EXPECT_FALSE(made);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(listed.hub().receiver_count(), 0u);
}

TEST_F(PluginHost, AHostLeftWithAReceiverDestroysItThroughItsPlugin) {
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH)));
    // The callbacks and settings are declared outside the inner scope so that they outlive the
    // handler. The receiver is destroyed as the host goes, and until then the plugin may still use
    // the callbacks.
    no_callbacks callbacks;
    plugin_recv_settings settings;
    settings.callbacks = &callbacks;
    uint64_t handle = 0;
    {
        qiv::reference::qiv_plugin_handler handler;
        ASSERT_TRUE(handler.get_recv_interface()->create(&handle, &settings));
        EXPECT_EQ(listed.hub().receiver_count(), 1u);
    }
    EXPECT_EQ(listed.hub().receiver_count(), 0u);
    EXPECT_EQ(listed.hub().live_plugins(), 0);
}

TEST_F(PluginHost, ReleasingEveryHandlerAndMakingANewOneReloadsThePlugins) {
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH)));
    // The library stays loaded across the tests of one process: its counters go on.
    const int earlier_entry_calls = listed.hub().entry_calls();
    {
        qiv::reference::qiv_plugin_handler first, second;  // one host for both
        // Two handlers add one entry call and one live plugin, so the second handler joined the
        // first one's host.
        EXPECT_EQ(listed.hub().entry_calls(), earlier_entry_calls + 1);
        EXPECT_EQ(listed.hub().live_plugins(), 1);
    }
    // The plugin goes with the last handler. The next handler therefore calls the entry point a
    // second time, which is where the + 2 below comes from.
    EXPECT_EQ(listed.hub().live_plugins(), 0);
    qiv::reference::qiv_plugin_handler again;
    EXPECT_EQ(listed.hub().entry_calls(), earlier_entry_calls + 2);
    EXPECT_EQ(listed.hub().live_plugins(), 1);
}

TEST_F(PluginHost, HandlersMadeAndDroppedOnManyThreadsShareOneHostAtATime) {
    builtin.hub().set_sources({{"Cam", "kz://cam"}});
    std::vector<std::thread> threads;
    // Inside this test the counter hides the fixture's plugin of the same name.
    std::atomic<int> listed{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                qiv::reference::qiv_plugin_handler handler;
                auto* find = handler.get_find_interface();
                uint32_t count = 0;
                // Each thread gives back the list it got before its handler goes. Meanwhile other
                // threads may be making, sharing or dropping the same host.
                if (find->get_sources(&count)) {
                    listed += static_cast<int>(count);
                    find->free_sources();
                }
                // Ten notices per thread, at i = 0, 10, up to 90, make hosts rebuild their table
                // while other threads are reading it.
                if (i % 10 == 0)
                    builtin.hub().notify_changed();
            }
        });
    for (auto& thread : threads)
        thread.join();
    // 6 threads x 100 rounds x 1 source. A smaller sum would mean that some request got no table
    // or an empty one, for example from a host on its way out.
    EXPECT_EQ(listed.load(), 600);
    EXPECT_EQ(builtin.hub().live_plugins(), 0);
    EXPECT_EQ(builtin.hub().observer_count(), 0u);
}

TEST_F(PluginHost, ANoticeOnAPluginThreadJustBeforeTheHostGoesIsSafe) {
    for (int round = 0; round < notice_rounds; ++round) {
        // Declared outside the inner scope so that the thread can outlast the handler: the notice
        // may still be running while the host removes its observer.
        std::thread plugin_thread;
        {
            qiv::reference::qiv_plugin_handler handler;
            handler.get_find_interface();  // the host now observes the plugin
            plugin_thread = notice_on_a_plugin_thread(builtin.hub());
        }  // the last handler: the host goes and removes its observer
        // Joined in every round, since a joinable thread must not be destroyed and the next round
        // needs a plugin without a notice still on its way.
        plugin_thread.join();
    }
    EXPECT_EQ(builtin.hub().observer_count(), 0u);
}

TEST_F(PluginHost, AForgottenObserverIsReportedWhenTheHostGoes) {
    std::vector<std::string> lines;
    // The hook may be called from whichever thread writes a trace line, so the list is guarded.
    std::mutex lines_mutex;
    qiv::core::set_trace_hook([&](const std::string& line) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(line);
    });
    counting_observer forgotten;
    {
        qiv::reference::qiv_plugin_handler handler;
        handler.get_find_interface()->add_observer(&forgotten);
    }
    // The hook refers to local variables of this test, so it is taken out before they go. The
    // handler's scope has ended by then, and its last line has been recorded.
    qiv::core::set_trace_hook({});
    // The whole list is compared, so the host must write exactly this one line, wording and line
    // end included.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[ERROR] Host application did nore remove all of it's find instances.\n"});
}

TEST_F(PluginHost, QueriesAndAddedPluginsGoThroughTheHandler) {
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH)));
    qiv::reference::qiv_plugin_handler handler;
    EXPECT_TRUE(handler.is_usable());
    // The test plugin answers 7 with 42. Through query_plugin the plugin is picked by name,
    // ignoring case, and an unknown name gives 0 rather than an error.
    EXPECT_EQ(handler.query(7), 42);
    EXPECT_EQ(handler.query_plugin("test", 7), 42);
    EXPECT_EQ(handler.query_plugin("nobody", 7), 0);
    EXPECT_EQ(handler.get_send_interface()->create(nullptr, nullptr), false);
}

// A plugin the application hands to the host itself, listing one source of its own.
class added_plugin final : public QIV_plugin_interface_v2_ex {
public:
    explicit added_plugin(bool usable) : usable_(usable) {}
    bool is_usable() override { return usable_; }
    recv_interface* get_recv_interface() override { return nullptr; }
    send_interface* get_send_interface() override { return nullptr; }
    find_interface* get_find_interface() override { return &listing_; }
    // Answers differently from the test plugin, 8 instead of 42 for a 7, so a test can tell which
    // plugin was asked.
    int64_t query(int64_t value) override { return value + 1; }
    bool add_plugin(const char*, std::shared_ptr<QIV_plugin_interface_v2_ex>) override {
        return false;
    }
    int64_t query_plugin(const char*, int64_t) override { return 0; }

private:
    // Lists one fixed record that lives as long as the plugin, so free_sources has nothing to
    // release and the observers have nothing to hear.
    struct listing final : find_interface {
        void add_observer(find_changed_interface*) override {}
        void remove_observer(find_changed_interface*) override {}
        const plugin_source_record* get_sources(uint32_t* count) override {
            if (count)
                *count = 1;
            return &record;
        }
        void free_sources() override {}
        plugin_source_record record{"Added Cam", "added://cam"};
    };
    bool usable_;
    listing listing_;
};

TEST_F(PluginHost, AddedPluginsMustBeUsableAndUniquelyNamedAndThenList) {
    home.write_plugin_file(plugin_file(dylib_entry("Test", TEST_PLUGIN_PATH)));
    qiv::reference::qiv_plugin_handler handler;
    // Makes a fresh, usable plugin for each call, so a refusal below is due to the name and not to
    // the plugin.
    auto usable = [] { return std::make_shared<added_plugin>(true); };
    EXPECT_FALSE(handler.add_plugin("Refusing", std::make_shared<added_plugin>(false)));
    // The refused plugin would have answered 8, so 0 shows that nothing was kept under its name.
    EXPECT_EQ(handler.query_plugin("Refusing", 7), 0);
    // Names compare without regard to case, against the file's plugins and the built-in one.
    EXPECT_FALSE(handler.add_plugin("TEST", usable()));
    EXPECT_FALSE(handler.add_plugin("qiv-kz-1", usable()));
    EXPECT_FALSE(handler.add_plugin(nullptr, usable()));
    EXPECT_FALSE(handler.add_plugin("Empty", nullptr));

    EXPECT_TRUE(handler.add_plugin("Added", usable()));
    // An added plugin takes its name like a loaded one, again without regard to case.
    EXPECT_FALSE(handler.add_plugin("ADDED", usable()));
    EXPECT_EQ(handler.query_plugin("added", 7), 8);
    const auto table = source_table(handler.get_find_interface());
    // Searched for rather than compared as a whole, because the other plugins' sources may stand
    // in the same table.
    EXPECT_NE(std::find(table.begin(), table.end(), table_entry{"Added Cam", "added://cam"}),
              table.end());
}

}  // namespace
}  // namespace Processing::QIV::plugins
