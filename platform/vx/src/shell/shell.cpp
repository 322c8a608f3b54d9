// The target shell: the command table, the line parser, the sessions on the console
// and on the shell port.
#include <vx/shell.h>

#include <taskLib.h>
#include <vx/kernel.h>

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// Guards the command table. It is held only for lookups and changes, not while a command runs, so
// a command may itself call vxShellFind or vxShellRegister.
std::mutex gTableLock;
// A function-local static is built on first use, so commands can be registered from static
// initialisers of other files whatever their order. It stores pointers to the callers' entries,
// not copies.
std::vector<const VxShellCommand*>& table() {
    static std::vector<const VxShellCommand*> commands;
    return commands;
}

// ---- parsing ---------------------------------------------------------------------

struct Arg {
    // Selects the member that counts: text when true, number otherwise. A quoted character is
    // stored as a number.
    bool isString = false;
    long number = 0;
    std::string text;
};

// Owns the argument strings. vxShellExecute passes pointers into them, so a Call must outlive the
// command it describes.
struct Call {
    std::string name;
    std::vector<Arg> args;
};

// Recursive-descent parser for one line: a name, then arguments either in parentheses or bare,
// then an optional semicolon. It walks the caller's text with a single pointer and never backs up,
// so one object parses one line, and that text must stay alive meanwhile.
class Parser {
public:
    explicit Parser(const char* line) : p_(line) {}

    // False when the line is not a call.
    bool parse(Call* call) {
        skip();
        if (!isIdentStart(*p_)) return false;
        while (isIdentStart(*p_) || std::isdigit(static_cast<unsigned char>(*p_)))
            call->name += *p_++;
        skip();
        if (*p_ == '(') {
            ++p_;
            skip();
            // The test for ')' lets an empty list through, because argList demands at least one
            // argument.
            if (*p_ != ')' && !argList(call)) return false;
            skip();
            if (*p_ != ')') return false;
            ++p_;
        } else if (*p_ != '\0' && *p_ != ';') {
            if (!argList(call)) return false;
        }
        skip();
        if (*p_ == ';') ++p_;
        skip();
        // Anything left over fails the line. In "f 1 2" the list ends after 1, as no comma
        // follows, and the 2 is still there, so this returns false.
        return *p_ == '\0';
    }

private:
    static bool isIdentStart(char c) {
        // The cast keeps bytes above 127 from reaching isalpha as negative values, for which its
        // behaviour is undefined.
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
    }

    void skip() {
        while (*p_ == ' ' || *p_ == '\t') ++p_;
    }

    // Reads one or more arguments separated by commas and stops at the first other character,
    // which parse then judges. A trailing comma fails, since an argument must follow it.
    bool argList(Call* call) {
        for (;;) {
            Arg arg;
            skip();
            if (!argument(&arg)) return false;
            call->args.push_back(std::move(arg));
            skip();
            if (*p_ != ',') return true;
            ++p_;
        }
    }

    bool argument(Arg* arg) {
        if (*p_ == '"') {
            ++p_;
            arg->isString = true;
            // An unterminated string ends the loop through character, which returns false at the
            // end of the line.
            while (*p_ != '"') {
                int c;
                if (!character(&c)) return false;
                arg->text += static_cast<char>(c);
            }
            ++p_;
            return true;
        }
        if (*p_ == '\'') {
            ++p_;
            int c;
            // Exactly one character must stand between the quotes: both '' and 'ab' are refused.
            if (*p_ == '\'' || !character(&c) || *p_ != '\'') return false;
            ++p_;
            // Going through unsigned char keeps the value in 0 to 255; '\n' gives 10.
            arg->number = static_cast<unsigned char>(c);
            return true;
        }
        return number(&arg->number);
    }

    // One character of a quoted text, with the C escapes.
    bool character(int* c) {
        if (*p_ == '\0') return false;
        if (*p_ != '\\') {
            *c = static_cast<unsigned char>(*p_++);
            return true;
        }
        ++p_;
        switch (*p_) {
        case 'n': *c = '\n'; break;
        case 't': *c = '\t'; break;
        case 'r': *c = '\r'; break;
        // Takes a single digit, not an octal sequence: \012 yields a zero byte followed by the
        // characters 1 and 2.
        case '0': *c = '\0'; break;
        // A backslash at the end of the line has nothing to escape; failing here keeps the pointer
        // from stepping past the terminator.
        case '\0': return false;
        // Any other escaped character stands for itself, which is how a quote or a backslash gets
        // into a string.
        default: *c = static_cast<unsigned char>(*p_); break;
        }
        ++p_;
        return true;
    }

