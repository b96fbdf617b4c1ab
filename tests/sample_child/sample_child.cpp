// The sample child: the program the tests launch as "the approved executable".
//
// Its one argument is either a script of steps, when it starts with "@", or anything else, which
// it echoes. Steps are separated by ',':
//   echo            write "argc=N" then "argI=<hex of UTF-8>" for every argument after the program
//   err:<hex>       write these bytes to standard error
//   out:<hex>       write these bytes to standard output
//   lines:<n>       write "line 1" .. "line n", each with LF, to standard error
//   bulk:<n>:<len>  write n lines of len 'x' bytes (plus LF) to standard error, in large writes
//   unbroken:<len>  write len 'x' bytes with no line break to standard error, in large writes
//   sleep:<ms>      sleep
//   pid             write "pid=<process id>" to standard error
//   grandchild:<ms> start a copy of this program that inherits standard error, sleeps ms, writes
//                   "grandchild done" and exits; do not wait for it
//   escape:<ms>     as grandchild, but the copy tries to leave the child's tree: POSIX: it starts a
//                   session of its own (so it leaves the child's process group); Windows: it is
//                   started with CREATE_BREAKAWAY_FROM_JOB, and when that is refused, "breakaway
//                   refused" is written and it is started as grandchild does
//   exit:<code>     exit now with this code
// Writes go straight to the OS (no C runtime text mode), so bytes arrive exactly as given.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum class Stream { out, err };

void write_all(Stream stream, std::string_view bytes) {
#ifdef _WIN32
    HANDLE handle = GetStdHandle(stream == Stream::err ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 20) ? (1u << 20) : bytes.size());
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) std::exit(70);
        bytes.remove_prefix(written);
    }
#else
    int fd = stream == Stream::err ? 2 : 1;
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) std::exit(70);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
#endif
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string from_hex(std::string_view hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        std::exit(64);
    };
    if (hex.size() % 2 != 0) std::exit(64);
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
    return bytes;
}

long to_number(std::string_view text) {
    std::string copy(text);
    char* end = nullptr;
    long n = std::strtol(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0') std::exit(64);
    return n;
}

[[maybe_unused]] std::string self_path() {
#ifdef _WIN32
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), path.data(), size, nullptr, nullptr);
    return path;
#else
    return "/proc/self/exe";
#endif
}

void start_grandchild(long milliseconds, bool escape) {
    std::string script = "@sleep:" + std::to_string(milliseconds) + ",err:" + to_hex("grandchild done\n");
#ifdef _WIN32
    std::wstring command = L"\"";
    wchar_t module[32768];
    DWORD n = GetModuleFileNameW(nullptr, module, 32768);
    command.append(module, n);
    command += L"\" ";
    command.append(script.begin(), script.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (escape) {
        if (CreateProcessW(module, command.data(), nullptr, nullptr, TRUE, CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr,
                           &startup, &info)) {
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
            return;
        }
        write_all(Stream::err, "breakaway refused\n");
    }
    if (!CreateProcessW(module, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        std::exit(71);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
#else
    pid_t pid = fork();
    if (pid < 0) std::exit(71);
    if (pid == 0) {
        if (escape && setsid() < 0) _exit(71);
        std::string self = self_path();
        execl(self.c_str(), "sample_child", script.c_str(), static_cast<char*>(nullptr));
        _exit(71);
    }
#endif
}

void run_step(std::string_view step, const std::vector<std::string>& args) {
    auto colon = step.find(':');
    std::string_view name = step.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : step.substr(colon + 1);
    if (name == "echo") {
        std::string text = "argc=" + std::to_string(args.size()) + "\n";
        for (std::size_t i = 1; i < args.size(); ++i) text += "arg" + std::to_string(i) + "=" + to_hex(args[i]) + "\n";
        write_all(Stream::err, text);
    } else if (name == "err") {
        write_all(Stream::err, from_hex(value));
    } else if (name == "out") {
        write_all(Stream::out, from_hex(value));
    } else if (name == "lines") {
        std::string text;
        for (long i = 1; i <= to_number(value); ++i) text += "line " + std::to_string(i) + "\n";
        write_all(Stream::err, text);
    } else if (name == "bulk") {
        auto second = value.find(':');
        long count = to_number(value.substr(0, second));
        long length = to_number(value.substr(second + 1));
        std::string line(static_cast<std::size_t>(length), 'x');
        line.push_back('\n');
        std::string block;
        for (long i = 0; i < count; ++i) {
            block += line;
            if (block.size() >= (1u << 16)) {
                write_all(Stream::err, block);
                block.clear();
            }
        }
        write_all(Stream::err, block);
    } else if (name == "unbroken") {
        const std::string block(1u << 16, 'x');
        for (long left = to_number(value); left > 0; left -= static_cast<long>(block.size()))
            write_all(Stream::err, left >= static_cast<long>(block.size())
                                       ? block
                                       : block.substr(0, static_cast<std::size_t>(left)));
    } else if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(to_number(value)));
    } else if (name == "pid") {
#ifdef _WIN32
        unsigned long pid = GetCurrentProcessId();
#else
        unsigned long pid = static_cast<unsigned long>(getpid());
#endif
        write_all(Stream::err, "pid=" + std::to_string(pid) + "\n");
    } else if (name == "grandchild" || name == "escape") {
        start_grandchild(to_number(value), name == "escape");
    } else if (name == "exit") {
        std::exit(static_cast<int>(to_number(value)));
    } else {
        std::exit(64);
    }
}

int run(const std::vector<std::string>& args) {
    if (args.size() == 2 && !args[1].empty() && args[1][0] == '@') {
        std::string_view script = std::string_view(args[1]).substr(1);
        while (!script.empty()) {
            auto comma = script.find(',');
            run_step(script.substr(0, comma), args);
            if (comma == std::string_view::npos) break;
            script.remove_prefix(comma + 1);
        }
        return 0;
    }
    run_step("echo", args);
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        if (size > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
        args.push_back(std::move(arg));
    }
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
