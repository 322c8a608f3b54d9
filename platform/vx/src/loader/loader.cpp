// The module loader and the system symbol table, over the host's dynamic linker.
#include <loadLib.h>
#include <moduleLib.h>
#include <symLib.h>
#include <sysSymTbl.h>
#include <unldLib.h>

#include <errnoLib.h>
#include <ioLib.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Loads shared objects as firmware modules and answers symbol queries through the host's dynamic
// linker. A load copies the descriptor's bytes into a memory file, hands that file to dlopen and
// records the result in a list under one lock; an unload takes the record off the list first and
// then closes the handle. Name lookups walk that list before falling back to the global scope, and
// symbol types and groups come from asking the linker which object an address lies in. The linker
// is called to load and unload with the lock released, because module constructors and destructors
// run inside those calls and may look up symbols themselves.
struct symtab {
    int unused;
};

// One loaded module, owned by gModules from the end of loadModuleAt until unldByModuleId deletes
// it. The pointer itself serves as the MODULE_ID.
struct vxModule {
    char name[MODULE_NAME_LEN];
    void* handle;
    int memFd;   // the module's bytes; the linker maps them from here until unload
    int flags;
    bool global;   // its globals are in sysSymTbl
    void* base;    // where the host linker placed it
    SYM_GROUP group;
    void* text;
    void* data;
    void* bss;
};

namespace {

// Holds no symbols: only its address matters, as the one table id symFind accepts.
symtab gSysSymTbl;

// Guards gModules, gLingering and gNextGroup. It is not recursive, so typeOf and findByName must
// be called without it.
std::mutex gModulesLock;
std::vector<vxModule*> gModules;
// Modules the host linker keeps mapped after their unload (it does so for modules with
// unique C++ symbols): their symbols are no longer the system's, and their memory
// files stay open so that no later module is ever opened under the same name.
std::vector<void*> gLingering;
// Starts at 1 because typeOf reports group 0 for an address that belongs to no listed module.
SYM_GROUP gNextGroup = 1;

// Bigger than any module the reader carries; a descriptor that never ends (a tty)
// must not eat the memory.
constexpr size_t kMaxModuleBytes = 256u << 20;

#if defined(__x86_64__)
constexpr int kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kHostMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kHostMachine = EM_ARM;
#else
#error "no ELF machine for this host"
#endif

// Appends until end of file. On false, from a read error or too much input, the vector may hold a
// partial module and must not be used.
bool readAll(int fd, std::vector<char>* bytes) {
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // Checked before the append, so the buffer never passes the limit: exactly 268435456 bytes
        // are accepted, one more is refused.
        if (bytes->size() + static_cast<size_t>(n) > kMaxModuleBytes) return false;
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
}

// An object this host's linker takes: an ELF shared object of our class and machine.
bool isHostModule(const std::vector<char>& bytes) {
    if (bytes.size() < sizeof(ElfW(Ehdr))) return false;
    // Copied out because a char buffer gives no promise of the alignment the header type needs.
    ElfW(Ehdr) h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 &&
           h.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
           h.e_type == ET_DYN && h.e_machine == kHostMachine;
}

std::string moduleNameOf(int fd) {
    char path[PATH_MAX + 1] = "";
    // The failed ioctl below is an expected way to learn that this is a host descriptor, so the
    // caller's errno is put back afterwards.
    int saved = errno;   // a host descriptor answers ENOTTY; a loaded module is no error
    if (::ioctl(fd, FIOGETNAME, path) != 0 || path[0] == '\0') {
        // A host descriptor: the name it was opened by.
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink writes no terminator, so the length it returns places one; a failure leaves an
        // empty path, which ends as the name "module".
        ssize_t n = ::readlink(link, path, PATH_MAX);
        path[n > 0 ? n : 0] = '\0';
    }
    path[PATH_MAX] = '\0';
    errno = saved;
    // Only the last component is kept: "/a/b/app.so" gives "app.so", and a path ending in a slash
    // falls back to "module".
    const char* base = std::strrchr(path, '/');
    std::string name = base != nullptr ? base + 1 : path;
    return name.empty() ? "module" : name;
}

const char* baseName(const char* name) {
    const char* slash = std::strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

// Carries the wanted base into findSegments and the addresses out; a segment that is not found
// stays null.
struct Segments {
    const void* base;
    void* text = nullptr;
    void* data = nullptr;
    void* bss = nullptr;
};

// Callback for dl_iterate_phdr: returning 0 moves on to the next object, 1 stops the walk once the
// wanted one has been handled.
int findSegments(dl_phdr_info* info, size_t, void* arg) {
    Segments* s = static_cast<Segments*>(arg);
    if (reinterpret_cast<const void*>(info->dlpi_addr) != s->base) return 0;
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[k];
        if (ph.p_type != PT_LOAD) continue;
        char* at = reinterpret_cast<char*>(info->dlpi_addr + ph.p_vaddr);
        if ((ph.p_flags & PF_X) && s->text == nullptr) s->text = at;
        // The first writable segment counts as data, and bss starts where its file contents end.
        // With p_vaddr 0x3000 and p_filesz 0x200, data is at base + 0x3000 and bss at base +
        // 0x3200.
        if ((ph.p_flags & PF_W) && s->data == nullptr) {
            s->data = at;
            s->bss = at + ph.p_filesz;
        }
    }
    return 1;
}

// True when the caller leaves the placement open; a concrete address cannot be honoured, since the
// host linker chooses where a module goes.
bool addressFree(void** pp) {
    return pp == nullptr || *pp == nullptr || *pp == LD_NO_ADDRESS;
}

// Derives the type from the ELF symbol entry covering the address. Without such an entry the
// result is plain SYM_GLOBAL, with neither the text nor the data bit.
SYM_TYPE typeOf(const void* address, SYM_GROUP* group) {
    Dl_info info{};
    void* entry = nullptr;
    SYM_TYPE type = SYM_GLOBAL;
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr) {
        const ElfW(Sym)* sym = static_cast<const ElfW(Sym)*>(entry);
        if (ELF64_ST_TYPE(sym->st_info) == STT_FUNC || ELF64_ST_TYPE(sym->st_info) == STT_GNU_IFUNC)
            type |= SYM_TEXT;
        else if (ELF64_ST_TYPE(sym->st_info) == STT_OBJECT || ELF64_ST_TYPE(sym->st_info) == STT_TLS)
            type |= SYM_DATA;
        if (ELF64_ST_BIND(sym->st_info) == STB_LOCAL) type &= static_cast<SYM_TYPE>(~SYM_GLOBAL);
    }
    *group = 0;
    if (info.dli_fbase != nullptr) {
        std::lock_guard<std::mutex> lock(gModulesLock);
        for (vxModule* m : gModules)
            if (m->base == info.dli_fbase) *group = m->group;
    }
    return type;
}

