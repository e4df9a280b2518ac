// The UTF-16 command line split as the C runtime splits it (CommandLineToArgvW),
// each argument turned into UTF-8.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/arguments.hpp"
#include "platform/win32/text.hpp"

namespace zjo::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
    int n = 0;
    const win32::Local<LPWSTR> wargv(CommandLineToArgvW(GetCommandLineW(), &n));
    if (!wargv) return argc < 1 ? std::vector<std::string>{} : std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) out.push_back(win32::toUtf8(wargv.get()[i]));
    return out;
}

// The one reader of the environment on Windows; the Windows layer's
// environmentVariable forwards here.
std::string environmentVariable(const std::string& name) {
    auto wname = win32::toWide(name);
    if (!wname) return {};
    const DWORD size = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname->c_str(), value.data(), size);
    if (got == 0 || got >= size) return {};
    return win32::toUtf8({value.data(), got});
}

namespace {

// The console's own output code page, put back on the way out: the console
// outlives the program and belongs to whoever opened it.
UINT gConsoleOutputCP = 0;

void restoreConsoleOutputCP() {
    if (gConsoleOutputCP != 0) SetConsoleOutputCP(gConsoleOutputCP);
}

// Before the relay runs, Ctrl+C and its kind end the process by the system's
// default handling, past every exit handler; this one puts the code page
// back first and leaves the event to that default.
BOOL WINAPI restoreOnConsoleEvent(DWORD) {
    restoreConsoleOutputCP();
    return FALSE;
}

}  // namespace

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    // _putenv_s changes the C library's copy and the process's block alike.
    return _putenv_s(name.c_str(), value.c_str()) == 0;
}

void setUpStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const UINT current = GetConsoleOutputCP();  // 0 without a console
    if (current == 0 || current == CP_UTF8) return;
    if (!SetConsoleOutputCP(CP_UTF8)) return;
    gConsoleOutputCP = current;
    std::atexit(restoreConsoleOutputCP);
    SetConsoleCtrlHandler(restoreOnConsoleEvent, TRUE);
}

}  // namespace zjo::platform
