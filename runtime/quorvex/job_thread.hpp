// A worker thread that runs one posted job at a time; started by its first post.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qiv::quorvex {

class job_thread {
public:
    explicit job_thread(std::string name);
    ~job_thread();
    job_thread(const job_thread&) = delete;
    job_thread& operator=(const job_thread&) = delete;

    // Waits until the worker is idle, then hands it the job. Returns false, without
    // running the job, when the thread cannot be started.
    bool post(std::function<void()> job);
    // Blocks until no job is pending or running.
    void wait_idle();
    // Waits for the running job and joins the thread; a later post starts it again.
    void stop();

private:
    bool start_locked();
    void run();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::thread thread_;
    std::function<void()> job_;
    bool started_ = false;
    bool idle_ = true;
    bool quit_ = false;
};

}  // namespace qiv::quorvex
