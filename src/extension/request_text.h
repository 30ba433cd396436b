// Reading a request text as the frame dispatches it, apart from any extension object: where its
// command and parameters are, how the parameters are split, converted and decoded. The frame
// dispatches through these, and the host reads a request's fields with them before the queue.
#pragma once

#include <cstddef>
#include <cstdint>

// The result of dispatching one request; the frame maps each to an HTTP status.
enum DispatchResult {
  DISPATCH_DONE = 0,    // the handler was called and returned (status stays 200)
  DISPATCH_ARG_COUNT,   // too many or too few parameters for the command (400)
  DISPATCH_NO_COMMAND,  // no request text, or a command the maps lack (501)
  DISPATCH_NO_STREAM,   // no output stream could be made (204)
  DISPATCH_FAULT,       // an exception left the dispatch or the handler (500)
};

// Argument type codes of a command-map row, one byte per parameter.
constexpr char ARG_SHORT = 1;   // 16-bit integer
constexpr char ARG_LONG = 2;    // 32-bit integer
constexpr char ARG_FLOAT = 3;   // single-precision number
constexpr char ARG_DOUBLE = 4;  // double-precision number
constexpr char ARG_STRING = 5;  // text, URL-decoded in place
constexpr char ARG_END = 6;     // no parameters; ends the list

// The most parameters one command can take.
constexpr size_t COMMAND_MAX_ARGS = 16;

// One converted parameter, as the type code of its position says.
union COMMAND_ARG {
  int16_t nShort;
  int32_t nLong;
  float fFloat;
  double dDouble;
  char* pszString;
};

// Cuts spaces and line ends from the end of `pszText` (writable, zero-terminated); the first
// character always stays.
void TrimRequestText(char* pszText);

// Says whether the command maps have a command called `pszName` (never null) that takes
// parameters; `pContext` is the caller's.
using IS_COMMAND = bool (*)(const char* pszName, void* pContext);

// The command a request text names and the text of its parameters.
struct REQUEST_TARGET {
  const char* pszName = nullptr;  // the command's name; null: the default command
  char* pszParams = nullptr;      // the parameter text; null: none
};

// Finds the command and the parameters of `pszRequest` (writable, zero-terminated; cut in place
// where a command name ends): the command field "MfcISAPICommand=name<sep>...", else a leading
// command name that `pfnIsCommand` knows, else the default command (or, for a POST, the URL's
// `pszCommand`) with the whole text. `pszCommand` is null for a GET and the URL query text for a
// POST; the target's name, when not null, points into one of the two texts.
REQUEST_TARGET FindRequestTarget(char* pszRequest, const char* pszCommand, char chSep,
                                 IS_COMMAND pfnIsCommand, void* pContext);

// Splits `pszParams` (writable, or null) at `chSep` into one token per type code of
// `pszArgTypes`, in place, and converts each; at most COMMAND_MAX_ARGS go to `pArgs`. Empty
// tokens are skipped. DISPATCH_DONE, or DISPATCH_ARG_COUNT when the tokens are too few or too
// many.
DispatchResult BindParameters(const char* pszArgTypes, char* pszParams, char chSep,
                              COMMAND_ARG* pArgs);

// Decodes "+" and %XX in place (a bad escape becomes "?"; a decoded 0 byte, or an escape cut
// off by the end, ends the text); returns `pszText`.
char* DecodeParameter(char* pszText);