// The published modules first, newest first, each asked for its own definitions: a
// lookup across the global scope from the kernel image would tie the module to the
// image for good (the host linker then never unloads it). Then the image and its
// libraries.
void* findByName(const char* name) {
    {
        std::lock_guard<std::mutex> lock(gModulesLock);
        for (auto it = gModules.rbegin(); it != gModules.rend(); ++it) {
            // A module loaded without publishing its symbols stays listed for unloading and for
            // moduleFindByName, but is passed over here.
            if (!(*it)->global) continue;
            void* address = dlsym((*it)->handle, name);
            Dl_info info{};
            // dlsym on a handle also searches the module's dependencies, so a hit counts only if
            // it lies in the module itself.
            if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fbase == (*it)->base)
                return address;
        }
    }
    void* address = dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    if (address != nullptr && dladdr(address, &info) != 0) {
        std::lock_guard<std::mutex> lock(gModulesLock);
        // The global scope can still reach a module that was unloaded but stayed mapped; a hit
        // inside one is answered as not found.
        if (std::find(gLingering.begin(), gLingering.end(), info.dli_fbase) != gLingering.end()) return nullptr;
    }
    return address;
}

}  // namespace

SYMTAB_ID sysSymTbl = &gSysSymTbl;

// Every failure sets errno and returns null with nothing left open or listed. The caller keeps
// ownership of fd, which is read from its current position and not closed.
MODULE_ID loadModuleAt(int fd, int loadFlags, void** ppText, void** ppData, void** ppBss) {
    if (!addressFree(ppText) || !addressFree(ppData) || !addressFree(ppBss)) {
        errnoSet(S_loadLib_ILLEGAL_ADDRESS);
        return nullptr;
    }
    std::vector<char> bytes;
    if (!readAll(fd, &bytes)) {
        errnoSet(S_loadLib_FILE_READ_ERROR);
        return nullptr;
    }
    if (!isHostModule(bytes)) {
        errnoSet(S_loadLib_HDR_READ);
        return nullptr;
    }
    std::string name = moduleNameOf(fd);

    int memFd = ::memfd_create(("module:" + name).c_str(), MFD_CLOEXEC);
    // The file gets its full size before it is mapped, as writing to mapped pages beyond the end
    // of a file raises SIGBUS.
    if (memFd < 0 || ::ftruncate(memFd, static_cast<off_t>(bytes.size())) != 0) {
        if (memFd >= 0) ::close(memFd);
        errnoSet(S_loadLib_NO_MEMORY);
        return nullptr;
    }
    void* map = ::mmap(nullptr, bytes.size(), PROT_WRITE, MAP_SHARED, memFd, 0);
    if (map == MAP_FAILED) {
        ::close(memFd);
        errnoSet(S_loadLib_NO_MEMORY);
        return nullptr;
    }
    std::memcpy(map, bytes.data(), bytes.size());
    ::munmap(map, bytes.size());

    // Publishing the globals is the usual case; a module loaded without its symbols
    // keeps them to itself.
    bool global = (loadFlags & LOAD_GLOBAL_SYMBOLS) != 0 ||
                  (loadFlags & (LOAD_NO_SYMBOLS | LOAD_LOCAL_SYMBOLS)) == 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", memFd);
    // RTLD_NOW makes a missing symbol fail the load here rather than at a first call later. With
    // loadFlags 0 the module is global, so modules loaded later can link against it; with
    // LOAD_NO_SYMBOLS alone it is local.
    void* handle = dlopen(path, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (handle == nullptr) {
        // dlerror clears its message when read, so the text is kept for both the report and the
        // choice of error code below.
        const char* why = dlerror();
        std::fprintf(stderr, "loadModule %s: %s\n", name.c_str(), why != nullptr ? why : "not linked");
        ::close(memFd);
        errnoSet(why != nullptr && std::strstr(why, "undefined symbol") != nullptr
                     ? S_loadLib_UNDEFINED_REFERENCES
                     : S_loadLib_LINK_ERROR);
        return nullptr;
    }

    vxModule* m = new vxModule{};
    std::snprintf(m->name, sizeof m->name, "%s", name.c_str());
    m->handle = handle;
    m->memFd = memFd;
    m->flags = loadFlags;
    m->global = global;

    link_map* lm = nullptr;
    // If the link map is not available, the base and segment addresses stay null and the load
    // still succeeds.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr) {
        Segments s;
        s.base = reinterpret_cast<const void*>(lm->l_addr);
        m->base = reinterpret_cast<void*>(lm->l_addr);
        dl_iterate_phdr(findSegments, &s);
        m->text = s.text;
        m->data = s.data;
        m->bss = s.bss;
    }
    if (ppText != nullptr) *ppText = m->text;
    if (ppData != nullptr) *ppData = m->data;
    if (ppBss != nullptr) *ppBss = m->bss;

    std::lock_guard<std::mutex> lock(gModulesLock);
    // The group is assigned and the module listed under one lock, so lookups never see a module
    // without its group.
    m->group = gNextGroup++;
    gModules.push_back(m);
    return m;
}

