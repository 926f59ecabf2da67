// The receiver front: sources given by name wait for the finder, sources given by
// address open at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "codecs/codec_interface.hpp"
#include "recv/receiver_wrapper.hpp"
#include "test_sender.hpp"

namespace qr = qiv::reference::recv;
namespace fcc = Processing::QIV::Codecs::fourcc;

namespace {

constexpr int wait_ms = 5000;

// A finder whose list the test sets.
class fake_directory : public qr::source_directory {
public:
    // The flag is set under the lock before the notify, so a change added while nobody waits is
    // still reported by the next wait_for_change.
    void add(const std::string& name, const std::string& url) {
        std::lock_guard lock(mutex_);
        entries_.push_back({name, url});
        changed_ = true;
        signal_.notify_all();
    }
    // The first entry whose name matches without regard to letter case wins; on a miss, address
    // keeps its old value.
    bool find_address(const std::string& name, std::string& address) override {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (strcasecmp(e.name.c_str(), name.c_str()) == 0) {
                address = e.url;
                return true;
            }
        }
        return false;
    }
    // Hands back a copy made under the lock, so a caller can walk it while add() appends.
    std::vector<entry> sources() override {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Reading the flag also clears it: several adds before one call count as a single change, and
    // a timeout without an add returns false.
    bool wait_for_change(int64_t timeout_ms) override {
        std::unique_lock lock(mutex_);
        signal_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return changed_; });
        const bool changed = changed_;
        changed_ = false;
        return changed;
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    std::vector<entry> entries_;
    bool changed_ = false;
};

// A null url leaves only the name to go by, which is when dir matters; dir moves into the
// receiver, so callers give up ownership.
std::unique_ptr<qr::receiver_wrapper> make_front(const char* name, const char* url,
                                                 std::unique_ptr<qr::source_directory> dir) {
    return std::make_unique<qr::receiver_wrapper>(name, url, nullptr, nullptr, false, false, false,
                                                  *qr::settings_for_color_format(300, true),
                                                  std::move(dir));
}

}  // namespace

TEST(ReceiverFront, NamedSourceIsOpenedOnceTheFinderListsIt) {
    qiv::test::test_sender sender;
    auto directory = std::make_unique<fake_directory>();
    // Taken before the move empties the unique_ptr; it stays usable only while front keeps the
    // directory alive.
    fake_directory* finder = directory.get();
    auto front = make_front("HOST (Cam 1)", nullptr, std::move(directory));
    QIVlib_video_frame_v2_t frame;
    // With nothing listed yet, the capture must run out its 100 ms without a frame and without a
    // connection.
    EXPECT_EQ(front->capture(&frame, nullptr, nullptr, 100), capture_none);
    EXPECT_EQ(front->connection_count(), 0);

    finder->add("host (cam 1)", sender.address());  // listed in another letter case
    ASSERT_TRUE(sender.wait_connected(wait_ms));
    ASSERT_TRUE(sender.wait_for_text("<qiv_tally ", wait_ms));
    sender.send_video(qiv::test::video_frame_spec(fcc::QVX2), std::vector<uint8_t>(64, 3));
    capture_result_kind result = capture_none;
    // Up to 20 turns of 250 ms give the picture about 5 seconds; any result other than
    // capture_none ends the loop, so a wrong kind fails the assertion below.
    for (int i = 0; i < 20 && result == capture_none; ++i) {
        result = front->capture(&frame, nullptr, nullptr, 250);
    }
    ASSERT_EQ(result, capture_video);
    front->free_video(frame, false);
}

TEST(ReceiverFront, OpeningAnotherSourceEndsTheWait) {
    qiv::test::test_sender sender;
    auto front = make_front("NOBODY (x)", nullptr, std::make_unique<fake_directory>());
    const auto start = std::chrono::steady_clock::now();
    // Held in a local so the pointer from c_str() outlives the open() call.
    const std::string address = sender.address();
    front->open(nullptr, address.c_str());
    // Measured before wait_connected, so the 2.5 second limit covers open() alone, not the time to
    // connect.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ASSERT_TRUE(sender.wait_connected(wait_ms));
}

TEST(ReceiverFront, WhichUrlsOpenANativeReceiverAtOnce) {
    struct row {
        const char* url;
        bool native;
    };
    const row rows[] = {
        {"127.0.0.1:9", true}, {"qiv://127.0.0.1:9/x", true},  {"localhost:0", false},
        {"somehost", false},   {"http://127.0.0.1:9/", false}, {"C:\\\\share", false},
    };
    for (const auto& r : rows) {
        auto front = make_front("S (x)", r.url, nullptr);
        // A native receiver is current at once exactly for usable addresses: its tally
        // call succeeds.
        EXPECT_EQ(front->set_tally(false, false), r.native) << r.url;
    }
}
