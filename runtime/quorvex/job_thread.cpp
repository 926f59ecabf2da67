// A worker thread that runs one posted job at a time.
#include "quorvex/job_thread.hpp"

#include <pthread.h>

#include <system_error>

namespace qiv::quorvex {

// Hands jobs to one lazily started thread through a single slot, job_. A post clears idle_ and run
// sets it again once the job returns; post, wait_idle and stop all wait for that flag under
// mutex_.
job_thread::job_thread(std::string name) : name_(std::move(name)) {}

job_thread::~job_thread() {
    stop();
}

bool job_thread::start_locked() {
    if (started_)
        return true;
    quit_ = false;
    idle_ = true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    started_ = true;
    return true;
}

bool job_thread::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (!start_locked())
        return false;
    cond_.wait(lock, [this] { return idle_; });
    job_ = std::move(job);
    idle_ = false;
    lock.unlock();
    cond_.notify_all();
    return true;
}

void job_thread::wait_idle() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return idle_; });
}

void job_thread::stop() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return idle_; });
    if (!started_)
        return;
    quit_ = true;
    // The worker needs mutex_ to see quit_, so joining with it held would deadlock.
    lock.unlock();
    cond_.notify_all();
    thread_.join();
    lock.lock();
    started_ = false;
    quit_ = false;
}

void job_thread::run() {
    // Linux rejects thread names longer than 15 characters plus the terminator.
    if (!name_.empty())
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (quit_)
            return;
        if (!job_) {
            cond_.wait(lock);
            continue;
        }
        auto job = std::move(job_);
        lock.unlock();
        job();
        lock.lock();
        // A moved-from std::function is in an unspecified state; without this reset the loop could
        // take it for a new job.
        job_ = nullptr;
        idle_ = true;
        cond_.notify_all();
    }
}

}  // namespace qiv::quorvex