MODULE_ID loadModule(int fd, unsigned int loadFlags) {
    return loadModuleAt(fd, static_cast<int>(loadFlags), nullptr, nullptr, nullptr);
}

// The second argument is ignored. The id is only compared with the listed pointers, not
// dereferenced, so an unknown id gives an error.
STATUS unldByModuleId(MODULE_ID moduleId, int) {
    vxModule* m = nullptr;
    {
        std::lock_guard<std::mutex> lock(gModulesLock);
        auto it = std::find(gModules.begin(), gModules.end(), moduleId);
        if (it != gModules.end()) {
            m = *it;
            // Erasing under the lock makes this caller the sole owner of the record: a second
            // unload of the same id finds nothing and cannot close the handle twice.
            gModules.erase(it);
        }
    }
    if (m == nullptr) {
        errnoSet(S_unldLib_MODULE_NOT_FOUND);
        return ERROR;
    }
    dlclose(m->handle);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", m->memFd);
    // RTLD_NOLOAD opens nothing new; it answers whether the object is still resident. A hit adds a
    // reference, which the dlclose below gives back.
    if (void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        std::lock_guard<std::mutex> lock(gModulesLock);
        gLingering.push_back(m->base);
    } else {
        ::close(m->memFd);
    }
    delete m;
    return OK;
}

