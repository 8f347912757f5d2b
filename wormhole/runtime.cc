/*
 * Runs one io_context on a set of worker threads, with a work guard that keeps them waiting while
 * there is nothing to do.
 */
#include "wormhole/runtime.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <system_error>

namespace wormhole {

struct Runtime::Guard {
  explicit Guard(boost::asio::io_context& ctx) : work(ctx.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

Runtime::Runtime()
    : context_(std::make_unique<boost::asio::io_context>()),
      guard_(std::make_unique<Guard>(*context_)) {}

Result<std::unique_ptr<Runtime>> Runtime::start(unsigned threads) {
  // hardware_concurrency may return 0 when the count is unknown, so at least one worker is
  // started.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    for (unsigned i = 0; i < threads; ++i) {
      // The raw pointer stays valid because the destructor joins every worker before context_ is
      // destroyed.
      rt->threads_.emplace_back([ctx = rt->context_.get()] { ctx->run(); });
    }
  } catch (const std::system_error& e) {
    // The destructor stops and joins the threads that did start.
    return make_error(ErrorKind::kRuntime, std::string("cannot start worker threads: ") + e.what());
  }
  return rt;
}

Runtime::~Runtime() {
  guard_.reset();
  // stop() makes run() return even with handlers still queued. The destructor must not run on a
  // worker, since a thread cannot join itself.
  context_->stop();
  for (std::thread& t : threads_) t.join();
}

}  // namespace wormhole
