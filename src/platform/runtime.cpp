#include "platform/runtime.hpp"

#include <fmt/format.h>

#include <system_error>

namespace ondrel {

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  if (workers == 0) {
    workers = std::max(1u, std::thread::hardware_concurrency());
  }
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      runtime->threads_.emplace_back([context = &runtime->workers_] { context->run(); });
    }
  } catch (const std::system_error& error) {
    return fail(fmt::format("failed to start worker thread: {}", error.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  // Work still pending when the main flow ends is dropped, not awaited: tasks are cancelled at
  // their next suspension point by destroying the contexts.
  keep_workers_.reset();
  workers_.stop();
  main_.stop();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

}  // namespace ondrel
