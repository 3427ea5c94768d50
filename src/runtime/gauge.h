#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

// A named figure whose value is computed when read (table sizes, session counts).
//
// The gauge is listed in a process-wide registry for its whole life; reading it calls the function on
// the reader's thread, so the function takes whatever lock its data needs. Safe to create, read and
// destroy from any thread; the destructor waits for reads of this gauge in progress.
class Gauge {
public:
    using Reader = std::function<int64_t()>;

    Gauge(std::string name, Reader read);
    // Named "<prefix>_<name>".
    Gauge(const std::string& prefix, const std::string& name, Reader read);
    ~Gauge();
    Gauge(const Gauge&) = delete;
    Gauge& operator=(const Gauge&) = delete;

    const std::string& name() const { return name_; }
    int64_t value() const;

    // Current value of the named gauge; false when there is none by that name (the first one registered
    // wins when two share a name).
    static bool read(const std::string& name, int64_t* value);
    // Every gauge's name and value, sorted by name.
    static std::vector<std::pair<std::string, int64_t>> snapshot();

private:
    std::string name_;
    Reader read_;
};

}  // namespace runtime