    // Decimal (optionally negative) or 0x hex, up to 64 bits (addresses).
    bool number(long* value) {
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        int base = 10;
        // The sign is already consumed, so "-0x10" is valid and gives -16.
        if (p_[0] == '0' && (p_[1] == 'x' || p_[1] == 'X')) {
            base = 16;
            p_ += 2;
        }
        unsigned long v = 0;
        int digits = 0;
        for (;; ++p_, ++digits) {
            unsigned char c = static_cast<unsigned char>(*p_);
            unsigned d;
            if (std::isdigit(c)) d = c - '0';
            else if (base == 16 && std::isxdigit(c)) d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
            else break;
            // Tests for overflow before multiplying. With 64-bit longs, 18446744073709551615
            // passes: v is 1844674407370955161, d is 5 and the bound is the same
            // 1844674407370955161. With a last digit of 6 the bound drops by one and the number is
            // refused.
            if (v > (~0ul - d) / base) return false;
            v = v * base + d;
        }
        // Refuses "0x" without digits and a number that runs into letters, such as "12ab".
        if (digits == 0 || isIdentStart(*p_)) return false;
        // A negative number may go down to -2^63. A positive one may use all 64 bits and wraps
        // when stored, so 0xffffffffffffffff becomes -1 and high addresses keep their bit pattern.
        if (negative && v > (1ul << 63)) return false;
        *value = static_cast<long>(negative ? 0ul - v : v);
        return true;
    }

    const char* p_;
};

// ---- built-ins -------------------------------------------------------------------

// Function names of the kernel image, from its own symbol table: task entries are
// rarely exported, and the task list should still name them.
class ImageSymbols {
public:
    // Reads the symbol table once and keeps copies of the names, so the file mapping can go away
    // again. If the image cannot be opened or mapped, the table stays empty and nameAt answers "".
    ImageSymbols() {
        // Straight to the host: the image is no file of the firmware's devices.
        int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/exe", O_RDONLY | O_CLOEXEC));
        if (fd < 0) return;
        struct stat st {};
        void* map = ::fstat(fd, &st) == 0 ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                          : MAP_FAILED;
        ::close(fd);
        if (map == MAP_FAILED) return;
        read(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
        ::munmap(map, static_cast<size_t>(st.st_size));
        // nameAt does a binary search and depends on this order.
        std::sort(functions_.begin(), functions_.end());
    }

    // The name of the function starting at `address`, or "".
    std::string nameAt(uintptr_t address) const {
        // Symbol values are link-time addresses, so the load bias is taken off first: address
        // 0x555555555139 with bias 0x555555554000 is looked up as 0x1139. The empty name sorts
        // before any other, so the search lands on the first of several names for one address.
        auto it = std::lower_bound(functions_.begin(), functions_.end(), std::make_pair(address - bias_, std::string()));
        if (it == functions_.end() || it->first != address - bias_) return "";
        return shortName(it->second);
    }

private:
    // Collects the functions from each symbol table section, checking section offsets against the
    // file size before following them. An image without a symbol table simply contributes no
    // names.
    void read(const char* image, size_t size) {
        if (size < sizeof(ElfW(Ehdr))) return;
        const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(image);
        if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shoff == 0 ||
            eh->e_shoff + static_cast<size_t>(eh->e_shnum) * sizeof(ElfW(Shdr)) > size)
            return;
        const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(image + eh->e_shoff);
        for (int k = 0; k < eh->e_shnum; ++k) {
            // sh_link is the index of the string table that holds this symbol table's names.
            if (sh[k].sh_type != SHT_SYMTAB || sh[k].sh_link >= eh->e_shnum) continue;
            const ElfW(Shdr)& strs = sh[sh[k].sh_link];
            if (sh[k].sh_offset + sh[k].sh_size > size || strs.sh_offset + strs.sh_size > size) return;
            const auto* syms = reinterpret_cast<const ElfW(Sym)*>(image + sh[k].sh_offset);
            for (size_t n = 0; n < sh[k].sh_size / sizeof(ElfW(Sym)); ++n) {
                // A value of 0 marks a function that is only referenced here and defined in
                // another object.
                if (ELF64_ST_TYPE(syms[n].st_info) != STT_FUNC || syms[n].st_value == 0 ||
                    syms[n].st_name >= strs.sh_size)
                    continue;
                const char* name = image + strs.sh_offset + syms[n].st_name;
                // The length is bounded by the rest of the string table, so a name without a
                // terminator cannot run past it.
                functions_.emplace_back(syms[n].st_value, std::string(name, strnlen(name, strs.sh_size - syms[n].st_name)));
            }
        }
        // The image is position-independent: its load bias is the first object's.
        dl_iterate_phdr([](dl_phdr_info* info, size_t, void* self) {
            static_cast<ImageSymbols*>(self)->bias_ = info->dlpi_addr;
            // A nonzero result stops the walk after the first object, which is the main program.
            return 1;
        }, this);
    }

