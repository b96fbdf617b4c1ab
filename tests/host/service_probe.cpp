// Test helper for the service end-to-end run under a service control manager (Wine's or Windows').
// Wine's sc.exe knows no interrogate, pause or control and hides the process id, so the checks
// talk to the manager directly. Every command prints one line of key=value pairs on standard
// output and exits 0 when the manager could be asked, 2 when it could not.
//
//   service_probe status                     state, accepted controls, exit codes, process id
//   service_probe control <code>             send a control; result=<ControlService error or 0>
//   service_probe start [args...]            StartServiceW with these start parameters
//   service_probe stop-and-wait <ms>         send STOP, wait for the service process to end,
//                                            exit=<its exit code>
//   service_probe alive <pid>                alive=1 while the process runs, else alive=0
//   service_probe kill <pid>                 terminate a process (clean-up of a left-over child)
//   service_probe children <pid> [name]      children=<ids of the processes <pid> created, by
//                                            commas> names=<their program names, by commas>;
//                                            with name: only programs of that name
//   service_probe bind-reuse <port>          bind 127.0.0.1:<port> with SO_REUSEADDR, as a program that
//                                            would take the service's port over; bind=<0 or the
//                                            socket error>
//   service_probe message <code>             the system's text for an error code, trailing white
//                                            space removed, as UTF-8 (to predict the entry's line)
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t SERVICE[] = L"ZerloHelperService";

struct ServiceHandle {
    SC_HANDLE handle = nullptr;
    ~ServiceHandle() {
        if (handle) CloseServiceHandle(handle);
    }
};

// Output goes through WriteFile so that lines end in LF alone.
void print(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string status_text(const SERVICE_STATUS_PROCESS& s) {
    return "state=" + std::to_string(s.dwCurrentState) + " accepted=" + std::to_string(s.dwControlsAccepted) +
           " win32_exit=" + std::to_string(s.dwWin32ExitCode) +
           " specific_exit=" + std::to_string(s.dwServiceSpecificExitCode) + " pid=" + std::to_string(s.dwProcessId);
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed) != 0;
}

int fail(const char* what) {
    print(std::string("failed=") + what + " error=" + std::to_string(GetLastError()));
    return 2;
}

int process_command(const std::wstring& command, DWORD pid) {
    if (command == L"alive") {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        DWORD code = 0;
        bool alive = process && GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
        if (process) CloseHandle(process);
        print(std::string("alive=") + (alive ? "1" : "0"));
        return 0;
    }
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!process) return fail("OpenProcess");
    bool done = TerminateProcess(process, 9) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    print(std::string("killed=") + (done ? "1" : "0"));
    return 0;
}

std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text != L'\0'; ++text) out.push_back(*text < 0x80 && *text > L' ' ? static_cast<char>(*text) : '?');
    return out;
}

// A console program started by a process without a console gets one: under Wine that is a
// conhost.exe process that the program itself starts, so `name` picks the wanted program.
int children_command(DWORD parent, const wchar_t* name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return fail("CreateToolhelp32Snapshot");
    std::string ids, names;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != parent || entry.th32ProcessID == parent) continue;
        if (name != nullptr && _wcsicmp(entry.szExeFile, name) != 0) continue;
        ids += (ids.empty() ? "" : ",") + std::to_string(entry.th32ProcessID);
        names += (names.empty() ? "" : ",") + narrow(entry.szExeFile);
    }
    CloseHandle(snapshot);
    print("children=" + ids + " names=" + names);
    return 0;
}

int bind_reuse_command(unsigned port) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return fail("WSAStartup");
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) return fail("socket");
    BOOL reuse = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    print("bind=" + std::to_string(result == 0 ? 0 : WSAGetLastError()));
    closesocket(socket);
    WSACleanup();
    return 0;
}

int message_command(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0) return fail("FormatMessageW");
    while (length > 0 && std::wcschr(L" \t\r\n", text[length - 1]) != nullptr) --length;
    std::string utf8(static_cast<std::size_t>(length) * 4, '\0');
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(),
                                   static_cast<int>(utf8.size()), nullptr, nullptr);
    LocalFree(text);
    utf8.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    print(utf8);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return fail("usage");
    const std::wstring command = argv[1];
    if (command == L"message" && argc >= 3)
        return message_command(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    if (command == L"bind-reuse" && argc >= 3) return bind_reuse_command(std::wcstoul(argv[2], nullptr, 10));
    if (command == L"children" && argc >= 3)
        return children_command(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)), argc >= 4 ? argv[3] : nullptr);
    if (command == L"alive" || command == L"kill") {
        if (argc < 3) return fail("usage");
        return process_command(command, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    }

    ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.handle) return fail("OpenSCManagerW");
    ServiceHandle service{OpenServiceW(manager.handle, SERVICE,
                                       SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP | SERVICE_INTERROGATE |
                                           SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL)};
    if (!service.handle) return fail("OpenServiceW");

    SERVICE_STATUS_PROCESS status{};
    if (command == L"status") {
        if (!query(service.handle, status)) return fail("QueryServiceStatusEx");
        print(status_text(status));
        return 0;
    }
    if (command == L"control" && argc >= 3) {
        SERVICE_STATUS reported{};
        DWORD code = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
        DWORD result = ControlService(service.handle, code, &reported) ? 0 : GetLastError();
        if (!query(service.handle, status)) return fail("QueryServiceStatusEx");
        print("result=" + std::to_string(result) + " " + status_text(status));
        return 0;
    }
    if (command == L"start") {
        std::vector<const wchar_t*> args(argv + 2, argv + argc);
        DWORD result =
            StartServiceW(service.handle, static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data())
                ? 0
                : GetLastError();
        print("result=" + std::to_string(result));
        return 0;
    }
    if (command == L"stop-and-wait" && argc >= 3) {
        if (!query(service.handle, status)) return fail("QueryServiceStatusEx");
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
        if (!process) return fail("OpenProcess");
        SERVICE_STATUS reported{};
        // The service ends its process inside the handler, so the manager may report the control
        // as failed (the reply never comes); what counts is how the process ended.
        DWORD result = ControlService(service.handle, SERVICE_CONTROL_STOP, &reported) ? 0 : GetLastError();
        DWORD timeout = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
        DWORD waited = WaitForSingleObject(process, timeout);
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        print("result=" + std::to_string(result) + " ended=" + (waited == WAIT_OBJECT_0 ? "1" : "0") +
              " exit=" + std::to_string(code));
        return 0;
    }
    return fail("usage");
}