// Accepts a path or a bare name. Among modules of the same name the one loaded last wins.
MODULE_ID moduleFindByName(const char* moduleName) {
    if (moduleName != nullptr) {
        const char* wanted = baseName(moduleName);
        std::lock_guard<std::mutex> lock(gModulesLock);
        for (auto it = gModules.rbegin(); it != gModules.rend(); ++it)
            if (std::strcmp((*it)->name, wanted) == 0) return *it;
    }
    errnoSet(S_moduleLib_MODULE_NOT_FOUND);
    return nullptr;
}

// Returns a pointer into the module's record, valid until that module is unloaded, or null for an
// unknown id, without setting errno.
const char* moduleNameGet(MODULE_ID moduleId) {
    std::lock_guard<std::mutex> lock(gModulesLock);
    return std::find(gModules.begin(), gModules.end(), moduleId) != gModules.end() ? moduleId->name : nullptr;
}

// Looks up by name or by value; if both mask bits are set, the name decides. The descriptor is
// filled in only on success.
STATUS symFind(SYMTAB_ID symTblId, SYMBOL_DESC* d) {
    if (symTblId != sysSymTbl || symTblId == nullptr) {
        errnoSet(S_symLib_INVALID_SYMTAB_ID);
        return ERROR;
    }
    if (d == nullptr || (d->mask & (SYM_FIND_BY_NAME | SYM_FIND_BY_VALUE)) == 0 ||
        ((d->mask & SYM_FIND_BY_NAME) && d->name == nullptr)) {
        errnoSet(S_symLib_INVALID_ARGS);
        return ERROR;
    }
    if (d->mask & SYM_FIND_BY_NAME) {
        void* address = findByName(d->name);
        if (address == nullptr) {
            errnoSet(S_symLib_SYMBOL_NOT_FOUND);
            return ERROR;
        }
        SYM_GROUP group;
        SYM_TYPE type = typeOf(address, &group);
        // Only the bits in typeMask are compared: with typeMask SYM_TEXT and type SYM_TEXT, a data
        // symbol of the right name is reported as not found.
        if ((d->mask & SYM_FIND_BY_TYPE) && (type & d->typeMask) != (d->type & d->typeMask)) {
            errnoSet(S_symLib_SYMBOL_NOT_FOUND);
            return ERROR;
        }
        d->value = address;
        d->type = type;
        d->group = group;
        return OK;
    }
    Dl_info info{};
    // By value, name is the caller's output buffer of nameLen bytes, so a null or empty one is an
    // argument error even when the address resolves.
    if (dladdr(d->value, &info) == 0 || info.dli_sname == nullptr || d->name == nullptr || d->nameLen == 0) {
        errnoSet(d->name == nullptr || d->nameLen == 0 ? S_symLib_INVALID_ARGS : S_symLib_SYMBOL_NOT_FOUND);
        return ERROR;
    }
    std::snprintf(d->name, d->nameLen, "%s", info.dli_sname);
    // The value may point inside a symbol; it is replaced by that symbol's start, so the caller
    // can work out the offset from the address it passed.
    d->value = info.dli_saddr;
    d->type = typeOf(info.dli_saddr, &d->group);
    return OK;
}

STATUS symFindByName(SYMTAB_ID symTblId, const char* name, char** pValue, SYM_TYPE* pType) {
    SYMBOL_DESC d{};
    d.mask = SYM_FIND_BY_NAME;
    // The descriptor's name is writable because a lookup by value fills it; a lookup by name only
    // reads it, which makes the cast harmless. A null name is refused by symFind.
    d.name = const_cast<char*>(name);
    if (symFind(symTblId, &d) != OK) return ERROR;
    if (pValue != nullptr) *pValue = static_cast<char*>(d.value);
    if (pType != nullptr) *pType = d.type;
    return OK;
}