    // "ns::(anonymous namespace)::shellTask(long, long)" -> "shellTask".
    static std::string shortName(const std::string& mangled) {
        int status = 0;
        char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        // Names that are not mangled C++, such as plain C functions, fail to demangle and are used
        // as they are.
        std::string name = status == 0 && plain != nullptr ? plain : mangled;
        std::free(plain);
        const std::string anonymous = "(anonymous namespace)::";
        // This has to come before the cut at '(', because the anonymous marker itself contains a
        // parenthesis.
        for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
        size_t paren = name.find('(');
        // The parameter list goes before the search for the last "::", since parameter types can
        // contain one: "a::f(b::c)" must give "f", not "c)".
        if (paren != std::string::npos) name.resize(paren);
        size_t colons = name.rfind("::");
        return colons != std::string::npos ? name.substr(colons + 2) : name;
    }

    std::vector<std::pair<uintptr_t, std::string>> functions_;
    uintptr_t bias_ = 0;
};

// Tries the exported symbols first, then the image's own table, and finally prints the address in
// hex, so the result is never empty.
std::string entryName(FUNCPTR entry) {
    uintptr_t address = reinterpret_cast<uintptr_t>(entry);
    Dl_info info{};
    // dladdr reports the nearest symbol at or below an address, so it is accepted only when it
    // starts exactly at the entry.
    if (dladdr(reinterpret_cast<void*>(entry), &info) != 0 && info.dli_sname != nullptr &&
        info.dli_saddr == reinterpret_cast<void*>(entry))
        return info.dli_sname;
    // Built the first time an exported name is missing and kept from then on, so the image is read
    // at most once.
    static const ImageSymbols image;
    std::string name = image.nameAt(address);
    if (!name.empty()) return name;
    char text[32];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(address));
    return text;
}

void taskList(std::string* out) {
    char line[256];
    std::snprintf(line, sizeof line, "\n%-10s %-14s %-16s %3s %-10s %8s %7s\n", "  NAME", "    ENTRY", "      TID",
                  "PRI", "  STATUS", "ERRNO", "DELAY");
    *out += line;
    *out += "---------- -------------- ---------------- --- ---------- -------- -------\n";
    // The list shows at most 512 tasks.
    TASK_ID ids[512];
    int n = taskIdListGet(ids, static_cast<int>(NELEMENTS(ids)));
    for (int k = 0; k < n; ++k) {
        TASK_DESC d;
        char status[16] = "";
        // A task can end between the listing of the ids and this query; it is then left out.
        if (taskInfoGet(ids[k], &d) != OK) continue;
        taskStatusString(ids[k], status);
        // The precisions in the format cut long names, so they cannot push the later columns out
        // of line.
        std::snprintf(line, sizeof line, "%-10.10s %-14.14s %-16lx %3d %-10s %8x %7d\n", d.td_name,
                      entryName(d.td_entry).c_str(),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d.td_id)), d.td_priority,
                      status, static_cast<unsigned>(d.td_errorStatus), d.td_delay);
        *out += line;
    }
}

// Matches the checks in vxShellExecute: only 'i' and 's' restrict what may be typed, and any other
// kind takes a number or a string.
const char* kindName(char kind) {
    switch (kind) {
    case 'i': return "int";
    case 's': return "\"string\"";
    default: return "address";
    }
}

void helpList(std::string* out) {
    std::vector<const VxShellCommand*> commands;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        // The pointers are copied so that sorting leaves the table in registration order and the
        // formatting runs without the lock.
        commands = table();
    }
    std::sort(commands.begin(), commands.end(),
              [](const VxShellCommand* a, const VxShellCommand* b) { return std::strcmp(a->name, b->name) < 0; });
    *out += "\nhelp                 this list\n"
            "i                    task list: name, entry, id, priority, status\n";
    for (const VxShellCommand* c : commands) {
        std::string line = c->name;
        // Pads to column 21, or by one space after a longer name: a 5-letter name fills 21
        // characters, a 25-letter name 26.
        line.resize(std::max<size_t>(line.size() + 1, 21), ' ');
        for (const char* k = c->args; *k != '\0'; ++k) {
            if (k != c->args) line += ", ";
            line += kindName(*k);
        }
        *out += line + "\n";
    }
}

