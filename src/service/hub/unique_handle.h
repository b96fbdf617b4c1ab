#pragma once
// The one owner of Windows handles. Declared without <windows.h> so that portable headers can hold
// handles; CloseHandle lives in unique_handle_win.cpp.
#ifdef _WIN32
#include <utility>

namespace zerlo {

class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(void* handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    void* get() const noexcept { return handle_; }
    // Null and INVALID_HANDLE_VALUE both mean "no handle".
    bool valid() const noexcept { return handle_ != nullptr && handle_ != invalid_value(); }
    explicit operator bool() const noexcept { return valid(); }
    void* release() noexcept { return std::exchange(handle_, nullptr); }
    void reset(void* handle = nullptr) noexcept;

private:
    static void* invalid_value() noexcept { return reinterpret_cast<void*>(static_cast<long long>(-1)); }
    void* handle_ = nullptr;
};

}  // namespace zerlo
#endif
