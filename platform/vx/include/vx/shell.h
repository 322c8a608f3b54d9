// The target shell and the table of shell commands.
//
// How it works. The shell reads one call per line, in the board shell's C form:
// `name`, `name arg, arg` or `name(arg, arg)`, with numbers in decimal or 0x hex,
// characters in single quotes and strings in double quotes. It calls only functions
// registered in the shell-command table, in the shell's own task, and prints the
// result as "value = %d = 0x%x". An unknown name gets "undefined symbol: NAME".
// Built-ins: `i` (the task list) and `help` (the commands and their arguments).
//
// The console shell is the task "tShell" on the process's standard input and output;
// vxShellPortStart also serves a shell on a loopback TCP port, one connection at a
// time, as the task "tShellPort". Both release the CPU while they wait for input.
// What a called function prints goes to the console; what the shell itself prints
// (the prompt, values, errors, the built-ins) goes to the session that asked.
//
// A subsystem registers its commands once at start, as a table:
//
//     const VxShellCommand kGpioCommands[] = {
//         VX_SHELL_COMMAND(sysGpioShow),
//         VX_SHELL_COMMAND(SetPinDirection),
//     };
//     vxShellRegister(kGpioCommands, NELEMENTS(kGpioCommands));
//
// VX_SHELL_COMMAND takes the argument kinds from the function's own signature.
#pragma once

#include <vxWorks.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#define VX_SHELL_MAX_ARGS 10

// One argument word per parameter, VX_SHELL_MAX_ARGS words always present (missing
// arguments are 0, as on the board). Returns the value the shell prints.
typedef long (*VxShellCall)(const long* args);

struct VxShellCommand {
    const char* name;
    // One character per parameter: 'i' a number (or a character), 's' a string (or 0),
    // 'p' an address (a number, or a string whose text the function receives).
    const char* args;
    VxShellCall call;
};

// Adds commands to the table; the table keeps the pointers, so `commands` must live
// for the whole run. OK; ERROR when a name is already registered with another
// function (the first one stays) or an entry has no name or no call.
STATUS vxShellRegister(const VxShellCommand* commands, std::size_t count);

// The registered command of that name, or nullptr.
const VxShellCommand* vxShellFind(const char* name);

// Runs one input line as the shell does, in the calling task, and appends what the
// shell prints for it (not what the called function prints) to *out. Returns 0 when a
// call was made (or the line was empty); -1, calling nothing, for a line that is not a
// call ("syntax error"), an unknown name ("undefined symbol: NAME"), more arguments
// than the function takes ("NAME: too many arguments") or an argument of the wrong
// kind ("NAME: argument N is a number" / "... is a string").
int vxShellExecute(const char* line, std::string* out);

// Runs a shell session in the calling task: prompt, read a line, execute, until the
// input ends. `inFd` and `outFd` are host descriptors (standard input/output or a
// socket). Returns when the input ends.
// A null prompt is the current one of vxShellPromptSet.
void vxShellSession(int inFd, int outFd, const char* prompt = nullptr);

// The prompt of the sessions that name none (the console shell, the shell port): "-> "
// until the board's boot sets its own. The text is copied.
void vxShellPromptSet(const char* prompt);
const char* vxShellPrompt(void);

// Spawns "tShell" running the session on standard input and output. Its task id, or
// TASK_ID_ERROR when the task cannot be started.
TASK_ID vxShellStart(void);

// Listens on 127.0.0.1:port and spawns "tShellPort", which serves one connection at a
// time with a shell session. OK, or ERROR (with the reason on stderr) when the port
// cannot be bound or the task not started.
STATUS vxShellPortStart(int port);

// ---- building table entries from functions ------------------------------------------

namespace vx_shell_detail {

template <class T> constexpr char kindOf() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) return 'i';
    else if constexpr (std::is_pointer_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>) return 's';
    else if constexpr (std::is_pointer_v<U>) return 'p';
    else static_assert(sizeof(T) == 0, "shell commands take numbers, strings and addresses");
}

template <class... A> struct Kinds {
    static constexpr char text[] = {kindOf<A>()..., '\0'};
};

template <class T> T fromWord(long word) {
    if constexpr (std::is_pointer_v<T>) return reinterpret_cast<T>(word);
    else return static_cast<T>(word);
}

template <class R> long toWord(R value) {
    if constexpr (std::is_pointer_v<R>) return static_cast<long>(reinterpret_cast<intptr_t>(value));
    else return static_cast<long>(value);
}

template <auto F, class R, class... A, std::size_t... I>
long invoke(const long* args, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        F(fromWord<A>(args[I])...);
        return 0;
    } else {
        return toWord<R>(F(fromWord<A>(args[I])...));
    }
}

template <auto F, class Sig> struct Thunk;
template <auto F, class R, class... A> struct Thunk<F, R (*)(A...)> {
    static_assert(sizeof...(A) <= VX_SHELL_MAX_ARGS, "at most 10 arguments");
    static long call(const long* args) {
        return invoke<F, R, A...>(args, std::index_sequence_for<A...>{});
    }
    static constexpr const char* kinds = Kinds<A...>::text;
};
template <auto F, class R, class... A> struct Thunk<F, R (*)(A...) noexcept>
    : Thunk<F, R (*)(A...)> {};

}  // namespace vx_shell_detail

template <auto F> constexpr VxShellCommand vxShellCommand(const char* name) {
    using T = vx_shell_detail::Thunk<F, decltype(F)>;
    return VxShellCommand{name, T::kinds, &T::call};
}

#define VX_SHELL_COMMAND(fn) vxShellCommand<&fn>(#fn)
