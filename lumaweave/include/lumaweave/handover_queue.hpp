// A queue that hands items from one thread to another: the live stitcher's buffer pool and its
// stage queues. Waiting takes place only while the owner's run flag is set, so clearing the
// flag and calling wake() releases every waiter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace lumaweave {

template <class T> class HandoverQueue {
 public:
  // Waits while running is set and the queue is empty; then takes the front item, or returns
  // an empty T when the wait ended because running was cleared.
  template <class Log> T take(const std::atomic<bool>& running, Log log) {
    std::unique_lock<std::mutex> lock(_mutex);
    log(_items.size());
    _cond.wait(lock, [&] { return !running || !_items.empty(); });
    return popFront();
  }

  // The front item, or an empty T when there is none; never waits.
  T tryTake() {
    std::lock_guard<std::mutex> lock(_mutex);
    return popFront();
  }

  // Appends (or prepends) item when accept(size before) holds; false leaves the item with
  // the caller. Wakes one waiter.
  template <class Accept> bool push(T item, bool front, Accept accept) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!accept(_items.size())) return false;
      if (front) {
        _items.push_front(std::move(item));
      } else {
        _items.push_back(std::move(item));
      }
    }
    _cond.notify_one();
    return true;
  }
  bool push(T item) {
    return push(std::move(item), false, [](std::size_t) { return true; });
  }

  // Wakes every waiter; taking the mutex first means a waiter between its predicate check and
  // its wait cannot miss the wake-up.
  void wake() {
    { std::lock_guard<std::mutex> lock(_mutex); }
    _cond.notify_all();
  }

  // Drops every item; returns how many there were.
  std::size_t clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    const std::size_t n = _items.size();
    _items.clear();
    return n;
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _items.size();
  }

 private:
  T popFront() {
    if (_items.empty()) return T();
    T item = std::move(_items.front());
    _items.pop_front();
    return item;
  }

  std::deque<T> _items;
  std::mutex _mutex;
  std::condition_variable _cond;
};

}  // namespace lumaweave
