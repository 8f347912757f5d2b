// Runtime: the worker threads on which every wormhole connection does its
// network I/O. The caller keeps running on its own thread and blocks in the
// wormhole calls; the workers serve only the connections' asynchronous work.
#ifndef WORMHOLE_RUNTIME_H_
#define WORMHOLE_RUNTIME_H_

#include <memory>
#include <thread>
#include <vector>

#include "wormhole/error.h"

namespace boost::asio {
class io_context;
}

namespace wormhole {

class Runtime {
 public:
  // Starts `threads` workers; 0 means one per processor. Fails with kRuntime
  // when a thread cannot be created.
  static Result<std::unique_ptr<Runtime>> start(unsigned threads = 0);

  // Stops the workers and joins them. Connections should be dropped first;
  // their pending work is discarded.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return *context_; }
  size_t thread_count() const { return threads_.size(); }

 private:
  struct Guard;
  Runtime();
  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<Guard> guard_;  // keeps run() from returning while idle
  std::vector<std::thread> threads_;
};

}  // namespace wormhole

#endif  // WORMHOLE_RUNTIME_H_