void printValue(long value, std::string* out) {
    char text[64];
    // Only the low 32 bits are shown: -1 prints as "value = -1 = 0xffffffff", and 0x100000001 as
    // "value = 1 = 0x1".
    std::snprintf(text, sizeof text, "value = %d = 0x%x\n", static_cast<int>(value), static_cast<unsigned>(value));
    *out += text;
}

// ---- sessions --------------------------------------------------------------------

void sendText(int fd, const std::string& text) {
    if (fd == STDOUT_FILENO) {
        // The same stream as the called functions' own output, so the order holds.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n;
        int err;
        {
            // Its scope covers just the blocking call, so other tasks can run while a slow peer
            // takes its data.
            VxHostCall hostCall;
            // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would by
            // default end the whole process.
            n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            // A descriptor that is not a socket, such as a pipe or terminal, refuses send and is
            // written to instead.
            if (n < 0 && errno == ENOTSOCK) n = ::write(fd, text.data() + done, text.size() - done);
            err = errno;   // before taking the CPU back
        }
        if (n < 0 && err == EINTR) continue;
        // The rest of the text is dropped and the caller is not told.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

constexpr size_t kMaxLine = 1024;

// Reads lines from a host descriptor, giving up the CPU while it waits. A line longer
// than kMaxLine is cut there; the rest of it is dropped. It reads a byte at a time, as
// a terminal in line mode hands over one line, so that what follows a line stays
// unread for the function that line calls (a tool that waits for a key gets it).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // Blocks until a line is complete and returns it without its line ending; false means the
    // input has ended and everything read has been delivered.
    bool next(std::string* line) {
        while (lines_.empty()) {
            if (eof_) {
                // A last line without a newline is still handed out once; the call after that
                // finds nothing left and returns false.
                if (current_.empty()) return false;
                lines_.push_back(std::move(current_));
                current_.clear();
                break;
            }
            char chunk[1];
            ssize_t n;
            int err;
            {
                VxHostCall hostCall;
                n = ::read(fd_, chunk, sizeof chunk);
                err = errno;
            }
            if (n < 0 && err == EINTR) continue;
            if (n <= 0) {
                // A read error is treated like the end of input, so the session finishes instead
                // of retrying forever.
                eof_ = true;
                continue;
            }
            for (ssize_t k = 0; k < n; ++k) {
                char c = chunk[k];
                if (c == '\n') {
                    // Removes the carriage return of a CR LF ending; otherwise the parser would
                    // take it as a stray character and reject the line.
                    if (!current_.empty() && current_.back() == '\r') current_.pop_back();
                    lines_.push_back(std::move(current_));
                    current_.clear();
                } else if (current_.size() < kMaxLine) {
                    current_ += c;
                }
            }
        }
        *line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }

private:
    // Borrowed: whoever opened the descriptor closes it.
    int fd_;
    std::deque<std::string> lines_;
    std::string current_;
    bool eof_ = false;
};

int shellTask(long inFd, long outFd) {
    vxShellSession(static_cast<int>(inFd), static_cast<int>(outFd));
    return 0;
}

// Serves one connection at a time; further clients wait in the listen queue until the current
// session ends.
int shellPortTask(long listenFd) {
    for (;;) {
        int fd;
        int err;
        {
            VxHostCall hostCall;
            fd = ::accept4(static_cast<int>(listenFd), nullptr, nullptr, SOCK_CLOEXEC);
            err = errno;
        }
        if (fd < 0) {
            // An interrupted wait or a client that gave up early says nothing about the listening
            // socket, so accepting goes on. Any other error ends the task.
            if (err == EINTR || err == ECONNABORTED) continue;
            return 0;
        }
        vxShellSession(fd, fd);
        ::close(fd);
    }
}

// In VxWorks a lower number is more urgent, so the shell can still get the CPU while ordinary
// tasks are busy.
constexpr int kShellPriority = 1;
constexpr size_t kShellStack = 0x20000;

}  // namespace

// Adds what it can: a bad entry makes the result ERROR but the remaining ones are still
// registered. The entries and their strings must stay valid afterwards, as the table points at
// them.
STATUS vxShellRegister(const VxShellCommand* commands, std::size_t count) {
    std::lock_guard<std::mutex> lock(gTableLock);
    STATUS status = OK;
    for (std::size_t k = 0; k < count; ++k) {
        const VxShellCommand& c = commands[k];
        if (c.name == nullptr || c.call == nullptr || c.args == nullptr) {
            status = ERROR;
            continue;
        }
        auto same = std::find_if(table().begin(), table().end(),
                                 [&](const VxShellCommand* t) { return std::strcmp(t->name, c.name) == 0; });
        if (same != table().end()) {
            // Registering the same function again under its name is accepted quietly; a different
            // function under a taken name is an error, and the first one stays.
            if ((*same)->call != c.call) status = ERROR;
            continue;
        }
        table().push_back(&c);
    }
    return status;
}

