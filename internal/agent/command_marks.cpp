#include "internal/agent/command_marks.h"

#include <fmt/format.h>

#include <random>
#include <utility>

namespace agent {

namespace {

// Random, so that the marks of another agent on this machine (or of one before us) never pass
// for ours.
std::string randomPrefix() {
  std::random_device rd;
  const uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return fmt::format("{:016x}-", v);
}

}  // namespace

CommandMarks::CommandMarks(ProcessTreeOps ops, Report report, base::Duration reapEvery)
    : report_(std::move(report)), reapEvery_(reapEvery), prefix_(randomPrefix()), procs_(std::move(ops)) {
  task_.spawn([this] { reaper(); });
}

CommandMarks::~CommandMarks() {
  endAll();
  {
    base::MutexLock g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  task_.join();
}

std::string CommandMarks::begin(std::string_view peer) {
  base::MutexLock g(mu_);
  std::string mark = prefix_ + std::to_string(++next_);
  peerOf_[mark] = std::string(peer);
  running_.insert(mark);
  return mark;
}

void CommandMarks::finished(const std::string& mark, bool stopped, pid_t group) {
  {
    base::MutexLock g(mu_);
    running_.erase(mark);
    if (stopped) peerOf_.erase(mark);
  }
  // On the command's own thread: the answer waits until nothing of it is left.
  if (stopped) endMarks({mark}, Cause::commandStopped, group);
}

std::set<std::string> CommandMarks::takeMarks(const std::function<bool(const std::string& peer)>& which) {
  std::set<std::string> marks;
  base::MutexLock g(mu_);
  for (auto it = peerOf_.begin(); it != peerOf_.end();) {
    if (which(it->second)) {
      marks.insert(it->first);
      it = peerOf_.erase(it);
    } else {
      ++it;
    }
  }
  return marks;
}

void CommandMarks::endPeer(std::string_view peer) {
  auto marks = takeMarks([&](const std::string& p) { return p == peer; });
  if (!marks.empty()) queue({std::move(marks), Cause::operatorLeft});
}

void CommandMarks::closeAll(Cause cause) {
  takeMarks([](const std::string&) { return true; });
  queue({{}, cause});
}

void CommandMarks::endAll() {
  takeMarks([](const std::string&) { return true; });
  endMarks({}, Cause::agentEnds);
}

void CommandMarks::queue(Request r) {
  {
    base::MutexLock g(mu_);
    if (stopping_) return;
    requests_.push_back(std::move(r));
    ++asked_;
  }
  cv_.notify_all();
}

void CommandMarks::settle() {
  base::MutexLock lk(mu_);
  const uint64_t target = asked_;
  lk.wait(cv_, [&]() REQUIRES(mu_) { return done_ >= target || stopping_; });
}

bool CommandMarks::reapable(std::string_view mark) {
  if (!mark.starts_with(prefix_)) return false;
  base::MutexLock g(mu_);
  return !running_.contains(std::string(mark));
}

void CommandMarks::endMarks(const std::set<std::string>& marks, Cause cause, pid_t killedGroup) {
  // No marks: every one of ours, also of commands still running or already forgotten.
  const size_t ended = procs_.end(
      [&](std::string_view mark) {
        return marks.empty() ? mark.starts_with(prefix_) : marks.contains(std::string(mark));
      },
      std::chrono::seconds(5), killedGroup);
  procs_.reapOrphans([this](std::string_view mark) { return reapable(mark); });
  if (ended > 0 && report_) report_(ended, cause);
}

void CommandMarks::reaper() {
  for (;;) {
    bool began;
    {
      base::MutexLock g(mu_);
      began = next_ > 0;
    }
    // Orphans come only from commands: an agent that has run none has nothing to look for.
    if (began) procs_.reapOrphans([this](std::string_view mark) { return reapable(mark); });
    std::vector<Request> requests;
    {
      base::MutexLock lk(mu_);
      cv_.wait_for(lk.native(), reapEvery_, [&]() REQUIRES(mu_) { return stopping_ || !requests_.empty(); });
      if (stopping_) return;
      requests = std::exchange(requests_, {});
    }
    if (requests.empty()) continue;
    for (const auto& r : requests) endMarks(r.marks, r.cause);
    {
      base::MutexLock g(mu_);
      done_ += requests.size();
    }
    cv_.notify_all();
  }
}

}  // namespace agent
