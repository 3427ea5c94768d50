#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

// Process-wide lazily created singletons.
//
// SingleC is the release registry: every SingleT object registers itself on
// construction and unregisters on destruction, so an object deleted by some
// other owner (e.g. a service owned by the RPC server) is never touched again.
// SingleC::ReleaseAll(), called once at the end of main, calls destructor() on
// each registered object, newest first; that deletes each created instance once.
// All operations are thread-safe.
class SingleC {
public:
    SingleC();
    virtual ~SingleC();
    virtual void destructor() = 0;

    static void ReleaseAll();
    // Number of objects currently registered (for diagnostics and tests).
    static size_t registered_count();

    SingleC(const SingleC&) = delete;
    SingleC& operator=(const SingleC&) = delete;
};

// T derives from SingleT<T>. T::constructor() returns the one instance,
// creating it on first use; it is safe to call from any thread.
template <typename T>
class SingleT : public SingleC {
public:
    template <typename... Args>
    static T* constructor(Args&&... args) {
        T* p = _instance.load(std::memory_order_acquire);
        if (p) return p;
        std::lock_guard<std::mutex> lock(_mutex);
        p = _instance.load(std::memory_order_relaxed);
        if (!p) {
            static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned singleton");
            // Zero-filled before construction: members a constructor leaves
            // alone start at zero.
            void* mem = ::operator new(sizeof(T));
            std::memset(mem, 0, sizeof(T));
            try {
                p = new (mem) T(std::forward<Args>(args)...);
            } catch (...) {
                ::operator delete(mem);
                throw;
            }
            _instance.store(p, std::memory_order_release);
        }
        return p;
    }

    // Deletes the instance, if any, and forgets it.
    void destructor() override {
        T* p = _instance.exchange(nullptr, std::memory_order_acq_rel);
        delete p;
    }

    virtual ~SingleT() {}

protected:
    static std::atomic<T*> _instance;
    static std::mutex _mutex;
};

template <typename T>
std::atomic<T*> SingleT<T>::_instance{nullptr};
template <typename T>
std::mutex SingleT<T>::_mutex;

// Shared-ownership singleton; not registered with SingleC: the instance lives
// until static objects are destroyed after main returns.
template <typename T>
class SharedSingleT : public std::enable_shared_from_this<T> {
public:
    template <typename... Args>
    static std::shared_ptr<T> constructor(Args&&... args) {
        std::shared_ptr<T> p = std::atomic_load_explicit(&_instance, std::memory_order_acquire);
        if (p) return p;
        std::lock_guard<std::mutex> lock(_mutex);
        p = std::atomic_load_explicit(&_instance, std::memory_order_relaxed);
        if (!p) {
            p = std::make_shared<T>(std::forward<Args>(args)...);
            std::atomic_store_explicit(&_instance, p, std::memory_order_release);
        }
        return p;
    }

protected:
    static std::shared_ptr<T> _instance;
    static std::mutex _mutex;
};

template <typename T>
std::shared_ptr<T> SharedSingleT<T>::_instance;
template <typename T>
std::mutex SharedSingleT<T>::_mutex;
