// An extension library whose behaviour the request's query text chooses, for the host's tests:
// each mode exercises one way an extension may use (or misuse) the request block.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "isapi.h"

namespace {

bool Write(EXTENSION_CONTROL_BLOCK* block, const std::string& text) {
  DWORD size = static_cast<DWORD>(text.size());
  return block->WriteClient(block->ConnID, const_cast<char*>(text.data()), &size, 0) != 0;
}

bool Header(EXTENSION_CONTROL_BLOCK* block, const char* status, const char* headers) {
  DWORD size = static_cast<DWORD>(std::strlen(status));
  return block->ServerSupportFunction(block->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                      const_cast<char*>(status), &size,
                                      reinterpret_cast<LPDWORD>(const_cast<char*>(headers))) != 0;
}

// The text after "mode:" in the query, or empty.
std::string Argument(const std::string& query) {
  size_t colon = query.find(':');
  return colon == std::string::npos ? "" : query.substr(colon + 1);
}

DWORD Echo(EXTENSION_CONTROL_BLOCK* block) {
  std::string body(reinterpret_cast<char*>(block->lpbData), block->cbAvailable);
  std::string read_result = "ok";
  while (body.size() < block->cbTotalBytes) {
    char buffer[7000];
    DWORD size = sizeof buffer;
    if (!block->ReadClient(block->ConnID, buffer, &size) || size == 0) {
      read_result = "failed";
      break;
    }
    body.append(buffer, size);
  }
  char line[512];
  std::snprintf(line, sizeof line, "method=%s query=%s path=%s type=%s total=%u avail=%u read=%s\n",
                block->lpszMethod, block->lpszQueryString, block->lpszPathInfo,
                block->lpszContentType, block->cbTotalBytes, block->cbAvailable,
                read_result.c_str());
  Header(block, "200 OK", "Content-Type: text/plain\r\n\r\n");
  Write(block, line);
  Write(block, body);
  return HSE_STATUS_SUCCESS;
}

// Writes 1 KiB pieces with a pause between them; records in FILE how the writing ended.
DWORD Drip(EXTENSION_CONTROL_BLOCK* block, const std::string& argument) {
  int pieces = 0, pause_ms = 0;
  char file[256] = "";
  if (std::sscanf(argument.c_str(), "%d:%d:%255s", &pieces, &pause_ms, file) != 3) {
    return HSE_STATUS_ERROR;
  }
  std::string outcome = "ok";
  std::string piece(1024, 'd');
  for (int i = 0; i < pieces; ++i) {
    if (!Write(block, piece)) {
      int error = errno;
      outcome = "failed " + std::to_string(error) + " after " + std::to_string(i);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  if (outcome == "ok" && !Header(block, "200 OK", nullptr)) {
    outcome = "header failed " + std::to_string(errno);
  }
  if (FILE* f = std::fopen(file, "w")) {
    std::fputs(outcome.c_str(), f);
    std::fclose(f);
  }
  return HSE_STATUS_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  std::snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "Host Test Extension");
  return 1;
}

// What a faulty or hostile extension (or a decoder taken over inside one) might do to the
// process it runs in: the host must lose this request alone.
DWORD Misbehave(EXTENSION_CONTROL_BLOCK* block, const std::string& how) {
  if (how == "crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (how == "abort") {
    std::abort();
  } else if (how == "loop") {
    for (;;) asm volatile("");  // spins, and the compiler may not remove it
  } else if (how == "half") {   // half an answer, then death
    Header(block, "200 OK", "Content-Type: application/octet-stream\r\n\r\n");
    Write(block, std::string(4096, 'h'));
    _exit(1);
  } else if (how == "hog") {
    // Allocates and touches memory until an allocation is refused, 8 GiB at most.
    std::vector<std::unique_ptr<char[]>> held;
    for (int i = 0; i < 1024; ++i) {
      held.emplace_back(new char[8 << 20]);
      std::memset(held.back().get(), 1, 8 << 20);
    }
    Header(block, "200 OK", "Content-Type: text/plain\r\n\r\n");
    Write(block, "allocated 8 GiB");
  }
  return HSE_STATUS_SUCCESS;
}

// Tries one thing a confined process must not do, and says "denied <errno>" or "allowed".
std::string Try(const std::string& what) {
  auto verdict = [](bool allowed) {
    return allowed ? std::string("allowed") : "denied " + std::to_string(errno);
  };
  if (what.rfind("read=", 0) == 0) {
    int fd = open(what.c_str() + 5, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return verdict(fd >= 0);
  }
  if (what.rfind("write=", 0) == 0) {
    int fd = open(what.c_str() + 6, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return verdict(fd >= 0);
  }
  if (what == "socket") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) close(fd);
    return verdict(fd >= 0);
  }
  if (what == "exec") {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    char* envp[] = {nullptr};
    // In a thread of its own process would need clone; execve itself replaces the caller when
    // allowed, so a child is tried first and the call itself only where no child may be made.
    pid_t child = fork();
    if (child == 0) {
      execve(program, argv, envp);
      _exit(127);
    }
    if (child < 0) {
      execve(program, argv, envp);  // returns only when refused
      return verdict(false);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return verdict(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  if (what == "limits") {  // reading its own limits, as the C library and sanitizers do
    rlimit data{};
    return verdict(getrlimit(RLIMIT_DATA, &data) == 0);
  }
  if (what == "raise-limit") {
    rlimit data{};
    getrlimit(RLIMIT_DATA, &data);
    data.rlim_cur = data.rlim_max;
    return verdict(setrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur == RLIM_INFINITY);
  }
  if (what == "ptrace") {
    long result = ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr);
    if (result == 0) ptrace(PTRACE_DETACH, getppid(), nullptr, nullptr);
    return verdict(result == 0);
  }
  return "unknown";
}

extern "C" __attribute__((visibility("default"))) DWORD HttpExtensionProc(
    EXTENSION_CONTROL_BLOCK* block) {
  std::string query = block->lpszQueryString;
  std::string mode = query.substr(0, query.find(':'));
  std::string argument = Argument(query);
  if (mode == "echo") return Echo(block);
  if (mode == "early") {  // bytes before the header start the body
    Write(block, "early-");
    Header(block, "200 OK", "X-Mode: early\r\n\r\n");
    Write(block, "late");
  } else if (mode == "split") {  // header lines continue in the next writes
    Header(block, "201 Created", "X-A: 1\r\n");
    Write(block, "X-B: 2\r\n");
    Write(block, "\r\nbody");
  } else if (mode == "twice") {
    Header(block, "202 Accepted", "X-First: 1\r\n\r\n");
    bool second = Header(block, "404 Not Found", "X-Second: 1\r\n\r\n");
    Write(block, second ? "second-accepted" : "second-refused");
  } else if (mode == "error") {
    Header(block, "500 Internal Server Error", "Content-Type: text/plain\r\n\r\n");
    Write(block, "failed");
    return HSE_STATUS_ERROR;
  } else if (mode == "sniff") {  // no Content-Type: the host finds one from the bytes
    static const struct {
      const char* name;
      const char* bytes;
      size_t size;
    } kMagic[] = {{"jpeg", "\xFF\xD8\xFF\xE0rest", 8},
                  {"gif", "GIF89a....", 10},
                  {"png", "\x89PNG\r\n\x1A\n....", 12},
                  {"webp", "RIFF\x10\0\0\0WEBPVP8L", 16},
                  {"avif",
                   "\0\0\0\x1C"
                   "ftypavif\0\0\0\0avifmif1miaf",
                   28},
                  {"other", "plain words", 11}};
    for (const auto& magic : kMagic) {
      if (argument == magic.name) Write(block, std::string(magic.bytes, magic.size));
    }
    Header(block, "200 OK", nullptr);
  } else if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argument.c_str())));
    Header(block, "200 OK", "Content-Type: text/plain\r\n\r\n");
    Write(block, "slept " + argument);
  } else if (mode == "drip") {
    return Drip(block, argument);
  } else if (mode == "big") {  // an answer of that many bytes, larger than the sockets' buffers
    Header(block, "200 OK", "Content-Type: application/octet-stream\r\n\r\n");
    Write(block, std::string(std::strtoul(argument.c_str(), nullptr, 10), 'b'));
  } else if (mode == "tmpdir") {  // the temporary folder the host gave the extension
    const char* tmp = std::getenv("TMPDIR");
    struct stat st {};
    std::string text = tmp ? tmp : "(none)";
    if (tmp != nullptr && stat(tmp, &st) == 0) {
      char mode_text[16];
      std::snprintf(mode_text, sizeof mode_text, " %o", st.st_mode & 0777);
      text += mode_text;
    }
    Header(block, "200 OK", "Content-Type: text/plain\r\n\r\n");
    Write(block, text);
  } else if (mode == "var") {  // asks for the size first when the value outgrows a small buffer
    std::string value(64, '\0');
    DWORD size = static_cast<DWORD>(value.size());
    std::string name = argument;
    bool ok = block->GetServerVariable(block->ConnID, name.data(), value.data(), &size) != 0;
    if (!ok && errno == 122) {  // ERROR_INSUFFICIENT_BUFFER: size is what the value needs
      value.resize(size);
      ok = block->GetServerVariable(block->ConnID, name.data(), value.data(), &size) != 0;
    }
    Header(block, "200 OK", "Content-Type: text/plain\r\n\r\n");
    Write(block, ok ? std::string(value.c_str()) : "missing " + std::to_string(errno));
  } else if (mode == "accept") {  // the Accept it was given, as an answer that varies by it
    char value[1024] = "(none)";
    DWORD size = sizeof value;
    char name[] = "HTTP_ACCEPT";
    block->GetServerVariable(block->ConnID, name, value, &size);
    Header(block, "200 OK", "Content-Type: text/plain\r\nVary: Accept\r\n\r\n");
    Write(block, value);
  } else if (mode == "vary") {  // an answer chosen by the Accept field, typed by the host
    Header(block, "200 OK", "Vary: Accept\r\n\r\n");
    Write(block, "\x89PNG\r\n\x1A\nvaried");
  } else if (mode == "misbehave") {
    return Misbehave(block, argument);
  } else if (mode == "try") {
    Header(block, "200 OK", "Content-Type: text/plain\r\n\r\n");
    Write(block, Try(argument));
  } else if (mode == "status") {  // no header request at all
    block->dwHttpStatusCode = static_cast<DWORD>(std::atoi(argument.c_str()));
    Write(block, "status only");
  } else {
    Header(block, "400 Bad Request", "Content-Type: text/plain\r\n\r\n");
    Write(block, "unknown mode");
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_SUCCESS;
}
