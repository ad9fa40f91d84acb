// Where operator commands wait and run: long ones ("exec", "large_upload") on threads of
// their own, so a quick request never waits behind shell commands; within each pool the next
// free thread takes the waiting command of the operator with the fewest running, so one
// operator's flood cannot starve another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/agent/control.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"

namespace agent {

// How a command that never started is answered, as a running one stopped the same way is.
inline constexpr const char* kControlLocked = "CONTROL_LOCKED: управление перехвачено";
inline constexpr const char* kCommandCancelled = "выполнение прервано: управление перехвачено или команда отменена";
inline constexpr const char* kCommandAccessClosed = "выполнение прервано: доступ закрыт пользователем";

// Commands that may run for minutes and take their own context.
bool isLongCommand(std::string_view type);

// Registers a command's cancel function under its id from the moment it is queued until the
// scope ends; on the way out it unregisters exactly this registration and cancels the context.
class CommandScope {
 public:
  CommandScope(CancelRegistry& cancels, std::string id, base::CancelFunc cancel)
      : cancels_(cancels), id_(std::move(id)), cancel_(std::move(cancel)), token_(cancels_.add(id_, cancel_)) {}
  // Whether no cancel has picked this command: a sweep forgets every command it picks before
  // it stops the first, so a thread it frees cannot start one it has yet to reach.
  bool inForce() { return token_ == 0 || cancels_.holds(id_, token_); }
  ~CommandScope() {
    cancels_.remove(id_, token_);
    cancel_();
  }
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  CancelRegistry& cancels_;
  const std::string id_;
  base::CancelFunc cancel_;
  uint64_t token_;
};

class CommandScheduler {
 public:
  enum class Lane { kQuick, kLong };
  CommandScheduler(size_t quickThreads, size_t longThreads) : quick_(quickThreads), long_(longThreads) {}
  // False (and fn is not run) once join() has begun.
  bool post(Lane lane, const std::string& peer, std::function<void()> fn);
  // Blocks until nothing is queued or running.
  void waitIdle();
  void join();

 private:
  // One pool: a waiting queue per peer; every posted command spawns one runner on the task
  // group, and a runner takes whichever command is fairest when it gets a thread.
  class Pool {
   public:
    explicit Pool(size_t threads) : tasks_(threads) {}
    bool post(const std::string& peer, std::function<void()> fn) EXCLUDES(mu_);
    void waitIdle() { tasks_.waitIdle(); }
    void join() { tasks_.join(); }

   private:
    struct Peer {
      std::deque<std::pair<uint64_t, std::function<void()>>> waiting;
      size_t running = 0;
      uint64_t lastTurn = 0;  // when it last got a thread: ties go to the longest waiting
    };
    void runOne() EXCLUDES(mu_);

    base::Mutex mu_;
    std::map<std::string, Peer> peers_ GUARDED_BY(mu_);  // only peers with work queued or running
    uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
    uint64_t turn_ GUARDED_BY(mu_) = 0;
    // Declared last: joined before the queues go.
    base::TaskGroup tasks_;
  };
  Pool quick_, long_;
};

}  // namespace agent
