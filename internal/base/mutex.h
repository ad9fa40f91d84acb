// A mutex and its scoped lock that clang's thread-safety analysis understands (libstdc++'s
// std::mutex carries no annotations), and the annotations to state what a lock guards. The
// analysis runs in the clang build (-Wthread-safety); elsewhere the macros are empty.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define MM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; waits on a condition variable release and retake it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lk_, std::move(pred));
  }
  // For waits that need the standard lock itself (a Clock's waits).
  std::unique_lock<std::mutex>& native() { return lk_; }
  // Lets go of the mutex inside the scope (to run a task or a callback without it) and takes
  // it back; the destructor releases it only when held.
  void unlock() RELEASE() { lk_.unlock(); }
  void lock() ACQUIRE() { lk_.lock(); }

 private:
  std::unique_lock<std::mutex> lk_;
};

// A reader/writer lock: many readers, or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace base
