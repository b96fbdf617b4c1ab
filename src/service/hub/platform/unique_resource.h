#pragma once
// The one move-only owner of an operating-system resource (a Windows HANDLE, a socket, a POSIX
// descriptor). `Traits` names the empty value, says which values are real and closes one.
#include <utility>

namespace zerlo {

template <class Traits>
class UniqueResource {
public:
    using value_type = typename Traits::value_type;

    UniqueResource() noexcept = default;
    explicit UniqueResource(value_type value) noexcept : value_(value) {}
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { reset(); }

    value_type get() const noexcept { return value_; }
    bool valid() const noexcept { return Traits::valid(value_); }
    explicit operator bool() const noexcept { return valid(); }
    value_type release() noexcept { return std::exchange(value_, Traits::empty()); }
    void reset(value_type value = Traits::empty()) noexcept {
        if (valid()) Traits::close(value_);
        value_ = value;
    }

private:
    value_type value_ = Traits::empty();
};

}  // namespace zerlo
