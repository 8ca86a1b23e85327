#include "platform/runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/cores.hpp"

namespace ondrel {

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  if (workers == 0) {
    workers = usable_cores();
  }
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      runtime->threads_.emplace_back([self = runtime.get()] { self->run_worker(); });
    }
  } catch (const std::system_error& error) {
    return fail(fmt::format("failed to start worker thread: {}", error.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  // By now the owner has stopped and awaited its tasks and stopped the HTTP engine, so the
  // workers run out of work and end on their own, finishing whatever was handed to them.
  // Work that outlives the grace period (a fault) is dropped rather than hanging the exit.
  keep_workers_.reset();
  {
    std::unique_lock lock(idle_mutex_);
    idle_.wait_for(lock, kShutdownGrace, [this] { return finished_threads_ == threads_.size(); });
  }
  workers_.stop();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void Runtime::run_worker() {
  workers_.run();
  std::lock_guard lock(idle_mutex_);
  ++finished_threads_;
  idle_.notify_all();
}

}  // namespace ondrel