const VxShellCommand* vxShellFind(const char* name) {
    std::lock_guard<std::mutex> lock(gTableLock);
    for (const VxShellCommand* c : table())
        if (std::strcmp(c->name, name) == 0) return c;
    return nullptr;
}

// Returns 0 when the line was blank or a command ran, and -1 when nothing was called. The
// command's own result appears only in the text, so 0 does not mean it succeeded.
int vxShellExecute(const char* line, std::string* out) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return 0;

    Call call;
    if (!Parser(line).parse(&call)) {
        *out += "syntax error\n";
        return -1;
    }
    // The built-ins are matched before the table, so a registered command with one of these names
    // is not reached from here. Arguments given to them are ignored.
    if (call.name == "i" || call.name == "help") {
        if (call.name == "i") taskList(out);
        else helpList(out);
        printValue(0, out);
        return 0;
    }
    const VxShellCommand* command = vxShellFind(call.name.c_str());
    if (command == nullptr) {
        *out += "undefined symbol: " + call.name + "\n";
        return -1;
    }
    size_t kinds = std::strlen(command->args);
    if (call.args.size() > kinds) {
        *out += call.name + ": too many arguments\n";
        return -1;
    }
    // Starts at zero because fewer arguments than the command declares are allowed; the missing
    // ones arrive as 0.
    long words[VX_SHELL_MAX_ARGS] = {};
    for (size_t k = 0; k < call.args.size(); ++k) {
        Arg& a = call.args[k];
        char kind = command->args[k];
        if (kind == 'i' && a.isString) {
            *out += call.name + ": argument " + std::to_string(k + 1) + " is a number\n";
            return -1;
        }
        // A plain 0 is let through for a string, so a null pointer can be passed.
        if (kind == 's' && !a.isString && a.number != 0) {
            *out += call.name + ": argument " + std::to_string(k + 1) + " is a string\n";
            return -1;
        }
        // The string stays in call.args, so the pointer is good only until this function returns;
        // a command that needs the text later must copy it.
        words[k] = a.isString ? static_cast<long>(reinterpret_cast<intptr_t>(a.text.data())) : a.number;
    }
    long value = command->call(words);
    printValue(value, out);
    return 0;
}

namespace {
std::string gPrompt = "-> ";
}  // namespace

void vxShellPromptSet(const char* prompt) { gPrompt = prompt ? prompt : ""; }
// The pointer is good only until the next vxShellPromptSet.
const char* vxShellPrompt(void) { return gPrompt.c_str(); }

// Runs on the calling task until the input ends and leaves both descriptors open. A null prompt
// means the current global one.
void vxShellSession(int inFd, int outFd, const char* prompt) {
    // A private copy, so changing the global prompt during a session affects only later sessions.
    std::string current = prompt ? prompt : gPrompt;
    prompt = current.c_str();
    LineReader reader(inFd);
    std::string line;
    sendText(outFd, prompt);
    while (reader.next(&line)) {
        std::string out;
        // The result can be ignored because errors are already described in the text. A blank line
        // adds none, so only the prompt is sent again.
        vxShellExecute(line.c_str(), &out);
        out += prompt;
        sendText(outFd, out);
    }
}

// Returns as soon as the task is spawned; the session on standard input and output runs in that
// task.
TASK_ID vxShellStart(void) {
    return taskSpawn("tShell", kShellPriority, 0, kShellStack, reinterpret_cast<FUNCPTR>(shellTask),
                     STDIN_FILENO, STDOUT_FILENO);
}

STATUS vxShellPortStart(int port) {
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "shell port %d: not a port number\n", port);
        return ERROR;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "shell port %d: %s\n", port, std::strerror(errno));
        return ERROR;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to the loopback address, so only programs on the same host can connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        std::fprintf(stderr, "shell port %d: %s\n", port, std::strerror(errno));
        ::close(fd);
        return ERROR;
    }
    // Once the task is spawned the listening socket is left to it; only a failed spawn closes it
    // here.
    if (taskSpawn("tShellPort", kShellPriority, 0, kShellStack, reinterpret_cast<FUNCPTR>(shellPortTask), fd) ==
        TASK_ID_ERROR) {
        ::close(fd);
        return ERROR;
    }
    return OK;
}
